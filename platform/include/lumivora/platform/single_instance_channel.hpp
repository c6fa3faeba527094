#pragma once
// The channel by which a later launch of the program hands its command line
// to the copy that already runs: a Unix-domain stream socket in the
// temporary folder, named after the bundle identifier. Toolkit-free.
//
// The socket lives in a folder every user can write and the message carries
// the launch arguments (a sign-in link among them), so both ends deal only
// with their own user: a copy writes only to a socket file its user owns and
// whose listener runs as that user, and the listener drops connections from
// other users.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumivora/result.hpp"

namespace lumivora::platform::single_instance {

// $TMPDIR when it is an absolute path, else "/tmp/"; always ends in '/'.
std::string socket_folder();
// The folder, then the identifier with every '.' and '-' turned into '_',
// then "_si.sock".
std::string socket_path_in(std::string_view folder, std::string_view identifier);
std::string socket_path(std::string_view identifier);

struct Message {
    std::string working_directory;
    std::vector<std::string> arguments;  // program path first
    friend bool operator==(const Message&, const Message&) = default;
};

// Working directory, two zero bytes, then the arguments separated by one
// zero byte each (none after the last).
std::string encode_message(const Message& message);
// Splits at the first pair of zero bytes. Nothing when the bytes are not
// UTF-8 or hold no such pair.
std::optional<Message> decode_message(std::string_view bytes);

// The longest working directory a launch sends; a longer one goes as the
// empty text (the receiving copy does not use it).
inline constexpr size_t max_working_directory = 4096;  // PATH_MAX
// What execve lets a launch carry: argument and environment strings together
// stay under three quarters of the kernel's 8 MiB stack limit, whatever
// RLIMIT_STACK says.
inline constexpr size_t max_argument_bytes = 6 * 1024 * 1024;
// The largest message a real launch can make: every argument byte that is not
// UTF-8 is sent as U+FFFD (three bytes); then the separator and a margin.
inline constexpr size_t max_message_size = 3 * max_argument_bytes + max_working_directory + 2 + 1024 * 1024;
// A launch writes its whole message at once; a peer still sending after this
// is stalled or flooding.
inline constexpr std::chrono::milliseconds connection_time_limit{2000};

// What one connection may take before it is dropped unread.
struct Limits {
    size_t size = max_message_size;
    std::chrono::milliseconds time = connection_time_limit;
};

enum class Handover {
    delivered,    // a copy of this user took the message
    no_instance,  // nobody of this user listens there: become the first copy
    failed,       // something else went wrong: run on without a listener
};

// Connects to `path` and, when a copy of this user answers, writes `message`
// and closes the connection.
Handover hand_over(const std::string& path, std::string_view message);

class Listener {
public:
    // Removes what this user left at `path` (errors ignored), binds and
    // listens. A file of another user is left alone, and binding then fails.
    static Result<std::shared_ptr<Listener>> bind(std::string path);
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    const std::string& path() const { return path_; }

    // Accepts connections one after the other until stop(); for each of this
    // user's that sends a well-formed message within `limits`, calls
    // `deliver` on the calling thread. A connection over either limit is
    // dropped. Blocks.
    void serve(const std::function<void(Message)>& deliver, Limits limits = {});

    // Ends serve() and removes the socket file if it is still the one bind
    // made. Callable from any thread.
    void stop();

private:
    struct FileId {
        dev_t device;
        ino_t inode;
    };
    Listener(std::string path, int fd, std::optional<FileId> file) : path_(std::move(path)), fd_(fd), file_(file) {}
    std::optional<std::string> read_message(int connection, const Limits& limits) const;
    std::string path_;
    int fd_;
    std::optional<FileId> file_;  // the socket file as bound; nothing when it could not be examined
    std::atomic<bool> stopped_{false};
};

}  // namespace lumivora::platform::single_instance
