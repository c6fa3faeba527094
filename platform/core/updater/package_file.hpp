#pragma once
// Where a downloaded package waits between the download, the signature
// check and the extraction: a file without a name, so that nothing is left
// behind whatever ends the process, and nothing else can open it.

#include <cstdint>
#include <filesystem>
#include <span>

#include "lumivora/platform/update_package.hpp"
#include "lumivora/result.hpp"

struct archive;

namespace lumivora::platform {

class PackageFile {
public:
    // In `preferred_folder` (beside the install folder: on its disk, not in
    // a temporary folder that may live in memory) when that may be written
    // to, else in the system's temporary folder. Readable by the user alone.
    static Result<PackageFile> create(const std::filesystem::path& preferred_folder);

    PackageFile(PackageFile&& other) noexcept;
    PackageFile& operator=(PackageFile&& other) noexcept;
    PackageFile(const PackageFile&) = delete;
    PackageFile& operator=(const PackageFile&) = delete;
    ~PackageFile();

    Result<void> append(std::span<const uint8_t> bytes);
    // The whole file, for the signature check and the extraction.
    PackageSource source() const { return PackageSource::file(fd_); }

private:
    explicit PackageFile(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// Opens `a` (a new reader) on the package, a file read from its start.
// ARCHIVE_OK or libarchive's failure, with its message in `a`.
int open_package_archive(archive* a, const PackageSource& package);

}  // namespace lumivora::platform
