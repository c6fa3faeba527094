// Reading and replacing the window-state file on disk.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "lumivora/platform/window_state.hpp"

namespace lumivora::platform::window_state {

namespace {

Error system_error(const std::string& what, const std::filesystem::path& path) {
    return Error{what + " " + path.string() + ": " + std::strerror(errno)};
}

// Like `mkdir -p`, with folders only the user can enter, as the base
// directory conventions ask for folders an application creates itself.
Result<void> make_folders(const std::filesystem::path& folder) {
    std::filesystem::path partial;
    for (const auto& part : folder) {
        partial /= part;
        if (::mkdir(partial.c_str(), 0700) == 0 || errno == EEXIST) continue;
        return system_error("cannot create the folder", partial);
    }
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        errno = ENOTDIR;
        return system_error("cannot use the folder", folder);
    }
    return {};
}

Result<void> write_all(int fd, std::string_view text, const std::filesystem::path& path) {
    while (!text.empty()) {
        ssize_t written = ::write(fd, text.data(), text.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return system_error("cannot write", path);
        }
        text.remove_prefix(static_cast<size_t>(written));
    }
    return {};
}

}  // namespace

Table load_table(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return {};
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return {};
    auto table = parse_table(text.str());
    return table ? std::move(*table) : Table{};
}

Result<void> save_table(const std::filesystem::path& file, const Table& table) {
    const std::filesystem::path folder = file.parent_path().empty() ? "." : file.parent_path();
    if (auto made = make_folders(folder); !made) return made.error();

    std::string temporary = (folder / (file.filename().string() + ".XXXXXX")).string();
    int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) return system_error("cannot create a temporary file in", folder);

    const std::string text = serialise_table(table);
    auto written = write_all(fd, text, temporary);
    // The text must be on disk before the rename makes it the file, or a
    // crash could leave the new name pointing at empty blocks.
    if (written && ::fsync(fd) != 0) written = system_error("cannot flush", temporary);
    if (::close(fd) != 0 && written) written = system_error("cannot close", temporary);
    if (written && ::rename(temporary.c_str(), file.c_str()) != 0) written = system_error("cannot replace", file);
    if (!written) {
        ::unlink(temporary.c_str());
        return written.error();
    }

    // Makes the rename itself durable; the file is complete either way.
    int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return {};
}

}  // namespace lumivora::platform::window_state
