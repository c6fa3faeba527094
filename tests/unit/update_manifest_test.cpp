// The update manifest, the platform entry and the version decision, the
// URL variables and the updater settings.

#include <gtest/gtest.h>

#include "lumivora/build_settings.hpp"
#include "lumivora/platform/updater.hpp"

namespace lumivora::platform {
namespace {

// The keys a Linux x86_64 folder build asks for, the bundle-kind key first. judge passes them to
// choose_package, so a manifest offering only other keys gives "error" even when its version is
// older.
const std::vector<std::string> linux_keys = {"linux-x86_64-folder", "linux-x86_64"};
// Every case below is compared against this running version, so "same", "older" and "newer" in the
// row labels are relative to 0.2.1.
const Version running = *parse_version("0.2.1");

// Builds one platform entry as JSON text by plain concatenation, so url and sig must not hold
// quotes or backslashes. The default URL is the one the expected strings end with.
std::string entry(const std::string& url = "https://dl.example/pkg.tar.gz", const std::string& sig = "c2ln") {
    return R"({"url":")" + url + R"(","signature":")" + sig + R"("})";
}

// What a check makes of a manifest body: "error", "none", or the offered
// version and the chosen package URL.
std::string judge(const std::string& body) {
    // A body that fails to read stops here with "error", before any platform or version is looked
    // at.
    auto manifest = read_manifest(body);
    if (!manifest) return "error";
    // The package is chosen before the versions are compared. A missing or malformed entry
    // therefore gives "error" rather than "none", as the "other platforms only, older version" row
    // expects.
    auto package = choose_package(*manifest, linux_keys);
    if (!package) return "error";
    // Only when a package was found does an equal or older offer give "none".
    if (!should_offer(manifest->version, running)) return "none";
    // The version is printed in its normalized form, so "v0.3.0" and "vv0.3.0" both come back as
    // "0.3.0", followed by the chosen URL's href.
    return to_string(manifest->version) + " " + package->url.href();
}

// One table row: a label for the failure message, the manifest body, and the answer judge must
// give.
struct ManifestCase {
    const char* what;
    std::string body;
    std::string expected;
};

TEST(UpdateManifest, ReadsChoosesAndDecidesAsTheUpdateServiceIsToldTo) {
    // The entry sits only under "linux-x86_64", the second of linux_keys, so these rows only pass
    // if the plain key is used when the bundle-kind key is absent.
    const std::string plat = R"("platforms":{"linux-x86_64":)" + entry() + "}";
    // The leading space makes "0.3.0" + off match judge's "version url" answer.
    const std::string off = " https://dl.example/pkg.tar.gz";
    // Rows of note: version and name together are refused even when they agree. With a duplicate
    // key the last one wins. A pre-release of 0.2.1 is not offered, but 0.2.1+2 is, because the
    // build part counts. pub_date must carry a time and an offset and be a real calendar day. A
    // malformed entry for another platform spoils the whole manifest. A null platforms falls back
    // to the flat form, which then lacks url and signature.
    const ManifestCase cases[] = {
        {"newer version", R"({"version":"0.3.0",)" + plat + "}", "0.3.0" + off},
        {"leading v removed", R"({"version":"v0.3.0",)" + plat + "}", "0.3.0" + off},
        {"every leading v removed", R"({"version":"vv0.3.0",)" + plat + "}", "0.3.0" + off},
        {"name instead of version", R"({"name":"0.3.0",)" + plat + "}", "0.3.0" + off},
        {"both version and name", R"({"version":"0.3.0","name":"0.3.0",)" + plat + "}", "error"},
        {"two-number version", R"({"version":"0.3",)" + plat + "}", "error"},
        {"version not a string", R"({"version":3,)" + plat + "}", "error"},
        {"no version", "{" + plat + "}", "error"},
        {"same version", R"({"version":"0.2.1",)" + plat + "}", "none"},
        {"older version", R"({"version":"0.1.9",)" + plat + "}", "none"},
        {"newer pre-release", R"({"version":"0.2.2-beta.1",)" + plat + "}", "0.2.2-beta.1" + off},
        {"pre-release of the running version", R"({"version":"0.2.1-beta",)" + plat + "}", "none"},
        {"build part counts", R"({"version":"0.2.1+2",)" + plat + "}", "0.2.1+2" + off},
        {"last duplicate key wins", R"({"version":"0.1.0","version":"0.3.0",)" + plat + "}", "0.3.0" + off},
        {"white space around", " \n\t{\"version\":\"0.3.0\"," + plat + "}\n ", "0.3.0" + off},
        {"not JSON", "<html>", "error"},
        {"not an object", R"(["0.3.0"])", "error"},
        {"date-time with offset", R"({"version":"0.3.0","pub_date":"2024-05-01T08:30:00+07:00",)" + plat + "}",
         "0.3.0" + off},
        {"date-time in UTC with fraction", R"({"version":"0.3.0","pub_date":"2024-05-01T01:30:00.123Z",)" + plat + "}",
         "0.3.0" + off},
        {"date without time", R"({"version":"0.3.0","pub_date":"2024-05-01",)" + plat + "}", "error"},
        {"date-time without offset", R"({"version":"0.3.0","pub_date":"2024-05-01T01:30:00",)" + plat + "}", "error"},
        {"impossible date", R"({"version":"0.3.0","pub_date":"2023-02-29T01:30:00Z",)" + plat + "}", "error"},
        {"null date and notes", R"({"version":"0.3.0","pub_date":null,"notes":null,)" + plat + "}", "0.3.0" + off},
        {"notes not a string", R"({"version":"0.3.0","notes":1,)" + plat + "}", "error"},
        {"other platforms only", R"({"version":"0.3.0","platforms":{"linux-aarch64":)" + entry() + "}}", "error"},
        {"other platforms only, older version",
         R"({"version":"0.1.0","platforms":{"darwin-x86_64-app":)" + entry() + "}}", "error"},
        {"bundle-kind key before the plain one",
         R"({"version":"0.3.0","platforms":{"linux-x86_64":)" + entry("https://dl.example/plain") +
             R"(,"linux-x86_64-folder":)" + entry("https://dl.example/folder") + "}}",
         "0.3.0 https://dl.example/folder"},
        {"platforms decide over flat keys",
         R"({"version":"0.3.0","url":"https://dl.example/flat","signature":"x","platforms":{"linux-x86_64":)" +
             entry() + "}}",
         "0.3.0" + off},
        {"flat form", R"({"version":"0.3.0","url":"https://dl.example/flat","signature":"x"})",
         "0.3.0 https://dl.example/flat"},
        {"flat form without signature", R"({"version":"0.3.0","url":"https://dl.example/flat"})", "error"},
        {"flat form without url", R"({"version":"0.3.0","signature":"x"})", "error"},
        {"null platforms means the flat form", R"({"version":"0.3.0","platforms":null})", "error"},
        {"entry url not absolute", R"({"version":"0.3.0","platforms":{"linux-x86_64":)" + entry("pkg.tar.gz") + "}}",
         "error"},
        {"entry without signature", R"({"version":"0.3.0","platforms":{"linux-x86_64":{"url":"https://a/b"}}})",
         "error"},
        {"a malformed entry for another platform",
         R"({"version":"0.3.0","platforms":{"linux-x86_64":)" + entry() + R"(,"darwin-x86_64":{"url":1}}})", "error"},
        {"unknown keys ignored", R"({"version":"0.3.0","extra":[1,2],)" + plat + "}", "0.3.0" + off},
    };
    // The label and body go into the failure message. EXPECT_EQ lets the remaining rows run after
    // a failure.
    for (const auto& c : cases) EXPECT_EQ(judge(c.body), c.expected) << c.what << ": " << c.body;
}

// The values the manifest gives are kept as written rather than rewritten: notes in UTF-8,
// pub_date with its own offset, and the entry's own signature text.
TEST(UpdateManifest, OfferCarriesTheManifestsOwnValues) {
    auto manifest = read_manifest(R"({"version":"v1.0.0","notes":"Mới","pub_date":"2024-05-01T08:30:00+07:00",)"
                                  R"("platforms":{"linux-x86_64":)" + entry("https://dl.example/a", "U0lH") + "}}");
    // ASSERT stops the test on a failed read, so the dereferences below only run on a manifest
    // that was read.
    ASSERT_TRUE(manifest) << manifest.error().message;
    EXPECT_EQ(manifest->notes, "Mới");
    EXPECT_EQ(manifest->pub_date, "2024-05-01T08:30:00+07:00");
    // raw keeps the parsed JSON as given, so it still holds "v1.0.0" with its leading v, although
    // judge shows the version itself printed without it.
    EXPECT_EQ(manifest->raw["version"], "v1.0.0");
    auto package = choose_package(*manifest, linux_keys);
    ASSERT_TRUE(package);
    EXPECT_EQ(package->signature, "U0lH");
}

TEST(UpdateManifest, ThisBuildAsksForItsOwnPlatformKeys) {
    // build_target describes how this test binary was built. The expectations tie the test to a
    // Linux folder build.
    BuildTarget target = build_target();
    EXPECT_EQ(target.target, "linux");
    EXPECT_EQ(target.bundle_type, "folder");
#if defined(__x86_64__)
    // The key list is compared only on x86_64, because the arch part of each key follows the
    // build.
    EXPECT_EQ(target.platform_keys(), linux_keys);
#endif
    // A hand-made target shows the general order: target-arch-bundle first, then target-arch. Here
    // darwin/x86_64/app gives "darwin-x86_64-app", then "darwin-x86_64".
    BuildTarget mac{"darwin", "x86_64", "app"};
    EXPECT_EQ(mac.platform_keys(), (std::vector<std::string>{"darwin-x86_64-app", "darwin-x86_64"}));
}

TEST(UpdateManifest, VersionDecisionFollowsTheFullOrder) {
    struct Case {
        const char* offered;
        bool newer;
    } cases[] = {{"0.2.2", true},        {"0.3.0", true},       {"1.0.0", true},       {"0.2.1", false},
                 {"0.2.0", false},       {"0.2.1-rc.1", false}, {"0.2.2-alpha", true}, {"0.2.1+1", true},
                 {"0.10.0", true},       {"0.2.10", true}};
    // The rows follow a full version order. Numbers compare as numbers, so 0.10.0 and 0.2.10 beat
    // 0.2.1. A pre-release sorts below its release, so 0.2.1-rc.1 is refused while 0.2.2-alpha is
    // offered. A build part makes 0.2.1+1 newer.
    for (const auto& c : cases) {
        EXPECT_EQ(should_offer(*parse_version(c.offered), running), c.newer) << c.offered;
    }
    // With allow_downgrades the older 0.2.0 is offered. The next line shows an equal version still
    // is not, so the flag only lifts the older-than refusal.
    EXPECT_TRUE(should_offer(*parse_version("0.2.0"), running, /*allow_downgrades=*/true));
    EXPECT_FALSE(should_offer(running, running, true));
}

TEST(UpdateManifest, UrlVariablesAreReplacedInPathAndQuery) {
    const UrlVariables vars{*parse_version("0.2.1+build.5"), BuildTarget{"linux", "x86_64", "folder"}};
    // current_version appears twice, once in the path and once in the query. Both places must be
    // replaced.
    auto endpoint = parse_url("https://up.example/{{target}}/{{arch}}/{{current_version}}/latest.json"
                              "?kind={{bundle_type}}&from={{current_version}}");
    ASSERT_TRUE(endpoint);
    auto url = endpoint_with_variables(*endpoint, vars);
    ASSERT_TRUE(url) << url.error().message;
    // The '+' of the build part becomes %2B in both places. The other values pass unchanged.
    EXPECT_EQ(url->href(),
              "https://up.example/linux/x86_64/0.2.1%2Bbuild.5/latest.json?kind=folder&from=0.2.1%2Bbuild.5");

    auto plain = parse_url("https://up.example/downloads/latest.json");
    // A URL without placeholders comes back unchanged. The unchecked dereferences rely on this URL
    // parsing.
    EXPECT_EQ(endpoint_with_variables(*plain, vars)->href(), "https://up.example/downloads/latest.json");
}

// Parses the text and hands read_updater_settings a pointer to the value. A null pointer is tested
// separately below.
Result<UpdaterSettings> settings(const std::string& json) {
    Json value = Json::parse(json);
    return read_updater_settings(&value);
}

// The rows require: an https endpoint unless dangerousInsecureTransportProtocol is true, endpoints
// as a list of URLs, a pubkey, boolean flags, and a known install mode. An empty endpoint list
// still passes here.
TEST(UpdaterSettings, ShapeAndTransportAreCheckedAtStartUp) {
    const std::string key = R"("pubkey":"a2V5")";
    struct Case {
        const char* what;
        std::string json;
        bool ok;
    } cases[] = {
        {"https endpoint", "{" + key + R"(,"endpoints":["https://up.example/latest.json"]})", true},
        {"with install mode", "{" + key + R"(,"endpoints":[],"windows":{"installMode":"passive"}})", true},
        {"http endpoint", "{" + key + R"(,"endpoints":["http://up.example/latest.json"]})", false},
        {"http endpoint, insecure allowed",
         "{" + key + R"(,"endpoints":["http://up.example/x"],"dangerousInsecureTransportProtocol":true})", true},
        {"endpoint not a URL", "{" + key + R"(,"endpoints":["not a url"]})", false},
        {"endpoints not a list", "{" + key + R"(,"endpoints":"https://up.example/x"})", false},
        {"no public key", R"({"endpoints":["https://up.example/x"]})", false},
        {"flag not a boolean", "{" + key + R"(,"requireSignedVersion":"yes"})", false},
        {"unknown install mode", "{" + key + R"(,"windows":{"installMode":"loud"}})", false},
    };
    for (const auto& c : cases) EXPECT_EQ(settings(c.json).ok(), c.ok) << c.what;
    // Absent settings are an error rather than a default.
    EXPECT_FALSE(read_updater_settings(nullptr));
}

// The endpoint and key this build embeds must pass the same checks, so an http endpoint or an
// unreadable key in the build configuration fails here.
TEST(UpdaterSettings, TheBuiltInSettingsAreHttpsAndReadable) {
    // As configured for this build (the test build points at loopback https).
    EXPECT_TRUE(settings(R"({"endpoints":[")" + std::string(build::update_endpoint) + R"("],"pubkey":")" +
                         build::update_pubkey + R"(","windows":{"installMode":"passive"}})"));
}

// The folder counts only when it directly holds the executable and carries the application name
// given as the second argument, case aside. Outside Apple builds, a .app layout yields none.
TEST(UpdaterSetUp, InstallFolderIsTheApplicationsOwnFolder) {
    struct Case {
        const char* executable;
        const char* folder;  // empty: none
    } cases[] = {
        {"/opt/Lumivora/lumivora", "/opt/Lumivora"},
        {"/home/an/Apps/lumivora/lumivora", "/home/an/Apps/lumivora"},
#ifdef __APPLE__
        {"/Applications/Lumivora.app/Contents/MacOS/Lumivora", "/Applications/Lumivora.app"},
        {"/x/Contents/MacOS/tool", "/x"},
#else
        // The other platform's bundle layout means nothing here.
        {"/Applications/Lumivora.app/Contents/MacOS/Lumivora", ""},
        {"/x/Contents/MacOS/tool", ""},
        {"/x/Lumivora/Contents/MacOS/lumivora", ""},
        {"/x/Contents/MacOS/Lumivora/lumivora", "/x/Contents/MacOS/Lumivora"},
#endif
        {"/usr/bin/lumivora", ""},
        {"/usr/local/bin/lumivora", ""},
        {"/home/an/Downloads/lumivora", ""},
        {"/home/an/lumivora", ""},
        {"/lumivora", ""},
        {"lumivora", ""},
    };
    for (const auto& c : cases) {
        auto folder = install_folder_for(c.executable, "Lumivora");
        // An empty result is compared as "", matching the rows' "none" marker.
        EXPECT_EQ(folder ? folder->string() : "", c.folder) << c.executable;
    }
    UpdaterSettings no_endpoints;
    UpdaterEnvironment env;
    env.executable = "/opt/Lumivora/lumivora";
    // set_up refuses settings with no endpoints, even with a usable executable path.
    EXPECT_FALSE(Updater::set_up(no_endpoints, env));
    UpdaterSettings one;
    one.endpoints.push_back(*parse_url("https://up.example/latest.json"));
    auto updater = Updater::set_up(one, env);
    ASSERT_TRUE(updater);
    // With one endpoint set_up succeeds, and the install folder comes from env.executable by the
    // rule of the rows above.
    EXPECT_EQ(updater->install_folder(), "/opt/Lumivora");
}

}  // namespace
}  // namespace lumivora::platform
