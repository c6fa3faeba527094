// The single-instance channel: socket path, message layout, hand-over and
// listener, stale sockets, peers that stall or flood, and that neither end
// deals with another user.

#include "lumivora/platform/single_instance_channel.hpp"

#include <gtest/gtest.h>
#include <grp.h>
#include <poll.h>
#include <malloc.h>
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
#include <fstream>
#include <mutex>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "temp_dir.hpp"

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

// Under /tmp whatever TMPDIR says, so that socket paths stay short enough
// for an address.
class TempFolder : public lumivora::test::TempDir {
public:
    TempFolder() : TempDir("/tmp") {}
    std::string socket() const { return socket_path_in(path().string(), "vn.lumivora.desktop"); }
};

// A listener serving on its own thread, collecting what it delivers.
class Serving {
public:
    explicit Serving(std::shared_ptr<Listener> listener, Limits limits = {}) : listener_(std::move(listener)) {
        thread_ = std::thread([this, limits] {
            listener_->serve(
                [this](Message m) {
                    std::lock_guard lock(mutex_);
                    messages_.push_back(std::move(m));
                    changed_.notify_all();
                },
                limits);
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

Serving serve_at(const std::string& path, Limits limits = {}) {
    auto listener = Listener::bind(path);
    if (!listener) throw std::runtime_error(listener.error().message);
    return Serving(*listener, limits);
}

// A connection made without hand_over, closed when it goes.
class RawConnection {
public:
    explicit RawConnection(const std::string& path) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.data(), path.size());
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            throw std::runtime_error("connect failed");
        }
    }
    ~RawConnection() { ::close(fd_); }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;
    int fd() const { return fd_; }
    bool send(std::string_view bytes) const {
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    // Whether the other end closed within `timeout`.
    bool closed_by_peer(std::chrono::milliseconds timeout) const {
        pollfd watched{fd_, POLLIN, 0};
        if (::poll(&watched, 1, static_cast<int>(timeout.count())) != 1) return false;
        char byte;
        return ::recv(fd_, &byte, 1, MSG_DONTWAIT) <= 0;
    }

private:
    int fd_;
};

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

std::string read_all(int fd) {
    std::string text;
    char buffer[256];
    ssize_t got;
    while ((got = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(got));
    return text;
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

TEST(Listener, StopLeavesASocketThatTookThePlaceOfItsOwn) {
    TempFolder folder;
    Serving first = serve_at(folder.socket());
    // Another copy of this user found the name refusing (say the first was
    // stuck) and bound its own socket there.
    Serving second = serve_at(folder.socket());
    first.stop();
    ASSERT_TRUE(fs::is_socket(folder.socket())) << "the second copy's socket went with the first";
    EXPECT_EQ(hand_over(folder.socket(), encode_message(kLaunch)), Handover::delivered);
    EXPECT_EQ(second.wait_for(1), std::vector<Message>{kLaunch});
    second.stop();
    EXPECT_FALSE(fs::exists(folder.socket()));
}

// -- peers that stall or flood ----------------------------------------------

using Clock = std::chrono::steady_clock;

TEST(Limits, TheLargestLaunchFitsWithinTheDefaultSize) {
    // A launch with as many arguments as execve takes, every byte of them
    // not UTF-8 (so sent three times as long), from the deepest folder.
    Message launch{"/" + std::string(max_working_directory - 1, 'd'), {"/usr/bin/lumivora"}};
    constexpr size_t longest_argument = 128 * 1024 - 1;  // the kernel's limit per string, less its NUL
    size_t kernel_bytes = launch.arguments[0].size() + 1;
    while (kernel_bytes + longest_argument + 1 <= max_argument_bytes) {
        std::string repaired;
        for (size_t i = 0; i < longest_argument; ++i) repaired += "\xEF\xBF\xBD";
        launch.arguments.push_back(std::move(repaired));
        kernel_bytes += longest_argument + 1;
    }
    const std::string bytes = encode_message(launch);
    ASSERT_GT(bytes.size(), 3 * (max_argument_bytes - longest_argument));
    EXPECT_LE(bytes.size(), Limits{}.size);

    TempFolder folder;
    Serving serving = serve_at(folder.socket());
    EXPECT_EQ(hand_over(folder.socket(), bytes), Handover::delivered);
    auto got = serving.wait_for(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0] == launch) << "the largest launch arrived changed";
}

TEST(Limits, AMessageOverTheSizeIsDroppedAndTheNextGoesThrough) {
    TempFolder folder;
    const std::string fits = encode_message({"/d", {"prog", std::string(991, 'x')}});
    ASSERT_EQ(fits.size(), 1000u);
    const std::string over = encode_message({"/d", {"prog", std::string(992, 'y')}});
    Serving serving = serve_at(folder.socket(), Limits{.size = 1000});
    EXPECT_EQ(send_raw(folder.socket(), over), Sent::sent);
    EXPECT_EQ(send_raw(folder.socket(), fits), Sent::sent);
    EXPECT_EQ(hand_over(folder.socket(), encode_message(kLaunch)), Handover::delivered);
    auto got = serving.wait_for(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].arguments.at(1).size(), 991u) << "served in order: the oversized one would come first";
    EXPECT_EQ(got[1], kLaunch);
}

TEST(Limits, AStalledPeerIsDroppedAtTheTimeLimitAndDelaysTheNextLaunchNoLonger) {
    const auto limit = Limits{}.time;
    ASSERT_GE(limit, std::chrono::seconds(1)) << "a launch needs time to write on a busy machine";
    ASSERT_LE(limit, std::chrono::seconds(5)) << "a stalled peer holds up the next launch this long";
    struct Case {
        const char* what;
        std::string sent;  // before it stalls
    };
    const std::string message = encode_message(kLaunch);
    const Case cases[] = {
        {"silent", ""},
        {"half a message", message.substr(0, message.size() / 2)},
        {"whole message, never closed", message},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempFolder folder;
        Serving serving = serve_at(folder.socket());
        RawConnection stalled(folder.socket());
        ASSERT_TRUE(stalled.send(c.sent));
        const auto launched = Clock::now();
        const Message next{"/next", {"prog", "lumivora://dang-nhap?ve=next"}};
        EXPECT_EQ(hand_over(folder.socket(), encode_message(next)), Handover::delivered);
        auto got = serving.wait_for(1);
        const auto waited = Clock::now() - launched;
        EXPECT_EQ(got, std::vector<Message>{next}) << "the stalled peer's bytes were delivered";
        EXPECT_LE(waited, limit + std::chrono::milliseconds(1500));
        EXPECT_TRUE(stalled.closed_by_peer(std::chrono::milliseconds(0))) << "the stalled connection is still open";
    }
}

TEST(Limits, StopEndsAConnectionInProgressAtOnce) {
    TempFolder folder;
    Serving serving = serve_at(folder.socket(), Limits{.time = std::chrono::seconds(30)});
    RawConnection stalled(folder.socket());
    ASSERT_TRUE(stalled.send("/d"));
    // Time for the listener to take it; whether or not it has, stop must not
    // wait for the time limit.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto stopping = Clock::now();
    serving.stop();
    EXPECT_LE(Clock::now() - stopping, std::chrono::seconds(2));
}

// What a process holds in memory now, from /proc/PID/statm.
std::optional<size_t> resident_bytes(pid_t pid) {
    std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
    size_t size = 0, resident = 0;
    if (!(statm >> size >> resident)) return std::nullopt;
    return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

// The most a process has held in memory so far (VmHWM): unlike samples taken
// between sends, it cannot miss a peak on a busy machine.
std::optional<size_t> peak_resident_bytes(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stoul(line.substr(6)) * 1024;
    }
    return std::nullopt;
}

// ThreadSanitizer keeps several shadow bytes for every byte the program
// touches, and they count as the listener's memory.
#if defined(__SANITIZE_THREAD__)
constexpr size_t shadow_factor = 8;
#else
constexpr size_t shadow_factor = 1;
#endif

TEST(Limits, AFloodIsDroppedWithoutTheListenerGrowing) {
    TempFolder folder;
    auto listener = Listener::bind(folder.socket());
    ASSERT_TRUE(listener.ok());
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The listener in a process of its own, so that what it holds can be
        // watched from outside; says whether the launch after the flood came.
        ::close(report[0]);
        ::alarm(60);
        // Free heap pages inherited from the test process would take the
        // stream without showing up as growth: give them back first, and
        // start the peak here.
        ::malloc_trim(0);
        std::ofstream("/proc/self/clear_refs") << "5";
        (void)!::write(report[1], "r", 1);
        (*listener)->serve([&](Message m) {
            (void)!::write(report[1], m == kLaunch ? "y" : "n", 1);
            ::_exit(0);
        });
        ::_exit(93);
    }
    ::close(report[1]);
    char ready = 0;
    ASSERT_EQ(::read(report[0], &ready, 1), 1);
    ASSERT_EQ(ready, 'r');

    const auto before = resident_bytes(child);
    ASSERT_TRUE(before.has_value());
    constexpr size_t flood = 256u << 20;
    const std::string chunk(1 << 20, 'x');
    size_t sent = 0;
    {
        RawConnection flooding(folder.socket());
        while (sent < flood && flooding.send(chunk)) sent += chunk.size();
    }
    const size_t most = std::max(*before, peak_resident_bytes(child).value_or(0));
    EXPECT_LT(sent, flood) << "the listener took the whole stream";
    EXPECT_LE(sent, Limits{}.size + (8u << 20)) << "read on past the limit";
    EXPECT_GT(most - *before, size_t{8} << 20) << "the stream was never held: the test watches nothing";
    EXPECT_LE(most - *before, (Limits{}.size + (8u << 20)) * shadow_factor) << "bytes the listener grew by";

    const auto launched = Clock::now();
    EXPECT_EQ(hand_over(folder.socket(), encode_message(kLaunch)), Handover::delivered);
    EXPECT_EQ(read_all(report[0]), "y");
    ::close(report[0]);
    EXPECT_LE(Clock::now() - launched, std::chrono::seconds(1)) << "the launch after the flood waited";
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    (*listener)->stop();
}

// -- other users (needs root to act as `nobody`) ----------------------------

void become_nobody() {
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNogroup) != 0 || ::setuid(kNobody) != 0) ::_exit(90);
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

TEST_F(OtherUser, BindLeavesTheSocketOfAnotherUserInPlace) {
    const std::string path = folder_.socket();
    for (bool listening : {true, false}) {
        SCOPED_TRACE(listening ? "listening" : "left behind");
        int ready[2], done[2];
        ASSERT_EQ(::pipe(ready), 0);
        ASSERT_EQ(::pipe(done), 0);
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(ready[0]);
            ::close(done[1]);
            become_nobody();
            int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::strcpy(address.sun_path, path.c_str());
            if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(91);
            if (listening && ::listen(fd, 8) != 0) ::_exit(91);
            if (!listening) ::close(fd);
            (void)!::write(ready[1], "r", 1);
            read_all(done[0]);
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(done[0]);
        char byte;
        ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the other user's socket was not made";
        struct stat before {};
        ASSERT_EQ(::lstat(path.c_str(), &before), 0);

        // What a first copy run by root does there: nobody of its own answers,
        // and the name is not taken from its owner.
        EXPECT_EQ(hand_over(path, encode_message(kLaunch)), Handover::no_instance);
        EXPECT_FALSE(Listener::bind(path).ok());
        struct stat after {};
        ASSERT_EQ(::lstat(path.c_str(), &after), 0) << "the other user's socket is gone";
        EXPECT_EQ(std::tie(after.st_ino, after.st_uid), std::tie(before.st_ino, before.st_uid));

        ::close(done[1]);
        ::close(ready[0]);
        int status = 0;
        ::waitpid(child, &status, 0);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        ::unlink(path.c_str());
    }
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
