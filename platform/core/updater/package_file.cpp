/*
 * Keeps a downloaded package in a file that has no name and makes sealed in-memory copies of it
 * for checks that need the bytes held fixed. create tries the preferred folder and then the
 * temporary folder, each through open_unnamed. append writes each span in full. The move
 * operations hand the one descriptor over, so only one object ever closes it. sealed_package_copy
 * reads its source by offset, which leaves that descriptor's file position where it was, and
 * is_sealed_package_copy recognises a copy by its seals alone.
 */
#include "package_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "lumivora/platform/process.hpp"

namespace lumivora::platform {

namespace fs = std::filesystem;

namespace {

// A file in `folder` without a name: O_TMPFILE, or on a file system
// without it a named one, unlinked at once. -1 with errno on failure.
int open_unnamed(const fs::path& folder) {
    int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    // Only the errors a file system without O_TMPFILE gives lead to the named fallback; any other
    // failure, such as a missing or unwritable folder, is returned as it is.
    if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
    std::string pattern = (folder / ".lumivora-package-XXXXXX").string();
    // mkostemp rewrites the trailing XXXXXX of pattern in place, so pattern then holds the real
    // name that the unlink below removes.
    fd = ::mkostemp(pattern.data(), O_CLOEXEC);  // mode 0600
    if (fd < 0) return -1;
    if (::unlink(pattern.c_str()) != 0) {
        // errno is saved before close, which may overwrite it, so the caller's strerror reports
        // why the unlink failed.
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

}  // namespace

Result<PackageFile> PackageFile::create(const fs::path& preferred_folder) {
    // An empty preferred folder goes straight to the temporary folder. A failure in the preferred
    // folder is dropped, so only the temporary folder's errno reaches the message.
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

namespace {

// These are the seals a copy must carry to be recognised. F_SEAL_SEAL is added when sealing but is
// not required by is_sealed_package_copy.
constexpr unsigned package_seals = F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW;

// All of `bytes` to `fd`; false with errno set when a write fails.
bool write_whole(int fd, std::span<const uint8_t> bytes) {
    while (!bytes.empty()) {
        ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // A short write moves the span on by what was written and loops: if 100 of 300 bytes are
        // written, the next write starts at byte 100 with 200 left.
        bytes = bytes.subspan(static_cast<size_t>(written));
    }
    return true;
}

}  // namespace

Result<void> PackageFile::append(std::span<const uint8_t> bytes) {
    if (!write_whole(fd_, bytes)) return Error{std::string("cannot store the update package: ") + std::strerror(errno)};
    return {};
}

Result<Fd> sealed_package_copy(int fd) {
    const auto failed = [](const char* what) {
        return Error{std::string("cannot copy the update package for its check: ") + what + ": " + std::strerror(errno)};
    };
    Fd copy(::memfd_create("lumivora-update-package", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!copy.valid()) return failed("memfd_create");
    std::vector<uint8_t> buffer(256 * 1024);
    for (off_t offset = 0;;) {
        ssize_t got = ::pread(fd, buffer.data(), buffer.size(), offset);
        // A read interrupted by a signal is retried at the same offset; the loop ends only when
        // pread returns 0.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return failed("read");
        if (got == 0) break;
        offset += got;
        if (!write_whole(copy.get(), {buffer.data(), static_cast<size_t>(got)})) return failed("write");
    }
    // F_SEAL_WRITE takes only while no shared writable mapping exists; none
    // was ever made. The last seal keeps the others from being lifted.
    if (::fcntl(copy.get(), F_ADD_SEALS, package_seals | F_SEAL_SEAL) != 0) return failed("seal");
    return copy;
}

bool is_sealed_package_copy(int fd) {
    const int seals = ::fcntl(fd, F_GET_SEALS);
    return seals >= 0 && (static_cast<unsigned>(seals) & package_seals) == package_seals;
}

}  // namespace lumivora::platform
