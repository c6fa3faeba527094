#include "package_file.hpp"

#include <archive.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "lumivora/platform/process.hpp"

namespace lumivora::platform {

namespace fs = std::filesystem;

namespace {

// A file in `folder` without a name: O_TMPFILE, or on a file system
// without it a named one, unlinked at once. -1 with errno on failure.
int open_unnamed(const fs::path& folder) {
    int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
    std::string pattern = (folder / ".lumivora-package-XXXXXX").string();
    fd = ::mkostemp(pattern.data(), O_CLOEXEC);  // mode 0600
    if (fd < 0) return -1;
    if (::unlink(pattern.c_str()) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

}  // namespace

Result<PackageFile> PackageFile::create(const fs::path& preferred_folder) {
    int fd = preferred_folder.empty() ? -1 : open_unnamed(preferred_folder);
    if (fd < 0) {
        const fs::path tmp = temporary_folder();
        fd = open_unnamed(tmp);
        if (fd < 0) {
            return Error{"cannot make a file for the update package in " + tmp.string() + ": " + std::strerror(errno)};
        }
    }
    return PackageFile(fd);
}

PackageFile::PackageFile(PackageFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

PackageFile& PackageFile::operator=(PackageFile&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

PackageFile::~PackageFile() {
    if (fd_ >= 0) ::close(fd_);
}

Result<void> PackageFile::append(std::span<const uint8_t> bytes) {
    while (!bytes.empty()) {
        ssize_t written = ::write(fd_, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return Error{std::string("cannot store the update package: ") + std::strerror(errno)};
        }
        bytes = bytes.subspan(static_cast<size_t>(written));
    }
    return {};
}

int open_package_archive(archive* a, const PackageSource& package) {
    if (!package.in_file()) return archive_read_open_memory(a, package.bytes().data(), package.bytes().size());
    if (::lseek(package.fd(), 0, SEEK_SET) != 0) {
        archive_set_error(a, errno, "cannot read the downloaded file: %s", std::strerror(errno));
        return ARCHIVE_FATAL;
    }
    // libarchive reads through the descriptor and leaves it open.
    return archive_read_open_fd(a, package.fd(), 256 * 1024);
}

}  // namespace lumivora::platform
