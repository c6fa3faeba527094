// Extracting update packages, swapping the installed bundle, and finding
// the executable a restart starts.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>

#include "lumivora/platform/relaunch.hpp"
#include "lumivora/platform/update_package.hpp"
#include "lumivora/platform/updater.hpp"
#include "update_test_support.hpp"

namespace lumivora::platform {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TarWriter;
using test::TempDir;
using test::tree;
using test::write_file;

// Uses lstat, so a link's own mode is read rather than its target's. The mask keeps the permission
// bits together with the set-user-ID, set-group-ID and sticky bits. lstat's result is not checked:
// if it fails, st stays zeroed and the mode reads as 0.
unsigned mode_of(const fs::path& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st.st_mode & 07777;
}

// Holds every kind of entry that an extraction has to keep: the top folder (which extraction
// strips), files with their own modes, a relative link, a link through "..", a hard link, and a
// 0555 folder that still gets a 0444 file written inside it.
std::vector<uint8_t> good_bundle(const std::string& executable = "#!/bin/sh\necho new\n") {
    return TarWriter()
        .folder("Lumivora/", 0755)
        .file("Lumivora/lumivora", executable, 0755)
        .folder("Lumivora/share/", 0755)
        .file("Lumivora/share/data.txt", "data", 0640)
        .symlink("Lumivora/share/current", "data.txt")
        .symlink("Lumivora/bin-link", "share/../lumivora")
        .hardlink("Lumivora/share/data-copy.txt", "Lumivora/share/data.txt")
        .folder("Lumivora/locked/", 0555)
        .file("Lumivora/locked/inside.txt", "still written", 0444)
        .finish();
}

// The top "Lumivora/" folder does not appear: its entries land directly in the extraction folder.
TEST(UpdateExtraction, AGoodBundleUnpacksWithoutItsTopFolder) {
    TempDir dir;
    fs::path folder = dir / "ext";
    fs::create_directory(folder);
    auto extracted = extract_package(good_bundle(), folder);
    ASSERT_TRUE(extracted) << extracted.error().message;

    // The expected list is sorted, so both the set of entries and their order are pinned.
    EXPECT_EQ(tree(folder), (std::vector<std::string>{"bin-link", "locked", "locked/inside.txt", "lumivora", "share",
                                                      "share/current", "share/data-copy.txt", "share/data.txt"}));
    EXPECT_EQ(read_file(folder / "lumivora"), "#!/bin/sh\necho new\n");
    EXPECT_EQ(mode_of(folder / "lumivora"), 0755u);
    EXPECT_EQ(mode_of(folder / "share/data.txt"), 0640u);
    EXPECT_EQ(mode_of(folder / "locked"), 0555u);
    // The extraction folder takes the top folder's 0755, whatever mode create_directory gave it.
    EXPECT_EQ(mode_of(folder), 0755u);
    EXPECT_EQ(fs::read_symlink(folder / "share/current"), "data.txt");
    // share/../lumivora resolves, from inside share, back to the executable, so reading through
    // the link gives the executable's bytes.
    EXPECT_EQ(read_file(folder / "bin-link"), read_file(folder / "lumivora"));
    // The hard link must share the inode of its target, not be a second copy.
    EXPECT_TRUE(fs::equivalent(folder / "share/data-copy.txt", folder / "share/data.txt"));
}

// The long name is 9 + 120 + 1 + 150 = 280 bytes, more than a plain ustar header's name and prefix
// fields can hold.
TEST(UpdateExtraction, LargeAndLongNamedEntriesSurvive) {
    TempDir dir;
    fs::path folder = dir / "ext";
    fs::create_directory(folder);
    const std::string long_name = "Lumivora/" + std::string(120, 'd') + "/" + std::string(150, 'f');
    // 3 MiB plus 17 bytes, which is not a whole number of 512-byte tar blocks, so the last block
    // is only partly data.
    std::string big(3 * 1024 * 1024 + 17, '\0');
    // 31 and 251 share no factor, so the pattern repeats only every 251 bytes. That period does
    // not line up with 512-byte blocks, so a block read back shifted or twice changes the content.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 % 251);
    auto extracted = extract_package(TarWriter().file(long_name, "long").file("Lumivora/big.bin", big).finish(), folder);
    ASSERT_TRUE(extracted) << extracted.error().message;
    // substr(9) drops the 9-character "Lumivora/" prefix that the extraction strips.
    EXPECT_EQ(read_file(folder / long_name.substr(9)), "long");
    EXPECT_EQ(read_file(folder / "big.bin"), big);
}

// The archive is built from the outside folder's path, so cases that need an absolute path into it
// can have one.
struct HostileCase {
    const char* what;
    std::function<std::vector<uint8_t>(const fs::path& outside)> archive;
};

// Each case gets its own temporary tree. The extraction must fail with the shared message prefix,
// and nothing may appear outside ext.
TEST(UpdateExtraction, NothingLandsOutsideAndTheExtractionFails) {
    // dir/work/ext is the extraction folder; dir/work/outside is what an
    // attacker would like to reach.
    const HostileCase cases[] = {
        {"a .. component", [](const fs::path&) { return TarWriter().file("Lumivora/../outside/evil", "x").finish(); }},
        {".. deeper down",
         [](const fs::path&) { return TarWriter().file("Lumivora/a/../../outside/evil", "x").finish(); }},
        {"an absolute path", [](const fs::path& out) { return TarWriter().file((out / "evil").string(), "x").finish(); }},
        {"a link pointing outside, then a file through it",
         [](const fs::path&) {
             // The link points one level above the top folder. A later entry then tries to write a
             // file through it.
             return TarWriter().symlink("Lumivora/out", "../outside").file("Lumivora/out/evil", "x").finish();
         }},
        {"an absolute link, then a file through it",
         [](const fs::path& out) {
             return TarWriter().symlink("Lumivora/out", out.string()).file("Lumivora/out/evil", "x").finish();
         }},
        {"a link inside, then a file written through it",
         [](const fs::path&) {
             // Even though this link stays inside, a later entry whose path passes through the
             // link must still be refused.
             return TarWriter().folder("Lumivora/real/").symlink("Lumivora/via", "real")
                 .file("Lumivora/via/evil", "x").finish();
         }},
        {"a link that leaves only through a later link",
         [](const fs::path&) {
             // When a is made, b does not exist yet. Once b is ".", a resolves to ./../outside. A
             // check done only when each link is made would pass both of them.
             return TarWriter().symlink("Lumivora/a", "b/../outside").symlink("Lumivora/b", ".").finish();
         }},
        {"a link chain that climbs out",
         [](const fs::path&) {
             // x/up leads back to the top folder, so x/up/../outside climbs out. Read by text
             // alone, x/up/.. looks like x, which is inside.
             return TarWriter().folder("Lumivora/x/").symlink("Lumivora/x/up", "..")
                 .symlink("Lumivora/y", "x/up/../outside").finish();
         }},
        {"a hard link to a file outside",
         [](const fs::path& out) { return TarWriter().hardlink("Lumivora/h", (out / "secret").string()).finish(); }},
        {"a hard link with ..", [](const fs::path&) {
             // The hard link's target climbs out with "..", like the first two file cases.
             return TarWriter().hardlink("Lumivora/h", "Lumivora/../outside/secret").finish();
         }},
        {"a fifo", [](const fs::path&) { return TarWriter().fifo("Lumivora/pipe").finish(); }},
        {"a file over a folder", [](const fs::path&) {
             // A plain file comes after a folder of the same name that already has content.
             return TarWriter().folder("Lumivora/d/").file("Lumivora/d/f", "x").file("Lumivora/d", "y").finish();
         }},
        {"not gzip-compressed", [](const fs::path&) { return TarWriter(false).file("Lumivora/a", "x").finish(); }},
        {"not an archive", [](const fs::path&) {
             // Starts with the two gzip magic bytes, so the input looks like gzip at first but
             // does not decode.
             std::string junk = "\x1f\x8b this is not gzip data at all";
             return std::vector<uint8_t>(junk.begin(), junk.end());
         }},
        {"empty input", [](const fs::path&) { return std::vector<uint8_t>{}; }},
        {"a link read through a path too long for the kernel",
         [](const fs::path&) {
             // deep/y leads to the top folder; through it, esc climbs one
             // level further than a resolution that took y for a folder
             // (the path deep/y is too long to read the link at).
             std::string deep, up;
             // Twenty-one 200-character folder names give a path of 21 × 201 = 4221 bytes, more
             // than Linux's 4096-byte PATH_MAX. Twenty-one "../" climb from the deep folder back
             // to the top.
             for (int i = 0; i < 21; ++i) deep += std::string(200, 'd') + "/", up += "../";
             return TarWriter().folder("Lumivora/" + deep).symlink("Lumivora/" + deep + "y", up)
                 .symlink("Lumivora/" + deep + "esc", "y/..").finish();
         }},
        {"truncated", [](const fs::path&) {
             // Random bytes hardly compress, so the compressed stream stays about as long as the
             // file.
             std::string noise(100000, '\0');
             randombytes_buf(noise.data(), noise.size());
             auto bytes = TarWriter().file("Lumivora/a", noise).finish();
             // Halving the bytes cuts the stream in the middle of the file's data.
             bytes.resize(bytes.size() / 2);
             return bytes;
         }},
    };
    // Every case gets a new TempDir with work/ext and work/outside, and a "secret" file whose
    // content must stay "keep".
    for (const auto& c : cases) {
        TempDir dir;
        fs::path ext = dir / "work/ext", outside = dir / "work/outside";
        fs::create_directories(ext);
        fs::create_directories(outside);
        write_file(outside / "secret", "keep");
        auto extracted = extract_package(c.archive(outside), ext);
        // ASSERT ends the test at the first case that extracts, since the checks after it would
        // then mean little.
        ASSERT_FALSE(extracted) << c.what;
        EXPECT_TRUE(extracted.error().message.starts_with("the update package ")) << c.what << ": "
                                                                                  << extracted.error().message;
        // Under work, only ext and its contents may exist, plus the outside folder and its secret.
        for (const auto& entry : tree(dir / "work")) {
            EXPECT_TRUE(entry.starts_with("ext") || entry == "outside" || entry == "outside/secret")
                << c.what << ": " << entry;
        }
        // outside must hold the secret file and nothing else: no new entry, whether a file or a
        // link.
        EXPECT_EQ(tree(outside), std::vector<std::string>{"secret"}) << c.what;
        EXPECT_EQ(read_file(outside / "secret"), "keep") << c.what;
        // Nothing outside the extraction folder other than what was there.
        for (const auto& entry : tree(dir.path())) {
            EXPECT_TRUE(entry.starts_with("work")) << c.what << ": " << entry;
        }
    }
}

// Every prefix of one small package is fed in, from zero bytes upwards. Each must be refused with
// the same message prefix until the first prefix that extracts.
TEST(UpdateExtraction, EveryCutOfAPackageIsRefusedWithAReason) {
    // libarchive gives no error text for some cuts (inside the gzip trailer,
    // for one); each must still be a refused package, never a crash.
    const auto package = TarWriter().file("Lumivora/lumivora", "#!/bin/sh\necho new\n", 0755).finish();
    size_t refused = 0;
    for (size_t cut = 0; cut < package.size(); ++cut) {
        TempDir dir;
        fs::path folder = dir / "ext";
        fs::create_directory(folder);
        // span.first(cut) passes only the first `cut` bytes, with no copy.
        auto extracted = extract_package(std::span(package).first(cut), folder);
        if (extracted) break;  // the whole gzip stream; what follows is padding
        ++refused;
        EXPECT_TRUE(extracted.error().message.starts_with("the update package ")) << cut << ": "
                                                                                  << extracted.error().message;
    }
    // More than 50 refusals means the loop went well into the stream before the break.
    EXPECT_GT(refused, 50u);
    // Fewer refusals than the package has bytes means that some prefix shorter than the whole
    // package was accepted, so the break was reached.
    EXPECT_LT(refused, package.size()) << "the whole package is accepted";
}

// Only the low 0777 bits survive. 01777 becomes 0777 (sticky bit gone), 04755 becomes 0755, 02711
// becomes 0711 and 03775 becomes 0775.
TEST(UpdateExtraction, ModeBitsThatGrantRightsAreDropped) {
    TempDir dir;
    fs::path folder = dir / "ext";
    fs::create_directory(folder);
    auto extracted = extract_package(TarWriter()
                                         .folder("Lumivora/", 01777)
                                         .file("Lumivora/lumivora", "x", 04755)
                                         .file("Lumivora/group-tool", "x", 02711)
                                         .folder("Lumivora/shared/", 03775)
                                         .finish(),
                                     folder);
    ASSERT_TRUE(extracted) << extracted.error().message;
    EXPECT_EQ(mode_of(folder), 0777u);
    EXPECT_EQ(mode_of(folder / "lumivora"), 0755u);
    EXPECT_EQ(mode_of(folder / "group-tool"), 0711u);
    EXPECT_EQ(mode_of(folder / "shared"), 0775u);
}

// Runs `work` in a child process and says how it ended: its exit status, or
// -1 when it was still running after `seconds` and had to be stopped.
int exit_status_within(int seconds, const std::function<int()>& work) {
    // The work runs in a forked child, so a run that never finishes can be killed without taking
    // the test process with it.
    pid_t child = ::fork();
    // _exit skips atexit handlers and stdio flushing, so the child does not run the test
    // framework's teardown. The exit status keeps only the low 8 bits of work's result.
    if (child == 0) ::_exit(work());
    // Polls every 10 ms, seconds × 100 times. For example, 60 seconds gives 6000 polls.
    for (int waited = 0; waited < seconds * 100; ++waited) {
        int status = 0;
        // -2 stands for a child that ended by a signal rather than exiting, which tells it apart
        // from -1 for a timeout.
        if (::waitpid(child, &status, WNOHANG) == child) return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
        ::usleep(10000);
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // The child was killed and reaped above, so no zombie is left behind.
    return -1;
}

// With 38 chained links, extraction must fail within the limit. With 5, it must succeed. Either
// way, the result comes from a child process.
TEST(UpdateExtraction, LinksThatLeadThroughOneAnotherAreRefusedAtOnce) {
    // a_i -> a_{i+1}/../a_{i+1}: every link doubles the work of following
    // the one before it; unbounded, 38 of them take weeks.
    struct Case {
        int links;
        bool accepted;
    } cases[] = {{38, false}, {5, true}};
    for (const auto& c : cases) {
        TarWriter writer;
        writer.file("Lumivora/end", "x");
        for (int i = 0; i < c.links; ++i) {
            // The last link points at the file "end", so a chain that is followed to its end stays
            // inside.
            const std::string next = i + 1 < c.links ? "a" + std::to_string(i + 1) : "end";
            writer.symlink("Lumivora/a" + std::to_string(i), next + "/../" + next);
        }
        auto package = writer.finish();
        TempDir dir;
        fs::path folder = dir / "ext";
        fs::create_directory(folder);
        // A generous limit: a refusal takes milliseconds.
        int status = exit_status_within(60, [&] { return extract_package(package, folder) ? 0 : 1; });
        EXPECT_EQ(status, c.accepted ? 0 : 1) << c.links << " links";
    }
}

// An installed bundle: dir/apps/Lumivora holding the executable and a file
// only the old version has.
struct Installed {
    // Must be declared before `folder`, because members are set up in declaration order and
    // `folder` is built from `dir`.
    TempDir dir;
    fs::path folder = dir / "apps/Lumivora";
    Installed() {
        // owner_all makes the old executable runnable, as an installed one would be.
        write_file(folder / "lumivora", "#!/bin/sh\necho old\n", fs::perms::owner_all);
        write_file(folder / "old-only.txt", "old");
    }
    // Fields after the moves are left empty. Tests pass their own moves to watch or break renames
    // and exchanges.
    InstallRequest request(BundleMoves moves = system_bundle_moves()) const {
        return InstallRequest{folder, "lumivora", std::move(moves), {}, {}};
    }
    // True while the old executable's content and the file only the old version has are both still
    // in place.
    bool untouched() const {
        return read_file(folder / "lumivora") == "#!/bin/sh\necho old\n" && fs::exists(folder / "old-only.txt");
    }
    // What sits beside the bundle (temporary folders left behind, say).
    std::vector<std::string> siblings() const {
        std::vector<std::string> out;
        for (const auto& entry : fs::directory_iterator(dir / "apps")) out.push_back(entry.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
};

// A file system that cannot exchange two names in one step.
int cannot_exchange(const fs::path&, const fs::path&) { return EINVAL; }

// Runs once with a working exchange and once with an exchange that reports EINVAL. Both must end
// with the new bundle in place.
TEST(UpdateInstall, TheNewBundleReplacesTheOld) {
    for (bool exchange : {true, false}) {
        Installed app;
        BundleMoves moves = system_bundle_moves();
        int renames = 0, exchanges = 0;
        // Wraps the real rename so calls are counted while their effect stays real. The lambda
        // captures the original function by value, before moves.rename is overwritten.
        moves.rename = [&, real = moves.rename](const fs::path& from, const fs::path& to) {
            ++renames;
            return real(from, to);
        };
        moves.exchange = [&, real = moves.exchange](const fs::path& a, const fs::path& b) {
            ++exchanges;
            // In the second round, the call is still counted but reports EINVAL, and that makes
            // the install fall back to renames.
            return exchange ? real(a, b) : cannot_exchange(a, b);
        };
        auto installed = install_package(good_bundle(), app.request(moves));
        ASSERT_TRUE(installed) << installed.error().message;
        EXPECT_EQ(read_file(app.folder / "lumivora"), "#!/bin/sh\necho new\n");
        EXPECT_FALSE(fs::exists(app.folder / "old-only.txt"));
        EXPECT_TRUE(fs::exists(app.folder / "share/data.txt"));
        EXPECT_EQ(app.siblings(), std::vector<std::string>{"Lumivora"}) << "temporary folders removed";
        EXPECT_EQ(exchanges, 1);
        // With a working exchange, no renames. Without one, two: the old bundle moves aside, then
        // the new one moves into place.
        EXPECT_EQ(renames, exchange ? 0 : 2) << "one step where the file system can, else aside and into place";
    }
}

// Each of these packages must be refused before anything moves. The old bundle stays intact, and
// no temporary folder or escaped file is left.
TEST(UpdateInstall, FailuresBeforeTheSwapLeaveTheBundleAlone) {
    struct Case {
        const char* what;
        std::vector<uint8_t> package;
    } cases[] = {
        {"hostile archive", TarWriter().file("Lumivora/lumivora", "x", 0755).file("Lumivora/../evil", "x").finish()},
        {"not an archive", {1, 2, 3}},
        {"no executable in the bundle", TarWriter().file("Lumivora/readme", "x").finish()},
        {"executable not executable", TarWriter().file("Lumivora/lumivora", "x", 0644).finish()},
        {"no top folder: the executable loses its name", TarWriter().file("lumivora", "x", 0755).finish()},
    };
    for (const auto& c : cases) {
        Installed app;
        // For the last case, stripping the top folder "lumivora" leaves no file called lumivora,
        // so the executable is not found.
        EXPECT_FALSE(install_package(c.package, app.request())) << c.what;
        EXPECT_TRUE(app.untouched()) << c.what;
        EXPECT_EQ(app.siblings(), std::vector<std::string>{"Lumivora"}) << c.what;
        EXPECT_FALSE(fs::exists(app.dir / "apps/evil")) << c.what;
    }
}

TEST(UpdateInstall, ASwapThatFailsLeavesTheOldBundle) {
    struct Case {
        const char* what;
        int exchange_error;
        // The 1-based index of the rename call that fails with EXDEV.
        int failing_rename;  // 0: none
        // Second case: rename 1 moves the old bundle aside, rename 2 fails to move the new one in,
        // and rename 3 moves the old back, which makes 3. An EIO from the exchange is followed by
        // no renames at all. EINVAL and ENOSYS fall back to renames.
        int renames;
    } cases[] = {
        {"the exchange fails", EIO, 0, 0},
        {"no exchange; the new bundle cannot move into place, the old goes back", EINVAL, 2, 3},
        {"no exchange (no such call); the old bundle cannot move aside", ENOSYS, 1, 1},
    };
    for (const auto& c : cases) {
        Installed app;
        BundleMoves moves = system_bundle_moves();
        int renames = 0;
        moves.exchange = [&](const fs::path&, const fs::path&) { return c.exchange_error; };
        moves.rename = [&, real = moves.rename](const fs::path& from, const fs::path& to) {
            // The counter also counts the call that fails, so `renames` is the number of calls
            // that were tried.
            return ++renames == c.failing_rename ? EXDEV : real(from, to);
        };
        EXPECT_FALSE(install_package(good_bundle(), app.request(moves))) << c.what;
        EXPECT_EQ(renames, c.renames) << c.what;
        EXPECT_TRUE(app.untouched()) << c.what;
        EXPECT_EQ(app.siblings(), std::vector<std::string>{"Lumivora"}) << c.what;
    }
}

// Rename 1 moves the old bundle aside. Renames 2 and 3 (putting the new one in, then the old one
// back) both fail with EIO. The old bundle is left in its aside folder, and the error message must
// say where.
TEST(UpdateInstall, WhenEvenTheWayBackFailsTheOldBundleIsKept) {
    Installed app;
    BundleMoves moves = system_bundle_moves();
    int renames = 0;
    moves.exchange = cannot_exchange;
    moves.rename = [&, real = moves.rename](const fs::path& from, const fs::path& to) {
        return ++renames >= 2 ? EIO : real(from, to);
    };
    auto installed = install_package(good_bundle(), app.request(moves));
    ASSERT_FALSE(installed);
    // The message says where; the old bundle is there, whole.
    const std::string& message = installed.error().message;
    // The aside folder lies under the test's TempDir, so its path is found by that prefix.
    size_t at = message.find(app.dir.path().string());
    ASSERT_NE(at, std::string::npos) << message;
    // Takes everything from the prefix to the end of the message as the path, so the path must
    // come last in the message.
    fs::path kept = message.substr(at);
    EXPECT_EQ(read_file(kept / "lumivora"), "#!/bin/sh\necho old\n");
}

TEST(UpdateInstall, AKillDuringTheSwapLeavesAWholeBundleAndTheNextStartClearsUp) {
    // The install runs in a child that is killed as soon as the swap (or
    // its first half) has been done, before anything is cleaned up.
    Installed app;
    // The install runs in a child that kills itself from inside the first move, so nothing after
    // that move runs, cleanup included.
    const int status = exit_status_within(60, [&] {
        BundleMoves moves = system_bundle_moves();
        // Does the real move first, then SIGKILL. Whatever the move changed on disk stays exactly
        // as it was.
        auto killed_after = [](auto real) {
            return [real](const fs::path& a, const fs::path& b) {
                int error = real(a, b);
                ::raise(SIGKILL);
                return error;
            };
        };
        // Whichever move comes first, the exchange or a fallback rename, is where the child dies.
        moves.exchange = killed_after(moves.exchange);
        moves.rename = killed_after(moves.rename);
        (void)install_package(good_bundle(), app.request(moves));
        return 0;
    });
    // -2 is exit_status_within's value for a child ended by a signal.
    EXPECT_EQ(status, -2) << "killed";
    ASSERT_TRUE(fs::exists(app.folder / "lumivora")) << "an application folder, whole";
    EXPECT_EQ(read_file(app.folder / "lumivora"), "#!/bin/sh\necho new\n");
    // The 8 entries of good_bundle's tree: the new bundle is whole in place.
    EXPECT_EQ(tree(app.folder).size(), 8u);
    auto siblings = app.siblings();
    // Besides "Lumivora", one temporary folder holding the old bundle is left.
    ASSERT_EQ(siblings.size(), 2u) << "the old bundle, left behind";
    // '.' sorts before 'L', so the leftover comes first. Its name uses the "new" form even though
    // it now holds the old bundle.
    EXPECT_TRUE(siblings[0].starts_with(".lumivora-update-new-")) << siblings[0];

    // Cleanup is given the install folder and clears leftovers beside it.
    remove_stale_update_folders(app.folder);
    EXPECT_EQ(app.siblings(), std::vector<std::string>{"Lumivora"});
}

// Setting up the updater with an executable inside app.folder must remove a leftover beside that
// folder. It must also leave the installed bundle alone.
TEST(UpdateInstall, SettingUpTheUpdaterAtStartClearsWhatAKilledInstallLeft) {
    Installed app;
    // The name form these tests treat as stale: ".lumivora-update-", then "old" or "new", a dash
    // and six characters.
    write_file(app.dir / "apps/.lumivora-update-old-Ab12Cd/current_app/lumivora", "old");
    UpdaterSettings settings;
    settings.endpoints.push_back(*parse_url("https://up.example/latest.json"));
    UpdaterEnvironment environment;
    environment.executable = app.folder / "lumivora";
    ASSERT_TRUE(Updater::set_up(settings, environment));
    EXPECT_EQ(app.siblings(), std::vector<std::string>{"Lumivora"});
    EXPECT_TRUE(app.untouched());
}

// Removal must pick out folders by exact name form, type and lock, follow no link, and touch
// nothing outside dir.
TEST(UpdateInstall, OnlyStaleFoldersOfThisAppAreCleared) {
    TempDir dir, elsewhere;
    const fs::path install = dir / "Lumivora";
    write_file(install / "lumivora", "app");
    write_file(elsewhere / "keep/precious", "keep");
    // Each made folder has content one level down, so removing it means emptying it first.
    auto made = [&](const std::string& name) {
        write_file(dir / name / "current_app/lumivora", "old");
        return dir / name;
    };
    // Stale: an unlocked folder of this user's with the app's own name form,
    // whatever is inside (a link out, a folder the package made read-only).
    made(".lumivora-update-old-Ab12Cd");
    made(".lumivora-update-new-zZ09xY");
    // A link inside a stale folder points at elsewhere/keep. Removal must delete the link, not
    // what it points to. The check of "precious" below depends on this.
    fs::create_directory_symlink(elsewhere / "keep", dir / ".lumivora-update-new-zZ09xY/out");
    // Leaves current_app without write permission, so its contents cannot be unlinked until that
    // permission is given back.
    fs::permissions(dir / ".lumivora-update-old-Ab12Cd/current_app", fs::perms::owner_read | fs::perms::owner_exec);
    // Kept: another name, a link, a file, and a folder a running install holds.
    made(".lumivora-update-old-toolong7");
    made(".lumivora-update-mine-abcdef");
    made(".lumivora-updates-old-abcdef");
    // The right name, but a link: kept, and not followed.
    fs::create_directory_symlink(elsewhere / "keep", dir / ".lumivora-update-old-linked");
    write_file(dir / ".lumivora-update-new-afile1", "not a folder");
    // The right name and a folder, but locked below, the way a running install holds its folder.
    const fs::path running = made(".lumivora-update-new-runnin");
    int held = ::open(running.c_str(), O_RDONLY | O_DIRECTORY);
    // LOCK_NB makes the assert fail at once instead of blocking if the lock cannot be taken.
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);

    remove_stale_update_folders(install);
    ::close(held);

    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(dir.path())) left.push_back(entry.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{".lumivora-update-mine-abcdef", ".lumivora-update-new-afile1",
                                              ".lumivora-update-new-runnin", ".lumivora-update-old-linked",
                                              ".lumivora-update-old-toolong7", ".lumivora-updates-old-abcdef",
                                              "Lumivora"}));
    EXPECT_EQ(read_file(elsewhere / "keep/precious"), "keep");
    EXPECT_EQ(read_file(install / "lumivora"), "app");
}

TEST(UpdateInstall, AFolderThatMayNotBeWrittenGoesThroughThePrivilegedPath) {
    Installed app;
    BundleMoves moves = system_bundle_moves();
    std::vector<fs::path> asked;
    // Every move is refused with EACCES, as for a folder the user may not write, which sends the
    // install down the privileged path.
    moves.rename = [](const fs::path&, const fs::path&) { return EACCES; };
    moves.exchange = [](const fs::path&, const fs::path&) { return EACCES; };
    // Receives the install folder, the extraction folder and a digest. It checks them, then
    // answers as if the prompt were cancelled.
    moves.privileged_replace = [&](const fs::path& install, const fs::path& extracted,
                                   const std::string& digest) -> Result<void> {
        asked = {install, extracted};
        EXPECT_TRUE(fs::exists(extracted / "lumivora"));
        // The digest that is passed in is 64 characters long.
        EXPECT_EQ(digest.size(), 64u);
        return Error{"cancelled"};
    };
    EXPECT_FALSE(install_package(good_bundle(), app.request(moves)));
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0], app.folder);
    // Once the privileged step fails, the extraction folder it was given must be gone.
    EXPECT_FALSE(fs::exists(asked[1])) << "the extraction folder is removed after a cancelled prompt";
    EXPECT_TRUE(app.untouched());
    EXPECT_EQ(app.siblings(), std::vector<std::string>{"Lumivora"});
}

// A stand-in for pkexec that runs the command as it is (or refuses).
fs::path fake_pkexec(const TempDir& dir, bool refuse) {
    fs::path program = dir / (refuse ? "pkexec-refusing" : "pkexec-granting");
    // The refusing script exits 126. The granting one replaces itself with the command, passing
    // its arguments on unchanged.
    write_file(program, refuse ? "#!/bin/sh\nexit 126\n" : "#!/bin/sh\nexec \"$@\"\n", fs::perms::owner_all);
    return program;
}

// The user's side of a privileged update: `package` extracted into `folder`.
std::string extracted_for_root(const std::vector<uint8_t>& package, const fs::path& folder) {
    fs::create_directories(folder);
    std::string digest;
    auto extracted = extract_package(package, folder, &digest);
    EXPECT_TRUE(extracted) << extracted.error().message;
    EXPECT_EQ(digest.size(), 64u);
    return digest;
}

std::vector<uint8_t> small_bundle(const std::string& content = "new") {
    return TarWriter().file("Lumivora/lumivora", content, 0755).finish();
}

// Each folder name would be read as a command, a quote or an option if it were pasted into shell
// text. The replace must still succeed, and nothing extra may appear.
TEST(UpdateInstall, PrivilegedReplaceTakesTheFoldersAsArgumentsOnly) {
    TempDir tools;
    // Folder names that a shell would read as commands if they were pasted
    // into its text.
    for (const std::string& name : {std::string("Lumivora"), std::string("Lumi vora"), std::string("$(touch PWNED)"),
                                    std::string("a'b\"c;touch PWNED`x`"), std::string("-rf"),
                                    std::string("-")}) {
        TempDir dir;
        // Both the install folder and the extraction folder lie in dir, so the tree check below
        // sees everything the run made there.
        fs::path install = dir / name, extracted = dir / "new bundle";
        write_file(install / "lumivora", "old");
        const std::string digest = extracted_for_root(small_bundle(), extracted);
        auto replaced = run_privileged_replace(fake_pkexec(tools, false).string(), install, extracted, digest);
        ASSERT_TRUE(replaced) << name << ": " << replaced.error().message;
        EXPECT_EQ(read_file(install / "lumivora"), "new") << name;
        std::vector<std::string> expected = {name, name + "/lumivora", "new bundle", "new bundle/lumivora"};
        std::sort(expected.begin(), expected.end());
        // Exactly the two folders, each holding only lumivora: no stray file from a command, and
        // no stage folder left behind.
        EXPECT_EQ(tree(dir.path()), expected) << name;
        // A relative path, so this checks the test's working directory, where a "touch PWNED" run
        // by a shell would land.
        EXPECT_FALSE(fs::exists("PWNED"));
    }
}

TEST(UpdateInstall, PrivilegedReplaceRefusedOrFailedKeepsTheOldBundle) {
    TempDir tools;
    const auto package = TarWriter()
                             .file("Lumivora/lumivora", "new", 0755)
                             .file("Lumivora/lib/data", "data", 0644)
                             .symlink("Lumivora/current", "lib/data")
                             .finish();
    struct Case {
        const char* what;
        // Runs after the extraction and its digest, before the replace. It stands for the user's
        // own processes changing the tree in the meantime.
        std::function<void(const fs::path& extracted)> meanwhile;  // what the user's processes did
        std::string program = "pkexec-granting";
        // Left empty so that the digest computed from the extraction is used.
        std::string digest;  // empty: the extraction's
    } cases[] = {
        {"the prompt refused", [](const fs::path&) {}, "pkexec-refusing", ""},
        {"no such program", [](const fs::path&) {}, "no-such-program", ""},
        {"nothing to copy", [](const fs::path& e) { fs::remove_all(e); }, "pkexec-granting", ""},
        {"the extracted folder became a link",
         [](const fs::path& e) {
             fs::rename(e, e.string() + "-real");
             fs::create_directory_symlink(e.string() + "-real", e);
         }, "pkexec-granting", ""},
        {"a pipe added", [](const fs::path& e) { ::mkfifo((e / "pipe").c_str(), 0644); }, "pkexec-granting", ""},
        {"a file changed", [](const fs::path& e) { write_file(e / "lib/data", "evil", fs::perms::owner_read); }, "pkexec-granting", ""},
        {"the executable replaced, same size",
         [](const fs::path& e) { write_file(e / "lumivora", "wen", fs::perms::owner_all); }, "pkexec-granting", ""},
        {"a file added", [](const fs::path& e) { write_file(e / "lib/extra", "x"); }, "pkexec-granting", ""},
        {"a file removed", [](const fs::path& e) { fs::remove(e / "lib/data"); }, "pkexec-granting", ""},
        {"a link turned elsewhere",
         [](const fs::path& e) {
             fs::remove(e / "current");
             fs::create_symlink("/etc/passwd", e / "current");
         }, "pkexec-granting", ""},
        {"a mode narrowed", [](const fs::path& e) { fs::permissions(e / "lumivora", fs::perms::owner_all); }, "pkexec-granting", ""},
        {"a file made executable", [](const fs::path& e) { fs::permissions(e / "lib/data", fs::perms::all); }, "pkexec-granting", ""},
        {"a digest of another tree", [](const fs::path&) {}, "pkexec-granting", std::string(64, '0')},
    };
    for (const auto& c : cases) {
        TempDir dir;
        fs::path install = dir / "Lumivora", extracted = dir / "new";
        write_file(install / "lumivora", "old");
        fake_pkexec(tools, false), fake_pkexec(tools, true);
        const std::string digest = extracted_for_root(package, extracted);
        c.meanwhile(extracted);
        // A snapshot taken after the change, so the replace must leave the tree exactly as the
        // case made it.
        auto before = tree(dir.path());
        auto replaced = run_privileged_replace((tools / c.program).string(), install, extracted,
                                               c.digest.empty() ? digest : c.digest);
        // Every change made after the digest must make the replace fail. That includes a same-size
        // content change, a change to a mode or a link target, and a correct tree paired with
        // another digest.
        EXPECT_FALSE(replaced) << c.what;
        EXPECT_EQ(read_file(install / "lumivora"), "old") << c.what;
        EXPECT_EQ(tree(dir.path()), before) << c.what << ": nothing left behind";
    }
}

// Whether the user `uid` (in the group `gid` only) may write to the entry.
bool writable_by(const struct stat& st, uid_t uid, gid_t gid) {
    if (S_ISLNK(st.st_mode)) return st.st_uid == uid;
    if (st.st_uid == uid) return st.st_mode & S_IWUSR;
    if (st.st_gid == gid) return st.st_mode & S_IWGRP;
    return st.st_mode & S_IWOTH;
}

// One entry of a tree, with its lstat data, as used by the ownership and mode checks.
struct Entry {
    std::string path;
    struct stat st;
};
// Every entry below the folder, plus "." for the folder itself. lstat describes links rather than
// what they point to.
std::vector<Entry> entries(const fs::path& folder) {
    std::vector<Entry> out;
    for (const auto& path : tree(folder)) {
        Entry entry{path, {}};
        ::lstat((folder / path).c_str(), &entry.st);
        out.push_back(entry);
    }
    Entry top{".", {}};
    ::lstat(folder.c_str(), &top.st);
    out.push_back(top);
    return out;
}

// The uid and gid these tests use for the unprivileged user, 65534 for both.
constexpr uid_t nobody = 65534;

// Whatever the user owns or set in the extraction, the installed copy must belong to the replaced
// folder's owner and group. No user, group or others write bits, and no set-ID bits, may remain.
TEST(UpdateInstall, APrivilegedReplaceGivesEverythingTheOwnerOfTheReplacedFolder) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to own files as others";
    TempDir tools, dir;
    fs::path install = dir / "Lumivora", extracted = dir / "new";
    write_file(install / "lumivora", "old");
    // Arbitrary ids, chosen so that a result owned by root, or by nobody, shows up as wrong.
    ASSERT_EQ(::chown(install.c_str(), 4242, 4343), 0);
    // The user's extraction: a package with what its listing must get
    // right (folders made on the way, modes, links, hard links, an empty
    // file, names a shell or sha256sum could misread, entries replaced).
    std::string big(200000, 'b');
    // "open/-n \x\n" holds a space, a backslash and a newline. "-" and "open/-" look like options.
    // "replaced" is first a file, then a link to deep.
    const auto package = TarWriter()
                             .folder("Lumivora/", 0777)
                             .file("Lumivora/lumivora", "new", 0700)
                             .file("Lumivora/deep/er/shared", "x", 0666)
                             .folder("Lumivora/open/", 0777)
                             .file("Lumivora/open/-n \\x\n", big, 0640)
                             .file("Lumivora/empty", "", 0400)
                             .file("Lumivora/-", "dash", 0644)
                             .symlink("Lumivora/open/-", "../-")
                             .symlink("Lumivora/link", "lumivora")
                             .hardlink("Lumivora/hard", "Lumivora/lumivora")
                             .file("Lumivora/replaced", "first", 0644)
                             .symlink("Lumivora/replaced", "deep")
                             .finish();
    const std::string digest = extracted_for_root(package, extracted);
    // What the user may do to it that the copy's own rules undo.
    for (const auto& entry : entries(extracted)) {
        // Hands every entry to nobody, as if the user had extracted the tree.
        ASSERT_EQ(::lchown((extracted / entry.path).c_str(), nobody, nobody), 0);
    }
    // Adds set-user-ID and set-group-ID bits on a file that anyone may write, and the copy must
    // drop them. The chmod falls after the digest, so the test expects it to count as a change the
    // copy's own rules undo rather than a mismatch.
    ASSERT_EQ(::chmod((extracted / "deep/er/shared").c_str(), 06666), 0);
    // A stage a cut-short run left, and one a running update holds.
    write_file(dir / ".lumivora-update-root-Stale1/app/x", "x");
    write_file(dir / ".lumivora-update-root-Runnin/app/x", "x");
    int held = ::open((dir / ".lumivora-update-root-Runnin").c_str(), O_RDONLY | O_DIRECTORY);
    // A second stage, held like a running update's, which must survive.
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);

    auto replaced = run_privileged_replace(fake_pkexec(tools, false).string(), install, extracted, digest);
    ::close(held);
    ASSERT_TRUE(replaced) << replaced.error().message;
    EXPECT_EQ(read_file(install / "lumivora"), "new");
    EXPECT_EQ(read_file(install / "open/-n \\x\n"), big);
    EXPECT_EQ(fs::read_symlink(install / "link"), "lumivora");
    EXPECT_EQ(fs::read_symlink(install / "replaced"), "deep");
    EXPECT_TRUE(fs::equivalent(install / "hard", install / "lumivora"));
    EXPECT_EQ(read_file(install / "-"), "dash");
    EXPECT_EQ(fs::read_symlink(install / "open/-"), "../-");
    auto installed = entries(install);
    // 12 entries plus ".": lumivora, deep, deep/er, deep/er/shared, open, the odd-named file,
    // empty, -, open/-, link, hard and replaced.
    EXPECT_EQ(installed.size(), 13u);
    for (const auto& entry : installed) {
        EXPECT_EQ(entry.st.st_uid, 4242u) << entry.path;
        EXPECT_EQ(entry.st.st_gid, 4343u) << entry.path;
        EXPECT_FALSE(writable_by(entry.st, nobody, nobody)) << entry.path;
        if (!S_ISLNK(entry.st.st_mode)) {
            // 07022 covers the set-user-ID, set-group-ID and sticky bits and group and others
            // write. For example, the 0777 folders and the 0666 file must lose all of these.
            EXPECT_EQ(entry.st.st_mode & 07022, 0u) << entry.path;
        }
    }
    // The executable's 0700 is kept exactly, neither widened nor narrowed.
    EXPECT_EQ(fs::status(install / "lumivora").permissions(), fs::perms::owner_all);
    // The user's extraction is copied, not taken: it stays the user's.
    for (const auto& entry : entries(extracted)) EXPECT_EQ(entry.st.st_uid, nobody) << entry.path;
    // The held stage sorts first and is still there. The stale one is gone.
    EXPECT_EQ(tree(dir.path()).front(), ".lumivora-update-root-Runnin");
    EXPECT_FALSE(fs::exists(dir / ".lumivora-update-root-Stale1"));
}

// The names of the extended attributes (ACLs among them) on the entry.
std::vector<std::string> attribute_names(const fs::path& path) {
    // A fixed 64 KiB buffer for the NUL-separated list of names that llistxattr fills.
    char names[65536];
    const ssize_t size = ::llistxattr(path.c_str(), names, sizeof names);
    // A failure comes back as one named entry, so a comparison with an empty list fails and shows
    // the errno text.
    if (size < 0) return {"(cannot list: " + std::string(std::strerror(errno)) + ")"};
    std::vector<std::string> out;
    // Moves past each name and its terminating NUL to the next one.
    for (ssize_t at = 0; at < size; at += static_cast<ssize_t>(std::strlen(names + at)) + 1) {
        // The SELinux label is skipped, because a labelling system puts one on every entry,
        // whoever made it.
        if (std::string_view(names + at) != "security.selinux") out.emplace_back(names + at);
    }
    return out;
}

// Nothing the user adds to the extraction may reach the install: no ACLs, no inherited default
// ACLs, no extended attributes. Files root creates there later must not inherit access either.
TEST(UpdateInstall, APrivilegedReplaceCarriesNoneOfTheUsersAclsOrAttributes) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to install for another user";
    TempDir tools, dir;
    // Open to all, as /opt is: only the entries' own rights keep the user out.
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
    fs::path install = dir / "Lumivora", extracted = dir / "new";
    write_file(install / "lumivora", "old");
    const auto package = TarWriter()
                             .file("Lumivora/lumivora", "new", 0755)
                             .folder("Lumivora/lib/", 0755)
                             .file("Lumivora/lib/data", "data", 0644)
                             .finish();
    const std::string digest = extracted_for_root(package, extracted);
    // The extraction is handed to nobody, so the ACLs and attributes below are the user's own.
    for (const auto& entry : entries(extracted)) {
        ASSERT_EQ(::lchown((extracted / entry.path).c_str(), nobody, nobody), 0);
    }
    // What the user may add to the unpacked tree while the prompt is up:
    // named-user ACLs, a default ACL that every entry made later in the
    // folder inherits, and attributes of its own.
    ASSERT_EQ(test::run({"setfacl", "-m", "u:nobody:rw", (extracted / "lib/data").string()}), 0)
        << "setfacl (Debian package acl) is needed";
    // A named-user ACL on the lib folder, plus a default ACL that files created there later would
    // inherit.
    ASSERT_EQ(test::run({"setfacl", "-m", "u:nobody:rwx", "-m", "d:u:nobody:rwx", (extracted / "lib").string()}), 0);
    ASSERT_EQ(test::run({"setfacl", "-m", "d:u:nobody:rwx", extracted.string()}), 0);
    // A user-namespace attribute, the kind any owner may set.
    ASSERT_EQ(::setxattr((extracted / "lumivora").c_str(), "user.lumivora", "x", 1, 0), 0) << std::strerror(errno);
    // ACLs show up as extended attributes, so a non-empty list confirms that the default ACL is in
    // place.
    ASSERT_FALSE(attribute_names(extracted / "lib").empty());

    auto replaced = run_privileged_replace(fake_pkexec(tools, false).string(), install, extracted, digest);
    ASSERT_TRUE(replaced) << replaced.error().message;
    EXPECT_EQ(read_file(install / "lib/data"), "data");
    // What root writes there later, as a program's own files would be.
    const mode_t mask = ::umask(022);
    // If a default ACL had come through with the copy, these files would inherit nobody's rights
    // from it.
    for (const fs::path& made : {install / "made-later", install / "lib/made-later"}) {
        int fd = ::open(made.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0666);
        EXPECT_GE(fd, 0) << made;
        if (fd >= 0) ::close(fd);
    }
    ::umask(mask);
    for (const auto& entry : entries(install)) {
        // No entry may carry any attribute, the made-later files included.
        EXPECT_EQ(attribute_names(install / entry.path), std::vector<std::string>{}) << entry.path;
    }
    // The user writes nothing there, now or later.
    const int status = exit_status_within(60, [&] {
        // setgid comes first, because once setuid drops root the process can no longer change its
        // group.
        if (::setgid(nobody) != 0 || ::setuid(nobody) != 0) return 90;
        int written = 0, seen = 0;
        for (const auto& entry : entries(install)) {
            if (S_ISLNK(entry.st.st_mode)) continue;
            const fs::path path = install / entry.path;
            if (::access(path.c_str(), R_OK) == 0) ++seen;
            if (::access(path.c_str(), W_OK) == 0) ++written;
        }
        // 99 means nothing was even readable, so the count of writable entries would prove
        // nothing. Otherwise the exit status is that count, and it must be 0.
        return seen == 0 ? 99 : written;
    });
    EXPECT_EQ(status, 0) << "entries the user may write to";
}

// Each hook adds one ACL or attribute to the copy just before the check. Every case except
// "nothing added" must make the replace fail and leave no trace.
TEST(UpdateInstall, APrivilegedReplaceFailsWhileTheCopyCarriesAnAclOrAttribute) {
    // What the copy would carry if taking them off missed one: a hook puts
    // it there just before the check, and marks that it did.
    TempDir tools;
    const auto package = TarWriter()
                             .file("Lumivora/lumivora", "new", 0755)
                             .file("Lumivora/lib/data", "data", 0644)
                             .finish();
    struct Case {
        const char* what;
        // A shell command run by the hook, with the copy's path as $1.
        std::string command;  // run on the copy, $1
    } cases[] = {
        {"nothing added", "true"},
        {"a named-user ACL on a file", "setfacl -m u:nobody:rw \"$1/lib/data\""},
        {"a default ACL on a folder", "setfacl -m d:u:nobody:rwx \"$1/lib\""},
        {"a default ACL on the top folder", "setfacl -m d:u:nobody:rwx \"$1\""},
        {"an attribute on a file",
         "python3 -c 'import os, sys; os.setxattr(sys.argv[1], \"user.lumivora\", b\"x\")' \"$1/lumivora\""},
    };
    for (const auto& c : cases) {
        TempDir dir;
        fs::path install = dir / "Lumivora", extracted = dir / "new", marker = tools / "added";
        write_file(install / "lumivora", "old");
        const std::string digest = extracted_for_root(package, extracted);
        fs::remove(marker);
        const fs::path hook = tools / "before-check";
        // The marker is touched only if the command succeeded. The hook always exits 0, so only
        // the check can make the replace fail.
        write_file(hook, "#!/bin/sh\n" + c.command + " && touch '" + marker.string() + "'\nexit 0\n",
                   fs::perms::owner_all);
        auto before = tree(dir.path());
        auto replaced = run_privileged_replace(fake_pkexec(tools, false).string(), install, extracted, digest, hook);
        // Without the marker, the hook never added anything, and the case would prove nothing.
        ASSERT_TRUE(fs::exists(marker)) << c.what << ": the hook did not add it (setfacl from Debian package acl?)";
        // The control case: with nothing added, the replace must go through.
        if (c.command == "true") {
            EXPECT_TRUE(replaced) << c.what << ": " << replaced.error().message;
            EXPECT_EQ(read_file(install / "lumivora"), "new") << c.what;
            continue;
        }
        EXPECT_FALSE(replaced) << c.what;
        EXPECT_EQ(read_file(install / "lumivora"), "old") << c.what;
        EXPECT_EQ(tree(dir.path()), before) << c.what << ": nothing left behind";
    }
}

// A child running as nobody asks for the update. The install in a root-owned, /opt-like folder
// must then end up owned by root, with no stage left beside it and the user's extraction gone.
TEST(UpdateInstall, AnUpdateAskedForByAUserLeavesTheSystemFolderToRoot) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to install as root for a user";
    // /opt-like: root's folders, the user's temporary folder; pkexec's
    // stand-in turns the user into root through a set-user-ID copy of
    // setpriv.
    TempDir dir, tools;
    // 0755, so nobody can pass through the test folder but not write there.
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
    // The same rights for the tools, so nobody can run them but not change them.
    fs::permissions(tools.path(), fs::status(dir.path()).permissions());
    fs::path opt = dir / "opt", install = opt / "Lumivora", tmp = dir / "tmp";
    // 0711 leaves the old executable runnable by nobody.
    write_file(install / "lumivora", "#!/bin/sh\necho old\n", fs::perms::owner_all | fs::perms::group_exec |
                                                               fs::perms::others_exec);
    fs::permissions(install, fs::status(dir.path()).permissions());
    fs::permissions(opt, fs::status(dir.path()).permissions());
    fs::create_directory(tmp);
    // A temporary folder that belongs to the user, as their own TMPDIR would.
    ASSERT_EQ(::chown(tmp.c_str(), nobody, nobody), 0);
    fs::copy_file("/usr/bin/setpriv", tools / "setpriv");
    ASSERT_EQ(::chmod((tools / "setpriv").c_str(), 04755), 0);
    // Sets both real and effective ids to 0 and clears the extra groups, then runs the command it
    // was given.
    write_file(tools / "pkexec",
               "#!/bin/sh\nexec \"$(dirname \"$0\")/setpriv\" --reuid=0 --regid=0 --clear-groups -- \"$@\"\n",
               fs::perms::all & ~fs::perms::group_write & ~fs::perms::others_write);

    // The 0777 folder, the 0666 file and the link test that root's copy ends up owned by root and
    // closed to nobody.
    const auto package = TarWriter()
                             .folder("Lumivora/", 0777)
                             .file("Lumivora/lumivora", "#!/bin/sh\necho new\n", 0755)
                             .file("Lumivora/shared.txt", "x", 0666)
                             .symlink("Lumivora/link", "shared.txt")
                             .finish();
    const int status = exit_status_within(60, [&] {
        ::setenv("TMPDIR", tmp.c_str(), 1);
        // Once it is nobody, the child cannot write to the install folder, so the moves fail and
        // the privileged path is taken.
        if (::setgid(nobody) != 0 || ::setuid(nobody) != 0) return 90;
        InstallRequest request{install, "lumivora", system_bundle_moves(), {}, {}};
        request.moves.privileged_replace = [&](const fs::path& folder, const fs::path& extracted,
                                               const std::string& digest) {
            return run_privileged_replace((tools / "pkexec").string(), folder, extracted, digest);
        };
        auto installed = install_package(package, request);
        // The child's error goes to stderr, since only its exit status reaches the parent.
        if (!installed) std::fprintf(stderr, "%s\n", installed.error().message.c_str());
        return installed ? 0 : 1;
    });
    ASSERT_EQ(status, 0);
    EXPECT_EQ(read_file(install / "lumivora"), "#!/bin/sh\necho new\n");
    auto installed = entries(install);
    // The top folder, lumivora, shared.txt and link.
    EXPECT_EQ(installed.size(), 4u);
    for (const auto& entry : installed) {
        EXPECT_EQ(entry.st.st_uid, 0u) << entry.path;
        EXPECT_EQ(entry.st.st_gid, 0u) << entry.path;
        EXPECT_FALSE(writable_by(entry.st, nobody, nobody)) << entry.path;
    }
    // opt holds only the bundle: no stage folder is left beside it.
    EXPECT_EQ(tree(opt), (std::vector<std::string>{"Lumivora", "Lumivora/link", "Lumivora/lumivora",
                                                   "Lumivora/shared.txt"}));
    EXPECT_TRUE(tree(tmp).empty()) << "the user's extraction is removed";
}

// A package as the download leaves it: in a file of the user's without a
// name, beside the application.
int unnamed_package_file(const fs::path& folder, const std::vector<uint8_t>& bytes) {
    // O_TMPFILE makes a file with no name in the folder's file system. It disappears when the last
    // descriptor is closed.
    int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0) << std::strerror(errno);
    // Writing moves the file offset to the end.
    EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    return fd;
}

// The noise first: two such packages with the same noise share the start
// of their gzip streams, so that one can take over from the other half-way
// through and still unpack.
std::vector<uint8_t> noisy_bundle(const std::string& noise, const std::string& executable) {
    // The random noise comes first, so two packages with the same noise compress identically until
    // their executables differ.
    return TarWriter().folder("Lumivora/").file("Lumivora/noise.bin", noise)
        .file("Lumivora/lumivora", executable, 0755).finish();
}

// rewrite truncates the file and writes a whole package. append adds bytes after the end.
enum class Attack { rewrite, append };

// What another process of the user's can do to the package file of a
// running update: open it through /proc/<pid>/fd and either write another
// package over it (truncating it first) or add bytes after its end. Runs
// in a child process; true when the file took the change.
bool attack_package(pid_t owner, int fd, Attack attack, const std::vector<uint8_t>& bytes) {
    // Opening through /proc/<pid>/fd gives a new open file with its own flags, so O_TRUNC or
    // O_APPEND applies there even though the original descriptor was opened O_RDWR.
    const std::string path = "/proc/" + std::to_string(owner) + "/fd/" + std::to_string(fd);
    const pid_t child = ::fork();
    // The writing is done by another process, like an unrelated program of the same user.
    if (child == 0) {
        int opened = ::open(path.c_str(), O_WRONLY | (attack == Attack::rewrite ? O_TRUNC : O_APPEND));
        if (opened < 0) ::_exit(1);
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t written = ::write(opened, bytes.data() + done, bytes.size() - done);
            // A write that fails or writes nothing counts as the file not taking the change.
            if (written <= 0) ::_exit(1);
            done += static_cast<size_t>(written);
        }
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // Only a clean exit 0 from the child counts as the file having taken the new bytes.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// At each chosen step, another process changes the package file. The result must be either the
// signed bundle installed or a refusal, never the other package's executable.
TEST(UpdateInstall, APackageFileRewrittenByAnotherProcessNeverInstallsWhatWasNotSigned) {
    // Skipped when the minisign program cannot be run.
    if (test::run({"minisign", "-v"}) < 0) GTEST_SKIP() << "minisign is not installed";
    TempDir keys;
    const test::MinisignKey key(keys, "release");
    // More than the extraction reads at once, so that it stops half-way.
    std::string noise(1 << 20, '\0');
    randombytes_buf(noise.data(), noise.size());
    const std::string signed_executable = "#!/bin/sh\necho signed\n";
    const auto signed_package = noisy_bundle(noise, signed_executable);
    const auto attacker_package = noisy_bundle(noise, "#!/bin/sh\necho attacker\n");
    ASSERT_EQ(signed_package.size(), attacker_package.size());
    // The first 512 KiB of the two packages are identical.
    ASSERT_TRUE(std::equal(signed_package.begin(), signed_package.begin() + (512 << 10), attacker_package.begin()))
        << "the two packages part only after the extraction's first pieces";
    write_file(keys / "package.tar.gz", std::string(signed_package.begin(), signed_package.end()));
    // Two signatures over the same file, one made the default way and one with legacy set, with
    // the same trusted comment.
    const std::string prehashed = key.sign(keys / "package.tar.gz", "timestamp:1\tversion:0.3.0");
    const std::string legacy = key.sign(keys / "package.tar.gz", "timestamp:1\tversion:0.3.0", /*legacy=*/true);
    // More than the extraction reads past the archive's end.
    const std::vector<uint8_t> junk(1 << 20, 0);

    // Part of the error expected when the signature does not fit the bytes that were read.
    const std::string mismatch = "does not match the package";
    struct Case {
        const char* what;
        PackageStep step;
        Attack attack;
        bool legacy;
        // Whether the other process's write went through. For the legacy cases after the download,
        // it must not: the copy being read is sealed.
        bool rewritten;      // whether the file took the attacker's bytes
        std::string failure;  // part of the error; empty: the signed bundle is installed
    } cases[] = {
        {"another package before the extraction", PackageStep::downloaded, Attack::rewrite, false, true, mismatch},
        {"bytes after the package's end, which the extraction need not read", PackageStep::downloaded,
         Attack::append, false, true, mismatch},
        // The attacker's package unpacks whole from what was read of either.
        {"another package half-way through the extraction", PackageStep::reading, Attack::rewrite, false, true,
         mismatch},
        {"bytes added half-way through", PackageStep::reading, Attack::append, false, true,
         "changed while it was read"},
        {"another package after the extraction, before the check", PackageStep::read, Attack::rewrite, false, true,
         ""},
        {"another package after the check, before the swap", PackageStep::checked, Attack::rewrite, false, true, ""},
        // A legacy signature covers the bytes themselves: they are copied
        // into a sealed file first, which nobody may write to.
        {"legacy: another package before the copy", PackageStep::downloaded, Attack::rewrite, true, true, mismatch},
        {"legacy: another package half-way through", PackageStep::reading, Attack::rewrite, true, false, ""},
        {"legacy: another package before the check", PackageStep::read, Attack::rewrite, true, false, ""},
        {"legacy: bytes added before the check", PackageStep::read, Attack::append, true, false, ""},
        {"legacy: another package after the check", PackageStep::checked, Attack::rewrite, true, false, ""},
    };
    for (const auto& c : cases) {
        Installed app;
        UpdaterSettings settings;
        settings.endpoints.push_back(*parse_url("https://up.example/latest.json"));
        settings.pubkey = key.public_text;
        UpdaterEnvironment environment;
        environment.executable = app.folder / "lumivora";
        environment.running_version = *parse_version("0.2.1");
        auto updater = Updater::set_up(settings, environment);
        ASSERT_TRUE(updater) << updater.error().message;
        // The offer carries one of the two signatures, depending on the case.
        const UpdateOffer offer{"0.3.0", {}, {}, *parse_url("https://up.example/p.tar.gz"),
                                c.legacy ? legacy : prehashed, Json::object(), "0.2.1"};

        // The package starts out as the signed bytes, in an unnamed file beside the application,
        // as a download would leave it.
        const int fd = unnamed_package_file(app.dir / "apps", signed_package);
        std::optional<bool> rewritten;
        // The callback is called at each step with the descriptor that step uses. The change is
        // made only at the case's step, and only once.
        auto installed = updater->install(PackageSource::file(fd), offer, [&](PackageStep step, int package_fd) {
            if (step != c.step || rewritten) return;
            rewritten = attack_package(::getpid(), package_fd, c.attack,
                                       c.attack == Attack::rewrite ? attacker_package : junk);
        });
        ::close(fd);
        // If the chosen step never came, the case checked nothing, so it is reported rather than
        // passed.
        if (!rewritten) {
            ADD_FAILURE() << c.what << ": the step was never reached";
            continue;
        }
        EXPECT_EQ(*rewritten, c.rewritten) << c.what;
        // Whatever happened, the other package's executable must not be installed.
        EXPECT_NE(read_file(app.folder / "lumivora"), "#!/bin/sh\necho attacker\n") << c.what;
        if (c.failure.empty()) {
            EXPECT_TRUE(installed) << c.what << ": " << installed.error().message;
            EXPECT_EQ(read_file(app.folder / "lumivora"), signed_executable) << c.what;
            // The noise must come from the signed package, so the install is not a mix of the two.
            EXPECT_EQ(read_file(app.folder / "noise.bin"), noise) << c.what;
        } else {
            ASSERT_FALSE(installed) << c.what;
            EXPECT_NE(installed.error().message.find(c.failure), std::string::npos)
                << c.what << ": " << installed.error().message;
            EXPECT_TRUE(app.untouched()) << c.what;
        }
        // Whether it succeeded or failed, no temporary folder may stay beside the bundle.
        EXPECT_EQ(app.siblings(), std::vector<std::string>{"Lumivora"}) << c.what << ": nothing left behind";
    }
}

TEST(UpdateRelaunch, TheExecutableOfTheNewBundle) {
    // The CFBundleExecutable value is read even across a newline and tab, with &amp; decoded to &.
    EXPECT_EQ(bundle_executable_name("<plist><dict><key>CFBundleExecutable</key>\n\t<string>Lumi&amp;vora</string>"),
              "Lumi&vora");
    // A name with a path in it is refused, and so is a plist without the key.
    EXPECT_FALSE(bundle_executable_name("<key>CFBundleExecutable</key><string>../evil</string>"));
    EXPECT_FALSE(bundle_executable_name("<key>CFBundleName</key><string>x</string>"));

    TempDir dir;
    fs::path macos = dir / "Lumivora.app/Contents/MacOS";
    write_file(macos.parent_path() / "Info.plist",
               "<plist><dict><key>CFBundleExecutable</key><string>Lumivora2</string></dict></plist>");
    // In a macOS-style bundle, the executable that restarts is the one Info.plist names, beside
    // the old one.
    EXPECT_EQ(relaunch_executable(macos / "Lumivora"), macos / "Lumivora2");
    // Outside such a bundle, the path comes back unchanged.
    EXPECT_EQ(relaunch_executable(dir / "Lumivora/lumivora"), dir / "Lumivora/lumivora");
}

TEST(UpdateRelaunch, StartsTheProgramWithTheArguments) {
    TempDir dir;
    fs::path program = dir / "record";
    // Writes each argument on its own line to a .tmp file, then renames it, so the poll below
    // never reads a half-written file.
    write_file(program, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$0.args.tmp\"\nmv \"$0.args.tmp\" \"$0.args\"\n",
               fs::perms::owner_all);
    // An empty argument must arrive as an empty line, not be dropped.
    ASSERT_TRUE(start_detached(program, {"--one", "two words", ""}));
    // Waits up to 500 × 10 ms, 5 seconds, for the detached program to write its file.
    for (int i = 0; i < 500 && !fs::exists(program.string() + ".args"); ++i) usleep(10000);
    EXPECT_EQ(read_file(program.string() + ".args"), "--one\ntwo words\n\n");
    // Starting a program that does not exist must fail.
    EXPECT_FALSE(start_detached(dir / "missing", {}));
}

}  // namespace
}  // namespace lumivora::platform
