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

#include <atomic>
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
    // Removes whatever is left at `path` (errors ignored), binds and listens.
    static Result<std::shared_ptr<Listener>> bind(std::string path);
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    const std::string& path() const { return path_; }

    // Accepts connections until stop(); for each of this user's that sends
    // a well-formed message, calls `deliver` on the calling thread. Blocks.
    void serve(const std::function<void(Message)>& deliver);

    // Ends serve() and removes the socket file. Callable from any thread.
    void stop();

private:
    Listener(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
    std::string path_;
    int fd_;
    std::atomic<bool> stopped_{false};
};

}  // namespace lumivora::platform::single_instance
