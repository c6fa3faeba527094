#pragma once
// Where a downloaded package waits between the download and the
// extraction: a file without a name, so that nothing is left behind
// whatever ends the process. Another process of the user's can still open
// it through /proc/<pid>/fd and write to it: the extraction reads it once
// and the signature is checked against that very pass (extract.cpp), or a
// legacy signature against a sealed copy.

#include <cstdint>
#include <filesystem>
#include <span>

#include "lumivora/platform/fd.hpp"
#include "lumivora/platform/update_package.hpp"
#include "lumivora/result.hpp"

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
    // The whole file, for the extraction and the signature check.
    PackageSource source() const { return PackageSource::file(fd_); }

private:
    explicit PackageFile(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// A copy of the package file `fd`, read from its start, in memory (a
// memfd) sealed against writing, shrinking and growing, for a legacy
// signature: no process, however it opens it, can change what is checked
// and then extracted.
Result<Fd> sealed_package_copy(int fd);

// Whether `fd` is such a sealed copy.
bool is_sealed_package_copy(int fd);

}  // namespace lumivora::platform
