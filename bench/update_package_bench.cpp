// Verifying and extracting an update package of about 100 MB, side by side
// with the reference tools on the same files: `minisign -V` followed by
// `tar -xzf`. Reports the median wall time of each and their ratio (target:
// the updater takes at most 1.1 times as long).
//
//   cmake -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMIVORA_BENCH=ON
//   ninja -C build/bench update_package_bench && build/bench/bench/update_package_bench [runs]
//
// The updater works on the package in memory, as it holds it after the
// download; the file is read into memory outside the timed part (its cost
// is printed on its own). Needs minisign, tar and gzip.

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
#include <random>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "lumivora/platform/update_package.hpp"
#include "update_test_support.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using lumivora::test::read_file;
using lumivora::test::run;

// The same Base64 the update manifest carries.
std::string base64_of_file(const fs::path& path) { return lumivora::test::base64(read_file(path)); }

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
    char pattern[] = "/tmp/lumivora-update-bench-XXXXXX";
    if (!mkdtemp(pattern)) return 1;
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
                   sig = dir / "Lumivora.tar.gz.minisig";
    if (run({"tar", "-C", (dir / "src").string(), "-czf", package.string(), "Lumivora"}) != 0 ||
        run({"minisign", "-G", "-W", "-p", pub.string(), "-s", key.string()}) != 0 ||
        run({"minisign", "-S", "-s", key.string(), "-m", package.string(), "-x", sig.string(), "-t",
             "timestamp:0\tversion:0.3.0"}) != 0) {
        std::fprintf(stderr, "cannot prepare the package (tar, gzip and minisign are needed)\n");
        return 1;
    }
    const std::string public_text = base64_of_file(pub), signature_text = base64_of_file(sig);

    auto t_read = Clock::now();
    std::string bytes = read_file(package);
    const double read_s = seconds_since(t_read);
    std::span<const uint8_t> view(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());

    std::vector<double> ours, reference, ours_verify, reference_verify;
    for (int i = 0; i < runs; ++i) {
        const fs::path a = dir / ("ours-" + std::to_string(i)), b = dir / ("tar-" + std::to_string(i));
        fs::create_directory(a);
        fs::create_directory(b);

        auto t0 = Clock::now();
        auto verified = lumivora::platform::verify_package(view, public_text, signature_text, "0.3.0");
        const double verify_s = seconds_since(t0);
        auto extracted = verified ? lumivora::platform::extract_package(view, a) : verified;
        const double ours_s = seconds_since(t0);
        if (!extracted) {
            std::fprintf(stderr, "updater failed: %s\n", extracted.error().message.c_str());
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

    std::printf("package: %.1f MB (%zu bytes of content), %d runs, medians\n", bytes.size() / 1e6, total, runs);
    std::printf("  reading the file into memory (not timed below): %.3f s\n", read_s);
    std::printf("  updater   verify %.3f s, verify + extract %.3f s\n", median(ours_verify), median(ours));
    std::printf("  reference minisign -V %.3f s, + tar -xzf %.3f s\n", median(reference_verify), median(reference));
    std::printf("  ratio updater / reference: %.2fx (target <= 1.10x)\n", median(ours) / median(reference));
    fs::remove_all(dir);
    return 0;
}
