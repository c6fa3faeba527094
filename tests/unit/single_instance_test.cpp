// The single-instance channel: socket path, message layout, hand-over and
// listener, stale sockets, and that neither end deals with another user.

#include "lumivora/platform/single_instance_channel.hpp"

#include <gtest/gtest.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace lumivora::platform::single_instance {

void PrintTo(const Message& m, std::ostream* os) {
    *os << '{' << testing::PrintToString(m.working_directory) << ", " << testing::PrintToString(m.arguments) << '}';
}

void PrintTo(Handover h, std::ostream* os) {
    *os << (h == Handover::delivered ? "delivered" : h == Handover::no_instance ? "no_instance" : "failed");
}

namespace {

using namespace std::string_literals;
namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

class TempFolder {
public:
    TempFolder() {
        char name[] = "/tmp/lumivora-si-test-XXXXXX";
        if (!::mkdtemp(name)) throw std::runtime_error("mkdtemp failed");
        path_ = name;
    }
    ~TempFolder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const std::string& path() const { return path_; }
    std::string socket() const { return socket_path_in(path_, "vn.lumivora.desktop"); }

private:
    std::string path_;
};

// A listener serving on its own thread, collecting what it delivers.
class Serving {
public:
    explicit Serving(std::shared_ptr<Listener> listener) : listener_(std::move(listener)) {
        thread_ = std::thread([this] {
            listener_->serve([this](Message m) {
                std::lock_guard lock(mutex_);
                messages_.push_back(std::move(m));
                changed_.notify_all();
            });
        });
    }
    ~Serving() { stop(); }
    void stop() {
        listener_->stop();
        if (thread_.joinable()) thread_.join();
    }
    // The first `n` messages, once they arrived.
    std::vector<Message> wait_for(size_t n) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(10), [&] { return messages_.size() >= n; });
        return messages_;
    }

private:
    std::shared_ptr<Listener> listener_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Message> messages_;
};

Serving serve_at(const std::string& path) {
    auto listener = Listener::bind(path);
    if (!listener) throw std::runtime_error(listener.error().message);
    return Serving(*listener);
}

enum class Sent { not_connected, connected, sent };

// Connects without any of hand_over's checks, the way a stranger would.
Sent send_raw(const std::string& path, std::string_view bytes) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    Sent result = Sent::not_connected;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        bool all = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
        result = all ? Sent::sent : Sent::connected;
    }
    ::close(fd);
    return result;
}

const Message kLaunch{"/home/lan", {"/usr/bin/lumivora", "lumivora://dang-nhap?ve=abc"}};

TEST(SocketPath, IsTheIdentifierWithUnderscoresInTheTemporaryFolder) {
    EXPECT_EQ(socket_path_in("/tmp/", "vn.lumivora.desktop"), "/tmp/vn_lumivora_desktop_si.sock");
    EXPECT_EQ(socket_path_in("/run/x", "a-b.c-d"), "/run/x/a_b_c_d_si.sock");
}

TEST(SocketPath, FolderComesFromAnAbsoluteTmpdirElseTmp) {
    const char* saved = std::getenv("TMPDIR");
    std::optional<std::string> restore = saved ? std::optional<std::string>(saved) : std::nullopt;
    struct Case {
        const char* tmpdir;  // nullptr: unset
        const char* folder;
    };
    const Case cases[] = {
        {nullptr, "/tmp/"}, {"", "/tmp/"}, {"relative/dir", "/tmp/"}, {"/var/tmp", "/var/tmp/"}, {"/x/y/", "/x/y/"},
    };
    for (const auto& c : cases) {
        if (c.tmpdir) {
            ::setenv("TMPDIR", c.tmpdir, 1);
        } else {
            ::unsetenv("TMPDIR");
        }
        EXPECT_EQ(socket_folder(), c.folder) << (c.tmpdir ? c.tmpdir : "(unset)");
    }
    if (restore) {
        ::setenv("TMPDIR", restore->c_str(), 1);
    } else {
        ::unsetenv("TMPDIR");
    }
}

TEST(Message, LayoutIsDirectoryTwoZerosThenZeroSeparatedArguments) {
    EXPECT_EQ(encode_message(kLaunch), "/home/lan\0\0/usr/bin/lumivora\0lumivora://dang-nhap?ve=abc"s);
    EXPECT_EQ(encode_message({"", {"prog"}}), "\0\0prog"s);
}

TEST(Message, DecodesWhatWasEncodedAndSplitsAtTheFirstPairOfZeros) {
    const Message round_trips[] = {
        kLaunch,
        {"", {"prog"}},
        {"/thư mục/Việt", {"prog", "", "x y", "…"}},
    };
    for (const auto& m : round_trips) EXPECT_EQ(decode_message(encode_message(m)), m) << m.working_directory;

    auto empty_arguments = decode_message("/d\0\0prog\0\0x"s);
    ASSERT_TRUE(empty_arguments.has_value());
    EXPECT_EQ(empty_arguments->working_directory, "/d");
    EXPECT_EQ(empty_arguments->arguments, (std::vector<std::string>{"prog", "", "x"}));
}

TEST(Message, NotUtf8OrWithoutSeparatorIsDropped) {
    EXPECT_FALSE(decode_message("/d\0\0prog\0\xFF"s).has_value());
    EXPECT_FALSE(decode_message("\xC0\xAF\0\0prog"s).has_value());
    EXPECT_FALSE(decode_message("/d\0prog"s).has_value());
    EXPECT_FALSE(decode_message("").has_value());
}

TEST(HandOver, NobodyThereMeansFirstCopy) {
    TempFolder folder;
    EXPECT_EQ(hand_over(folder.socket(), encode_message(kLaunch)), Handover::no_instance);

    // A file that is no socket is nobody either; the listener takes its place.
    std::FILE* f = std::fopen(folder.socket().c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    EXPECT_EQ(hand_over(folder.socket(), encode_message(kLaunch)), Handover::no_instance);
    Serving serving = serve_at(folder.socket());
    EXPECT_EQ(hand_over(folder.socket(), encode_message(kLaunch)), Handover::delivered);
    EXPECT_EQ(serving.wait_for(1), std::vector<Message>{kLaunch});
}

TEST(HandOver, PathTooLongForASocketFailsWithoutListener) {
    std::string path = "/tmp/" + std::string(200, 'x') + ".sock";
    EXPECT_FALSE(Listener::bind(path).ok());
    EXPECT_FALSE(fs::exists(path));
}

TEST(Listener, DeliversEveryLaterLaunchInOrder) {
    TempFolder folder;
    Serving serving = serve_at(folder.socket());
    const Message second{"/", {"/usr/bin/lumivora"}};
    Message big{"/big", {"prog", std::string(100 * 1024, 'x')}};  // more than one write buffer
    EXPECT_EQ(hand_over(folder.socket(), encode_message(kLaunch)), Handover::delivered);
    EXPECT_EQ(hand_over(folder.socket(), encode_message(second)), Handover::delivered);
    EXPECT_EQ(hand_over(folder.socket(), encode_message(big)), Handover::delivered);
    EXPECT_EQ(serving.wait_for(3), (std::vector<Message>{kLaunch, second, big}));
}

TEST(Listener, DropsAMessageThatIsNotUtf8AndGoesOn) {
    TempFolder folder;
    Serving serving = serve_at(folder.socket());
    ASSERT_EQ(send_raw(folder.socket(), "/d\0\0prog\0\xFF\xFE"s), Sent::sent);
    ASSERT_EQ(send_raw(folder.socket(), "no separator"), Sent::sent);
    EXPECT_EQ(hand_over(folder.socket(), encode_message(kLaunch)), Handover::delivered);
    // Connections are served one after the other: had either bad one got
    // through, it would come first.
    EXPECT_EQ(serving.wait_for(1), std::vector<Message>{kLaunch});
}

TEST(Listener, StaleSocketOfAKilledCopyIsReplaced) {
    TempFolder folder;
    {
        // Bound but never listening, then closed without removing the file:
        // what a killed copy leaves behind.
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, folder.socket().c_str());
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::close(fd);
    }
    ASSERT_TRUE(fs::is_socket(folder.socket()));
    EXPECT_EQ(hand_over(folder.socket(), encode_message(kLaunch)), Handover::no_instance);
    Serving serving = serve_at(folder.socket());
    EXPECT_EQ(hand_over(folder.socket(), encode_message(kLaunch)), Handover::delivered);
    EXPECT_EQ(serving.wait_for(1), std::vector<Message>{kLaunch});
}

TEST(Listener, StopEndsServingAndRemovesTheSocketFile) {
    TempFolder folder;
    Serving serving = serve_at(folder.socket());
    ASSERT_TRUE(fs::exists(folder.socket()));
    serving.stop();
    EXPECT_FALSE(fs::exists(folder.socket()));
    EXPECT_EQ(hand_over(folder.socket(), encode_message(kLaunch)), Handover::no_instance);
}

// -- other users (needs root to act as `nobody`) ----------------------------

void become_nobody() {
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNogroup) != 0 || ::setuid(kNobody) != 0) ::_exit(90);
}

std::string read_all(int fd) {
    std::string text;
    char buffer[256];
    ssize_t got;
    while ((got = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(got));
    return text;
}

class OtherUser : public testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
        // A folder like /tmp: everyone may create sockets in it.
        ASSERT_EQ(::chmod(folder_.path().c_str(), 01777), 0);
    }
    TempFolder folder_;
};

TEST_F(OtherUser, ASocketOfAnotherUserIsNeverWrittenTo) {
    const std::string path = folder_.socket();
    int ready[2], done[2], report[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(done), 0);
    ASSERT_EQ(::pipe(report), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // `nobody` listens and counts connections and bytes until told to stop.
        ::close(ready[0]);
        ::close(done[1]);
        ::close(report[0]);
        become_nobody();
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, path.c_str());
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 8) != 0) ::_exit(91);
        (void)!::write(ready[1], "r", 1);
        size_t connections = 0, bytes = 0;
        for (;;) {
            pollfd fds[2] = {{fd, POLLIN, 0}, {done[0], POLLIN, 0}};
            if (::poll(fds, 2, 20000) <= 0) break;
            if (fds[0].revents & POLLIN) {
                int c = ::accept(fd, nullptr, nullptr);
                ++connections;
                bytes += read_all(c).size();
                ::close(c);
                continue;
            }
            if (fds[1].revents) break;
        }
        std::string line = std::to_string(connections) + " " + std::to_string(bytes);
        (void)!::write(report[1], line.data(), line.size());
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(done[0]);
    ::close(report[1]);
    char byte;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the other user's listener did not start";

    // Its socket file is its own: not even a connection is made.
    EXPECT_EQ(hand_over(path, encode_message(kLaunch)), Handover::no_instance);
    // The file passed off as ours: the listener's credentials give it away,
    // so the connection ends without a byte.
    ASSERT_EQ(::chown(path.c_str(), 0, 0), 0);
    EXPECT_EQ(hand_over(path, encode_message(kLaunch)), Handover::no_instance);

    ::close(done[1]);
    std::string seen = read_all(report[0]);
    ::close(report[0]);
    ::close(ready[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(seen, "1 0") << "connections and bytes the other user's listener received";
}

TEST_F(OtherUser, TheListenerDropsMessagesFromAnotherUser) {
    const std::string path = folder_.socket();
    Serving serving = serve_at(path);
    ASSERT_EQ(::chmod(path.c_str(), 0777), 0);  // let the stranger connect at all
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        become_nobody();
        const Message stranger{"/", {"prog", "lumivora://dang-nhap?ve=stranger"}};
        // The listener may hang up before the message is written: connecting
        // is all the stranger can be sure of.
        ::_exit(send_raw(path, encode_message(stranger)) == Sent::not_connected ? 92 : 0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the stranger could not connect: " << status;
    EXPECT_EQ(hand_over(path, encode_message(kLaunch)), Handover::delivered);
    // Served in order: the stranger's message would have come first.
    EXPECT_EQ(serving.wait_for(1), std::vector<Message>{kLaunch});
}

}  // namespace
}  // namespace lumivora::platform::single_instance
