#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "lumivora/platform/fd.hpp"
#include "lumivora/platform/process.hpp"
#include "lumivora/platform/relaunch.hpp"
#include "lumivora/platform/update_package.hpp"

extern char** environ;

namespace lumivora::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view temporary_prefix = ".lumivora-update-";

// Removes `name` in the folder `parent`, with everything below it. Links
// are removed, never followed; folders a package made read-only are opened
// up for their owner first.
void remove_tree_at(int parent, const char* name) {
    if (::unlinkat(parent, name, 0) == 0 || (errno != EISDIR && errno != EPERM)) return;
    Fd folder(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.valid()) return;
    struct stat st {};
    if (::fstat(folder.get(), &st) == 0 && (st.st_mode & S_IRWXU) != S_IRWXU) {
        (void)::fchmod(folder.get(), (st.st_mode & 07777) | S_IRWXU);
    }
    if (DIR* listing = ::fdopendir(::dup(folder.get()))) {
        while (const dirent* entry = ::readdir(listing)) {
            if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
            remove_tree_at(folder.get(), entry->d_name);
        }
        ::closedir(listing);
    }
    (void)::unlinkat(parent, name, AT_REMOVEDIR);
}

void remove_tree(const fs::path& path) {
    Fd parent(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (parent.valid()) remove_tree_at(parent.get(), path.filename().c_str());
}

// A temporary folder of the install, removed with its contents when it goes
// out of scope unless kept. It is locked while it exists, so that a later
// clean-up knows it from one a killed install left behind.
struct TemporaryFolder {
    fs::path path;
    Fd lock;
    bool keep = false;
    TemporaryFolder() = default;
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;
    ~TemporaryFolder() {
        if (!path.empty() && !keep) remove_tree(path);
    }
};

// 0 or the errno value of mkdtemp.
int make_temporary_folder(const fs::path& in, std::string_view kind, TemporaryFolder& out) {
    std::string pattern = (in / (std::string(temporary_prefix) + std::string(kind) + "-XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) return errno;
    out.path = pattern;
    out.lock = Fd(::open(pattern.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (out.lock.valid()) (void)::flock(out.lock.get(), LOCK_EX | LOCK_NB);
    return 0;
}

// ".lumivora-update-old-" or "-new-" and the six characters of mkdtemp.
bool is_temporary_name(std::string_view name) {
    if (!name.starts_with(temporary_prefix)) return false;
    name.remove_prefix(temporary_prefix.size());
    if (!name.starts_with("old-") && !name.starts_with("new-")) return false;
    name.remove_prefix(4);
    if (name.size() != 6) return false;
    for (char c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

void remove_stale_in(const fs::path& folder) {
    Fd listed(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!listed.valid()) return;
    DIR* listing = ::fdopendir(::dup(listed.get()));
    if (!listing) return;
    std::vector<std::string> stale;
    while (const dirent* entry = ::readdir(listing)) {
        if (!is_temporary_name(entry->d_name)) continue;
        // A real folder of this user's that no running install holds.
        Fd candidate(::openat(listed.get(), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat st {};
        if (!candidate.valid() || ::fstat(candidate.get(), &st) != 0 || st.st_uid != ::geteuid()) continue;
        if (::flock(candidate.get(), LOCK_EX | LOCK_NB) != 0) continue;
        stale.emplace_back(entry->d_name);
    }
    ::closedir(listing);
    for (const auto& name : stale) remove_tree_at(listed.get(), name.c_str());
}

bool is_permission_error(int error) { return error == EACCES || error == EPERM; }

// The file system or the kernel cannot exchange two names in one step.
bool is_exchange_unsupported(int error) { return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP; }

// Puts a copy of the new bundle in place as root. The folders are the
// script's positional parameters, never part of its text, so no character
// in them can change what it runs.
//
// The bundle the user unpacked stays the user's: root copies it, without
// following links, into a folder of its own beside the installed one that
// nobody else may enter, takes every extended attribute off the copy (the
// user's ACLs among them: cp's mode copy carries them, and chmod only
// narrows their mask, so a named-user or default ACL would leave the user
// able to write there), gives every entry the owner of the installed
// folder, and takes away set-id, sticky and group or other write bits.
// The copy must then list exactly as the tree the extraction wrote (the
// Listing of extract.cpp: records "TYPE MODE PATH" sorted, link targets
// and "SHA256  PATH" of files in path order, NUL-ended), and carry no
// extended attribute, so that whatever the user's processes changed in the
// extracted folder meanwhile makes it fail; only then does the copy take
// the installed folder's place. Names reach readlink and sha256sum as
// "./NAME", so that none reads as an option or as standard input ("-"),
// and the "./" is taken off sha256sum's lines again. SELinux labels are
// the system's, not the user's: they stay and are not counted.
// Devices, pipes and sockets, or an extracted folder that is no longer a
// folder, make it fail too. The places are swapped in one step through renameat2
// (Debian's mv cannot) where that works; otherwise the old bundle waits
// aside until the new one is in place. Stage folders of runs that were cut
// short are no longer locked and go at the next run. Only coreutils,
// findutils, util-linux (flock), sed and perl-base are used, as on every
// Debian system (perl for the system calls that no tool of theirs makes,
// by the numbers given as parameters). $7, a program run on the copy just
// before the check, is for tests and empty otherwise.
constexpr const char* privileged_script = R"script(set -u
install=$1
new=$2
exchange=$3
digest=$4
list_attributes=$5
remove_attributes=$6
before_check=${7-}
case $install in /*) ;; *) exit 1 ;; esac
parent=$(dirname -- "$install") || exit 1
owner=$(stat -c %u:%g -- "$install") || exit 1
for stale in "$parent"/.lumivora-update-root-??????; do
  if [ -d "$stale" ] && [ ! -L "$stale" ] && [ -O "$stale" ]; then
    flock -n "$stale" rm -rf -- "$stale"
  fi
done
stage=$(mktemp -d -- "$parent/.lumivora-update-root-XXXXXX") || exit 1
fail() {
  rm -rf -- "$stage"
  exit 1
}
exec 9<"$stage" || fail
flock -n 9 || fail
attributes() {
  perl -e '
    my ($list, $remove, $strip, $top) = @ARGV;
    my $left = 0;
    sub visit {
      my ($path) = @_;
      my $names = "\0" x 65536;
      my $size = syscall($list + 0, $path, $names, 65536);
      if ($size < 0) {
        return if $!{EOPNOTSUPP};
        exit 1;
      }
      for my $name (split /\0/, substr($names, 0, $size)) {
        next if $name eq "security.selinux";
        next if $strip && syscall($remove + 0, $path, $name) == 0;
        $left = 1;
      }
      lstat $path or exit 1;
      return unless -d _;
      opendir(my $folder, $path) or exit 1;
      my @entries = grep { $_ ne "." && $_ ne ".." } readdir $folder;
      closedir $folder;
      visit("$path/$_") for @entries;
    }
    visit($top);
    exit $left;' -- "$list_attributes" "$remove_attributes" "$1" "$stage/app"
}
cp -R -P -T --preserve=mode,timestamps,links -- "$new" "$stage/app" || fail
[ -d "$stage/app" ] && [ ! -L "$stage/app" ] || fail
[ -z "$(find "$stage/app" ! -type f ! -type d ! -type l -print -quit)" ] || fail
attributes 1 || fail
chown -R -h -- "$owner" "$stage/app" || fail
chmod -R u-s,g-s,o-t,go-w -- "$stage/app" || fail
if [ -n "$before_check" ]; then
  "$before_check" "$stage/app" || fail
fi
listing() (
  cd -- "$1" || exit 1
  find . -printf '%y %m %P\0' | LC_ALL=C sort -z
  find . -type l -printf './%P\0' | LC_ALL=C sort -z | xargs -0 -r readlink -z --
  find . -type f -printf './%P\0' | LC_ALL=C sort -z | xargs -0 -r sha256sum --zero -- |
    sed -z 's,^\([0-9a-f]*  \)\./,\1,'
)
attributes 0 || fail
listed=$(listing "$stage/app" | sha256sum) || fail
[ "${listed%% *}" = "$digest" ] || fail
if [ -n "$exchange" ] && perl -e 'exit(syscall($ARGV[0] + 0, -100, $ARGV[1], -100, $ARGV[2], 2) == 0 ? 0 : 1)' \
    -- "$exchange" "$stage/app" "$install" 2>/dev/null; then
  rm -rf -- "$stage"
  exit 0
fi
mv -T -- "$install" "$stage/previous" || fail
if mv -T -- "$stage/app" "$install"; then
  rm -rf -- "$stage"
  exit 0
fi
mv -T -- "$stage/previous" "$install" && rm -rf -- "$stage"
exit 1
)script";

#ifdef SYS_renameat2
constexpr long exchange_call = SYS_renameat2;
#else
constexpr long exchange_call = -1;
#endif
// Every Linux has them; without them the script could not take the
// user's ACLs off the copy.
constexpr long list_attributes_call = SYS_llistxattr;
constexpr long remove_attributes_call = SYS_lremovexattr;

}  // namespace

void remove_stale_update_folders(const fs::path& install_folder) {
    remove_stale_in(install_folder.parent_path());
    remove_stale_in(temporary_folder());
}

Result<void> run_privileged_replace(const std::string& program, const fs::path& install_folder,
                                    const fs::path& extracted, const std::string& tree_digest) {
    return run_privileged_replace(program, install_folder, extracted, tree_digest, fs::path());
}

Result<void> run_privileged_replace(const std::string& program, const fs::path& install_folder,
                                    const fs::path& extracted, const std::string& tree_digest,
                                    const fs::path& before_check) {
    std::vector<std::string> storage = {program,
                                        "/bin/sh",
                                        "-c",
                                        privileged_script,
                                        "lumivora-update",
                                        install_folder.string(),
                                        extracted.string(),
                                        exchange_call >= 0 ? std::to_string(exchange_call) : std::string(),
                                        tree_digest,
                                        std::to_string(list_attributes_call),
                                        std::to_string(remove_attributes_call),
                                        before_check.string()};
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
    moves.exchange = [](const fs::path& a, const fs::path& b) {
        return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0 ? 0 : errno;
    };
    moves.privileged_replace = [](const fs::path& install_folder, const fs::path& extracted,
                                  const std::string& tree_digest) {
        return run_privileged_replace("pkexec", install_folder, extracted, tree_digest);
    };
    return moves;
}

Result<void> install_package(const PackageSource& package, const InstallRequest& request) {
    const fs::path& install = request.install_folder;
    if (!request.moves.rename || !request.moves.exchange || !request.moves.privileged_replace) {
        return Error{"no way to move the bundle"};
    }
    if (package.in_file() && !request.verify) return Error{"an update package file is only installed with its check"};
    remove_stale_update_folders(install);

    // Beside the bundle, the swap stays on one file system. Where that
    // folder may not be written to, the swap needs administrator rights
    // anyway and the unpacking happens in the system's temporary folder.
    bool privileged = false;
    TemporaryFolder extraction;
    int error = make_temporary_folder(install.parent_path(), "new", extraction);
    if (error != 0) {
        if (!is_permission_error(error) && error != EROFS) {
            return Error{"cannot create a temporary folder: " + std::string(std::strerror(error))};
        }
        privileged = is_permission_error(error);
        if (int e = make_temporary_folder(temporary_folder(), "new", extraction); e != 0) {
            return Error{"cannot create a temporary folder: " + std::string(std::strerror(e))};
        }
    }

    std::string tree_digest;
    PackageDigest read;
    if (auto extracted = extract_package(package, extraction.path, &tree_digest, &read, request.at_step); !extracted) {
        return extracted.error();
    }
    // What was extracted is what was signed, or nothing is swapped.
    if (request.verify) {
        if (auto verified = request.verify(read); !verified) return verified.error();
    }
    if (request.at_step) request.at_step(PackageStep::checked, package.fd());

    // Swapping in a bundle that the restart cannot start would leave the
    // user without a working application.
    const fs::path new_executable = relaunch_executable(extraction.path / request.executable_in_bundle);
    struct stat st {};
    if (::stat(new_executable.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) {
        return Error{"the update package does not hold the application's executable " +
                     new_executable.lexically_relative(extraction.path).string()};
    }

    if (!privileged) {
        // One step: the new bundle takes the installed one's place, which
        // goes with the temporary folder, and no moment is without either.
        error = request.moves.exchange(extraction.path, install);
        if (is_permission_error(error)) {
            privileged = true;
        } else if (error != 0 && !is_exchange_unsupported(error)) {
            return Error{"cannot swap in the new application: " + std::string(std::strerror(error))};
        } else if (error != 0) {
            // Two steps, the old bundle kept aside until the new one is in.
            TemporaryFolder backup;
            if (int e = make_temporary_folder(install.parent_path(), "old", backup); e != 0) {
                return Error{"cannot create a temporary folder: " + std::string(std::strerror(e))};
            }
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
                    // Put the old bundle back; should even that fail, it
                    // stays where it is rather than go with the folder.
                    if (request.moves.rename(aside, install) != 0) {
                        backup.keep = true;
                        return Error{"cannot move the new application into place, and the old one stays in " +
                                     aside.string()};
                    }
                    return Error{"cannot move the new application into place: " +
                                 std::string(std::strerror(error))};
                }
            }
        }
    }
    if (privileged) {
        auto replaced = request.moves.privileged_replace(install, extraction.path, tree_digest);
        if (!replaced) return replaced.error();
    }

    // Tell the desktop the bundle changed; whether it took does not matter.
    (void)::utimensat(AT_FDCWD, install.c_str(), nullptr, 0);
    return {};
}

}  // namespace lumivora::platform
