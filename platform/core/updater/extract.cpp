// Unpacking an update package. libarchive reads the gzip-compressed tar;
// the writing is done here, relative to a descriptor of the extraction
// folder, one path component at a time and never through a symbolic link,
// so that no entry, whatever its name or the links before it, can land
// outside that folder.

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lumivora/platform/fd.hpp"
#include "lumivora/platform/update_package.hpp"

namespace lumivora::platform {

namespace {

using Components = std::vector<std::string>;

// Set-user-ID, set-group-ID and sticky bits are never taken from a package:
// a program that gains its owner's rights is not the package's to decide.
constexpr mode_t permission_bits = 0777;

struct ArchiveFree {
    void operator()(archive* a) const { archive_read_free(a); }
};

std::string joined(const Components& parts) {
    std::string out;
    for (const auto& part : parts) out += (out.empty() ? "" : "/") + part;
    return out;
}

std::string system_error(const std::string& what, int error) { return what + ": " + std::strerror(error); }

// libarchive does not always say why it failed: a gzip stream cut inside
// its first block fails to open without any text.
Error archive_failure(archive* a, const std::string& what) {
    const char* reason = archive_error_string(a);
    return Error{what + ": " + (reason && *reason ? reason : "the data ends early or is damaged")};
}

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
            bool made = ::mkdirat(current.get(), name, 0755) == 0;
            if (!made && errno != EEXIST) return Error{system_error("cannot create " + joined(parts), errno)};
            fd = ::openat(current.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            // 0755 whatever the umask, as the tree's listing says.
            if (made && fd >= 0) (void)::fchmod(fd, 0755);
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

// Resolving links is bounded twice over. One path passes through at most
// 40 links, as in the kernel, which gives up with ELOOP beyond that; and
// all the resolutions of one package together look up a bounded number of
// path components, so that a small archive of links that lead through one
// another cannot keep the installation busy for long.
constexpr int max_links_per_path = 40;
constexpr size_t lookup_budget = size_t{1} << 22;
// What a lookup costs beyond its components: the call and the path's copy.
constexpr size_t lookup_overhead = 8;

enum class Resolution { inside, outside, too_many_links, too_much_work, unreadable };

struct LinkWalk {
    int root;
    size_t budget = lookup_budget;
    int followed = 0;
    int error = 0;
    std::vector<char> buffer = std::vector<char>(PATH_MAX);
};

// Follows `target` from the folder `at` the way the kernel would, through
// links already in the tree.
Resolution resolve_inside(LinkWalk& walk, Components& at, std::string_view target) {
    if (target.starts_with('/')) return Resolution::outside;
    while (!target.empty()) {
        size_t slash = target.find('/');
        std::string part(target.substr(0, slash));
        target.remove_prefix(slash == std::string_view::npos ? target.size() : slash + 1);
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (at.empty()) return Resolution::outside;
            at.pop_back();
            continue;
        }
        at.push_back(std::move(part));
        const size_t cost = at.size() + lookup_overhead;
        if (walk.budget < cost) return Resolution::too_much_work;
        walk.budget -= cost;
        ssize_t length = ::readlinkat(walk.root, joined(at).c_str(), walk.buffer.data(), walk.buffer.size());
        if (length < 0) {
            // Not a link, nothing there (yet: the finished tree is judged
            // again), or a file on the way that no lookup passes: a plain
            // step. Anything else (a path too long to read, say) could hide
            // a link.
            if (errno == EINVAL || errno == ENOENT || errno == ENOTDIR) continue;
            walk.error = errno;
            return Resolution::unreadable;
        }
        if (static_cast<size_t>(length) >= walk.buffer.size()) {
            walk.error = ENAMETOOLONG;
            return Resolution::unreadable;
        }
        if (++walk.followed > max_links_per_path) return Resolution::too_many_links;
        const std::string next(walk.buffer.data(), static_cast<size_t>(length));
        at.pop_back();
        if (auto through = resolve_inside(walk, at, next); through != Resolution::inside) return through;
    }
    return Resolution::inside;
}

// Whether the link `shown`, in `folder`, stays inside the tree.
Result<void> check_link(LinkWalk& walk, const Components& folder, std::string_view target, const std::string& shown) {
    Components at = folder;
    walk.followed = 0;
    switch (resolve_inside(walk, at, target)) {
    case Resolution::inside:
        return {};
    case Resolution::outside:
        return Error{"the update package holds a link that points outside it: " + shown};
    case Resolution::too_many_links:
        return Error{"the update package holds a link that passes through too many links: " + shown};
    case Resolution::too_much_work:
        return Error{"the update package holds too many links to follow: " + shown};
    case Resolution::unreadable:
        break;
    }
    return Error{"the update package holds a link that cannot be followed: " + shown + " (" +
                 std::strerror(walk.error) + ")"};
}

// The tree the extraction made, entry by entry, from what it wrote rather
// than from what is on disk afterwards (which the user may change), and in
// the form in which the privileged copy lists its own tree (install.cpp):
// records "TYPE MODE PATH" sorted, then link targets and "SHA256  PATH" of
// files in path order, each ended by a NUL; modes without group and other
// write. Its SHA-256 tells whether a copy is the package's tree.
class Listing {
public:
    void folder(const Components& parts, mode_t mode) { records_[joined(parts)] = Record{'d', mode, {}}; }
    // The folders on the way to `parts` that are not known yet were made
    // by open_folder, with 0755.
    void folders_to(const Components& parts) {
        Components on_the_way;
        for (size_t i = 0; i + 1 < parts.size(); ++i) {
            on_the_way.push_back(parts[i]);
            records_.try_emplace(joined(on_the_way), Record{'d', 0755, {}});
        }
    }
    void file(const Components& parts, mode_t mode, std::string sha256) {
        records_[joined(parts)] = Record{'f', mode, std::move(sha256)};
    }
    void link(const Components& parts, std::string target) {
        records_[joined(parts)] = Record{'l', 0777, std::move(target)};
    }
    bool hard_link(const Components& parts, const Components& target) {
        auto found = records_.find(joined(target));
        if (found == records_.end() || found->second.type != 'f') return false;
        records_[joined(parts)] = found->second;
        return true;
    }
    std::string digest() const {
        std::vector<std::string> lines;
        std::string targets, sums;
        for (const auto& [path, record] : records_) {
            const mode_t mode = record.type == 'l' ? 0777 : record.mode & 0755;
            char octal[16];
            std::snprintf(octal, sizeof octal, "%o", static_cast<unsigned>(mode));
            lines.push_back(std::string(1, record.type) + " " + octal + " " + path);
            if (record.type == 'l') targets += record.data + '\0';
            if (record.type == 'f') sums += record.data + "  " + path + '\0';
        }
        std::sort(lines.begin(), lines.end());
        crypto_hash_sha256_state state;
        crypto_hash_sha256_init(&state);
        for (const auto& line : lines) hash(state, line + '\0');
        hash(state, targets);
        hash(state, sums);
        return finish(state);
    }

    static void hash(crypto_hash_sha256_state& state, std::string_view bytes) {
        crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    }
    static std::string finish(crypto_hash_sha256_state& state) {
        unsigned char sum[crypto_hash_sha256_BYTES];
        crypto_hash_sha256_final(&state, sum);
        char hex[2 * crypto_hash_sha256_BYTES + 1];
        sodium_bin2hex(hex, sizeof hex, sum, sizeof sum);
        return hex;
    }

private:
    struct Record {
        char type;
        mode_t mode;
        std::string data;  // a file's SHA-256, a link's target
    };
    std::map<std::string, Record> records_;
};

struct Link {
    Components folder;
    std::string target;
    std::string shown;
};

struct FolderMode {
    Components parts;
    mode_t mode;
};

// The SHA-256 of a file as written: blocks in order, holes as zeros.
class ContentSum {
public:
    ContentSum() { crypto_hash_sha256_init(&state_); }
    // False when a block goes back over what was summed already.
    bool add(la_int64_t offset, const char* bytes, size_t size) {
        if (offset < at_) return false;
        zeros_to(offset);
        Listing::hash(state_, std::string_view(bytes, size));
        at_ += static_cast<la_int64_t>(size);
        return true;
    }
    std::string finish(la_int64_t size) {
        zeros_to(size);
        return Listing::finish(state_);
    }

private:
    void zeros_to(la_int64_t offset) {
        static const std::string zeros(65536, '\0');
        while (at_ < offset) {
            const auto step = static_cast<size_t>(std::min<la_int64_t>(offset - at_, zeros.size()));
            Listing::hash(state_, std::string_view(zeros.data(), step));
            at_ += static_cast<la_int64_t>(step);
        }
    }
    crypto_hash_sha256_state state_;
    la_int64_t at_ = 0;
};

Result<void> write_file(archive* a, archive_entry* entry, int folder, const std::string& name, const Components& parts,
                        Listing& listing) {
    Fd file(::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file.valid()) return Error{system_error("cannot write " + joined(parts), errno)};
    ContentSum sum;
    la_int64_t end = 0;
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    for (;;) {
        int status = archive_read_data_block(a, &block, &size, &offset);
        if (status == ARCHIVE_EOF) break;
        if (status < ARCHIVE_WARN) return archive_failure(a, "the update package is damaged");
        if (!sum.add(offset, static_cast<const char*>(block), size)) {
            return Error{"the update package holds a file whose pieces overlap: " + joined(parts)};
        }
        end = std::max(end, offset + static_cast<la_int64_t>(size));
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
    if (archive_entry_size_is_set(entry)) {
        end = archive_entry_size(entry);
        if (::ftruncate(file.get(), end) != 0) return Error{system_error("cannot write " + joined(parts), errno)};
    }
    const mode_t mode = archive_entry_perm(entry) & permission_bits;
    if (::fchmod(file.get(), mode) != 0) return Error{system_error("cannot set the mode of " + joined(parts), errno)};
    listing.file(parts, mode, sum.finish(end));
    return {};
}

// The package read once, front to back, for libarchive: every piece is
// added to the BLAKE2b-512 digest before libarchive sees it, and there is no
// skip or seek callback, so libarchive cannot pass over a byte unsummed.
// What it leaves unread after the archive's end is summed by finish(). The
// digest is thus that of exactly the bytes extracted, and of the rest of
// the file, however the file changed meanwhile.
class PackageReader {
public:
    PackageReader(const PackageSource& package, const PackageStepHook& at_step)
        : package_(package), at_step_(at_step) {
        crypto_generichash_init(&state_, nullptr, 0, crypto_generichash_BYTES_MAX);
    }
    PackageReader(const PackageReader&) = delete;
    PackageReader& operator=(const PackageReader&) = delete;

    int open(archive* a) {
        if (package_.in_file()) {
            struct stat st {};
            if (::fstat(package_.fd(), &st) != 0) {
                archive_set_error(a, errno, "cannot read the downloaded file: %s", std::strerror(errno));
                return ARCHIVE_FATAL;
            }
            size_at_start_ = st.st_size;
            buffer_.resize(256 * 1024);
        }
        return archive_read_open(a, this, nullptr, &PackageReader::on_read, nullptr);
    }

    // Sums what libarchive left unread; the digest of the whole package.
    Result<PackageDigest> finish() {
        if (package_.in_file()) {
            for (;;) {
                ssize_t got = next();
                if (got < 0) return Error{system_error("cannot read the downloaded file", errno)};
                if (got == 0) break;
            }
            struct stat st {};
            if (::fstat(package_.fd(), &st) != 0) return Error{system_error("cannot read the downloaded file", errno)};
            if (st.st_size != size_at_start_ || static_cast<uint64_t>(st.st_size) != size_) {
                return Error{"the update package changed while it was read"};
            }
        } else if (!memory_given_) {
            sum(package_.bytes().data(), package_.bytes().size());
        }
        PackageDigest digest;
        crypto_generichash_final(&state_, digest.blake2b.data(), digest.blake2b.size());
        digest.size = size_;
        return digest;
    }

private:
    static la_ssize_t on_read(archive* a, void* self, const void** buffer) {
        auto* reader = static_cast<PackageReader*>(self);
        if (!reader->package_.in_file()) {
            if (reader->memory_given_) return 0;
            reader->memory_given_ = true;
            *buffer = reader->package_.bytes().data();
            reader->sum(reader->package_.bytes().data(), reader->package_.bytes().size());
            return static_cast<la_ssize_t>(reader->package_.bytes().size());
        }
        // libarchive is done with the previous piece when it asks for more.
        if (reader->size_ > 0 && !reader->reported_reading_) {
            reader->reported_reading_ = true;
            if (reader->at_step_) reader->at_step_(PackageStep::reading, reader->package_.fd());
        }
        ssize_t got = reader->next();
        if (got < 0) {
            archive_set_error(a, errno, "cannot read the downloaded file: %s", std::strerror(errno));
            return ARCHIVE_FATAL;
        }
        *buffer = reader->buffer_.data();
        return got;
    }

    // The next piece of the file into the buffer, summed.
    ssize_t next() {
        for (;;) {
            ssize_t got = ::pread(package_.fd(), buffer_.data(), buffer_.size(), static_cast<off_t>(size_));
            if (got < 0 && errno == EINTR) continue;
            if (got > 0) sum(buffer_.data(), static_cast<size_t>(got));
            return got;
        }
    }

    void sum(const uint8_t* bytes, size_t size) {
        crypto_generichash_update(&state_, bytes, size);
        size_ += size;
    }

    const PackageSource& package_;
    const PackageStepHook& at_step_;
    crypto_generichash_state state_;
    std::vector<uint8_t> buffer_;
    uint64_t size_ = 0;
    off_t size_at_start_ = 0;
    bool memory_given_ = false;
    bool reported_reading_ = false;
};

}  // namespace

Result<void> extract_package(const PackageSource& package, const std::filesystem::path& folder) {
    return extract_package(package, folder, nullptr, nullptr);
}

Result<void> extract_package(const PackageSource& package, const std::filesystem::path& folder,
                             std::string* tree_digest) {
    return extract_package(package, folder, tree_digest, nullptr);
}

Result<void> extract_package(const PackageSource& package, const std::filesystem::path& folder,
                             std::string* tree_digest, PackageDigest* read, const PackageStepHook& at_step) {
    PackageReader package_reader(package, at_step);
    std::unique_ptr<archive, ArchiveFree> reader(archive_read_new());
    if (!reader) return Error{"cannot read the update package"};
    archive* a = reader.get();
    archive_read_support_filter_gzip(a);
    archive_read_support_format_tar(a);
    if (package_reader.open(a) != ARCHIVE_OK) {
        return archive_failure(a, "the update package is not a gzip-compressed tar");
    }

    Fd root(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root.valid()) return Error{system_error("cannot open " + folder.string(), errno)};

    LinkWalk walk{root.get()};
    Listing listing;
    std::vector<Link> links;
    std::vector<FolderMode> folder_modes;
    std::optional<mode_t> root_mode;
    bool first = true;
    for (;;) {
        archive_entry* entry = nullptr;
        int status = archive_read_next_header(a, &entry);
        if (status == ARCHIVE_EOF) break;
        if (status < ARCHIVE_WARN) return archive_failure(a, "the update package is not a gzip-compressed tar");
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
        listing.folders_to(*parts);
        if (type == AE_IFDIR) {
            auto made = open_folder(root.get(), *parts, parts->size(), true);
            if (!made) return made.error();
            folder_modes.push_back({*parts, mode});
            listing.folder(*parts, mode & permission_bits);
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
            if (!listing.hard_link(*parts, *target)) {
                return Error{"the update package holds a hard link to no file in it: " + std::string(path)};
            }
            continue;
        }
        if (type == AE_IFLNK) {
            const char* target = archive_entry_symlink(entry);
            if (!target || !*target) return Error{"the update package holds an empty link: " + std::string(path)};
            Components link_folder(parts->begin(), parts->end() - 1);
            if (auto checked = check_link(walk, link_folder, target, path); !checked) return checked.error();
            if (::symlinkat(target, parent->get(), name.c_str()) != 0) {
                return Error{system_error("cannot create the link " + joined(*parts), errno)};
            }
            links.push_back({std::move(link_folder), target, path});
            listing.link(*parts, target);
            continue;
        }
        if (type == AE_IFREG) {
            if (auto written = write_file(a, entry, parent->get(), name, *parts, listing); !written) {
                return written.error();
            }
            continue;
        }
        return Error{"the update package holds an entry that is neither a folder, a file nor a link: " +
                     std::string(path)};
    }
    if (first) return Error{"the update package is empty"};

    // A link checked on its own can still lead outside through links that
    // came after it; judge them all again against the finished tree.
    for (const auto& link : links) {
        if (auto checked = check_link(walk, link.folder, link.target, link.shown); !checked) return checked.error();
    }
    // Folder modes last, deepest first, so that a read-only folder did not
    // stop its own contents from being written.
    std::stable_sort(folder_modes.begin(), folder_modes.end(),
                     [](const FolderMode& x, const FolderMode& y) { return x.parts.size() > y.parts.size(); });
    for (const auto& entry : folder_modes) {
        auto opened = open_folder(root.get(), entry.parts, entry.parts.size(), false);
        if (!opened) return opened.error();
        if (::fchmod(opened->get(), entry.mode & permission_bits) != 0) {
            return Error{system_error("cannot set the mode of " + joined(entry.parts), errno)};
        }
    }
    const mode_t top_mode = root_mode ? (*root_mode & permission_bits) : 0755;
    if (::fchmod(root.get(), top_mode) != 0) return Error{system_error("cannot set the mode of " + folder.string(), errno)};
    listing.folder({}, top_mode);
    if (tree_digest) *tree_digest = listing.digest();

    auto digest = package_reader.finish();
    if (!digest) return digest.error();
    if (at_step) at_step(PackageStep::read, package.fd());
    if (read) *read = *digest;
    return {};
}

}  // namespace lumivora::platform
