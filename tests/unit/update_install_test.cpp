// Extracting update packages, swapping the installed bundle, and finding
// the executable a restart starts.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "lumivora/platform/relaunch.hpp"
#include "lumivora/platform/update_package.hpp"
#include "update_test_support.hpp"

namespace lumivora::platform {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TarWriter;
using test::TempDir;
using test::tree;
using test::write_file;

unsigned mode_of(const fs::path& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st.st_mode & 07777;
}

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

TEST(UpdateExtraction, AGoodBundleUnpacksWithoutItsTopFolder) {
    TempDir dir;
    fs::path folder = dir / "ext";
    fs::create_directory(folder);
    auto extracted = extract_package(good_bundle(), folder);
    ASSERT_TRUE(extracted) << extracted.error().message;

    EXPECT_EQ(tree(folder), (std::vector<std::string>{"bin-link", "locked", "locked/inside.txt", "lumivora", "share",
                                                      "share/current", "share/data-copy.txt", "share/data.txt"}));
    EXPECT_EQ(read_file(folder / "lumivora"), "#!/bin/sh\necho new\n");
    EXPECT_EQ(mode_of(folder / "lumivora"), 0755u);
    EXPECT_EQ(mode_of(folder / "share/data.txt"), 0640u);
    EXPECT_EQ(mode_of(folder / "locked"), 0555u);
    EXPECT_EQ(mode_of(folder), 0755u);
    EXPECT_EQ(fs::read_symlink(folder / "share/current"), "data.txt");
    EXPECT_EQ(read_file(folder / "bin-link"), read_file(folder / "lumivora"));
    EXPECT_TRUE(fs::equivalent(folder / "share/data-copy.txt", folder / "share/data.txt"));
}

TEST(UpdateExtraction, LargeAndLongNamedEntriesSurvive) {
    TempDir dir;
    fs::path folder = dir / "ext";
    fs::create_directory(folder);
    const std::string long_name = "Lumivora/" + std::string(120, 'd') + "/" + std::string(150, 'f');
    std::string big(3 * 1024 * 1024 + 17, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 % 251);
    auto extracted = extract_package(TarWriter().file(long_name, "long").file("Lumivora/big.bin", big).finish(), folder);
    ASSERT_TRUE(extracted) << extracted.error().message;
    EXPECT_EQ(read_file(folder / long_name.substr(9)), "long");
    EXPECT_EQ(read_file(folder / "big.bin"), big);
}

struct HostileCase {
    const char* what;
    std::function<std::vector<uint8_t>(const fs::path& outside)> archive;
};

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
             return TarWriter().symlink("Lumivora/out", "../outside").file("Lumivora/out/evil", "x").finish();
         }},
        {"an absolute link, then a file through it",
         [](const fs::path& out) {
             return TarWriter().symlink("Lumivora/out", out.string()).file("Lumivora/out/evil", "x").finish();
         }},
        {"a link inside, then a file written through it",
         [](const fs::path&) {
             return TarWriter().folder("Lumivora/real/").symlink("Lumivora/via", "real")
                 .file("Lumivora/via/evil", "x").finish();
         }},
        {"a link that leaves only through a later link",
         [](const fs::path&) {
             return TarWriter().symlink("Lumivora/a", "b/../outside").symlink("Lumivora/b", ".").finish();
         }},
        {"a link chain that climbs out",
         [](const fs::path&) {
             return TarWriter().folder("Lumivora/x/").symlink("Lumivora/x/up", "..")
                 .symlink("Lumivora/y", "x/up/../outside").finish();
         }},
        {"a hard link to a file outside",
         [](const fs::path& out) { return TarWriter().hardlink("Lumivora/h", (out / "secret").string()).finish(); }},
        {"a hard link with ..", [](const fs::path&) {
             return TarWriter().hardlink("Lumivora/h", "Lumivora/../outside/secret").finish();
         }},
        {"a fifo", [](const fs::path&) { return TarWriter().fifo("Lumivora/pipe").finish(); }},
        {"a file over a folder", [](const fs::path&) {
             return TarWriter().folder("Lumivora/d/").file("Lumivora/d/f", "x").file("Lumivora/d", "y").finish();
         }},
        {"not gzip-compressed", [](const fs::path&) { return TarWriter(false).file("Lumivora/a", "x").finish(); }},
        {"not an archive", [](const fs::path&) {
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
             for (int i = 0; i < 21; ++i) deep += std::string(200, 'd') + "/", up += "../";
             return TarWriter().folder("Lumivora/" + deep).symlink("Lumivora/" + deep + "y", up)
                 .symlink("Lumivora/" + deep + "esc", "y/..").finish();
         }},
        {"truncated", [](const fs::path&) {
             std::string noise(100000, '\0');
             randombytes_buf(noise.data(), noise.size());
             auto bytes = TarWriter().file("Lumivora/a", noise).finish();
             bytes.resize(bytes.size() / 2);
             return bytes;
         }},
    };
    for (const auto& c : cases) {
        TempDir dir;
        fs::path ext = dir / "work/ext", outside = dir / "work/outside";
        fs::create_directories(ext);
        fs::create_directories(outside);
        write_file(outside / "secret", "keep");
        auto extracted = extract_package(c.archive(outside), ext);
        ASSERT_FALSE(extracted) << c.what;
        EXPECT_TRUE(extracted.error().message.starts_with("the update package ")) << c.what << ": "
                                                                                  << extracted.error().message;
        for (const auto& entry : tree(dir / "work")) {
            EXPECT_TRUE(entry.starts_with("ext") || entry == "outside" || entry == "outside/secret")
                << c.what << ": " << entry;
        }
        EXPECT_EQ(tree(outside), std::vector<std::string>{"secret"}) << c.what;
        EXPECT_EQ(read_file(outside / "secret"), "keep") << c.what;
        // Nothing outside the extraction folder other than what was there.
        for (const auto& entry : tree(dir.path())) {
            EXPECT_TRUE(entry.starts_with("work")) << c.what << ": " << entry;
        }
    }
}

TEST(UpdateExtraction, EveryCutOfAPackageIsRefusedWithAReason) {
    // libarchive gives no error text for some cuts (inside the gzip trailer,
    // for one); each must still be a refused package, never a crash.
    const auto package = TarWriter().file("Lumivora/lumivora", "#!/bin/sh\necho new\n", 0755).finish();
    size_t refused = 0;
    for (size_t cut = 0; cut < package.size(); ++cut) {
        TempDir dir;
        fs::path folder = dir / "ext";
        fs::create_directory(folder);
        auto extracted = extract_package(std::span(package).first(cut), folder);
        if (extracted) break;  // the whole gzip stream; what follows is padding
        ++refused;
        EXPECT_TRUE(extracted.error().message.starts_with("the update package ")) << cut << ": "
                                                                                  << extracted.error().message;
    }
    EXPECT_GT(refused, 50u);
    EXPECT_LT(refused, package.size()) << "the whole package is accepted";
}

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
    pid_t child = ::fork();
    if (child == 0) ::_exit(work());
    for (int waited = 0; waited < seconds * 100; ++waited) {
        int status = 0;
        if (::waitpid(child, &status, WNOHANG) == child) return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
        ::usleep(10000);
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    return -1;
}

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
    TempDir dir;
    fs::path folder = dir / "apps/Lumivora";
    Installed() {
        write_file(folder / "lumivora", "#!/bin/sh\necho old\n", fs::perms::owner_all);
        write_file(folder / "old-only.txt", "old");
    }
    InstallRequest request(BundleMoves moves = system_bundle_moves()) const {
        return InstallRequest{folder, "lumivora", std::move(moves)};
    }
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

TEST(UpdateInstall, TheNewBundleReplacesTheOld) {
    Installed app;
    auto installed = install_package(good_bundle(), app.request());
    ASSERT_TRUE(installed) << installed.error().message;
    EXPECT_EQ(read_file(app.folder / "lumivora"), "#!/bin/sh\necho new\n");
    EXPECT_FALSE(fs::exists(app.folder / "old-only.txt"));
    EXPECT_TRUE(fs::exists(app.folder / "share/data.txt"));
    EXPECT_EQ(app.siblings(), std::vector<std::string>{"Lumivora"}) << "both temporary folders removed";
}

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
        EXPECT_FALSE(install_package(c.package, app.request())) << c.what;
        EXPECT_TRUE(app.untouched()) << c.what;
        EXPECT_EQ(app.siblings(), std::vector<std::string>{"Lumivora"}) << c.what;
        EXPECT_FALSE(fs::exists(app.dir / "apps/evil")) << c.what;
    }
}

TEST(UpdateInstall, ASwapFailingMidwayPutsTheOldBundleBack) {
    Installed app;
    BundleMoves moves = system_bundle_moves();
    int renames = 0;
    auto real = moves.rename;
    moves.rename = [&](const fs::path& from, const fs::path& to) {
        // The second move (the new bundle into place) fails.
        return ++renames == 2 ? EXDEV : real(from, to);
    };
    auto installed = install_package(good_bundle(), app.request(moves));
    EXPECT_FALSE(installed);
    EXPECT_EQ(renames, 3) << "aside, into place (failed), back";
    EXPECT_TRUE(app.untouched());
    EXPECT_EQ(app.siblings(), std::vector<std::string>{"Lumivora"});
}

TEST(UpdateInstall, WhenEvenTheWayBackFailsTheOldBundleIsKept) {
    Installed app;
    BundleMoves moves = system_bundle_moves();
    int renames = 0;
    auto real = moves.rename;
    moves.rename = [&](const fs::path& from, const fs::path& to) { return ++renames >= 2 ? EIO : real(from, to); };
    auto installed = install_package(good_bundle(), app.request(moves));
    ASSERT_FALSE(installed);
    // The message says where; the old bundle is there, whole.
    const std::string& message = installed.error().message;
    size_t at = message.find(app.dir.path().string());
    ASSERT_NE(at, std::string::npos) << message;
    fs::path kept = message.substr(at);
    EXPECT_EQ(read_file(kept / "lumivora"), "#!/bin/sh\necho old\n");
}

TEST(UpdateInstall, AFolderThatMayNotBeWrittenGoesThroughThePrivilegedPath) {
    Installed app;
    BundleMoves moves = system_bundle_moves();
    std::vector<fs::path> asked;
    moves.rename = [](const fs::path&, const fs::path&) { return EACCES; };
    moves.privileged_replace = [&](const fs::path& install, const fs::path& extracted) -> Result<void> {
        asked = {install, extracted};
        EXPECT_TRUE(fs::exists(extracted / "lumivora"));
        return Error{"cancelled"};
    };
    EXPECT_FALSE(install_package(good_bundle(), app.request(moves)));
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0], app.folder);
    EXPECT_FALSE(fs::exists(asked[1])) << "the extraction folder is removed after a cancelled prompt";
    EXPECT_TRUE(app.untouched());
    EXPECT_EQ(app.siblings(), std::vector<std::string>{"Lumivora"});
}

// A stand-in for pkexec that runs the command as it is (or refuses).
fs::path fake_pkexec(const TempDir& dir, bool refuse) {
    fs::path program = dir / (refuse ? "pkexec-refusing" : "pkexec-granting");
    write_file(program, refuse ? "#!/bin/sh\nexit 126\n" : "#!/bin/sh\nexec \"$@\"\n", fs::perms::owner_all);
    return program;
}

TEST(UpdateInstall, PrivilegedReplaceTakesTheFoldersAsArgumentsOnly) {
    TempDir tools;
    // Folder names that a shell would read as commands if they were pasted
    // into its text.
    for (const std::string& name : {std::string("Lumivora"), std::string("Lumi vora"), std::string("$(touch PWNED)"),
                                    std::string("a'b\"c;touch PWNED`x`")}) {
        TempDir dir;
        fs::path install = dir / name, extracted = dir / "new bundle";
        write_file(install / "lumivora", "old");
        write_file(extracted / "lumivora", "new");
        auto replaced = run_privileged_replace(fake_pkexec(tools, false).string(), install, extracted);
        ASSERT_TRUE(replaced) << name << ": " << replaced.error().message;
        EXPECT_EQ(read_file(install / "lumivora"), "new") << name;
        EXPECT_EQ(tree(dir.path()), (std::vector<std::string>{name, name + "/lumivora"})) << name;
        EXPECT_FALSE(fs::exists("PWNED"));
    }
}

TEST(UpdateInstall, PrivilegedReplaceRefusedOrFailedKeepsTheOldBundle) {
    TempDir tools, dir;
    fs::path install = dir / "Lumivora", extracted = dir / "new";
    write_file(install / "lumivora", "old");
    write_file(extracted / "lumivora", "new");
    EXPECT_FALSE(run_privileged_replace(fake_pkexec(tools, true).string(), install, extracted));
    EXPECT_EQ(read_file(install / "lumivora"), "old");

    // The new bundle cannot be moved into place: the script puts the old one back.
    EXPECT_FALSE(run_privileged_replace(fake_pkexec(tools, false).string(), install, dir / "missing"));
    EXPECT_EQ(read_file(install / "lumivora"), "old");
    EXPECT_EQ(tree(dir.path()), (std::vector<std::string>{"Lumivora", "Lumivora/lumivora", "new", "new/lumivora"}));

    EXPECT_FALSE(run_privileged_replace((tools / "no-such-program").string(), install, extracted));
}

TEST(UpdateRelaunch, TheExecutableOfTheNewBundle) {
    EXPECT_EQ(bundle_executable_name("<plist><dict><key>CFBundleExecutable</key>\n\t<string>Lumi&amp;vora</string>"),
              "Lumi&vora");
    EXPECT_FALSE(bundle_executable_name("<key>CFBundleExecutable</key><string>../evil</string>"));
    EXPECT_FALSE(bundle_executable_name("<key>CFBundleName</key><string>x</string>"));

    TempDir dir;
    fs::path macos = dir / "Lumivora.app/Contents/MacOS";
    write_file(macos.parent_path() / "Info.plist",
               "<plist><dict><key>CFBundleExecutable</key><string>Lumivora2</string></dict></plist>");
    EXPECT_EQ(relaunch_executable(macos / "Lumivora"), macos / "Lumivora2");
    EXPECT_EQ(relaunch_executable(dir / "Lumivora/lumivora"), dir / "Lumivora/lumivora");
}

TEST(UpdateRelaunch, StartsTheProgramWithTheArguments) {
    TempDir dir;
    fs::path program = dir / "record";
    write_file(program, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$0.args.tmp\"\nmv \"$0.args.tmp\" \"$0.args\"\n",
               fs::perms::owner_all);
    ASSERT_TRUE(start_detached(program, {"--one", "two words", ""}));
    for (int i = 0; i < 500 && !fs::exists(program.string() + ".args"); ++i) usleep(10000);
    EXPECT_EQ(read_file(program.string() + ".args"), "--one\ntwo words\n\n");
    EXPECT_FALSE(start_detached(dir / "missing", {}));
}

}  // namespace
}  // namespace lumivora::platform
