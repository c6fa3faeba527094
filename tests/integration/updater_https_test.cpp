// The updater against a local HTTPS server (tests/e2e/update_service.py)
// whose certificate comes from a test authority. The test hands the updater
// that authority the standard way, SSL_CERT_FILE; the product itself uses
// the system's trust store.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdio>
#include <functional>
#include <map>

#include "package_file.hpp"
#include "script_server.hpp"

#include "lumivora/platform/updater.hpp"
#include "update_test_support.hpp"

#if !defined(LUMIVORA_UPDATE_SERVICE_SCRIPT) || !defined(LUMIVORA_HOSTILE_SERVICE_SCRIPT)
#error "the paths of update_service.py and hostile_service.py are set by the build"
#endif

namespace lumivora::platform {
namespace {

namespace fs = std::filesystem;
using test::MinisignKey;
using test::read_file;
using test::TempDir;
using test::write_file;

// The well-behaved update service.
class Server {
public:
    // The constructor returns only after the script has printed READY, so url() can be used at
    // once.
    Server(const fs::path& certs, const fs::path& root, const fs::path& log)
        : log_(log),
          script_({LUMIVORA_UPDATE_SERVICE_SCRIPT, "--certs", certs.string(), "--root", root.string(), "--log",
                    log.string()}) {}
    int port() const { return script_.port(); }
    std::string url(const std::string& path, const std::string& host = "127.0.0.1") const {
        return "https://" + host + ":" + std::to_string(port()) + path;
    }
    // Every answered request, as "<target> <status>" and its headers.
    std::vector<std::pair<std::string, Json>> requests() const {
        std::vector<std::pair<std::string, Json>> out;
        // Rereads the whole log on each call. Each line must be one JSON object with target,
        // status and headers, because Json::parse throws otherwise.
        std::istringstream lines(read_file(log_));
        for (std::string line; std::getline(lines, line);) {
            Json entry = Json::parse(line);
            out.emplace_back(entry["target"].get<std::string>() + " " + std::to_string(entry["status"].get<int>()),
                             entry["headers"]);
        }
        return out;
    }
    // The server logs a request just after it has answered it, which the
    // client may see first.
    std::vector<std::pair<std::string, Json>> requests_once(const std::string& line) const {
        // Polls up to 200 times, 50 ms apart, about 10 seconds in all. If the line never appears,
        // it returns the last read, and the caller's own expectation then fails.
        for (int i = 0; i < 200; ++i) {
            auto seen = requests();
            for (const auto& request : seen) {
                if (request.first == line) return seen;
            }
            ::usleep(50 * 1000);
        }
        return requests();
    }

private:
    fs::path log_;
    test::ScriptServer script_;
};

// The descriptors this process holds on unnamed files (O_TMPFILE, or
// unlinked) in `folder`, with their modes.
std::vector<mode_t> unnamed_files_in(const fs::path& folder) {
    std::vector<mode_t> modes;
    // Each /proc/self/fd entry is a symlink to what the descriptor has open. The kernel appends "
    // (deleted)" to files that have no name left.
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        const std::string target = fs::read_symlink(entry.path(), error).string();
        // The trailing "/" keeps a folder "/a/b" from matching files under "/a/bc".
        if (error || !target.starts_with(folder.string() + "/") || !target.ends_with(" (deleted)")) continue;
        struct stat st {};
        // stat on the fd entry follows the link to the open file itself. A link count of 0
        // confirms the file has no name, and only the permission bits are kept.
        if (::stat(entry.path().c_str(), &st) == 0 && st.st_nlink == 0) modes.push_back(st.st_mode & 07777);
    }
    return modes;
}

[[maybe_unused]] size_t address_space_in_use() {
    std::istringstream status(read_file("/proc/self/status"));
    for (std::string line; std::getline(status, line);) {
        // VmSize is given in kB. "VmSize:   123456 kB" becomes 123456 * 1024 bytes, because stoul
        // skips the leading spaces and stops at the unit. The result is 0 if the line is absent.
        if (line.starts_with("VmSize:")) return std::stoul(line.substr(7)) * 1024;
    }
    return 0;
}

// Runs `body` in a child process whose address space may grow by no more
// than `headroom`, as on a small machine: a reply held in memory ends there
// in std::bad_alloc. What the child reports, or nothing when it did not end
// normally (an escaped exception, a crash).
std::optional<std::string> in_bounded_child(size_t headroom, const std::function<std::string()>& body) {
    int fds[2];
    if (pipe(fds) != 0) return std::nullopt;
    // The report travels through a pipe, so the parent learns what the child saw even when the
    // child hits its memory bound.
    const pid_t pid = fork();
    if (pid < 0) return std::nullopt;
    if (pid == 0) {
        close(fds[0]);
#if !defined(__SANITIZE_ADDRESS__)
        // AddressSanitizer's allocator keeps freed memory in quarantine and
        // would run out of room by itself; there the run looks for memory
        // errors, not for the bound.
        const rlim_t bound = address_space_in_use() + headroom;
        // Both the soft and the hard limit are set to current use plus headroom. For example, 500
        // MiB in use plus 96 MiB gives 596 MiB. Exit code 3 means the limit could not be set.
        const rlimit limit{bound, bound};
        if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(3);
#else
        (void)headroom;
#endif
        // Nothing may reach the test framework in the child, which would
        // run on (and clean up the parent's folders).
        try {
            const std::string report = body();
            // Exit code 4 means a short write and 5 an escaped exception. Any non-zero code makes
            // the parent return nothing.
            if (write(fds[1], report.data(), report.size()) != static_cast<ssize_t>(report.size())) _exit(4);
        } catch (...) {
            _exit(5);
        }
        // _exit skips atexit handlers and static destructors, so nothing of the parent's test
        // state runs a second time in the child.
        _exit(0);
    }
    // The parent must close its write end, or read would never return 0 once the child has gone.
    close(fds[1]);
    std::string report;
    char buffer[4096];
    // Reads until end-of-file, retrying on EINTR and stopping on any other error.
    for (ssize_t got; (got = read(fds[0], buffer, sizeof buffer)) != 0;) {
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) break;
        report.append(buffer, static_cast<size_t>(got));
    }
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A report counts only if the child exited by itself with status 0. A signal or a non-zero
    // code yields nothing.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return report;
}

// 96 << 20 is 100663296 bytes, room above the 4 MiB manifest bound and the 16 MiB package bound
// used below.
constexpr size_t child_headroom = size_t{96} << 20;

// Both servers live for the whole suite in shared_, because each start waits for a script. key_
// and tweak_ are per test, since gtest builds a fresh fixture object for each test.
class UpdaterHttps : public ::testing::Test {
protected:
    // The update server must start first, because its URL is handed to the hostile script as
    // --good. SSL_CERT_FILE points at the authority file under the certs folder given to the
    // scripts. The proxy variables are unset so requests go straight to 127.0.0.1.
    static void SetUpTestSuite() {
        shared_ = new Shared;
        fs::create_directories(shared_->dir / "root");
        shared_->server.emplace(shared_->dir / "certs", shared_->dir / "root", shared_->dir / "requests.log");
        fs::create_directories(shared_->dir / "plain");
        shared_->hostile.emplace(std::vector<std::string>{
            LUMIVORA_HOSTILE_SERVICE_SCRIPT, "--certs", (shared_->dir / "certs").string(), "--root",
            (shared_->dir / "plain").string(), "--log", (shared_->dir / "plain.log").string(), "--good",
            shared_->server->url("")});
        ::setenv("SSL_CERT_FILE", (shared_->dir / "certs/ca.pem").c_str(), 1);
        for (const char* name : {"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy", "HTTP_PROXY", "http_proxy"}) {
            ::unsetenv(name);
        }
    }
    static void TearDownTestSuite() {
        // Members are destroyed in reverse order: hostile first, then server, then dir. The
        // scripts have therefore exited before their folders are removed.
        delete shared_;
        shared_ = nullptr;
    }

    Server& server() { return *shared_->server; }
    fs::path root() { return shared_->dir / "root"; }
    // Port 0 of the hostile script is its HTTPS port. Port 1 is the plain-HTTP port that plain()
    // uses.
    std::string hostile(const std::string& path) {
        return "https://127.0.0.1:" + std::to_string(shared_->hostile->port(0)) + path;
    }
    // The plain-HTTP server beside the hostile one: its files, and every
    // path it was asked for.
    std::string plain(const std::string& path) {
        return "http://127.0.0.1:" + std::to_string(shared_->hostile->port(1)) + path;
    }
    fs::path plain_root() { return shared_->dir / "plain"; }
    std::string plain_requests() { return read_file(shared_->dir / "plain.log"); }

    // Every endpoint is dereferenced after parse_url, so each must parse. The running version
    // 0.2.1 and the target linux/x86_64 match the "linux-x86_64" key that serve_manifest writes.
    // The default environment lookup finds nothing, so the process's own variables are not
    // consulted through it. tweak_ runs last and can override any field.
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
        if (tweak_) tweak_(env);
        auto made = Updater::set_up(settings, env);
        EXPECT_TRUE(made) << (made ? "" : made.error().message);
        // Moves the Updater out of the result.
        return std::move(*made);
    }

    void serve_manifest(const std::string& path, const std::string& version, const std::string& package_url = "https://x/p",
                        const std::string& signature = "c2ln") {
        // The leading "/" is dropped so the path joins root. For example, "/nc/latest.json" with
        // "0.3.0" writes root/nc/latest.json holding
        // {"version":"0.3.0","platforms":{"linux-x86_64":{...}}}.
        write_file(root() / path.substr(1), R"({"version":")" + version +
                                                R"(","platforms":{"linux-x86_64":{"url":")" + package_url +
                                                R"(","signature":")" + signature + R"("}}})");
    }

    // The field order fixes the destruction order described in TearDownTestSuite.
    struct Shared {
        TempDir dir;
        std::optional<Server> server;
        std::optional<test::ScriptServer> hostile;
    };
    static inline Shared* shared_ = nullptr;
    std::optional<MinisignKey> key_;
    std::function<void(UpdaterEnvironment&)> tweak_;
};

TEST_F(UpdaterHttps, NoContentMeansNoUpdateAndEndsTheCheck) {
    // A 204 answer ends the check with no update, so the later endpoint must not be asked.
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
    // A 404 from the only endpoint fails the check. With a good endpoint after it, the check goes
    // on and offers 0.3.0.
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
    // The log stores header names in lower case. The user agent carries the running version,
    // 0.2.1.
    for (const auto& [line, headers] : server().requests_once("/hd/latest.json 200")) {
        if (line != "/hd/latest.json 200") continue;
        seen = true;
        EXPECT_EQ(headers.value("accept", ""), "application/json");
        EXPECT_EQ(headers.value("user-agent", ""), "lumivora-updater/0.2.1");
    }
    EXPECT_TRUE(seen);
}

TEST_F(UpdaterHttps, RedirectsAreFollowedUpToTen) {
    serve_manifest("/rd/latest.json", "0.3.0");
    // /redirect/N/... answers with N redirects before the file. Ten redirects are followed and
    // eleven fail. A redirect through /other-host/ still ends in an offer.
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
    // Makes a fresh authority that never signed the server's certificate.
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
    // Builds a lookup over a copy of the map. The lambda captures that copy, so the lookup
    // outlives the call.
    auto env = [](std::map<std::string, std::string> values) -> EnvironmentLookup {
        return [values](const std::string& name) -> std::optional<std::string> {
            auto found = values.find(name);
            return found == values.end() ? std::nullopt : std::optional(found->second);
        };
    };
    // Nothing listens on port 1, so any request sent through this proxy fails.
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
    // The desktop lookup is asked exactly once, and only because the environment names no proxy.
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(updater({endpoint}, "/opt/Lumivora/lumivora", env({{"HTTP_PROXY", dead_proxy}}), desktop).check())
        << "an environment proxy for another scheme still overrules the desktop";
}

TEST_F(UpdaterHttps, DownloadFailsWithTheStatus) {
    auto app = updater({server().url("/x")});
    // Only the download URL matters here. "c2ln" is a placeholder signature that is never reached,
    // because the 404 stops the download first.
    UpdateOffer offer{"0.3.0", {}, {}, *parse_url(server().url("/status/404")), "c2ln", Json::object(), "0.2.1"};
    auto result = app.download_and_install(offer);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "Download request failed with status: 404");
}

// A bundle folder dir/Lumivora with an executable and `extra` bytes of noise.
fs::path make_package(const TempDir& dir, const std::string& name, size_t extra) {
    // The script prints the package name, so the tests can tell which package got installed.
    // Random noise does not compress, so 100 MiB of it keeps the archive about that size. tar -C
    // makes Lumivora the archive's top folder.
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
    // The trusted comment names the file and version 0.3.0, matching the manifest. The package is
    // fetched through two redirects.
    const std::string signature = key_->sign(package, "timestamp:1\tfile:big.tar.gz\tversion:0.3.0");
    serve_manifest("/big/latest.json", "0.3.0", server().url("/redirect/2/big.tar.gz"), signature);

    // The executable sits inside apps/Lumivora, which is the folder the install replaces.
    write_file(work / "apps/Lumivora/lumivora", "old", fs::perms::owner_all);
    auto app = updater({server().url("/big/latest.json")}, work / "apps/Lumivora/lumivora");
    auto checked = app.check();
    ASSERT_TRUE(checked) << checked.error().message;
    ASSERT_TRUE(*checked);

    uint64_t received = 0;
    std::optional<uint64_t> total;
    bool finished = false;
    std::optional<std::vector<mode_t>> package_files;
    auto installed = app.download_and_install(
        **checked,
        [&](size_t chunk, std::optional<uint64_t> length) {
            received += chunk;
            total = length;
            if (!package_files) package_files = unnamed_files_in(work / "apps");
        },
        [&] { finished = true; });
    ASSERT_TRUE(installed) << installed.error().message;
    EXPECT_TRUE(finished);
    // Every byte was reported, and the announced length equals the file size.
    EXPECT_EQ(received, fs::file_size(package));
    EXPECT_EQ(total, fs::file_size(package));
    EXPECT_EQ(read_file(work / "apps/Lumivora/lumivora"), "#!/bin/sh\necho big\n");
    EXPECT_EQ(read_file(work / "apps/Lumivora/big.bin"), read_file(work / "src/Lumivora/big.bin"));
    // The package went to a file of the user's alone beside the application,
    // which has no name to leave behind.
    EXPECT_EQ(package_files, std::vector<mode_t>{0600});
    // After the install, only the new bundle's files are left, with no stray download or backup.
    EXPECT_EQ(test::tree(work / "apps"), (std::vector<std::string>{"Lumivora", "Lumivora/big.bin", "Lumivora/lumivora"}));
    EXPECT_TRUE(unnamed_files_in(work / "apps").empty());

    bool octet = false;
    for (const auto& [line, headers] : server().requests_once("/big.tar.gz 200")) {
        // The package request must ask for application/octet-stream.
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
    // Flips one bit in the middle byte after signing, so the signature no longer matches the
    // served bytes.
    bytes[bytes.size() / 2] ^= 0x40;
    write_file(root() / "altered.tar.gz", bytes);

    write_file(work / "apps/Lumivora/lumivora", "old", fs::perms::owner_all);
    auto app = updater({server().url("/x")}, work / "apps/Lumivora/lumivora");
    UpdateOffer offer{"0.3.0", {}, {}, *parse_url(server().url("/altered.tar.gz")), signature, Json::object(), "0.2.1"};
    EXPECT_FALSE(app.download_and_install(offer));
    EXPECT_EQ(read_file(work / "apps/Lumivora/lumivora"), "old");
}

TEST_F(UpdaterHttps, APackageFileRewrittenWhileItIsUnpackedIsNotInstalled) {
    // Another process of the user's opens the unnamed download through
    // /proc/<pid>/fd and writes another package into it once the unpacking
    // has begun. The two packages start alike, so that the unpacking goes
    // on smoothly into the other one: only the check can tell.
    key_.emplace(shared_->dir, "rewrite-key");
    TempDir work;
    // Both bundles share the same 1 MiB noise file first in the archive, so they agree on their
    // leading bytes.
    std::string noise(1 << 20, '\0');
    randombytes_buf(noise.data(), noise.size());
    auto bundle = [&](const std::string& executable) {
        auto bytes = test::TarWriter().folder("Lumivora/").file("Lumivora/noise.bin", noise)
                         .file("Lumivora/lumivora", executable, 0755).finish();
        return std::string(bytes.begin(), bytes.end());
    };
    const std::string attacker = bundle("#!/bin/sh\necho attacker\n");
    write_file(root() / "rewritten.tar.gz", bundle("#!/bin/sh\necho signed\n"));
    // The signature covers the bundle the server holds, not the one written in later.
    const std::string signature = key_->sign(root() / "rewritten.tar.gz", "timestamp:1\tversion:0.3.0");

    write_file(work / "apps/Lumivora/lumivora", "old", fs::perms::owner_all);
    auto app = updater({server().url("/x")}, work / "apps/Lumivora/lumivora");
    UpdateOffer offer{"0.3.0", {}, {}, *parse_url(server().url("/rewritten.tar.gz")), signature, Json::object(),
                      "0.2.1"};
    bool rewritten = false;
    // At the reading step, the hook reopens the download through its /proc path with O_TRUNC and
    // writes the other bundle into it. The check must then refuse, and the old executable and tree
    // must stay.
    auto installed = app.download_and_install(offer, {}, {}, [&](PackageStep step, int fd) {
        if (step != PackageStep::reading) return;
        const std::string path = "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd);
        const int writer = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        rewritten = writer >= 0 &&
                    ::write(writer, attacker.data(), attacker.size()) == static_cast<ssize_t>(attacker.size());
        if (writer >= 0) ::close(writer);
    });
    EXPECT_TRUE(rewritten);
    ASSERT_FALSE(installed);
    EXPECT_NE(installed.error().message.find("does not match the package"), std::string::npos)
        << installed.error().message;
    EXPECT_EQ(read_file(work / "apps/Lumivora/lumivora"), "old");
    EXPECT_EQ(test::tree(work / "apps"), (std::vector<std::string>{"Lumivora", "Lumivora/lumivora"}));
}

// Each case runs in a bounded child. The expected text is a substring of the report. 4194304 is
// the 4 MiB manifest bound. An endless error body, or an endless body on a redirect, must still
// let the check end.
TEST_F(UpdaterHttps, HostileManifestAnswersFailTheCheckInBoundedMemory) {
    serve_manifest("/hm/latest.json", "0.3.0");
    struct Case {
        const char* what;
        std::vector<std::string> endpoints;
        std::string expected;  // in the report
    } cases[] = {
        {"a Content-Length of 10 GB", {hostile("/long/10000000000")}, "announces 10000000000 bytes"},
        {"a body without end", {hostile("/endless/200")}, "larger than the 4194304 bytes allowed"},
        {"an error whose body has no end", {hostile("/endless/404")}, "no release found"},
        {"such an error, then a good endpoint", {hostile("/endless/500"), server().url("/hm/latest.json")},
         "offers 0.3.0"},
        {"a redirect whose body has no end", {hostile("/endless-redirect/hm/latest.json")}, "offers 0.3.0"},
    };
    for (const auto& c : cases) {
        // The updater is built in the parent, and the fork gives the child its copy. Only check
        // runs under the memory bound.
        auto app = updater(c.endpoints);
        auto report = in_bounded_child(child_headroom, [&] {
            auto checked = app.check();
            if (!checked) return "failed: " + checked.error().message;
            return *checked ? "offers " + (*checked)->version : std::string("up to date");
        });
        ASSERT_TRUE(report) << c.what << ": the check did not end normally";
        EXPECT_NE(report->find(c.expected), std::string::npos) << c.what << ": " << *report;
    }
}

TEST_F(UpdaterHttps, HostilePackageAnswersFailTheDownloadInBoundedMemory) {
    TempDir work;
    write_file(work / "apps/Lumivora/lumivora", "old", fs::perms::owner_all);
    // Lowers the package bound to 16 MiB, 16777216 bytes, before updater() builds the Updater.
    // tweak_ stays set for the rest of this test.
    tweak_ = [](UpdaterEnvironment& env) { env.package_size_limit = uint64_t{16} << 20; };
    auto app = updater({server().url("/x")}, work / "apps/Lumivora/lumivora");
    struct Case {
        const char* path;
        std::string expected;
    } cases[] = {
        {"/long/10000000000", "announces 10000000000 bytes"},
        {"/endless/200", "larger than the 16777216 bytes allowed"},
        {"/endless/500", "Download request failed with status: 500"},
    };
    for (const auto& c : cases) {
        UpdateOffer offer{"0.3.0", {}, {}, *parse_url(hostile(c.path)), "c2ln", Json::object(), "0.2.1"};
        auto report = in_bounded_child(child_headroom, [&] {
            auto installed = app.download_and_install(offer);
            return installed ? std::string("installed") : "failed: " + installed.error().message;
        });
        ASSERT_TRUE(report) << c.path << ": the download did not end normally";
        EXPECT_NE(report->find(c.expected), std::string::npos) << c.path << ": " << *report;
        // After each failed download, apps holds only the old bundle.
        EXPECT_EQ(test::tree(work / "apps"), (std::vector<std::string>{"Lumivora", "Lumivora/lumivora"})) << c.path;
        EXPECT_EQ(read_file(work / "apps/Lumivora/lumivora"), "old");
    }
}

TEST_F(UpdaterHttps, RedirectsThatLeaveHttpsAreRefused) {
    // The plain server holds a good manifest and a good, signed package.
    key_.emplace(shared_->dir, "plain-key");
    TempDir work;
    fs::path package = make_package(work, "plain", 0);
    fs::copy_file(package, plain_root() / "p.tar.gz", fs::copy_options::overwrite_existing);
    const std::string signature = key_->sign(package, "timestamp:1\tversion:0.3.0");
    write_file(plain_root() / "m/latest.json",
               R"({"version":"0.3.0","platforms":{"linux-x86_64":{"url":"https://x/p","signature":"c2ln"}}})");
    // Takes a snapshot of the plain server's log, so a request over plain HTTP shows up as a
    // change.
    const std::string asked_before = plain_requests();

    // /to-http/ redirects to the plain server. Both the check and the download must refuse with
    // "leaves https".
    auto check = updater({hostile("/to-http/m/latest.json")}).check();
    ASSERT_FALSE(check);
    EXPECT_NE(check.error().message.find("leaves https"), std::string::npos) << check.error().message;

    write_file(work / "apps/Lumivora/lumivora", "old", fs::perms::owner_all);
    auto app = updater({server().url("/x")}, work / "apps/Lumivora/lumivora");
    UpdateOffer offer{"0.3.0", {}, {}, *parse_url(hostile("/to-http/p.tar.gz")), signature, Json::object(), "0.2.1"};
    auto installed = app.download_and_install(offer);
    ASSERT_FALSE(installed);
    EXPECT_NE(installed.error().message.find("leaves https"), std::string::npos) << installed.error().message;
    EXPECT_EQ(read_file(work / "apps/Lumivora/lumivora"), "old");
    EXPECT_EQ(plain_requests(), asked_before) << "nothing was asked over plain http";

    // Asked directly (which only an insecure-transport setting allows), the
    // plain server's manifest and package are good: only the redirect rule
    // stopped them above.
    auto direct = updater({plain("/m/latest.json")}).check();
    ASSERT_TRUE(direct) << direct.error().message;
    EXPECT_TRUE(*direct);
    // The offer keeps its signature from key_, and only the URL changes to the direct plain one.
    offer.download_url = *parse_url(plain("/p.tar.gz"));
    auto direct_install = app.download_and_install(offer);
    ASSERT_TRUE(direct_install) << direct_install.error().message;
    EXPECT_EQ(read_file(work / "apps/Lumivora/lumivora"), "#!/bin/sh\necho plain\n");
}

TEST_F(UpdaterHttps, AFlowAfterAnInstalledUpdateFetchesNothingAndSaysSo) {
    key_.emplace(shared_->dir, "twice-key");
    TempDir work;
    fs::path package = make_package(work, "twice", 0);
    fs::copy_file(package, root() / "twice.tar.gz", fs::copy_options::overwrite_existing);
    UpdateOffer offer{"0.3.0", {}, {}, *parse_url(server().url("/twice.tar.gz")),
                      key_->sign(package, "timestamp:1\tversion:0.3.0"), Json::object(), "0.2.1"};
    write_file(work / "apps/Lumivora/lumivora", "old", fs::perms::owner_all);

    // Two flows of one process share its installation gate.
    auto gate = std::make_shared<InstallGate>();
    tweak_ = [gate](UpdaterEnvironment& env) { env.gate = gate; };
    auto first = updater({server().url("/x")}, work / "apps/Lumivora/lumivora");
    auto second = updater({server().url("/x")}, work / "apps/Lumivora/lumivora");

    auto installed = first.download_and_install(offer);
    ASSERT_TRUE(installed) << installed.error().message;
    EXPECT_EQ(*installed, InstallOutcome::installed);
    auto again = second.download_and_install(offer);
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(*again, InstallOutcome::skipped);
    int fetched = 0;
    for (const auto& [line, headers] : server().requests_once("/twice.tar.gz 200")) fetched += line == "/twice.tar.gz 200";
    EXPECT_EQ(fetched, 1);

    // Nor does one start while the application exits.
    auto closing_gate = std::make_shared<InstallGate>();
    // A gate already marked closing skips the install before any download.
    closing_gate->closing = true;
    tweak_ = [closing_gate](UpdaterEnvironment& env) { env.gate = closing_gate; };
    auto exiting = updater({server().url("/x")}, work / "apps/Lumivora/lumivora").download_and_install(offer);
    ASSERT_TRUE(exiting) << exiting.error().message;
    EXPECT_EQ(*exiting, InstallOutcome::skipped);
}

TEST(UpdatePackageFile, BesideTheApplicationOrElseInTheTemporaryFolder) {
    TempDir beside, tmp;
    // Keeps TMPDIR's earlier value, so it can be restored or unset at the end.
    const char* saved = std::getenv("TMPDIR");
    const std::optional<std::string> previous = saved ? std::optional<std::string>(saved) : std::nullopt;
    ::setenv("TMPDIR", tmp.path().c_str(), 1);
    {
        // With the folder present, the package file is made there with mode 0600 and nothing in
        // TMPDIR. It must vanish once the PackageFile goes out of scope.
        auto file = PackageFile::create(beside.path());
        ASSERT_TRUE(file) << file.error().message;
        EXPECT_EQ(unnamed_files_in(beside.path()), std::vector<mode_t>{0600});
        EXPECT_TRUE(unnamed_files_in(tmp.path()).empty());
        const std::string bytes = "the package";
        ASSERT_TRUE(file->append({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}));
    }
    EXPECT_TRUE(unnamed_files_in(beside.path()).empty()) << "closed with its owner";
    {
        // When the folder is missing, the file falls back to TMPDIR, again with mode 0600.
        auto file = PackageFile::create(beside / "no such folder");
        ASSERT_TRUE(file) << file.error().message;
        EXPECT_EQ(unnamed_files_in(tmp.path()), std::vector<mode_t>{0600});
    }
    // Neither folder ends with a named file in it.
    EXPECT_TRUE(test::tree(beside.path()).empty());
    EXPECT_TRUE(test::tree(tmp.path()).empty());
    if (previous) {
        ::setenv("TMPDIR", previous->c_str(), 1);
    } else {
        ::unsetenv("TMPDIR");
    }
}

}  // namespace
}  // namespace lumivora::platform
