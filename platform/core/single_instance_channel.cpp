#include "lumivora/platform/single_instance_channel.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

#include "lumivora/platform/fd.hpp"
#include "lumivora/platform/process.hpp"

namespace lumivora::platform::single_instance {

namespace {

constexpr size_t write_buffer_size = 8 * 1024;
constexpr std::string_view separator{"\0\0", 2};

std::optional<sockaddr_un> address_of(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof address.sun_path) return std::nullopt;
    std::memcpy(address.sun_path, path.data(), path.size());
    return address;
}

// The effective user of the process at the other end of a connected socket.
std::optional<uid_t> peer_user(int fd) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return std::nullopt;
    return credentials.uid;
}

bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        size_t chunk = std::min(bytes.size(), write_buffer_size);
        ssize_t sent = ::send(fd, bytes.data(), chunk, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<size_t>(sent));
    }
    return true;
}

int milliseconds_until(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 60'000));
}

}  // namespace

std::string socket_folder() {
    std::string folder = temporary_folder().string();
    if (folder.back() != '/') folder.push_back('/');
    return folder;
}

std::string socket_path_in(std::string_view folder, std::string_view identifier) {
    std::string path(folder);
    if (path.empty() || path.back() != '/') path.push_back('/');
    for (char c : identifier) path.push_back(c == '.' || c == '-' ? '_' : c);
    path += "_si.sock";
    return path;
}

std::string socket_path(std::string_view identifier) { return socket_path_in(socket_folder(), identifier); }

std::string encode_message(const Message& message) {
    std::string bytes = message.working_directory;
    bytes += separator;
    for (size_t i = 0; i < message.arguments.size(); ++i) {
        if (i > 0) bytes.push_back('\0');
        bytes += message.arguments[i];
    }
    return bytes;
}

std::optional<Message> decode_message(std::string_view bytes) {
    if (!is_valid_utf8(bytes)) return std::nullopt;
    size_t split = bytes.find(separator);
    if (split == std::string_view::npos) return std::nullopt;
    Message message;
    message.working_directory = std::string(bytes.substr(0, split));
    std::string_view rest = bytes.substr(split + separator.size());
    for (;;) {
        size_t end = rest.find('\0');
        message.arguments.emplace_back(rest.substr(0, end));
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return message;
}

Handover hand_over(const std::string& path, std::string_view message) {
    // A file that is not a socket of this user is nobody to talk to; the
    // first-copy path then tries to take the name over.
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return errno == ENOENT ? Handover::no_instance : Handover::failed;
    if (!S_ISSOCK(status.st_mode) || status.st_uid != ::geteuid()) return Handover::no_instance;

    auto address = address_of(path);
    if (!address) return Handover::failed;
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return Handover::failed;
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
        return errno == ENOENT || errno == ECONNREFUSED ? Handover::no_instance : Handover::failed;
    }
    // The file may have been swapped since lstat; the listener's own
    // credentials are what count.
    auto peer = peer_user(fd.get());
    if (!peer) return Handover::failed;
    if (*peer != ::geteuid()) return Handover::no_instance;
    return send_all(fd.get(), message) ? Handover::delivered : Handover::failed;
}

Result<std::shared_ptr<Listener>> Listener::bind(std::string path) {
    auto address = address_of(path);
    if (!address) return Error{"socket path too long: " + path};
    // Only what this user left may go: in a shared folder root could remove
    // anyone's socket, and a name another user holds stays theirs.
    struct stat status {};
    if (::lstat(path.c_str(), &status) == 0) {
        if (status.st_uid != ::geteuid()) return Error{"another user's file is at " + path};
        ::unlink(path.c_str());
    }
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return Error{std::string("socket: ") + std::strerror(errno)};
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
        return Error{"bind " + path + ": " + std::strerror(errno)};
    }
    std::optional<FileId> file;
    if (::lstat(path.c_str(), &status) == 0) file = FileId{status.st_dev, status.st_ino};
    if (::listen(fd.get(), SOMAXCONN) != 0) {
        int error = errno;
        if (file) ::unlink(path.c_str());
        return Error{"listen " + path + ": " + std::strerror(error)};
    }
    return std::shared_ptr<Listener>(new Listener(std::move(path), fd.release(), file));
}

Listener::~Listener() { ::close(fd_); }

std::optional<std::string> Listener::read_message(int connection, const Limits& limits) const {
    // A launch writes its message at once and closes: a peer that holds the
    // connection open, or sends more than any launch can, would otherwise
    // hold up every later launch and fill this process's memory.
    const auto deadline = std::chrono::steady_clock::now() + limits.time;
    std::string bytes;
    char buffer[write_buffer_size];
    for (;;) {
        // The listening socket is watched too: stop() shuts it down, which
        // ends the wait at once.
        pollfd watched[2] = {{connection, POLLIN, 0}, {fd_, 0, 0}};
        int ready = ::poll(watched, 2, milliseconds_until(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0 || stopped_) return std::nullopt;
        if (!(watched[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        // One byte more than may be kept tells an oversized stream apart.
        size_t room = std::min(sizeof buffer, limits.size - bytes.size() + 1);
        ssize_t got = ::recv(connection, buffer, room, MSG_DONTWAIT);
        if (got == 0) return bytes;
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return std::nullopt;
        }
        if (bytes.size() + static_cast<size_t>(got) > limits.size) return std::nullopt;
        // Past the first read, room for the most that may come, once: only
        // pages written count, and no doubling leaves a copy behind.
        if (bytes.size() + static_cast<size_t>(got) > bytes.capacity()) bytes.reserve(limits.size);
        bytes.append(buffer, static_cast<size_t>(got));
    }
}

void Listener::serve(const std::function<void(Message)>& deliver, Limits limits) {
    const uid_t self = ::geteuid();
    while (!stopped_) {
        Fd connection(::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC));
        if (connection.get() < 0) {
            if (stopped_) break;
            if (errno == EINTR || errno == ECONNABORTED) continue;
            // Out of descriptors or memory: give the system a moment rather
            // than spin.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        auto peer = peer_user(connection.get());
        if (!peer || *peer != self) continue;
        auto bytes = read_message(connection.get(), limits);
        if (!bytes) continue;
        if (auto message = decode_message(*bytes)) deliver(std::move(*message));
    }
}

void Listener::stop() {
    if (stopped_.exchange(true)) return;
    // Wakes a blocked accept() without closing the descriptor under it.
    ::shutdown(fd_, SHUT_RDWR);
    // Another copy of this user may have taken the name over since (its
    // socket is a new file): that one stays. The bound socket keeps its own
    // file's inode alive, so no other file can have its number meanwhile.
    struct stat status {};
    if (file_ && ::lstat(path_.c_str(), &status) == 0 && status.st_dev == file_->device &&
        status.st_ino == file_->inode) {
        ::unlink(path_.c_str());
    }
}

}  // namespace lumivora::platform::single_instance
