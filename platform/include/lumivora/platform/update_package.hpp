#pragma once
// An update package from the bytes on: the minisign signature check, the
// extraction of the gzip-compressed tar into a fresh folder, and the swap of
// the installed bundle. Toolkit-free.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lumivora/result.hpp"

namespace lumivora::platform {

// A package's bytes: in memory, or in a file read from its start through a
// descriptor (a download), which the caller keeps open while this is used.
class PackageSource {
public:
    PackageSource(std::span<const uint8_t> bytes) : bytes_(bytes) {}
    PackageSource(const std::vector<uint8_t>& bytes) : bytes_(bytes) {}
    static PackageSource file(int fd) {
        PackageSource source(std::span<const uint8_t>{});
        source.fd_ = fd;
        return source;
    }
    bool in_file() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    std::span<const uint8_t> bytes() const { return bytes_; }

private:
    std::span<const uint8_t> bytes_;
    int fd_ = -1;
};

// The moments of an installation from a package file at which a test acts
// as another process of the user's could (rewriting the file through
// /proc/<pid>/fd, say), given the descriptor the package is read from at
// that moment. The app passes no hook; only tests do.
enum class PackageStep {
    downloaded,  // the package is in its file, nothing of it read yet
    reading,     // the extraction has read the first piece and asks for more
    read,        // all of it has been read and extracted; nothing checked
    checked,     // the signature holds; nothing swapped yet
};
using PackageStepHook = std::function<void(PackageStep step, int package_fd)>;

struct MinisignPublicKey {
    std::array<uint8_t, 8> key_id{};
    std::array<uint8_t, 32> key{};
};

// `text` is the Base64 of a minisign public-key file (comment line + key
// line), as the updater settings hold it.
Result<MinisignPublicKey> decode_public_key(std::string_view text);

// What a signature covers: the BLAKE2b-512 digest of the package
// (minisign's default, "ED") or the package bytes themselves (the legacy
// form of `minisign -l`, "Ed").
enum class SignedForm { digest, bytes };
// Decodes the key and the signature and checks that the one made the
// other, before the package is read; the failures are verify_package's.
Result<SignedForm> signed_form(std::string_view public_key_text, std::string_view signature_text);

// What the extraction read of a package, in its one pass: the BLAKE2b-512
// of every byte, those after the archive's end included, and their count.
struct PackageDigest {
    std::array<uint8_t, 64> blake2b{};
    uint64_t size = 0;
};

// The whole check of bytes that cannot change while it and the extraction
// read them: in memory, or in a sealed file (package_file.hpp's
// sealed_package_copy).
// `signature_text` is the Base64 of a minisign signature file;
// `offered_version` is the version the manifest offers. With
// `require_signed_version`, a trusted comment without a "version:" piece
// fails. A file is read in pieces for the prehashed form; the legacy form
// signs the bytes themselves, which are then mapped into memory whole.
Result<void> verify_package(const PackageSource& package, std::string_view public_key_text,
                            std::string_view signature_text, std::string_view offered_version,
                            bool require_signed_version = false);
// The same check for a package that the extraction has read (its
// `read`): a prehashed signature is checked against the digest of that
// pass, so that what was extracted is what was signed, whoever wrote to
// the file meanwhile. A legacy signature is checked against `package`'s
// bytes, which must be in memory or in a sealed file of `read.size` bytes.
Result<void> verify_package(const PackageSource& package, const PackageDigest& read,
                            std::string_view public_key_text, std::string_view signature_text,
                            std::string_view offered_version, bool require_signed_version = false);

// Unpacks a gzip-compressed tar into `folder` (which exists and is empty),
// each entry without its first path component and without set-id or
// sticky bits. Fails, leaving whatever was written for the caller to
// remove, on an archive libarchive cannot read, an absolute path, a ".."
// component, a link that leads outside the folder (or that passes through
// more links, or costs more to follow, than a sound package needs), an
// entry that would be written through a link, or a type other than folder,
// file, symbolic or hard link.
Result<void> extract_package(const PackageSource& package, const std::filesystem::path& folder);
// The same, giving the SHA-256 (hex) of the listing of the tree it made,
// taken from what it wrote: the privileged copy checks its own tree
// against it (run_privileged_replace).
Result<void> extract_package(const PackageSource& package, const std::filesystem::path& folder,
                             std::string* tree_digest);
// The same, reading the package once, front to back, to its very end:
// `read` gets what that pass read (PackageDigest), for the signature check;
// a file whose size changes meanwhile fails. `at_step` (tests only) is
// called at PackageStep::reading and PackageStep::read.
Result<void> extract_package(const PackageSource& package, const std::filesystem::path& folder,
                             std::string* tree_digest, PackageDigest* read, const PackageStepHook& at_step = {});

// How the swap touches the file system; tests replace the pieces.
struct BundleMoves {
    // rename(2): 0 or the errno value.
    std::function<int(const std::filesystem::path& from, const std::filesystem::path& to)> rename;
    // renameat2(2) with RENAME_EXCHANGE: the two names swap their folders
    // in one step. 0 or the errno value (EINVAL where the file system
    // cannot).
    std::function<int(const std::filesystem::path& a, const std::filesystem::path& b)> exchange;
    // Replaces `install_folder` by a copy of `extracted`, whose listing has
    // the digest `tree_digest`, with administrator rights; the installed
    // bundle stays in place when this fails.
    std::function<Result<void>(const std::filesystem::path& install_folder, const std::filesystem::path& extracted,
                               const std::string& tree_digest)>
        privileged_replace;
};
// rename(2), renameat2(2), and pkexec for the privileged replacement.
BundleMoves system_bundle_moves();

// Runs `program` (pkexec, or a stand-in in tests) as
//   program /bin/sh -c SCRIPT lumivora-update INSTALL_FOLDER EXTRACTED NR DIGEST LIST REMOVE
// where the two folders reach the script as positional parameters only
// (NR, LIST and REMOVE are the system call numbers of renameat2,
// llistxattr and lremovexattr). As root, the script copies EXTRACTED into
// a folder of its own beside INSTALL_FOLDER, takes every extended
// attribute (ACLs among them) off the copy, gives every entry
// INSTALL_FOLDER's owner and group, clears set-id, sticky, group and other
// write bits, checks that the copy's listing has `tree_digest` and that no
// extended attribute is left (so that nothing the user changed in
// EXTRACTED gets in), and swaps the copy in; EXTRACTED stays as it was.
// The old bundle stays in place when anything fails.
Result<void> run_privileged_replace(const std::string& program, const std::filesystem::path& install_folder,
                                    const std::filesystem::path& extracted, const std::string& tree_digest);
// The same, running the program `before_check` as root on the copy just
// before it is checked (tests only: what could still get into the copy).
Result<void> run_privileged_replace(const std::string& program, const std::filesystem::path& install_folder,
                                    const std::filesystem::path& extracted, const std::string& tree_digest,
                                    const std::filesystem::path& before_check);

struct InstallRequest {
    std::filesystem::path install_folder;
    // The file the restart will start, as a path below install_folder; the
    // new bundle must hold it as an executable file before it replaces the
    // old one.
    std::filesystem::path executable_in_bundle;
    BundleMoves moves = system_bundle_moves();
    // The signature check, given what the extraction read, before anything
    // is swapped. A package in a file is only installed with one: only the
    // pass that extracts it can tell what was extracted.
    std::function<Result<void>(const PackageDigest& read)> verify;
    // Tests only: called at each PackageStep.
    PackageStepHook at_step;
};

// Extracts the package beside the installed bundle, checks it (`verify`)
// and exchanges the two folders in one step; where the file system cannot, the
// old bundle moves into a backup folder, the new one takes its place, and
// if that fails the old one goes back. When the folder that holds the
// bundle may not be written to, the package is extracted in the temporary
// folder and the swap goes through privileged_replace. The temporary
// folders are removed at the end, and stale ones first.
Result<void> install_package(const PackageSource& package, const InstallRequest& request);

// Removes the ".lumivora-update-old-XXXXXX" and "-new-XXXXXX" folders that
// installs which were killed left beside `install_folder` and in the
// temporary folder: real folders (never a link) of this user's that no
// running install holds locked.
void remove_stale_update_folders(const std::filesystem::path& install_folder);

}  // namespace lumivora::platform
