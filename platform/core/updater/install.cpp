#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "lumivora/platform/relaunch.hpp"
#include "lumivora/platform/update_package.hpp"

extern char** environ;

namespace lumivora::platform {

namespace fs = std::filesystem;

namespace {

// Removed with its contents when it goes out of scope, unless kept.
struct TemporaryFolder {
    fs::path path;
    bool keep = false;
    TemporaryFolder() = default;
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;
    ~TemporaryFolder() {
        if (path.empty() || keep) return;
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

// 0 or the errno value of mkdtemp.
int make_temporary_folder(const fs::path& in, std::string_view kind, TemporaryFolder& out) {
    std::string pattern = (in / (".lumivora-update-" + std::string(kind) + "-XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) return errno;
    out.path = pattern;
    return 0;
}

fs::path system_temporary_folder() {
    const char* tmpdir = std::getenv("TMPDIR");
    if (tmpdir && *tmpdir == '/') return tmpdir;
    return "/tmp";
}

bool is_permission_error(int error) { return error == EACCES || error == EPERM; }

// Swaps the two bundles as root. The folders are the script's positional
// parameters, never part of its text, so no character in them can change
// what it runs. The old bundle waits aside until the new one is in place.
constexpr const char* privileged_script = R"(set -u
install=$1
new=$2
aside=$(mktemp -d -- "$install.previous.XXXXXX") || exit 1
if ! mv -T -- "$install" "$aside/app"; then
  rmdir -- "$aside"
  exit 1
fi
if mv -T -- "$new" "$install"; then
  rm -rf -- "$aside"
  exit 0
fi
rm -rf -- "$install"
mv -T -- "$aside/app" "$install" && rmdir -- "$aside"
exit 1
)";

}  // namespace

Result<void> run_privileged_replace(const std::string& program, const fs::path& install_folder,
                                    const fs::path& extracted) {
    std::vector<std::string> storage = {program,          "/bin/sh",
                                        "-c",             privileged_script,
                                        "lumivora-update", install_folder.string(),
                                        extracted.string()};
    std::vector<char*> argv;
    for (auto& argument : storage) argv.push_back(argument.data());
    argv.push_back(nullptr);

    pid_t pid = 0;
    if (int error = posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ); error != 0) {
        return Error{"cannot ask for administrator rights (" + program + "): " + std::strerror(error)};
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return Error{std::string("lost the administrator prompt: ") + std::strerror(errno)};
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
    return Error{"the application could not be replaced with administrator rights (cancelled or failed)"};
}

BundleMoves system_bundle_moves() {
    BundleMoves moves;
    moves.rename = [](const fs::path& from, const fs::path& to) { return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno; };
    moves.privileged_replace = [](const fs::path& install_folder, const fs::path& extracted) {
        return run_privileged_replace("pkexec", install_folder, extracted);
    };
    return moves;
}

Result<void> install_package(const PackageSource& package, const InstallRequest& request) {
    const fs::path& install = request.install_folder;
    if (!request.moves.rename || !request.moves.privileged_replace) return Error{"no way to move the bundle"};

    // Beside the bundle, the swap is two renames on one file system. Where
    // that folder may not be written to, the swap needs administrator rights
    // anyway and the work happens in the system's temporary folder.
    bool privileged = false;
    TemporaryFolder backup, extraction;
    int error = make_temporary_folder(install.parent_path(), "old", backup);
    if (error == 0) error = make_temporary_folder(install.parent_path(), "new", extraction);
    if (error != 0) {
        if (!is_permission_error(error) && error != EROFS) {
            return Error{"cannot create a temporary folder: " + std::string(std::strerror(error))};
        }
        privileged = is_permission_error(error);
        const fs::path tmp = system_temporary_folder();
        if (int e = make_temporary_folder(tmp, "old", backup); e != 0) {
            return Error{"cannot create a temporary folder: " + std::string(std::strerror(e))};
        }
        if (int e = make_temporary_folder(tmp, "new", extraction); e != 0) {
            return Error{"cannot create a temporary folder: " + std::string(std::strerror(e))};
        }
    }

    if (auto extracted = extract_package(package, extraction.path); !extracted) return extracted.error();

    // Swapping in a bundle that the restart cannot start would leave the
    // user without a working application.
    const fs::path new_executable = relaunch_executable(extraction.path / request.executable_in_bundle);
    struct stat st {};
    if (::stat(new_executable.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) {
        return Error{"the update package does not hold the application's executable " +
                     new_executable.lexically_relative(extraction.path).string()};
    }

    if (!privileged) {
        const fs::path aside = backup.path / "current_app";
        error = request.moves.rename(install, aside);
        if (is_permission_error(error)) {
            privileged = true;
        } else if (error != 0) {
            return Error{"cannot move the installed application aside: " + std::string(std::strerror(error))};
        } else {
            std::error_code absent, failed;
            if (fs::exists(fs::symlink_status(install, absent))) fs::remove_all(install, failed);
            const bool cleared = !failed;
            error = cleared ? request.moves.rename(extraction.path, install) : EEXIST;
            if (error != 0) {
                // Put the old bundle back; should even that fail, it stays
                // where it is rather than go with the temporary folder.
                if (request.moves.rename(aside, install) != 0) {
                    backup.keep = true;
                    return Error{"cannot move the new application into place, and the old one stays in " +
                                 aside.string()};
                }
                return Error{"cannot move the new application into place: " + std::string(std::strerror(error))};
            }
        }
    }
    if (privileged) {
        if (auto replaced = request.moves.privileged_replace(install, extraction.path); !replaced) return replaced.error();
    }

    // Tell the desktop the bundle changed; whether it took does not matter.
    (void)::utimensat(AT_FDCWD, install.c_str(), nullptr, 0);
    return {};
}

}  // namespace lumivora::platform
