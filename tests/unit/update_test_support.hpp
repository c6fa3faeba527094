#pragma once
// Helpers for the updater's tests: running a tool,
// writing tar archives entry by entry (hostile ones included), and minisign
// keys and signatures made by the real minisign tool.

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <sodium.h>

#include "temp_dir.hpp"

extern char** environ;

namespace lumivora::test {

namespace fs = std::filesystem;

inline void write_file(const fs::path& path, const std::string& content, fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
    fs::permissions(path, perms);
}

inline std::string read_file(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream content;
    content << file.rdbuf();
    return content.str();
}

// Every path below `folder`, relative, sorted; links are not followed.
inline std::vector<std::string> tree(const fs::path& folder) {
    std::vector<std::string> out;
    std::error_code ignored;
    for (auto it = fs::recursive_directory_iterator(folder, ignored); it != fs::recursive_directory_iterator();
         it.increment(ignored)) {
        out.push_back(it->path().lexically_relative(folder).string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Runs a program (no shell) and returns its exit status.
inline int run(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int error = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline std::string base64(const std::string& bytes) {
    if (sodium_init() < 0) throw std::runtime_error("libsodium");
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

// A minisign key pair made by the minisign tool, without a password.
struct MinisignKey {
    fs::path secret;
    std::string public_text;  // Base64 of the public-key file, as the settings hold it

    MinisignKey(const TempDir& dir, const std::string& name) {
        secret = dir / (name + ".key");
        fs::path pub = dir / (name + ".pub");
        if (run({"minisign", "-G", "-W", "-p", pub.string(), "-s", secret.string()}) != 0) {
            throw std::runtime_error("minisign -G failed (is minisign installed?)");
        }
        public_text = base64(read_file(pub));
    }

    // Base64 of the signature file for `file`; prehashed ("ED") unless legacy.
    std::string sign(const fs::path& file, const std::string& trusted_comment, bool legacy = false) const {
        fs::path sig = file.string() + ".minisig";
        std::vector<std::string> args = {"minisign", "-S", "-s", secret.string(), "-m", file.string(), "-x",
                                         sig.string(), "-t", trusted_comment};
        if (legacy) args.push_back("-l");
        if (run(args) != 0) throw std::runtime_error("minisign -S failed");
        return base64(read_file(sig));
    }
};

// A tar archive written entry by entry, as libarchive writes what it is
// given: absolute names, ".." and links anywhere included.
class TarWriter {
public:
    explicit TarWriter(bool gzip = true) : archive_(archive_write_new()) {
        if (gzip) {
            archive_write_add_filter_gzip(archive_);
            // The gzip header otherwise carries the clock's second: two
            // archives of the same entries would differ when made a second
            // apart.
            archive_write_set_filter_option(archive_, "gzip", "timestamp", nullptr);
        }
        archive_write_set_format_pax_restricted(archive_);
        archive_write_open(archive_, this, nullptr, &TarWriter::on_write, nullptr);
    }
    ~TarWriter() {
        if (archive_) archive_write_free(archive_);
    }
    TarWriter(const TarWriter&) = delete;
    TarWriter& operator=(const TarWriter&) = delete;

    TarWriter& folder(const std::string& path, unsigned mode = 0755) { return add(path, AE_IFDIR, mode, "", ""); }
    TarWriter& file(const std::string& path, const std::string& content, unsigned mode = 0644) {
        return add(path, AE_IFREG, mode, content, "");
    }
    TarWriter& symlink(const std::string& path, const std::string& target) {
        return add(path, AE_IFLNK, 0777, "", target);
    }
    TarWriter& hardlink(const std::string& path, const std::string& target) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, path.c_str());
        archive_entry_set_hardlink(entry, target.c_str());
        archive_entry_set_perm(entry, 0644);
        archive_entry_set_size(entry, 0);
        archive_write_header(archive_, entry);
        archive_entry_free(entry);
        return *this;
    }
    TarWriter& fifo(const std::string& path) { return add(path, AE_IFIFO, 0644, "", ""); }

    std::vector<uint8_t> finish() {
        archive_write_close(archive_);
        archive_write_free(archive_);
        archive_ = nullptr;
        return std::move(bytes_);
    }

private:
    TarWriter& add(const std::string& path, unsigned type, unsigned mode, const std::string& content,
                   const std::string& link) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, path.c_str());
        archive_entry_set_filetype(entry, type);
        archive_entry_set_perm(entry, mode);
        archive_entry_set_size(entry, static_cast<la_int64_t>(content.size()));
        if (!link.empty()) archive_entry_set_symlink(entry, link.c_str());
        archive_write_header(archive_, entry);
        if (!content.empty()) archive_write_data(archive_, content.data(), content.size());
        archive_entry_free(entry);
        return *this;
    }
    static la_ssize_t on_write(archive*, void* self, const void* data, size_t size) {
        auto* writer = static_cast<TarWriter*>(self);
        const auto* bytes = static_cast<const uint8_t*>(data);
        writer->bytes_.insert(writer->bytes_.end(), bytes, bytes + size);
        return static_cast<la_ssize_t>(size);
    }

    archive* archive_;
    std::vector<uint8_t> bytes_;
};

}  // namespace lumivora::test
