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

struct MinisignPublicKey {
    std::array<uint8_t, 8> key_id{};
    std::array<uint8_t, 32> key{};
};

// `text` is the Base64 of a minisign public-key file (comment line + key
// line), as the updater settings hold it.
Result<MinisignPublicKey> decode_public_key(std::string_view text);

// The whole check, before anything reads the package: `signature_text` is
// the Base64 of a minisign signature file; `offered_version` is the version
// the manifest offers. With `require_signed_version`, a trusted comment
// without a "version:" piece fails. A file is read in pieces for the
// prehashed form; the legacy form signs the bytes themselves, which are then
// mapped into memory whole.
Result<void> verify_package(const PackageSource& package, std::string_view public_key_text,
                            std::string_view signature_text, std::string_view offered_version,
                            bool require_signed_version = false);

// Unpacks a gzip-compressed tar into `folder` (which exists and is empty),
// each entry without its first path component. Fails, leaving whatever was
// written for the caller to remove, on an absolute path, a ".." component,
// a link that leads outside the folder, an entry that would be written
// through a link, or a type other than folder, file, symbolic or hard link.
Result<void> extract_package(const PackageSource& package, const std::filesystem::path& folder);

// How the swap touches the file system; tests replace the pieces.
struct BundleMoves {
    // rename(2): 0 or the errno value.
    std::function<int(const std::filesystem::path& from, const std::filesystem::path& to)> rename;
    // Replaces `install_folder` by `extracted` with administrator rights;
    // the installed bundle stays in place when this fails.
    std::function<Result<void>(const std::filesystem::path& install_folder, const std::filesystem::path& extracted)>
        privileged_replace;
};
// rename(2), and pkexec for the privileged replacement.
BundleMoves system_bundle_moves();

// Runs `program` (pkexec, or a stand-in in tests) as
//   program /bin/sh -c SCRIPT lumivora-update INSTALL_FOLDER EXTRACTED
// where the two folders reach the script as positional parameters only.
// The script keeps the old bundle aside until the new one is in place and
// puts it back when that fails.
Result<void> run_privileged_replace(const std::string& program, const std::filesystem::path& install_folder,
                                    const std::filesystem::path& extracted);

struct InstallRequest {
    std::filesystem::path install_folder;
    // The file the restart will start, as a path below install_folder; the
    // new bundle must hold it as an executable file before it replaces the
    // old one.
    std::filesystem::path executable_in_bundle;
    BundleMoves moves = system_bundle_moves();
};

// Extracts the (already verified) package beside the installed bundle, and
// swaps it in: the old bundle moves into a backup folder, the new one takes
// its place, and if that fails the old one goes back. When the folder that
// holds the bundle may not be written to, the swap goes through
// privileged_replace. Both temporary folders are removed at the end.
Result<void> install_package(const PackageSource& package, const InstallRequest& request);

}  // namespace lumivora::platform
