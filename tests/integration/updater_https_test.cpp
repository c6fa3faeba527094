// The updater against a local HTTPS server (tests/e2e/update_service.py)
// whose certificate comes from a test authority. The test hands the updater
// that authority the standard way, SSL_CERT_FILE; the product itself uses
// the system's trust store.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>

#include "lumivora/platform/updater.hpp"
#include "update_test_support.hpp"

#ifndef LUMIVORA_UPDATE_SERVICE_SCRIPT
#error "the path of update_service.py is set by the build"
#endif

namespace lumivora::platform {
namespace {

namespace fs = std::filesystem;
using test::MinisignKey;
using test::read_file;
using test::TempDir;
using test::write_file;

// The server runs as long as its standard input stays open.
class Server {
public:
    Server(const fs::path& certs, const fs::path& root, const fs::path& log) : log_(log) {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, in[1]);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        std::vector<std::string> args = {"/usr/bin/python3", LUMIVORA_UPDATE_SERVICE_SCRIPT, "--certs", certs.string(),
                                         "--root", root.string(), "--log", log.string()};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) throw std::runtime_error("spawn");
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        stdin_ = in[1];
        FILE* output = fdopen(out[0], "r");
        char line[128] = {};
        if (!fgets(line, sizeof line, output) || std::sscanf(line, "READY %d", &port_) != 1) {
            throw std::runtime_error("the update service did not start (needs python3 and openssl)");
        }
        fclose(output);
    }
    ~Server() {
        close(stdin_);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    int port() const { return port_; }
    std::string url(const std::string& path, const std::string& host = "127.0.0.1") const {
        return "https://" + host + ":" + std::to_string(port_) + path;
    }
    // Every answered request, as "<target> <status>" and its headers.
    std::vector<std::pair<std::string, Json>> requests() const {
        std::vector<std::pair<std::string, Json>> out;
        std::istringstream lines(read_file(log_));
        for (std::string line; std::getline(lines, line);) {
            Json entry = Json::parse(line);
            out.emplace_back(entry["target"].get<std::string>() + " " + std::to_string(entry["status"].get<int>()),
                             entry["headers"]);
        }
        return out;
    }

private:
    fs::path log_;
    pid_t pid_ = 0;
    int stdin_ = -1;
    int port_ = 0;
};

class UpdaterHttps : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        shared_ = new Shared;
        fs::create_directories(shared_->dir / "root");
        shared_->server.emplace(shared_->dir / "certs", shared_->dir / "root", shared_->dir / "requests.log");
        ::setenv("SSL_CERT_FILE", (shared_->dir / "certs/ca.pem").c_str(), 1);
        for (const char* name : {"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy", "HTTP_PROXY", "http_proxy"}) {
            ::unsetenv(name);
        }
    }
    static void TearDownTestSuite() {
        delete shared_;
        shared_ = nullptr;
    }

    Server& server() { return *shared_->server; }
    fs::path root() { return shared_->dir / "root"; }

    Updater updater(std::vector<std::string> endpoints, const fs::path& executable = "/opt/Lumivora/lumivora",
                    EnvironmentLookup environment = {}, SystemProxyLookup system_proxy = {}) {
        UpdaterSettings settings;
        for (const auto& e : endpoints) settings.endpoints.push_back(*parse_url(e));
        settings.pubkey = key_ ? key_->public_text : "";
        UpdaterEnvironment env;
        env.executable = executable;
        env.running_version = *parse_version("0.2.1");
        env.target = BuildTarget{"linux", "x86_64", "folder"};
        env.environment = environment ? environment : [](const std::string&) { return std::optional<std::string>{}; };
        env.system_proxy = std::move(system_proxy);
        auto made = Updater::set_up(settings, env);
        EXPECT_TRUE(made) << (made ? "" : made.error().message);
        return std::move(*made);
    }

    void serve_manifest(const std::string& path, const std::string& version, const std::string& package_url = "https://x/p",
                        const std::string& signature = "c2ln") {
        write_file(root() / path.substr(1), R"({"version":")" + version +
                                                R"(","platforms":{"linux-x86_64":{"url":")" + package_url +
                                                R"(","signature":")" + signature + R"("}}})");
    }

    struct Shared {
        TempDir dir;
        std::optional<Server> server;
    };
    static inline Shared* shared_ = nullptr;
    std::optional<MinisignKey> key_;
};

TEST_F(UpdaterHttps, NoContentMeansNoUpdateAndEndsTheCheck) {
    serve_manifest("/nc/latest.json", "0.3.0");
    auto checked = updater({server().url("/status/204"), server().url("/nc/latest.json")}).check();
    ASSERT_TRUE(checked) << checked.error().message;
    EXPECT_FALSE(*checked);
    for (const auto& [line, headers] : server().requests()) EXPECT_NE(line, "/nc/latest.json 200") << "asked after 204";

    // A failure remembered from an earlier endpoint is dropped by the 204.
    auto after_failure = updater({"https://127.0.0.1:1/latest.json", server().url("/status/204")}).check();
    ASSERT_TRUE(after_failure) << after_failure.error().message;
    EXPECT_FALSE(*after_failure);
}

TEST_F(UpdaterHttps, NotFoundIsAFailedCheckNotUpToDate) {
    auto checked = updater({server().url("/status/404")}).check();
    EXPECT_FALSE(checked);
    serve_manifest("/nf/latest.json", "0.3.0");
    auto next = updater({server().url("/status/404"), server().url("/nf/latest.json")}).check();
    ASSERT_TRUE(next) << next.error().message;
    ASSERT_TRUE(*next);
    EXPECT_EQ((*next)->version, "0.3.0");
}

TEST_F(UpdaterHttps, AskedWithTheUpdatersHeaders) {
    serve_manifest("/hd/latest.json", "0.2.1");
    ASSERT_TRUE(updater({server().url("/hd/latest.json")}).check());
    bool seen = false;
    for (const auto& [line, headers] : server().requests()) {
        if (line != "/hd/latest.json 200") continue;
        seen = true;
        EXPECT_EQ(headers.value("accept", ""), "application/json");
        EXPECT_EQ(headers.value("user-agent", ""), "lumivora-updater/0.2.1");
    }
    EXPECT_TRUE(seen);
}

TEST_F(UpdaterHttps, RedirectsAreFollowedUpToTen) {
    serve_manifest("/rd/latest.json", "0.3.0");
    auto ten = updater({server().url("/redirect/10/rd/latest.json")}).check();
    ASSERT_TRUE(ten) << ten.error().message;
    EXPECT_TRUE(*ten);
    EXPECT_FALSE(updater({server().url("/redirect/11/rd/latest.json")}).check()) << "the eleventh redirect";
    auto other_host = updater({server().url("/other-host/rd/latest.json")}).check();
    ASSERT_TRUE(other_host) << other_host.error().message;
    EXPECT_TRUE(*other_host);
}

TEST_F(UpdaterHttps, TheServerMustBeTrustedAndNamed) {
    serve_manifest("/tls/latest.json", "0.3.0");
    // A host name the certificate does not carry.
    EXPECT_FALSE(updater({"https://127.0.0.2:" + std::to_string(server().port()) + "/tls/latest.json"}).check());
    // An authority the server's certificate does not come from.
    TempDir other;
    ASSERT_EQ(test::run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                         "-nodes", "-keyout", (other / "ca.key").string(), "-out", (other / "ca.pem").string(),
                         "-days", "2", "-subj", "/CN=Another authority"}),
              0);
    ::setenv("SSL_CERT_FILE", (other / "ca.pem").c_str(), 1);
    auto untrusted = updater({server().url("/tls/latest.json")}).check();
    ::setenv("SSL_CERT_FILE", (shared_->dir / "certs/ca.pem").c_str(), 1);
    EXPECT_FALSE(untrusted);
    EXPECT_TRUE(updater({server().url("/tls/latest.json")}).check());
}

TEST_F(UpdaterHttps, ProxiesFromTheEnvironmentOrTheDesktop) {
    serve_manifest("/px/latest.json", "0.3.0");
    const std::string endpoint = server().url("/px/latest.json");
    auto env = [](std::map<std::string, std::string> values) -> EnvironmentLookup {
        return [values](const std::string& name) -> std::optional<std::string> {
            auto found = values.find(name);
            return found == values.end() ? std::nullopt : std::optional(found->second);
        };
    };
    const std::string dead_proxy = "http://127.0.0.1:1";
    EXPECT_FALSE(updater({endpoint}, "/opt/Lumivora/lumivora", env({{"HTTPS_PROXY", dead_proxy}})).check())
        << "the environment's proxy is used";
    EXPECT_TRUE(updater({endpoint}, "/opt/Lumivora/lumivora",
                        env({{"HTTPS_PROXY", dead_proxy}, {"NO_PROXY", "127.0.0.1"}})).check());
    int asked = 0;
    auto desktop = [&](const Url&) -> std::optional<std::string> {
        ++asked;
        return dead_proxy;
    };
    EXPECT_FALSE(updater({endpoint}, "/opt/Lumivora/lumivora", env({}), desktop).check())
        << "the desktop's proxy is used when the environment names none";
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(updater({endpoint}, "/opt/Lumivora/lumivora", env({{"HTTP_PROXY", dead_proxy}}), desktop).check())
        << "an environment proxy for another scheme still overrules the desktop";
}

TEST_F(UpdaterHttps, DownloadFailsWithTheStatus) {
    auto app = updater({server().url("/x")});
    UpdateOffer offer{"0.3.0", {}, {}, *parse_url(server().url("/status/404")), "c2ln", Json::object(), "0.2.1"};
    auto result = app.download_and_install(offer);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "Download request failed with status: 404");
}

// A bundle folder dir/Lumivora with an executable and `extra` bytes of noise.
fs::path make_package(const TempDir& dir, const std::string& name, size_t extra) {
    fs::path bundle = dir / "src/Lumivora";
    write_file(bundle / "lumivora", "#!/bin/sh\necho " + name + "\n", fs::perms::owner_all);
    if (extra > 0) {
        std::string noise(extra, '\0');
        randombytes_buf(noise.data(), noise.size());
        write_file(bundle / "big.bin", noise);
    }
    fs::path package = dir / (name + ".tar.gz");
    EXPECT_EQ(test::run({"tar", "-C", (dir / "src").string(), "-czf", package.string(), "Lumivora"}), 0);
    return package;
}

TEST_F(UpdaterHttps, AHundredMegabytePackageIsDownloadedVerifiedAndInstalled) {
    key_.emplace(shared_->dir, "big-key");
    TempDir work;
    fs::path package = make_package(work, "big", 100u * 1024 * 1024);
    fs::copy_file(package, root() / "big.tar.gz", fs::copy_options::overwrite_existing);
    const std::string signature = key_->sign(package, "timestamp:1\tfile:big.tar.gz\tversion:0.3.0");
    serve_manifest("/big/latest.json", "0.3.0", server().url("/redirect/2/big.tar.gz"), signature);

    write_file(work / "apps/Lumivora/lumivora", "old", fs::perms::owner_all);
    auto app = updater({server().url("/big/latest.json")}, work / "apps/Lumivora/lumivora");
    auto checked = app.check();
    ASSERT_TRUE(checked) << checked.error().message;
    ASSERT_TRUE(*checked);

    uint64_t received = 0;
    std::optional<uint64_t> total;
    bool finished = false;
    auto installed = app.download_and_install(
        **checked,
        [&](size_t chunk, std::optional<uint64_t> length) {
            received += chunk;
            total = length;
        },
        [&] { finished = true; });
    ASSERT_TRUE(installed) << installed.error().message;
    EXPECT_TRUE(finished);
    EXPECT_EQ(received, fs::file_size(package));
    EXPECT_EQ(total, fs::file_size(package));
    EXPECT_EQ(read_file(work / "apps/Lumivora/lumivora"), "#!/bin/sh\necho big\n");
    EXPECT_EQ(read_file(work / "apps/Lumivora/big.bin"), read_file(work / "src/Lumivora/big.bin"));

    bool octet = false;
    for (const auto& [line, headers] : server().requests()) {
        if (line == "/big.tar.gz 200") octet = headers.value("accept", "") == "application/octet-stream";
    }
    EXPECT_TRUE(octet);
}

TEST_F(UpdaterHttps, AnAlteredPackageIsNotInstalled) {
    key_.emplace(shared_->dir, "alt-key");
    TempDir work;
    fs::path package = make_package(work, "altered", 0);
    const std::string signature = key_->sign(package, "timestamp:1\tversion:0.3.0");
    std::string bytes = read_file(package);
    bytes[bytes.size() / 2] ^= 0x40;
    write_file(root() / "altered.tar.gz", bytes);

    write_file(work / "apps/Lumivora/lumivora", "old", fs::perms::owner_all);
    auto app = updater({server().url("/x")}, work / "apps/Lumivora/lumivora");
    UpdateOffer offer{"0.3.0", {}, {}, *parse_url(server().url("/altered.tar.gz")), signature, Json::object(), "0.2.1"};
    EXPECT_FALSE(app.download_and_install(offer));
    EXPECT_EQ(read_file(work / "apps/Lumivora/lumivora"), "old");
}

}  // namespace
}  // namespace lumivora::platform
