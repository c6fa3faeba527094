// An update package of about 100 MB, two ways:
//
// 1. Memory: the updater downloads it from a local HTTPS server
//    (tests/e2e/update_service.py with a test authority), verifies it and
//    installs it into an application folder, as the app does once the user
//    accepts. Reports the process's peak resident memory during that,
//    against its resident memory just before the download (target: at most
//    32 MiB above it).
// 2. Time: extracting the package file and checking its signature against
//    the digest of that same pass, as the updater does after a download
//    (prehashed signature), side by side with the reference tools on the same
//    file: `minisign -V` followed by `tar -xzf`. Reports the median wall
//    time of each and their ratio (target: at most 1.1 times as long).
//
//   cmake -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMIVORA_BENCH=ON
//   ninja -C build/bench update_package_bench && build/bench/bench/update_package_bench [runs]
//
// Needs minisign, tar, gzip, python3 and openssl.

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include <malloc.h>

#include "lumivora/platform/update_package.hpp"
#include "lumivora/platform/updater.hpp"
#include "script_server.hpp"
#include "update_test_support.hpp"

#ifndef LUMIVORA_UPDATE_SERVICE_SCRIPT
#error "the path of update_service.py is set by the build"
#endif

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using lumivora::test::read_file;
using lumivora::test::run;

// The same Base64 the update manifest carries.
std::string base64_of_file(const fs::path& path) { return lumivora::test::base64(read_file(path)); }

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// A figure of /proc/self/status in bytes ("VmRSS", "VmHWM"), or -1.
long long status_bytes(const std::string& name) {
    std::istringstream status(read_file("/proc/self/status"));
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with(name + ":")) return std::stoll(line.substr(name.size() + 1)) * 1024;
    }
    return -1;
}

// Starts the peak (VmHWM) afresh from the current resident size.
bool reset_peak_resident() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    return static_cast<bool>(clear);
}

double mib(long long bytes) { return static_cast<double>(bytes) / (1 << 20); }

struct MemoryFigures {
    long long before = 0, peak = 0;
    bool peak_reset = false;
    double seconds = 0;
};

// Check, then download + verify + install through the updater, from an
// HTTPS server on loopback, into <work>/apps/Lumivora.
std::optional<MemoryFigures> measure_update(const fs::path& work, const fs::path& package, const std::string& public_text,
                                            const std::string& signature_text) {
    using namespace lumivora;
    const fs::path root = work / "served", certs = work / "certs";
    fs::create_directories(root / "downloads");
    fs::create_hard_link(package, root / "downloads/Lumivora.tar.gz");
    test::ScriptServer server({LUMIVORA_UPDATE_SERVICE_SCRIPT, "--certs", certs.string(), "--root", root.string()});
    ::setenv("SSL_CERT_FILE", (certs / "ca.pem").c_str(), 1);
    const std::string base = "https://127.0.0.1:" + std::to_string(server.port());
    std::ofstream(root / "downloads/latest.json")
        << R"({"version":"0.3.0","platforms":{"linux-x86_64":{"url":")" << base
        << R"(/downloads/Lumivora.tar.gz","signature":")" << signature_text << R"("}}})";

    const fs::path app = work / "apps/Lumivora";
    fs::create_directories(app);
    std::ofstream(app / "lumivora") << "#!/bin/sh\n";
    fs::permissions(app / "lumivora", fs::perms::owner_all);

    platform::UpdaterSettings settings;
    settings.endpoints.push_back(*parse_url(base + "/downloads/latest.json"));
    settings.pubkey = public_text;
    platform::UpdaterEnvironment environment;
    environment.executable = app / "lumivora";
    environment.running_version = *parse_version("0.2.1");
    environment.target = platform::BuildTarget{"linux", "x86_64", "folder"};
    environment.environment = [](const std::string&) { return std::optional<std::string>{}; };
    auto updater = platform::Updater::set_up(settings, environment);
    if (!updater) {
        std::fprintf(stderr, "updater: %s\n", updater.error().message.c_str());
        return std::nullopt;
    }
    auto offer = updater->check();
    if (!offer || !*offer) {
        std::fprintf(stderr, "the check found no update: %s\n", offer ? "up to date" : offer.error().message.c_str());
        return std::nullopt;
    }

    MemoryFigures figures;
    ::malloc_trim(0);
    figures.peak_reset = reset_peak_resident();
    figures.before = status_bytes("VmRSS");
    auto t0 = Clock::now();
    auto installed = updater->download_and_install(**offer);
    figures.seconds = seconds_since(t0);
    figures.peak = status_bytes("VmHWM");
    if (!installed || *installed != platform::InstallOutcome::installed) {
        std::fprintf(stderr, "the update failed: %s\n", installed ? "skipped" : installed.error().message.c_str());
        return std::nullopt;
    }
    return figures;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
    std::string pattern = (fs::temp_directory_path() / "lumivora-update-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) return 1;
    const fs::path dir = pattern;

    // A bundle that gzip shrinks to about half, like an application's
    // libraries and resources, in files of several sizes: about 200 MB of
    // content for a package of about 100 MB.
    std::mt19937_64 random(42);
    const fs::path bundle = dir / "src/Lumivora";
    fs::create_directories(bundle / "lib");
    fs::create_directories(bundle / "share");
    size_t total = 0;
    for (int i = 0; total < 200u * 1000 * 1000; ++i) {
        size_t size = (i % 4 == 0) ? 12u << 20 : (i % 4 == 1) ? 3u << 20 : (i % 4 == 2) ? 256u << 10 : 8u << 10;
        std::string data(size, '\0');
        for (size_t k = 0; k + 8 <= size; k += 8) {
            // Four random bits a byte.
            uint64_t word = (random() & 0x0F0F0F0F0F0F0F0Full) | 0x4040404040404040ull;
            std::memcpy(data.data() + k, &word, 8);
        }
        std::ofstream(bundle / (i % 2 ? "lib" : "share") / ("part-" + std::to_string(i)), std::ios::binary) << data;
        total += size;
    }
    std::ofstream(bundle / "lumivora") << "#!/bin/sh\n";
    fs::permissions(bundle / "lumivora", fs::perms::owner_all);

    const fs::path package = dir / "Lumivora.tar.gz", key = dir / "k.key", pub = dir / "k.pub",
                   sig = dir / "Lumivora.tar.gz.minisig", legacy_sig = dir / "legacy.minisig";
    if (run({"tar", "-C", (dir / "src").string(), "-czf", package.string(), "Lumivora"}) != 0 ||
        run({"minisign", "-G", "-W", "-p", pub.string(), "-s", key.string()}) != 0 ||
        run({"minisign", "-S", "-s", key.string(), "-m", package.string(), "-x", sig.string(), "-t",
             "timestamp:0\tversion:0.3.0"}) != 0 ||
        run({"minisign", "-S", "-l", "-s", key.string(), "-m", package.string(), "-x", legacy_sig.string(), "-t",
             "timestamp:0\tversion:0.3.0"}) != 0) {
        std::fprintf(stderr, "cannot prepare the package (tar, gzip and minisign are needed)\n");
        return 1;
    }
    const std::string public_text = base64_of_file(pub), signature_text = base64_of_file(sig);
    const auto package_size = fs::file_size(package);

    // The default (prehashed) signature, checked against the extraction's
    // pass; then a legacy one, for which a sealed copy is made and mapped.
    auto memory = measure_update(dir / "memory", package, public_text, signature_text);
    if (!memory) return 1;
    fs::remove_all(dir / "memory");
    auto legacy_memory = measure_update(dir / "memory-legacy", package, public_text, base64_of_file(legacy_sig));
    if (!legacy_memory) return 1;
    fs::remove_all(dir / "memory-legacy");

    const int package_fd = ::open(package.c_str(), O_RDONLY | O_CLOEXEC);
    if (package_fd < 0) return 1;
    const auto source = lumivora::platform::PackageSource::file(package_fd);

    std::vector<double> ours, reference, ours_verify, reference_verify;
    for (int i = 0; i < runs; ++i) {
        const fs::path a = dir / ("ours-" + std::to_string(i)), b = dir / ("tar-" + std::to_string(i));
        fs::create_directory(a);
        fs::create_directory(b);

        // As the updater does: one pass that extracts and takes the digest,
        // then the check against that digest.
        auto t0 = Clock::now();
        lumivora::platform::PackageDigest read;
        auto extracted = lumivora::platform::extract_package(source, a, nullptr, &read);
        auto t_check = Clock::now();
        auto verified = extracted ? lumivora::platform::verify_package(source, read, public_text, signature_text,
                                                                       "0.3.0")
                                  : extracted;
        const double verify_s = seconds_since(t_check);
        const double ours_s = seconds_since(t0);
        if (!verified) {
            std::fprintf(stderr, "updater failed: %s\n", verified.error().message.c_str());
            return 1;
        }

        auto t1 = Clock::now();
        int v = run({"minisign", "-V", "-q", "-p", pub.string(), "-m", package.string(), "-x", sig.string()});
        const double minisign_s = seconds_since(t1);
        int x = run({"tar", "-xzf", package.string(), "-C", b.string()});
        const double reference_s = seconds_since(t1);
        if (v != 0 || x != 0) {
            std::fprintf(stderr, "reference tools failed\n");
            return 1;
        }
        ours.push_back(ours_s);
        ours_verify.push_back(verify_s);
        reference.push_back(reference_s);
        reference_verify.push_back(minisign_s);
        fs::remove_all(a);
        fs::remove_all(b);
    }

    ::close(package_fd);
    std::printf("package: %.1f MB (%zu bytes of content)\n", static_cast<double>(package_size) / 1e6, total);
    std::printf("memory, download + verify + install over HTTPS on loopback (%.2f s):\n", memory->seconds);
    std::printf("  resident before the download %.1f MiB, peak during it %.1f MiB%s\n", mib(memory->before),
                mib(memory->peak), memory->peak_reset ? "" : " (peak since the start: /proc/self/clear_refs refused)");
    std::printf("  peak above before: %.1f MiB (target <= 32 MiB)\n", mib(memory->peak - memory->before));
    std::printf("  with a legacy (-l) signature, checked on a sealed memory copy mapped whole: %.1f MiB above before\n",
                mib(legacy_memory->peak - legacy_memory->before));
    std::printf("time, verify + extract from the file, %d runs, medians:\n", runs);
    std::printf("  updater   extract (taking the digest) + check %.3f s, of which the check %.3f s\n", median(ours),
                median(ours_verify));
    std::printf("  reference minisign -V %.3f s, + tar -xzf %.3f s\n", median(reference_verify), median(reference));
    std::printf("  ratio updater / reference: %.2fx (target <= 1.10x)\n", median(ours) / median(reference));
    fs::remove_all(dir);
    return 0;
}
