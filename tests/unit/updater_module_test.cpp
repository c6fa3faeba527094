// The updater module's loader: where it looks, what it refuses, and the
// real module set up and run across the boundary.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

#include "lumivora/build_settings.hpp"
#include "lumivora/platform/updater_module.hpp"
#include "update_test_support.hpp"

namespace lumivora::platform {
namespace {

namespace fs = std::filesystem;

// Whether a stand-in module's constructor has run in this process since
// the last call.
bool stub_ran() {
    const bool ran = std::getenv("LUMIVORA_TEST_STUB_RAN") != nullptr;
    ::unsetenv("LUMIVORA_TEST_STUB_RAN");
    return ran;
}

TEST(UpdaterModule, LooksOnlyBesideTheExecutableOrWhereTheInstallPutIt) {
    // The build tree is laid out as an application folder.
    EXPECT_EQ(updater_module_paths(LUMIVORA_TEST_APP), std::vector<fs::path>{LUMIVORA_TEST_UPDATER_MODULE});
    EXPECT_EQ(updater_module_paths("/opt/Lumivora/lumivora"),
              std::vector<fs::path>{"/opt/Lumivora/liblumivora-updater.so"});
    EXPECT_EQ(updater_module_paths(LUMIVORA_TEST_INSTALLED_APP),
              std::vector<fs::path>{LUMIVORA_TEST_INSTALLED_UPDATER_MODULE});
}

TEST(UpdaterModule, AnApplicationFolderNeverLoadsAModuleFromTheFoldersAroundIt) {
    // Application folders without their module, and a module in the lib/
    // beside each, where an install under that prefix would put one: it is
    // nothing of the application's, and loading it would run it.
    test::TempDir dir;
    for (const fs::path& executable : {dir / "Apps/Lumivora/lumivora", dir / "opt/Lumivora/lumivora",
                                       dir / "prefix/bin/lumivora"}) {
        const fs::path beside_the_folder =
            executable.parent_path().parent_path() / "lib/lumivora" / updater_module_file;
        fs::create_directories(beside_the_folder.parent_path());
        fs::create_directories(executable.parent_path());
        fs::copy_file(LUMIVORA_TEST_MODULE_NO_ENTRY, beside_the_folder, fs::copy_options::overwrite_existing);
        fs::permissions(beside_the_folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
        stub_ran();
        auto loaded = load_updater_module(updater_module_paths(executable));
        ASSERT_FALSE(loaded) << executable;
        EXPECT_NE(loaded.error().message.find("missing"), std::string::npos) << loaded.error().message;
        EXPECT_EQ(loaded.error().message.find("lib/lumivora"), std::string::npos) << loaded.error().message;
        EXPECT_FALSE(stub_ran()) << executable << ": the module beside the folder ran";
    }
}

TEST(UpdaterModule, AFileOthersCouldHaveWrittenIsRefusedBeforeAnythingOfItRuns) {
    constexpr uid_t nobody = 65534;
    const auto readable = fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read;
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> put;  // puts it at the path
        std::string error;
        bool runs = false;
    };
    auto copy = [](fs::perms perms, uid_t owner = static_cast<uid_t>(-1)) {
        return [perms, owner](const fs::path& path) {
            fs::copy_file(LUMIVORA_TEST_MODULE_NO_ENTRY, path);
            fs::permissions(path, perms);
            if (owner != static_cast<uid_t>(-1)) {
                ASSERT_EQ(::chown(path.c_str(), owner, owner), 0);
            }
        };
    };
    std::vector<Case> cases = {
        // What passes the checks is loaded, and so runs: what the other
        // cases' "did not run" is worth.
        {"root's or this user's, written by no one else", copy(readable), "has no entry", true},
        {"writable by its group", copy(readable | fs::perms::group_write), "may be written by its group or by others"},
        {"writable by others", copy(readable | fs::perms::others_write), "may be written by its group or by others"},
        {"a folder", [](const fs::path& path) { fs::create_directory(path); }, "not a regular file"},
        {"a pipe", [](const fs::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, "not a regular file"},
    };
    if (::geteuid() == 0) {
        cases.push_back({"another user's", copy(readable, nobody), "belongs to user 65534"});
    }
    for (const auto& c : cases) {
        test::TempDir dir;
        const fs::path path = dir / updater_module_file;
        c.put(path);
        stub_ran();
        auto loaded = load_updater_module({path});
        ASSERT_FALSE(loaded) << c.what;
        const std::string& message = loaded.error().message;
        EXPECT_NE(message.find(c.error), std::string::npos) << c.what << ": " << message;
        EXPECT_NE(message.find(path.string()), std::string::npos) << c.what << ": " << message;
        EXPECT_EQ(stub_ran(), c.runs) << c.what;
    }
}

TEST(UpdaterModule, EntryMustHaveThisInterfaceAndVersion) {
    auto open = [](UpdaterSetUp) -> Result<std::unique_ptr<UpdateSession>> { return Error{"unused"}; };
    struct Case {
        const char* what;
        UpdaterModuleEntry entry;
        std::string error;  // empty: fits
    };
    const Case cases[] = {
        {"this build's", {updater_module_interface, build::version, open}, ""},
        {"another interface", {updater_module_interface + 1, build::version, open}, "interface"},
        {"another version", {updater_module_interface, "0.0.0-other", open}, "version 0.0.0-other"},
        {"no version", {updater_module_interface, nullptr, open}, "version (none)"},
        {"nothing to open with", {updater_module_interface, build::version, nullptr}, "opens nothing"},
    };
    for (const auto& c : cases) {
        auto fits = check_updater_module_entry(c.entry);
        if (c.error.empty()) {
            EXPECT_TRUE(fits) << c.what;
        } else {
            ASSERT_FALSE(fits) << c.what;
            EXPECT_NE(fits.error().message.find(c.error), std::string::npos) << c.what << ": " << fits.error().message;
        }
    }
}

TEST(UpdaterModule, AnythingButTheRightModuleIsAFailureNamingTheFile) {
    test::TempDir dir;
    const fs::path text = dir / "liblumivora-updater.so";
    test::write_file(text, "not a shared object\n");
    const fs::path absent = dir / "absent.so";
    struct Case {
        const char* what;
        std::vector<fs::path> paths;
        std::string error;
    };
    const Case cases[] = {
        {"none of the places holds it", {absent, dir / "lib/absent.so"}, "missing"},
        {"nowhere to look", {}, "missing"},
        {"not a shared object", {text}, "cannot be loaded"},
        {"a library without the entry", {LUMIVORA_TEST_MODULE_NO_ENTRY}, "has no entry"},
        {"a module of another interface", {LUMIVORA_TEST_MODULE_OTHER}, "interface 0"},
        // The first file that exists is the module: a broken one is not
        // passed over for another found further on.
        {"a broken one before the real one", {absent, text, LUMIVORA_TEST_UPDATER_MODULE}, "cannot be loaded"},
    };
    for (const auto& c : cases) {
        auto loaded = load_updater_module(c.paths);
        ASSERT_FALSE(loaded) << c.what;
        const std::string& message = loaded.error().message;
        EXPECT_NE(message.find(c.error), std::string::npos) << c.what << ": " << message;
        for (const auto& path : c.paths) {
            if (fs::exists(path)) {
                EXPECT_NE(message.find(path.string()), std::string::npos) << c.what << ": " << message;
                break;
            }
        }
    }
}

TEST(UpdaterModule, RealModuleSetsUpAndChecksAcrossTheBoundary) {
    auto loaded = load_updater_module({"/nonexistent/liblumivora-updater.so", LUMIVORA_TEST_UPDATER_MODULE});
    ASSERT_TRUE(loaded) << loaded.error().message;
    const UpdaterModuleEntry& entry = **loaded;

    // Updater::set_up's refusal comes back as a value.
    UpdaterSetUp no_endpoint;
    no_endpoint.environment.executable = "/opt/Lumivora/lumivora";
    auto refused = entry.open(no_endpoint);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "the updater has no endpoint");

    // A check goes through libcurl inside the module: nothing listens on
    // port 1, so it fails as a value too.
    test::TempDir dir;
    fs::create_directories(dir / "Lumivora");
    UpdaterSetUp set_up;
    set_up.settings.endpoints.push_back(*parse_url("https://127.0.0.1:1/latest.json"));
    set_up.environment.executable = dir / "Lumivora" / "lumivora";
    set_up.environment.running_version = *parse_version(build::version);
    auto session = entry.open(set_up);
    ASSERT_TRUE(session) << session.error().message;
    auto checked = (*session)->check();
    EXPECT_FALSE(checked);
}

}  // namespace
}  // namespace lumivora::platform
