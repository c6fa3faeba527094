// Unpacking an update package. libarchive reads the gzip-compressed tar;
// the writing is done here, relative to a descriptor of the extraction
// folder, one path component at a time and never through a symbolic link,
// so that no entry, whatever its name or the links before it, can land
// outside that folder.

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lumivora/platform/update_package.hpp"
#include "package_file.hpp"

namespace lumivora::platform {

namespace {

using Components = std::vector<std::string>;

struct ArchiveFree {
    void operator()(archive* a) const { archive_read_free(a); }
};

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }

private:
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int fd_ = -1;
};

std::string joined(const Components& parts) {
    std::string out;
    for (const auto& part : parts) out += (out.empty() ? "" : "/") + part;
    return out;
}

std::string system_error(const std::string& what, int error) { return what + ": " + std::strerror(error); }

// The path below the extraction folder for an archive path: empty and "."
// components skipped, the first remaining one (the bundle folder) dropped.
Result<Components> destination_of(std::string_view archive_path) {
    if (archive_path.starts_with('/')) {
        return Error{"the update package holds an absolute path: " + std::string(archive_path)};
    }
    Components parts;
    while (!archive_path.empty()) {
        size_t slash = archive_path.find('/');
        std::string_view part = archive_path.substr(0, slash);
        if (part == "..") return Error{"the update package holds a path with \"..\": " + std::string(archive_path)};
        if (!part.empty() && part != ".") parts.emplace_back(part);
        if (slash == std::string_view::npos) break;
        archive_path.remove_prefix(slash + 1);
    }
    if (!parts.empty()) parts.erase(parts.begin());
    return parts;
}

// The folder `parts` names below `root`, made where missing when `create`.
// Every component must be a real folder: a symbolic link on the way fails.
Result<Fd> open_folder(int root, const Components& parts, size_t count, bool create) {
    Fd current(::openat(root, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!current.valid()) return Error{system_error("cannot open the extraction folder", errno)};
    for (size_t i = 0; i < count; ++i) {
        const char* name = parts[i].c_str();
        int fd = ::openat(current.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT && create) {
            if (::mkdirat(current.get(), name, 0755) != 0 && errno != EEXIST) {
                return Error{system_error("cannot create " + joined(parts), errno)};
            }
            fd = ::openat(current.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        if (fd < 0) {
            if (errno == ELOOP || errno == ENOTDIR) {
                return Error{"the update package writes through a link or a file: " + joined(parts)};
            }
            return Error{system_error("cannot open " + joined(parts), errno)};
        }
        current = Fd(fd);
    }
    return current;
}

// Clears the way for a new entry named `name` in `folder`: anything but a
// folder is removed, as a later tar entry replaces an earlier one.
Result<void> clear_name(int folder, const std::string& name, const Components& parts) {
    struct stat st {};
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return {};
        return Error{system_error("cannot inspect " + joined(parts), errno)};
    }
    if (S_ISDIR(st.st_mode)) return Error{"the update package replaces a folder by a file: " + joined(parts)};
    if (::unlinkat(folder, name.c_str(), 0) != 0) return Error{system_error("cannot replace " + joined(parts), errno)};
    return {};
}

// Follows `target` from the folder `from` the way the kernel would, through
// links already in the tree; nothing when it leaves the root.
std::optional<Components> resolve_inside(int root, Components from, std::string_view target, int depth) {
    if (depth > 40 || target.starts_with('/')) return std::nullopt;
    Components at = std::move(from);
    while (!target.empty()) {
        size_t slash = target.find('/');
        std::string part(target.substr(0, slash));
        target.remove_prefix(slash == std::string_view::npos ? target.size() : slash + 1);
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (at.empty()) return std::nullopt;
            at.pop_back();
            continue;
        }
        at.push_back(part);
        char buffer[4096];
        ssize_t length = ::readlinkat(root, joined(at).c_str(), buffer, sizeof buffer);
        if (length < 0) continue;  // not a link (or not there yet): a plain step
        at.pop_back();
        auto through = resolve_inside(root, at, std::string_view(buffer, static_cast<size_t>(length)), depth + 1);
        if (!through) return std::nullopt;
        at = std::move(*through);
    }
    return at;
}

struct Link {
    Components folder;
    std::string target;
    std::string shown;
};

struct FolderMode {
    Components parts;
    mode_t mode;
};

Result<void> write_file(archive* a, archive_entry* entry, int folder, const std::string& name, const Components& parts) {
    Fd file(::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file.valid()) return Error{system_error("cannot write " + joined(parts), errno)};
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    for (;;) {
        int status = archive_read_data_block(a, &block, &size, &offset);
        if (status == ARCHIVE_EOF) break;
        if (status < ARCHIVE_WARN) return Error{std::string("the update package is damaged: ") + archive_error_string(a)};
        // Sparse entries come with holes; writing at the offset keeps them.
        const auto* bytes = static_cast<const char*>(block);
        while (size > 0) {
            ssize_t written = ::pwrite(file.get(), bytes, size, offset);
            if (written < 0) {
                if (errno == EINTR) continue;
                return Error{system_error("cannot write " + joined(parts), errno)};
            }
            bytes += written;
            size -= static_cast<size_t>(written);
            offset += written;
        }
    }
    // A sparse file may end in a hole, which no block covers.
    if (archive_entry_size_is_set(entry) && ::ftruncate(file.get(), archive_entry_size(entry)) != 0) {
        return Error{system_error("cannot write " + joined(parts), errno)};
    }
    if (::fchmod(file.get(), archive_entry_perm(entry) & 07777) != 0) return Error{system_error("cannot set the mode of " + joined(parts), errno)};
    return {};
}

}  // namespace

Result<void> extract_package(const PackageSource& package, const std::filesystem::path& folder) {
    std::unique_ptr<archive, ArchiveFree> reader(archive_read_new());
    if (!reader) return Error{"cannot read the update package"};
    archive* a = reader.get();
    archive_read_support_filter_gzip(a);
    archive_read_support_format_tar(a);
    if (open_package_archive(a, package) != ARCHIVE_OK) {
        return Error{std::string("the update package is not a gzip-compressed tar: ") + archive_error_string(a)};
    }

    Fd root(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root.valid()) return Error{system_error("cannot open " + folder.string(), errno)};

    std::vector<Link> links;
    std::vector<FolderMode> folder_modes;
    std::optional<mode_t> root_mode;
    bool first = true;
    for (;;) {
        archive_entry* entry = nullptr;
        int status = archive_read_next_header(a, &entry);
        if (status == ARCHIVE_EOF) break;
        if (status < ARCHIVE_WARN) {
            return Error{std::string("the update package is not a gzip-compressed tar: ") + archive_error_string(a)};
        }
        if (first) {
            first = false;
            if (archive_filter_code(a, 0) != ARCHIVE_FILTER_GZIP) return Error{"the update package is not gzip-compressed"};
        }
        const char* path = archive_entry_pathname(entry);
        if (!path) return Error{"the update package holds an entry without a name"};
        auto parts = destination_of(path);
        if (!parts) return parts.error();
        const mode_t type = archive_entry_filetype(entry);
        const mode_t mode = archive_entry_perm(entry);

        if (parts->empty()) {
            // The bundle folder itself becomes the extraction folder.
            if (type == AE_IFDIR) root_mode = mode;
            continue;
        }
        if (type == AE_IFDIR) {
            auto made = open_folder(root.get(), *parts, parts->size(), true);
            if (!made) return made.error();
            folder_modes.push_back({*parts, mode});
            continue;
        }

        auto parent = open_folder(root.get(), *parts, parts->size() - 1, true);
        if (!parent) return parent.error();
        const std::string& name = parts->back();
        if (auto cleared = clear_name(parent->get(), name, *parts); !cleared) return cleared.error();

        if (const char* hardlink = archive_entry_hardlink(entry)) {
            auto target = destination_of(hardlink);
            if (!target) return target.error();
            if (target->empty()) return Error{"the update package links to its own top folder: " + std::string(path)};
            auto target_folder = open_folder(root.get(), *target, target->size() - 1, false);
            if (!target_folder) return target_folder.error();
            struct stat st {};
            if (::fstatat(target_folder->get(), target->back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
                !S_ISREG(st.st_mode)) {
                return Error{"the update package holds a hard link to no file in it: " + std::string(path)};
            }
            if (::linkat(target_folder->get(), target->back().c_str(), parent->get(), name.c_str(), 0) != 0) {
                return Error{system_error("cannot link " + joined(*parts), errno)};
            }
            continue;
        }
        if (type == AE_IFLNK) {
            const char* target = archive_entry_symlink(entry);
            if (!target || !*target) return Error{"the update package holds an empty link: " + std::string(path)};
            Components link_folder(parts->begin(), parts->end() - 1);
            if (!resolve_inside(root.get(), link_folder, target, 0)) {
                return Error{"the update package holds a link that points outside it: " + std::string(path)};
            }
            if (::symlinkat(target, parent->get(), name.c_str()) != 0) {
                return Error{system_error("cannot create the link " + joined(*parts), errno)};
            }
            links.push_back({std::move(link_folder), target, path});
            continue;
        }
        if (type == AE_IFREG) {
            if (auto written = write_file(a, entry, parent->get(), name, *parts); !written) return written.error();
            continue;
        }
        return Error{"the update package holds an entry that is neither a folder, a file nor a link: " +
                     std::string(path)};
    }
    if (first) return Error{"the update package is empty"};

    // A link checked on its own can still lead outside through links that
    // came after it; judge them all again against the finished tree.
    for (const auto& link : links) {
        if (!resolve_inside(root.get(), link.folder, link.target, 0)) {
            return Error{"the update package holds a link that points outside it: " + link.shown};
        }
    }
    // Folder modes last, deepest first, so that a read-only folder did not
    // stop its own contents from being written.
    std::stable_sort(folder_modes.begin(), folder_modes.end(),
                     [](const FolderMode& x, const FolderMode& y) { return x.parts.size() > y.parts.size(); });
    for (const auto& entry : folder_modes) {
        auto opened = open_folder(root.get(), entry.parts, entry.parts.size(), false);
        if (!opened) return opened.error();
        if (::fchmod(opened->get(), entry.mode & 07777) != 0) {
            return Error{system_error("cannot set the mode of " + joined(entry.parts), errno)};
        }
    }
    if (::fchmod(root.get(), root_mode ? (*root_mode & 07777) : 0755) != 0) {
        return Error{system_error("cannot set the mode of " + folder.string(), errno)};
    }
    return {};
}

}  // namespace lumivora::platform
