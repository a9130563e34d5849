/*
 * Runs TcpConnection and TcpListener over real sockets: Unix stream pairs where the transport does
 * not matter, loopback TCP for accepting, socket options and bulk traffic. Handlers run on the
 * fixture's queue and write into a shared Log, while the test thread waits for a number of entries
 * and then checks them. Where something must not happen, the test gives it time to go wrong and
 * then checks that the count has not grown. A connection takes over the descriptor it adopts; the
 * test's own end sits in an Fd. Some helpers read /proc, so the tests need Linux.
 */
#include "transport/TcpConnection.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "QtPrinters.h"
#include "base/Bytes.h"
#include "base/ConcurrentQueue.h"
#include "base/DispatchQueue.h"
#include "transport/TcpListener.h"

namespace transport {
namespace {

using namespace std::chrono_literals;

// A ceiling for things that should happen soon, so its length costs time when a test fails, not
// when it passes.
constexpr auto kWait = 10s;

// What handlers report, in arrival order; tests wait for a count.
template <typename T>
class Log {
public:
    void add(T item) {
        std::lock_guard lock(mutex_);
        items_.push_back(std::move(item));
        changed_.notify_all();
    }
    bool waitFor(std::size_t count, std::chrono::milliseconds timeout = kWait) {
        std::unique_lock lock(mutex_);
        // Satisfied by more entries than asked for and by entries that came before the call. A
        // test that needs an exact number has to check the size afterwards.
        return changed_.wait_for(lock, timeout, [&] { return items_.size() >= count; });
    }
    // Returns a copy, since handlers may still be adding while the test looks at the entries.
    std::vector<T> items() {
        std::lock_guard lock(mutex_);
        return items_;
    }
    std::size_t size() {
        std::lock_guard lock(mutex_);
        return items_.size();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<T> items_;
};

struct Received {
    QByteArray data;
    bool isComplete = false;
    int error = 0;
    // Whether the handler ran on the fixture's queue, and so through the executor, instead of
    // directly on the reactor's or the caller's thread.
    bool onQueue = false;
};

struct Completed {
    // Names the send this belongs to, so a test can check the order of completions.
    int tag = 0;
    int error = 0;
    bool onQueue = false;
};

// Owns one descriptor, with -1 for none. It cannot be copied, because a second owner would close
// the same number again, by then perhaps another file's.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // Tests call this to make the peer disappear midway. Setting -1 afterwards keeps the
    // destructor from closing the number a second time.
    void reset() {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

// A connected Unix stream pair: the first end is for the connection, the second the test's.
std::pair<int, int> socketPair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    return {fds[0], fds[1]};
}

// Makes a single send call, so it suits amounts that fit into the socket buffer. A failed ASSERT
// leaves this function but not the calling test.
void writeAll(int fd, const QByteArray& bytes) {
    ASSERT_EQ(::send(fd, bytes.constData(), bytes.size(), MSG_NOSIGNAL), bytes.size());
}

// Reads until `count` bytes or end of stream; stops early after `timeout` without data.
QByteArray readUpTo(int fd, std::size_t count, std::chrono::milliseconds timeout = kWait) {
    QByteArray bytes;
    char buffer[65536];
    while (static_cast<std::size_t>(bytes.size()) < count) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0)
            break;
        // Limits the read to what is still wanted, so bytes beyond `count` stay in the socket for
        // the next call.
        const std::size_t room = count - static_cast<std::size_t>(bytes.size());
        ssize_t n = ::recv(fd, buffer, std::min(sizeof buffer, room), 0);
        if (n <= 0)
            break;
        bytes.append(buffer, n);
    }
    return bytes;
}

// True when the peer closed in an orderly way. Unread data stands in front of the end of the
// stream, so it is drained first. Then the socket must be readable and give 0 bytes: an open,
// quiet one fails the poll, and a reset one gives -1.
bool peerSeesEnd(int fd) {
    readUpTo(fd, SIZE_MAX, 2s);
    pollfd p{fd, POLLIN, 0};
    char c;
    return ::poll(&p, 1, 0) == 1 && ::recv(fd, &c, 1, MSG_DONTWAIT) == 0;
}

uint16_t portOf(const sockaddr_storage& address) {
    if (address.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
}

uint16_t localPort(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return portOf(address);
}

// The descriptor of this process whose socket has these local and peer ports: the server end
// of a loopback connection, which the connection object does not expose.
int findSocket(uint16_t local, uint16_t peer) {
    DIR* dir = ::opendir("/proc/self/fd");
    int found = -1;
    while (dirent* entry = ::readdir(dir)) {
        // The entries "." and ".." become 0, which does no harm: it is a descriptor number like
        // the others, and whatever is not a connected socket fails the calls below.
        int fd = std::atoi(entry->d_name);
        sockaddr_storage mine{}, theirs{};
        socklen_t mineLength = sizeof mine, theirsLength = sizeof theirs;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &mineLength) != 0 ||
            ::getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &theirsLength) != 0)
            continue;
        // The family is checked first because portOf reads whatever is not IPv6 as IPv4 and would
        // make up a port for a Unix socket. The client end is in this process too, but has the two
        // ports the other way round, so it does not match.
        if ((mine.ss_family == AF_INET || mine.ss_family == AF_INET6) && portOf(mine) == local &&
            portOf(theirs) == peer)
            found = fd;
    }
    ::closedir(dir);
    return found;
}

// Gives -1 when the option cannot be read.
int intOption(int fd, int level, int name) {
    int value = -1;
    socklen_t length = sizeof value;
    ::getsockopt(fd, level, name, &value, &length);
    return value;
}

// A blocking client socket connected to the loopback address of `family`; -1 when the system
// cannot reach it.
int connectLoopback(int family, uint16_t port, int receiveBuffer = 0) {
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // Has to come before connect, because TCP settles the window scale in its handshake.
    if (receiveBuffer > 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_storage address{};
    socklen_t length;
    if (family == AF_INET6) {
        auto& in6 = reinterpret_cast<sockaddr_in6&>(address);
        in6.sin6_family = AF_INET6;
        in6.sin6_addr = in6addr_loopback;
        in6.sin6_port = htons(port);
        length = sizeof in6;
    } else {
        auto& in4 = reinterpret_cast<sockaddr_in&>(address);
        in4.sin_family = AF_INET;
        in4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        in4.sin_port = htons(port);
        length = sizeof in4;
    }
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// CPU ticks the reactor thread has used so far (-1 when it is not found).
long reactorTicks() {
    DIR* dir = ::opendir("/proc/self/task");
    long ticks = -1;
    while (dirent* entry = ::readdir(dir)) {
        std::string task = std::string("/proc/self/task/") + entry->d_name;
        std::ifstream comm(task + "/comm");
        std::string name;
        // A thread that ended since the directory was read has no name left to read and is passed
        // over too.
        if (!std::getline(comm, name) || name != "tcp-reactor")
            continue;
        std::ifstream statFile(task + "/stat");
        std::string stat((std::istreambuf_iterator<char>(statFile)), {});
        // The name stands in parentheses and may itself contain blanks or parentheses, so the
        // fields are counted from the last ')'. The 2 skips it and the blank behind it.
        std::istringstream fields(stat.substr(stat.rfind(')') + 2));
        std::string field;
        // After the name: state is field 3; utime and stime are fields 14 and 15.
        for (int i = 3; i < 14; ++i)
            fields >> field;
        long user = 0, system = 0;
        fields >> user >> system;
        // In clock ticks, sysconf(_SC_CLK_TCK) of them to a second.
        ticks = user + system;
    }
    ::closedir(dir);
    return ticks;
}

// Gives connections one queue to call their handlers on, and records with each result whether the
// handler really ran there.
class TcpConnectionTest : public ::testing::Test {
protected:
    // The executor holds `this`, so it must not be called once the fixture is gone.
    TcpExecutor executor() {
        return [this](std::function<void()> task) { queue.async(std::move(task)); };
    }

    // The connection owns `fd` from here on and closes it, so a test must not put that end into an
    // Fd as well.
    std::shared_ptr<TcpConnection> started(int fd) {
        auto connection = TcpConnection::adopt(fd);
        connection->start(executor());
        return connection;
    }

    // The handler shares ownership of the log, so a late completion still has somewhere to write
    // after the test has let go of its own pointer.
    void receive(TcpConnection& connection, std::size_t minimum, std::size_t maximum,
                 const std::shared_ptr<Log<Received>>& log) {
        connection.receive(minimum, maximum, [this, log](QByteArray data, bool done, int error) {
            log->add({std::move(data), done, error, queue.isCurrent()});
        });
    }

    void send(TcpConnection& connection, QByteArray data, int tag,
              const std::shared_ptr<Log<Completed>>& log) {
        connection.send(std::move(data), [this, log, tag](int error) {
            log->add({tag, error, queue.isCurrent()});
        });
    }

    // Lets every task handed to the queue so far run.
    void settle() {
        // The sync below waits just for tasks that are already on the queue. The pause gives the
        // reactor time to put them there.
        std::this_thread::sleep_for(100ms);
        queue.sync([] {});
    }

    base::DispatchQueue queue{"tcp connection test"};
};

TEST_F(TcpConnectionTest, ReceiveWaitsForTheMinimumAndStopsAtTheMaximum) {
    auto [mine, theirs] = socketPair();
    Fd peer(theirs);
    auto connection = started(mine);

    auto first = std::make_shared<Log<Received>>();
    receive(*connection, 5, 100, first);
    writeAll(peer.get(), "ab");
    // Time for a delivery that would be too early to show itself.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(first->size(), 0u) << "two bytes must not satisfy a minimum of five";
    writeAll(peer.get(), "cde");
    ASSERT_TRUE(first->waitFor(1));
    // A second delivery of the same receive would turn up here, which is why the count is checked
    // again as exactly one.
    settle();
    auto got = first->items();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].data, "abcde");
    EXPECT_FALSE(got[0].isComplete);
    EXPECT_EQ(got[0].error, 0);
    EXPECT_TRUE(got[0].onQueue);

    writeAll(peer.get(), "0123456789");
    // The ten bytes were sent before this receive was made. It takes four, and the other six have
    // to stay for the next one.
    auto capped = std::make_shared<Log<Received>>();
    receive(*connection, 1, 4, capped);
    ASSERT_TRUE(capped->waitFor(1));
    EXPECT_EQ(capped->items()[0].data, "0123");
    auto rest = std::make_shared<Log<Received>>();
    receive(*connection, 1, 100, rest);
    ASSERT_TRUE(rest->waitFor(1));
    EXPECT_EQ(rest->items()[0].data, "456789");
}

// The refusal answers the second receive alone; the first stays pending and still gets its byte.
TEST_F(TcpConnectionTest, SecondReceiveWhilePendingIsBusy) {
    auto [mine, theirs] = socketPair();
    Fd peer(theirs);
    auto connection = started(mine);
    auto first = std::make_shared<Log<Received>>();
    auto second = std::make_shared<Log<Received>>();
    receive(*connection, 1, 10, first);
    receive(*connection, 1, 10, second);
    ASSERT_TRUE(second->waitFor(1));
    EXPECT_EQ(second->items()[0].error, EBUSY);
    EXPECT_TRUE(second->items()[0].onQueue) << "a refusal must not run in the caller";

    writeAll(peer.get(), "x");
    ASSERT_TRUE(first->waitFor(1));
    EXPECT_EQ(first->items()[0].data, "x");
}

TEST_F(TcpConnectionTest, EndOfStreamCompletesWithWhateverArrived) {
    struct Case {
        const char* sent;
        std::size_t minimum;
    };
    // The end of the stream overrides the minimum: "abc" completes a receive that asked for five
    // bytes. With a minimum of 1 the data would be enough by itself, yet the end has to be
    // reported along with it.
    for (Case c : {Case{"", 1}, Case{"abc", 5}, Case{"abc", 1}}) {
        SCOPED_TRACE(std::string("sent \"") + c.sent + "\", minimum " + std::to_string(c.minimum));
        auto [mine, theirs] = socketPair();
        Fd peer(theirs);
        writeAll(peer.get(), c.sent);
        ::shutdown(peer.get(), SHUT_WR);
        // Started after the shutdown, so the data and the end are both waiting when the receive is
        // made.
        auto connection = started(mine);

        auto last = std::make_shared<Log<Received>>();
        receive(*connection, c.minimum, 100, last);
        ASSERT_TRUE(last->waitFor(1));
        EXPECT_EQ(last->items()[0].data, c.sent);
        EXPECT_TRUE(last->items()[0].isComplete);
        EXPECT_EQ(last->items()[0].error, 0);

        // A receive after the end must complete again, with no data, instead of waiting for bytes
        // that cannot come.
        auto after = std::make_shared<Log<Received>>();
        receive(*connection, 1, 100, after);
        ASSERT_TRUE(after->waitFor(1));
        EXPECT_EQ(after->items()[0].data, "");
        EXPECT_TRUE(after->items()[0].isComplete);
        EXPECT_EQ(after->items()[0].error, 0);
    }
}

TEST_F(TcpConnectionTest, LargeSendsToASlowReaderArriveWholeAndCompleteInOrder) {
    auto listener = TcpListener::create(0, {});
    auto accepted = std::make_shared<Log<std::shared_ptr<TcpConnection>>>();
    listener->setNewConnectionHandler([accepted](auto c) { accepted->add(std::move(c)); });
    listener->start(executor());
    settle();
    // The small receive buffer makes the kernel hold less on the reader's side, so the sends back
    // up sooner.
    Fd client(connectLoopback(AF_INET, listener->port(), 64 * 1024));
    ASSERT_GE(client.get(), 0);
    ASSERT_TRUE(accepted->waitFor(1));
    auto connection = accepted->items()[0];
    connection->start(executor());

    constexpr int kMessages = 16;
    constexpr int kMessageBytes = 512 * 1024;
    QByteArray expected;
    auto completions = std::make_shared<Log<Completed>>();
    for (int m = 0; m < kMessages; ++m) {
        QByteArray message(kMessageBytes, Qt::Uninitialized);
        // The pattern repeats after 251 bytes, which does not divide the power-of-two sizes used
        // for reading, and starts elsewhere in another message: message 0 begins with 0, message 1
        // with 131. A lost or swapped block therefore shows.
        for (int i = 0; i < kMessageBytes; ++i)
            message[i] = static_cast<char>((m * 131 + i) % 251);
        expected += message;
        send(*connection, message, m, completions);
    }
    std::this_thread::sleep_for(300ms);
    EXPECT_LT(completions->size(), static_cast<std::size_t>(kMessages))
        << "8 MiB cannot all be in the kernel while nobody reads";

    QByteArray got;
    while (got.size() < expected.size()) {
        // Small reads with pauses during the first 1 MiB make the sender find room bit by bit and
        // go on from the middle of a message. After that the reader runs at full speed to keep the
        // test short.
        QByteArray piece = readUpTo(client.get(), 16 * 1024);
        if (piece.isEmpty())
            break;
        got += piece;
        if (got.size() < 1024 * 1024)
            std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected) << "bytes were lost, repeated or reordered";
    // The last bytes can be read before their completion has gone through the queue, so this still
    // has to wait.
    ASSERT_TRUE(completions->waitFor(kMessages));
    auto done = completions->items();
    for (int m = 0; m < kMessages; ++m) {
        EXPECT_EQ(done[m].tag, m);
        EXPECT_EQ(done[m].error, 0);
        EXPECT_TRUE(done[m].onQueue);
    }
}

TEST_F(TcpConnectionTest, SendToAClosedPeerFailsEveryQueuedMessageAndLaterOnes) {
    // Without MSG_NOSIGNAL these sends would kill the test program with SIGPIPE.
    {
        auto [mine, theirs] = socketPair();
        ::close(theirs);
        auto connection = started(mine);
        auto completions = std::make_shared<Log<Completed>>();
        send(*connection, "x", 0, completions);
        // Has to fail with the same error as the first send, although that one already found the
        // connection broken.
        send(*connection, "y", 1, completions);
        ASSERT_TRUE(completions->waitFor(2));
        EXPECT_EQ(completions->items()[0].error, EPIPE);
        EXPECT_EQ(completions->items()[1].error, EPIPE);
        EXPECT_TRUE(completions->items()[0].onQueue);
    }
    {
        auto [mine, theirs] = socketPair();
        Fd peer(theirs);
        auto connection = started(mine);
        auto completions = std::make_shared<Log<Completed>>();
        for (int m = 0; m < 4; ++m)
            send(*connection, QByteArray(1 << 20, 'q'), m, completions);
        // There is nothing to write for an empty message, but it must keep its place behind the
        // waiting ones, so it may not complete before them.
        send(*connection, QByteArray(), 4, completions);
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(completions->size(), 0u);
        // The peer goes away while messages are queued: these five must all fail, and so must the
        // one sent afterwards.
        peer.reset();
        ASSERT_TRUE(completions->waitFor(5));
        send(*connection, "late", 5, completions);
        ASSERT_TRUE(completions->waitFor(6));
        settle();
        auto done = completions->items();
        ASSERT_EQ(done.size(), 6u);
        // The exact error is left open here. What counts is that the completions come in order,
        // the later send included, and carry one and the same error.
        for (int m = 0; m < 6; ++m) {
            EXPECT_EQ(done[m].tag, m);
            EXPECT_NE(done[m].error, 0);
            EXPECT_EQ(done[m].error, done[0].error) << "later sends repeat the first failure";
        }
    }
}

TEST_F(TcpConnectionTest, TwoPartSendsCopyOnlyWhatTheKernelDidNotTake) {
    using Outcome = TcpConnection::SendOutcome;
    auto [mine, theirs] = socketPair();
    Fd peer(theirs);
    auto connection = started(mine);
    auto completions = std::make_shared<Log<Completed>>();
    // Only a send that returns `queued` may call its completion; with `inKernel` the return value
    // is the whole answer.
    auto completion = [&](int tag) {
        return [this, completions, tag](int error) {
            completions->add({tag, error, queue.isCurrent()});
        };
    };
    auto bytes = [](const QByteArray& a) { return base::asBytes(a); };

    // A small message goes whole at once and needs no completion.
    EXPECT_EQ(connection->sendNow(bytes("he"), bytes("llo"), completion(0)), Outcome::inKernel);
    EXPECT_EQ(readUpTo(peer.get(), 5), QByteArray("hello"));

    // Nobody reads: the kernel takes part of a big message and the rest waits, together with
    // later messages, in order. The caller's buffers are gone before the bytes leave.
    QByteArray expected;
    // At 1 MiB a body is larger than the socket buffer, so even the first one cannot go out whole.
    for (int m = 1; m <= 3; ++m) {
        QByteArray head(3, static_cast<char>('0' + m));
        QByteArray body(1 << 20, Qt::Uninitialized);
        for (int i = 0; i < body.size(); ++i)
            body[i] = static_cast<char>((m * 7 + i) % 253);
        expected += head + body;
        EXPECT_EQ(connection->sendNow(bytes(head), bytes(body), completion(m)), Outcome::queued);
        // Wiping the buffers right after the call exposes a connection that kept pointers to them:
        // the peer would then read zeros.
        body.fill('\0');
        head.fill('\0');
    }
    const QByteArray got = readUpTo(peer.get(), static_cast<std::size_t>(expected.size()));
    EXPECT_TRUE(got == expected) << "bytes were lost, repeated or reordered";
    ASSERT_TRUE(completions->waitFor(3));
    auto done = completions->items();
    // The tags start at 1, which also shows that the first message, taken at once, did not report
    // a completion.
    for (int m = 0; m < 3; ++m) {
        EXPECT_EQ(done[m].tag, m + 1);
        EXPECT_EQ(done[m].error, 0);
        EXPECT_TRUE(done[m].onQueue);
    }

    // A send that fails is reported through the completion.
    peer.reset();
    Outcome outcome = Outcome::inKernel;
    // Allows for sends that are still taken just after the close. Those report nothing, so the
    // failure is the fourth entry in the log.
    for (int i = 0; i < 3 && outcome == Outcome::inKernel; ++i)
        outcome = connection->sendNow(bytes("x"), bytes("y"), completion(10 + i));
    EXPECT_EQ(outcome, Outcome::queued);
    ASSERT_TRUE(completions->waitFor(4));
    EXPECT_EQ(completions->items()[3].error, EPIPE);
}

TEST_F(TcpConnectionTest, CancelFromAnotherThreadCompletesPendingWorkOnce) {
    auto [mine, theirs] = socketPair();
    Fd peer(theirs);
    auto connection = started(mine);
    auto received = std::make_shared<Log<Received>>();
    auto completions = std::make_shared<Log<Completed>>();
    // Leaves one receive and four sends pending. Nobody reads, so the 1 MiB messages cannot
    // finish, and the empty one waits behind them.
    receive(*connection, 1, 100, received);
    for (int m = 0; m < 3; ++m)
        send(*connection, QByteArray(1 << 20, 'c'), m, completions);
    send(*connection, QByteArray(), 3, completions);
    // Let the reactor settle into its wait before the cancel arrives from elsewhere.
    std::this_thread::sleep_for(100ms);
    // The join means the cancel has returned before the checks below, while its completions may
    // still be on their way.
    std::thread([connection] { connection->cancel(); }).join();

    ASSERT_TRUE(received->waitFor(1));
    ASSERT_TRUE(completions->waitFor(4));
    EXPECT_TRUE(connection->isCancelled());
    // A second cancel must not complete the earlier work again. The receive and the send made
    // after it must still be answered, which makes two receives and five sends in total.
    connection->cancel();
    receive(*connection, 1, 100, received);
    send(*connection, "after", 4, completions);
    settle();

    auto receives = received->items();
    ASSERT_EQ(receives.size(), 2u) << "the pending receive completes exactly once";
    for (const auto& r : receives)
        EXPECT_EQ(r.error, ECANCELED);
    auto done = completions->items();
    ASSERT_EQ(done.size(), 5u) << "every send completes exactly once";
    for (int m = 0; m < 5; ++m) {
        EXPECT_EQ(done[m].tag, m);
        EXPECT_EQ(done[m].error, ECANCELED);
    }
    // The peer first drains what the kernel had already taken from the big messages, then finds
    // the end of the stream.
    EXPECT_TRUE(peerSeesEnd(peer.get()));
}

TEST_F(TcpConnectionTest, DroppingAConnectionClosesItAndCancelsItsReceive) {
    auto [mine, theirs] = socketPair();
    Fd peer(theirs);
    auto received = std::make_shared<Log<Received>>();
    {
        auto connection = started(mine);
        receive(*connection, 1, 100, received);
    }
    // The test's pointer was the last one outside, so a pending receive must not keep the
    // connection alive; it is cancelled instead.
    ASSERT_TRUE(received->waitFor(1));
    settle();
    ASSERT_EQ(received->size(), 1u);
    EXPECT_EQ(received->items()[0].error, ECANCELED);
    EXPECT_TRUE(peerSeesEnd(peer.get()));
}

TEST_F(TcpConnectionTest, IdleAndFailedConnectionsLeaveTheReactorAsleep) {
    // A level-triggered interest left armed with nobody waiting keeps the reactor spinning.
    std::vector<std::shared_ptr<TcpConnection>> connections;
    {
        auto [mine, theirs] = socketPair();
        Fd peer(theirs);
        auto connection = started(mine);
        auto received = std::make_shared<Log<Received>>();
        // Takes one of the twelve bytes. The other eleven keep the socket readable while no
        // receive is waiting for them.
        receive(*connection, 1, 1, received);
        writeAll(peer.get(), "unread bytes");
        ASSERT_TRUE(received->waitFor(1));
        // Keeps the connection alive past this block, so that its socket is still open during the
        // measurement.
        connections.push_back(connection);
    }
    {
        auto [mine, theirs] = socketPair();
        Fd peer(theirs);
        auto connection = started(mine);
        auto completions = std::make_shared<Log<Completed>>();
        // Too large to go out at once, so the connection is waiting for room when the peer closes
        // and the send fails.
        send(*connection, QByteArray(1 << 20, 'f'), 0, completions);
        peer.reset();
        ASSERT_TRUE(completions->waitFor(1));
        connections.push_back(connection);
    }
    settle();
    long before = reactorTicks();
    ASSERT_GE(before, 0);
    std::this_thread::sleep_for(500ms);
    // A spinning thread would use close to half a second of CPU time here. With 100 ticks to the
    // second that is about 50 ticks, against a limit of 10.
    EXPECT_LT(reactorTicks() - before, sysconf(_SC_CLK_TCK) / 10);
}

class TcpListenerTest : public TcpConnectionTest {
protected:
    // Holds a listener with logs of its states and connections. The handlers share the logs and
    // not the Probe itself, so it can be returned by value.
    struct Probe {
        std::shared_ptr<TcpListener> listener;
        std::shared_ptr<Log<TcpListener::State>> states =
            std::make_shared<Log<TcpListener::State>>();
        std::shared_ptr<Log<std::shared_ptr<TcpConnection>>> accepted =
            std::make_shared<Log<std::shared_ptr<TcpConnection>>>();
    };

    Probe listen(uint16_t port, TcpListener::Parameters parameters = {}) {
        Probe probe;
        probe.listener = TcpListener::create(port, parameters);
        // Both handlers are set before start, so the first state cannot be missed.
        probe.listener->setStateHandler([states = probe.states](auto s) { states->add(s); });
        probe.listener->setNewConnectionHandler(
            [accepted = probe.accepted](auto c) { accepted->add(std::move(c)); });
        probe.listener->start(executor());
        // Waits for the first state, whichever it is. The caller checks for `ready` or `failed`.
        EXPECT_TRUE(probe.states->waitFor(1));
        return probe;
    }
};

TEST_F(TcpListenerTest, AcceptsOnBothFamiliesWithTheAskedOptions) {
    struct Case {
        bool noDelay;
        bool interactiveVideo;
    };
    for (Case c : {Case{true, true}, Case{false, false}}) {
        Probe probe = listen(0, {.noDelay = c.noDelay, .interactiveVideo = c.interactiveVideo});
        ASSERT_EQ(probe.states->items()[0], TcpListener::State::ready);
        const uint16_t port = probe.listener->port();
        ASSERT_NE(port, 0);
        for (int family : {AF_INET, AF_INET6}) {
            SCOPED_TRACE("noDelay " + std::to_string(c.noDelay) + ", family " +
                         std::to_string(family));
            // The log goes on growing over both families, so the new connection is the one after
            // those already there.
            const std::size_t count = probe.accepted->size() + 1;
            Fd client(connectLoopback(family, port));
            if (client.get() < 0 && family == AF_INET6)
                continue;  // no IPv6 loopback here
            ASSERT_GE(client.get(), 0);
            ASSERT_TRUE(probe.accepted->waitFor(count));
            auto connection = probe.accepted->items()[count - 1];

            // Both ends live in this process, and the client's local port is the server's peer
            // port.
            int server = findSocket(port, localPort(client.get()));
            ASSERT_GE(server, 0);
            EXPECT_EQ(intOption(server, IPPROTO_TCP, TCP_NODELAY) != 0, c.noDelay);
            const int expectedClass = c.interactiveVideo ? 0x88 : 0;
            // Checked for both families: an IPv4 peer is served by the dual-stack socket as well,
            // and IP_TOS is what marks the packets sent to it.
            EXPECT_EQ(intOption(server, IPPROTO_IP, IP_TOS), expectedClass);
            if (family == AF_INET6) {
                EXPECT_EQ(intOption(server, IPPROTO_IPV6, IPV6_TCLASS), expectedClass);
            }

            // IPv4 peers of the dual-stack socket come mapped.
            IpAddress peer{};
            if (family == AF_INET6) {
                peer[15] = 1;
            } else {
                peer[10] = peer[11] = 0xff;
                peer[12] = 127;
                peer[15] = 1;
            }
            EXPECT_EQ(connection->peerAddress(), peer);

            connection->start(executor());
            auto received = std::make_shared<Log<Received>>();
            receive(*connection, 2, 2, received);
            writeAll(client.get(), "hi");
            ASSERT_TRUE(received->waitFor(1));
            EXPECT_EQ(received->items()[0].data, "hi");
            connection->cancel();
            // A caller who needs the address has to ask before the cancel.
            EXPECT_EQ(connection->peerAddress(), std::nullopt);
        }
    }
    auto [mine, theirs] = socketPair();
    Fd peer(theirs);
    EXPECT_EQ(started(mine)->peerAddress(), std::nullopt) << "a Unix socket has no IP address";
}

TEST_F(TcpListenerTest, TakenPortFailsAndCancelReportsOnceOnlyForAReadyListener) {
    Probe first = listen(0);
    ASSERT_EQ(first.states->items()[0], TcpListener::State::ready);
    const uint16_t port = first.listener->port();

    // The port is held by `first`, so starting must report `failed` through the state handler, and
    // port() stays 0.
    Probe second = listen(port);
    ASSERT_EQ(second.states->items()[0], TcpListener::State::failed);
    EXPECT_EQ(second.listener->port(), 0);
    second.listener->cancel();

    first.listener->cancel();
    // The second cancel must be silent: `ready` and one `cancelled` are the two states expected
    // below.
    first.listener->cancel();
    settle();
    EXPECT_EQ(second.states->size(), 1u) << "a failed listener reports nothing more";
    auto states = first.states->items();
    ASSERT_EQ(states.size(), 2u);
    EXPECT_EQ(states[1], TcpListener::State::cancelled);
    EXPECT_EQ(first.listener->port(), 0);
    EXPECT_LT(connectLoopback(AF_INET, port), 0) << "the listening socket is closed";
}

// Run in a process of its own with few descriptors, so the rest of the program is not starved:
// reports what went wrong on standard error and exits 1, or exits 0.
[[noreturn]] void acceptWhileOutOfDescriptors(const TcpExecutor& executor) {
    // _Exit leaves without running destructors or exit handlers, which would have to deal with
    // threads that are still working.
    auto fail = [](const char* what) {
        std::fputs(what, stderr);
        std::_Exit(1);
    };
    // What the listener asked of its timer. Keeping `resume` here lets the test decide when the
    // pause is over.
    struct Pause {
        std::chrono::milliseconds delay;
        std::function<void()> resume;
    };
    auto pauses = std::make_shared<Log<Pause>>();
    auto accepted = std::make_shared<Log<std::shared_ptr<TcpConnection>>>();
    auto states = std::make_shared<Log<TcpListener::State>>();
    // This timer just records the request and does not start anything, so accepting goes on when
    // the test calls `resume` and not by the clock.
    auto listener = TcpListener::create(0, {.timer = [pauses](auto delay, auto resume) {
                                            pauses->add({delay, std::move(resume)});
                                        }});
    listener->setStateHandler([states](auto s) { states->add(s); });
    listener->setNewConnectionHandler([accepted](auto c) { accepted->add(std::move(c)); });
    listener->start(executor);
    if (!states->waitFor(1) || states->items()[0] != TcpListener::State::ready)
        fail("the listener is not ready");

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(listener->port());
    // One connection is taken under the full limit first: the sanitizers need descriptors of
    // their own the first time they check a call, so the reactor's wake-up and the accept path
    // must have been seen before the descriptors run out.
    const int warm = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (warm < 0 || ::connect(warm, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        !accepted->waitFor(1))
        fail("the first connection is not accepted");

    // Created while descriptors are still to be had; connecting it later does not need another
    // one.
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A low limit is reached after a few hundred dup calls, and as it holds for the whole process,
    // this must not run inside the normal test program.
    rlimit few{256, 256};
    if (client < 0 || ::setrlimit(RLIMIT_NOFILE, &few) != 0)
        fail("cannot lower the descriptor limit");
    std::vector<int> filling;
    // Takes up the remaining descriptors. The check for EMFILE below makes sure the loop ended for
    // that reason and no other.
    for (int fd; (fd = ::dup(client)) >= 0;)
        filling.push_back(fd);
    if (errno != EMFILE)
        fail("the descriptors did not run out");
    // Completes in the backlog, where accepting it fails with EMFILE.
    if (::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        fail("cannot connect");
    if (!pauses->waitFor(1))
        fail("accepting did not pause");
    // Checks the delay the listener asked for against its constant, and the constant against its
    // value.
    if (pauses->items()[0].delay != TcpListener::kAcceptPause || TcpListener::kAcceptPause != 100ms)
        fail("the pause is not 100 ms");

    // Closing the copies leaves the connection alone, because `client` still refers to it.
    for (int fd : filling)
        ::close(fd);
    // Descriptors are there again, but the paused listener does not look before its time.
    if (accepted->waitFor(2, 300ms))
        fail("accepted during the pause");
    pauses->items()[0].resume();
    // The first connection and the one that waited in the backlog.
    if (!accepted->waitFor(2))
        fail("not accepted after the pause");
    if (pauses->size() != 1)
        fail("paused again with descriptors to spare");
    std::_Exit(0);
}

TEST_F(TcpListenerTest, PausesAcceptingWhileOutOfDescriptorsAndThenTakesTheWaitingConnection) {
    // This style runs the program again for the child, so the child starts the reactor and the
    // queue itself. A plain fork would copy just the calling thread and leave them without one.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(acceptWhileOutOfDescriptors(executor()), ::testing::ExitedWithCode(0), "");
}

// Several threads send framed messages over many loopback connections at once while the
// receiving ends run on a pool; each sender's messages must arrive whole and in its order.
TEST_F(TcpListenerTest, ConcurrentSendersOnManyConnections) {
    constexpr int kConnections = 8;
    constexpr int kSenders = 4;
    constexpr int kMessagesPerSender = 150;
    // Handlers of different connections may run side by side here, unlike on the fixture's queue.
    base::ConcurrentQueue pool("tcp connection test pool", 8);
    TcpExecutor poolExecutor = [&pool](std::function<void()> task) { pool.async(std::move(task)); };

    Probe probe = listen(0);
    ASSERT_EQ(probe.states->items()[0], TcpListener::State::ready);

    // Gives 0 to 19999 bytes, the same for the same pair: sender 0 has an empty payload at
    // sequence 0, 7919 bytes at 1 and 3757 at 3.
    auto payloadSize = [](int sender, int sequence) {
        return (sequence * 7919 + sender * 104729) % 20000;
    };
    // The senders use this to write a message and the check uses it to rebuild the one it expects.
    // Its 9 bytes in front are the sender, the sequence and the payload size, in the machine's own
    // byte order since both ends are in this process.
    auto message = [&](int sender, int sequence) {
        const int size = payloadSize(sender, sequence);
        QByteArray bytes(9 + size, Qt::Uninitialized);
        bytes[0] = static_cast<char>(sender);
        uint32_t header[2] = {static_cast<uint32_t>(sequence), static_cast<uint32_t>(size)};
        std::memcpy(bytes.data() + 1, header, sizeof header);
        for (int i = 0; i < size; ++i)
            bytes[9 + i] = static_cast<char>(sender * 31 + sequence + i);
        return bytes;
    };
    qsizetype expectedBytes = 0;
    // The amount for one connection, as each sender sends its messages over all of them.
    for (int s = 0; s < kSenders; ++s)
        for (int q = 0; q < kMessagesPerSender; ++q)
            expectedBytes += 9 + payloadSize(s, q);

    struct Sink {
        std::mutex mutex;
        std::condition_variable full;
        QByteArray bytes;
        std::shared_ptr<TcpConnection> connection;
    };
    std::vector<std::shared_ptr<Sink>> sinks;
    std::vector<std::shared_ptr<TcpConnection>> clients;
    std::atomic<int> cancelledReceives{0};
    // Each delivery re-arms the next receive, so every connection always has one pending.
    std::function<void(std::shared_ptr<Sink>)> pump = [&](std::shared_ptr<Sink> sink) {
        sink->connection->receive(1, 65536, [&, sink](QByteArray data, bool, int error) {
            // Counted so that the end of the test can wait for it. After another error or the end
            // of the stream the count stays short and the test fails.
            if (error == ECANCELED) {
                ++cancelledReceives;
                return;
            }
            if (error != 0 || data.isEmpty())
                return;
            {
                std::lock_guard lock(sink->mutex);
                sink->bytes += data;
                sink->full.notify_all();
            }
            // Called after the data has been appended. With the next receive armed any earlier,
            // another pool thread could append the following piece first.
            pump(sink);
        });
    };
    for (int i = 0; i < kConnections; ++i) {
        int fd = connectLoopback(AF_INET, probe.listener->port());
        ASSERT_GE(fd, 0);
        auto client = TcpConnection::adopt(fd);
        client->start(poolExecutor);
        clients.push_back(client);
        // Waiting for one connection before opening the next makes entry i of the log the far end
        // of client i.
        ASSERT_TRUE(probe.accepted->waitFor(i + 1));
        auto sink = std::make_shared<Sink>();
        sink->connection = probe.accepted->items()[i];
        sink->connection->start(poolExecutor);
        sinks.push_back(sink);
        pump(sink);
    }

    std::atomic<int> completed{0};
    std::atomic<int> failed{0};
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
        // `s` is copied because the loop changes it while the thread runs.
        senders.emplace_back([&, s] {
            for (int q = 0; q < kMessagesPerSender; ++q) {
                for (auto& client : clients) {
                    // The completions refer to counters on this stack, so the test waits for them
                    // further down before it leaves.
                    client->send(message(s, q), [&](int error) {
                        ++completed;
                        if (error != 0)
                            ++failed;
                    });
                }
            }
        });
    }
    for (auto& t : senders)
        t.join();

    for (int i = 0; i < kConnections; ++i) {
        SCOPED_TRACE("connection " + std::to_string(i));
        Sink& sink = *sinks[i];
        std::unique_lock lock(sink.mutex);
        // Joining the senders means that the messages are handed over, not that they have arrived.
        ASSERT_TRUE(
            sink.full.wait_for(lock, 30s, [&] { return sink.bytes.size() >= expectedBytes; }));
        ASSERT_EQ(sink.bytes.size(), expectedBytes);
        // The sequence expected next from each sender. Messages of different senders may alternate
        // freely on a connection; those of one sender may not change places.
        int next[kSenders] = {};
        qsizetype at = 0;
        while (at < sink.bytes.size()) {
            const int sender = sink.bytes[at];
            ASSERT_TRUE(sender >= 0 && sender < kSenders);
            uint32_t header[2];
            std::memcpy(header, sink.bytes.constData() + at + 1, sizeof header);
            ASSERT_EQ(header[0], static_cast<uint32_t>(next[sender])) << "out of order";
            // Compares header and payload together, so the size used to step on to the next
            // message has been checked as well.
            ASSERT_EQ(sink.bytes.mid(at, 9 + header[1]), message(sender, next[sender]))
                << "messages interleaved or damaged";
            ++next[sender];
            at += 9 + header[1];
        }
    }
    const int total = kConnections * kSenders * kMessagesPerSender;
    // Waits up to 10 s, in steps of 10 ms, for 8 * 4 * 150 = 4800 completions, which can come
    // later than the bytes they belong to.
    for (int i = 0; i < 1000 && completed < total; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(completed, total);
    EXPECT_EQ(failed, 0);

    // Cancels the connections from several threads at once, while each receiving end has a receive
    // pending.
    std::vector<std::thread> cancellers;
    for (int i = 0; i < kConnections; ++i) {
        cancellers.emplace_back([&, i] {
            // The receiving end first: closing the client would end its receive with the end
            // of the stream instead.
            sinks[i]->connection->cancel();
            clients[i]->cancel();
        });
    }
    for (auto& t : cancellers)
        t.join();
    // The pending handlers refer to `pump` and to the counter, so they must have run before these
    // go out of scope. Each connection had one receive armed, hence one cancellation for each.
    for (int i = 0; i < 1000 && cancelledReceives < kConnections; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(cancelledReceives, kConnections);
    sinks.clear();
    clients.clear();
}

}  // namespace
}  // namespace transport
