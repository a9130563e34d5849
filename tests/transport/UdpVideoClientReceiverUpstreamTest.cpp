// The viewer's datagram endpoint against a bare socket on 127.0.0.1 playing the host: greeting,
// goodbye, the viewer's packets upstream, the hand-over of a punched socket, and the
// reachability probe. Delayed sends run on a clock the test moves.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/Bytes.h"
#include "transport/DiscreteBatchBuilder.h"
#include "transport/ReedSolomonFEC.h"
#include "transport/UdpReachabilityProbe.h"
#include "transport/UdpVideoClientReceiver.h"

namespace transport {
namespace {

namespace P = UdpFecProto;
using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

// Both ends of every exchange use these. kKey is derived from kSecret, so it must stay defined
// after it, and a receiver given another passphrase cannot be read by openControl.
const QString kSecret = "team pass";
const QString kSlug = "studio";
const SessionKey kKey = P::deriveAesKey(kSecret);

sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// Port 0 lets the kernel pick a free port, which portOf then reads back. The caller owns the
// descriptor and must close it; a failed bind closes it here and gives -1.
int boundSocket(uint16_t port = 0) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_in a = loopback(port);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

uint16_t portOf(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

// The host's socket: records what arrives and where it came from; `reply` may answer at once.
class FakeHostSocket {
public:
    struct Datagram {
        Bytes bytes;
        sockaddr_in from{};
    };
    using Reply = std::function<void(FakeHostSocket&, const Datagram&)>;

    // The thread starts in the body, not in the initializer list, because readLoop uses mutex_,
    // arrived_ and queue_, which are declared after reader_ and would not be constructed yet.
    explicit FakeHostSocket(Reply reply = {}) : fd_(boundSocket()), reply_(std::move(reply)) {
        reader_ = std::thread([this] { readLoop(); });
    }
    ~FakeHostSocket() {
        ::shutdown(fd_, SHUT_RDWR);
        // The shutdown wakes a blocked recvfrom, so readLoop sees no data and returns. Closing
        // only after the join keeps the descriptor number from being reused while the reader still
        // holds it.
        reader_.join();
        ::close(fd_);
    }

    uint16_t port() const { return portOf(fd_); }
    void sendTo(const sockaddr_in& to, std::span<const uint8_t> d) {
        ::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
    // Waits in real time, not on the test's clock. A datagram already queued is returned at once,
    // and nullopt means none came within `limit`, which is how tests assert silence.
    std::optional<Datagram> next(std::chrono::milliseconds limit = 2s) {
        std::unique_lock lock(mutex_);
        if (!arrived_.wait_for(lock, limit, [&] { return !queue_.empty(); }))
            return std::nullopt;
        Datagram d = std::move(queue_.front());
        queue_.pop_front();
        return d;
    }
    // Everything that came until nothing has for `quiet`.
    std::vector<Datagram> drain(std::chrono::milliseconds quiet = 100ms) {
        std::vector<Datagram> all;
        // Each datagram restarts the quiet period, so the call lasts as long as the traffic does
        // plus one `quiet`.
        while (auto d = next(quiet))
            all.push_back(std::move(*d));
        return all;
    }

private:
    void readLoop() {
        std::array<uint8_t, 4096> buffer;
        for (;;) {
            Datagram d;
            socklen_t len = sizeof d.from;
            const ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), 0,
                                         reinterpret_cast<sockaddr*>(&d.from), &len);
            if (n <= 0)
                return;
            // Other programs on this machine use loopback too, and ports get reused.
            if (n < 2 || buffer[0] != P::kMagic)
                continue;
            // The reply goes out before the datagram is queued, so once a test sees a datagram its
            // answer has been sent. It runs on the reader thread without mutex_; calling next()
            // from it would only stall, as no other thread fills the queue.
            d.bytes.assign(buffer.begin(), buffer.begin() + n);
            if (reply_)
                reply_(*this, d);
            {
                std::lock_guard lock(mutex_);
                queue_.push_back(std::move(d));
            }
            arrived_.notify_all();
        }
    }

    const int fd_;
    // Set before the reader starts and not changed afterwards, so it is read without a lock.
    // mutex_ guards queue_ alone.
    Reply reply_;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<Datagram> queue_;
};

class ReceiverEndpointTest : public ::testing::Test {
protected:
    // Fills in what a test leaves out; slug, port and clock are overwritten whatever the test set.
    // Gives null when create refuses the options.
    std::shared_ptr<UdpVideoClientReceiver> make(UdpVideoClientReceiver::Options options = {}) {
        if (options.host.isEmpty())
            options.host = "127.0.0.1";
        // Null, not empty: a QString made from "" is empty but not null, so a test can ask for no
        // passphrase and keep it.
        if (options.secret.isNull())
            options.secret = kSecret;
        options.slug = kSlug;
        options.port = host.port();
        options.clock = &clock;
        // The callbacks may run on the receiver's own thread, hence the lock. The payload is
        // copied because a span owns nothing. The log callback does not notify, so a waitFor on
        // logLines would not be woken by a new line.
        auto rx = UdpVideoClientReceiver::create(std::move(options),
                                                 {[this](std::span<const uint8_t> p) {
                                                      std::lock_guard lock(mutex);
                                                      payloads.emplace_back(p.begin(), p.end());
                                                      changed.notify_all();
                                                  },
                                                  {},
                                                  [this](const ReceiverStats&) {
                                                      std::lock_guard lock(mutex);
                                                      ++statsCount;
                                                      changed.notify_all();
                                                  },
                                                  [this](const QString& line) {
                                                      std::lock_guard lock(mutex);
                                                      logLines.push_back(line);
                                                  }});
        // Held weakly, so the list itself does not keep a receiver alive. A null rx leaves an
        // entry that counts as expired, and TearDown passes over it.
        made.push_back(rx);
        return rx;
    }
    // The callbacks use this fixture; they can run until the loop lets go of its receiver.
    void TearDown() override {
        // The test body's own pointers are gone by now, so what remains is held elsewhere. There
        // is no deadline: a receiver that is never released hangs the test here.
        for (const auto& weak : made)
            while (!weak.expired())
                std::this_thread::sleep_for(1ms);
    }

    // The first datagram, which tells the host where the viewer is.
    FakeHostSocket::Datagram greeted(UdpVideoClientReceiver& rx) {
        // Takes the first hello off the queue, so a later host.next() starts with what follows it.
        // The returned `from` is the address to send to when playing the host.
        rx.start();
        auto hello = host.next();
        EXPECT_TRUE(hello);
        EXPECT_EQ(hello->bytes, P::buildHello(rx.sessionId(), kSecret, kSlug));
        return *hello;
    }
    Bytes nextBytes() {
        auto d = host.next();
        if (!d)
            ADD_FAILURE() << "nothing arrived";
        // Empty bytes let the test carry on after the failure is recorded; openControl rejects
        // them as too short.
        return d ? d->bytes : Bytes{};
    }
    template <typename Pred>
    bool waitFor(Pred pred) {
        // The predicate runs with the mutex held, so it may read the recorded fields but must not
        // lock again. The three seconds are real time.
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 3s, pred);
    }

    // Outlives every receiver: one whose last holder was its own queue or loop finishes its
    // destruction there, and that queue's worker may read the clock once more after it.
    static base::ManualClock& sharedClock() {
        // Time carries over from one test to the next, so tests may only rely on how far they
        // advance it, not on its reading.
        static base::ManualClock clock;
        return clock;
    }

    base::ManualClock& clock = sharedClock();
    FakeHostSocket host;
    // Guards payloads, statsCount and logLines, which the receiver's callbacks write.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Bytes> payloads;
    int statsCount = 0;
    std::vector<QString> logLines;
    std::vector<std::weak_ptr<UdpVideoClientReceiver>> made;
};

TEST_F(ReceiverEndpointTest, HellosAtStartAndOneGoodbyeBurst) {
    auto rx = make();
    greeted(*rx);
    // Hellos are due 60 ms and 150 ms after the start: 59 ms brings nothing, one more brings the
    // second, and 90 more the third. The real 100 ms wait gives an early one the chance to show.
    clock.advance(59ms);
    EXPECT_FALSE(host.next(100ms));
    clock.advance(1ms);
    EXPECT_TRUE(host.next());
    clock.advance(90ms);
    EXPECT_EQ(nextBytes(), P::buildHello(rx->sessionId(), kSecret, kSlug));

    rx->stop();
    // The second stop must add nothing: three goodbyes are expected, not six, and they come
    // without the clock moving.
    rx->stop();
    const auto byes = host.drain();
    ASSERT_EQ(byes.size(), 3u);
    for (const auto& d : byes)
        EXPECT_EQ(d.bytes, P::buildHello(rx->sessionId(), kSecret, kSlug, P::kBye));
    EXPECT_FALSE(rx->sendControlPayload(Bytes{21}, 2, false));
}

TEST_F(ReceiverEndpointTest, AReceiverDroppedWithoutStopStillSaysGoodbye) {
    auto rx = make();
    greeted(*rx);
    // Read now, because the receiver is gone by the time the goodbyes are compared.
    const uint32_t id = rx->sessionId();
    rx.reset();
    const auto byes = host.drain();
    ASSERT_EQ(byes.size(), 3u);
    EXPECT_EQ(byes[0].bytes, P::buildHello(id, kSecret, kSlug, P::kBye));
}

TEST_F(ReceiverEndpointTest, APunchedSocketAndItsSessionIdAreTakenOver) {
    auto punched = UdpSocket::bindAny(0);
    UdpVideoClientReceiver::Options options;
    options.existingSocket = punched;
    options.existingSessionId = 1234;
    auto rx = make(options);
    ASSERT_TRUE(rx);
    EXPECT_EQ(rx->sessionId(), 1234u);
    // The hello's source port shows that it left through the socket handed over and not through a
    // new one.
    EXPECT_EQ(ntohs(greeted(*rx).from.sin_port), punched->localPort());
}

TEST_F(ReceiverEndpointTest, AHostThatIsNotAnAddressFailsAndLetsGoOfTheSocket) {
    auto punched = UdpSocket::bindAny(0);
    UdpVideoClientReceiver::Options options;
    options.host = "localhost";
    options.existingSocket = punched;
    // The options are moved, since a copy left in the test would hold a second reference and spoil
    // the use count below.
    EXPECT_FALSE(make(std::move(options)));
    EXPECT_EQ(punched.use_count(), 1);
}

TEST_F(ReceiverEndpointTest, TheReceiveBufferTheKernelGrantsIsLogged) {
    int limit = 0;
    std::ifstream("/proc/sys/net/core/rmem_max") >> limit;
    // The first case expects its 212,992 bytes (208 KB) to be granted in full, which needs a
    // system limit at least that high.
    ASSERT_GE(limit, 212'992);
    const std::pair<int, QString> cases[] = {
        {212'992, "Datagram receive buffer: 208 KB asked, 208 KB granted"},
        {2 * limit, QStringLiteral("Datagram receive buffer: %1 KB asked, %2 KB granted "
                                   "(net.core.rmem_max caps it; the shards of a large key frame "
                                   "may not all fit)")
                        .arg(2 * limit / 1024)
                        .arg(limit / 1024)},
    };
    for (const auto& [asked, line] : cases) {
        UdpVideoClientReceiver::Options options;
        options.receiveBufferBytes = asked;
        // The receiver is not started: the line is logged during creation. Lines pile up over the
        // cases, so only the last is compared.
        ASSERT_TRUE(make(options));
        ASSERT_FALSE(logLines.empty());
        EXPECT_EQ(logLines.back(), line);
    }
}

TEST_F(ReceiverEndpointTest, WithoutPassphrasePacketsCannotGoByDatagram) {
    UdpVideoClientReceiver::Options options;
    // Empty but not null, so make() leaves it alone.
    options.secret = "";
    auto rx = make(options);
    rx->start();
    EXPECT_FALSE(rx->sendControlPayload(Bytes{21}, 2, false));
}

TEST_F(ReceiverEndpointTest, FramesReachThePayloadCallbackAndTheLoopKeepsTime) {
    auto rx = make();
    const auto hello = greeted(*rx);
    const Bytes key{2, 1, 9, 9, 9, 9};
    // Sealed first, then encoded, so the receiver has to reassemble before it decrypts. The
    // callback must end up with the plain packet again.
    const auto encoded = ReedSolomonFEC::encode(*P::seal(key, kKey), 0, 0);
    // Room for the header and one shard, so the copy below fits only while flatBuffer holds a
    // single shard and the header length matches the offset of 16.
    Bytes shard(P::kShardHeaderLength + encoded.shardLen);
    P::ShardHeader{1,
                   P::kFlagKeyFrame | P::kFlagSealed,
                   1,
                   0,
                   0,
                   static_cast<uint16_t>(encoded.shardLen),
                   static_cast<uint32_t>(encoded.totalLen)}
        .writeTo(shard);
    std::copy(encoded.flatBuffer.begin(), encoded.flatBuffer.end(), shard.begin() + 16);
    host.sendTo(hello.from, shard);
    ASSERT_TRUE(waitFor([&] { return payloads.size() == 1; }));
    EXPECT_EQ(payloads[0], key);

    // A second on the receiver's clock: a keep-alive hello and the statistics.
    host.drain();
    // The drain before this discards earlier traffic, so the hello read below was sent because the
    // clock moved.
    clock.advance(1s);
    ASSERT_TRUE(waitFor([&] { return statsCount == 1; }));
    const auto keepAlive = host.next();
    ASSERT_TRUE(keepAlive);
    EXPECT_EQ(keepAlive->bytes, hello.bytes);
}

// ---- upstream ----

struct ControlSend {
    uint32_t seq;
    Bytes packet;
};

// The type is byte 1, the sequence number is big-endian at byte 6, and the sealed packet starts at
// byte 10. A packet that fails to decrypt comes back empty and so fails the caller's comparison.
ControlSend openControl(const Bytes& d) {
    if (d.size() < 10 || d[1] != P::kControl) {
        ADD_FAILURE() << "not a control datagram";
        return {};
    }
    return {base::readU32BE(d, 6), P::decrypt(std::span(d).subspan(10), kKey).value_or(Bytes{})};
}

class ReceiverCopiesTest : public ReceiverEndpointTest,
                           public ::testing::WithParamInterface<int> {};

TEST_P(ReceiverCopiesTest, CopiesGoFourMillisecondsApartUnderOneSequenceNumber) {
    const int copies = GetParam();
    // The parameter 5 covers the cap: it must behave just like 3.
    const int expected = std::min(copies, 3);  // more are not worth the bandwidth
    auto rx = make();
    greeted(*rx);
    const Bytes capabilities{33, 1, 2, 3};
    ASSERT_TRUE(rx->sendControlPayload(capabilities, copies, false));
    // Sent while the clock stands still, so it arrives before the first packet's repeats. Its
    // number 2 shows that numbers count packets, not datagrams.
    ASSERT_TRUE(rx->sendControlPayload(Bytes{22, 5}, 1, false));
    const auto first = host.next();
    ASSERT_TRUE(first);
    EXPECT_EQ(openControl(first->bytes).seq, 1u);
    EXPECT_EQ(openControl(first->bytes).packet, capabilities);
    EXPECT_EQ(openControl(nextBytes()).seq, 2u);
    for (int copy = 1; copy < expected; ++copy) {
        // Nothing may come until the clock moves. With three copies the repeats fall at 4 and 8
        // ms, byte for byte equal to the first.
        EXPECT_FALSE(host.next(50ms));
        clock.advance(4ms);
        const auto again = host.next();
        ASSERT_TRUE(again);
        EXPECT_EQ(again->bytes, first->bytes);
    }
    // Long enough for a fourth copy to show: it would be due 4 ms after the last.
    clock.advance(10ms);
    EXPECT_FALSE(host.next(50ms));
}

INSTANTIATE_TEST_SUITE_P(OneToThree, ReceiverCopiesTest, ::testing::Values(1, 2, 3, 5));

TEST_F(ReceiverEndpointTest, OrderedEventsRideInBatchesThatRepeatTheLatest) {
    auto rx = make();
    greeted(*rx);
    // Before the host announces batches, a key event is an ordinary control datagram.
    ASSERT_TRUE(rx->sendControlPayload(Bytes{19, 0}, 2, true));
    EXPECT_EQ(openControl(nextBytes()).packet, (Bytes{19, 0}));
    clock.advance(4ms);
    EXPECT_EQ(openControl(nextBytes()).seq, 1u);

    // From here ordered events go out in batches with their own numbering, which starts at 1
    // although a control datagram has already used that number.
    rx->setHostSupportsUdpBatch(true);
    for (uint8_t i = 1; i <= 7; ++i)
        ASSERT_TRUE(rx->sendControlPayload(Bytes{19, i}, 2, true));
    std::vector<Bytes> batches;
    for (int i = 0; i < 7; ++i)
        batches.push_back(nextBytes());
    // A batch has no number in the clear; its sealed part starts at byte 6. Whatever fails to
    // decrypt or parse gives an empty list, which matches neither expectation.
    auto entries = [](const Bytes& d) {
        std::vector<uint32_t> seqs;
        const auto plain = d.size() > 6 && d[1] == P::kDiscreteBatch
                               ? P::decrypt(std::span(d).subspan(6), kKey)
                               : std::nullopt;
        const auto parsed = plain ? P::parseDiscreteBatch(*plain) : std::nullopt;
        for (const auto& e : parsed.value_or(std::vector<P::DiscreteEntry>{}))
            seqs.push_back(e.seq);
        return seqs;
    };
    EXPECT_EQ(entries(batches[0]), std::vector<uint32_t>{1});
    // Six entries at most here: the seventh event pushes out the first.
    EXPECT_EQ(entries(batches[6]), (std::vector<uint32_t>{2, 3, 4, 5, 6, 7}));
    // Only the newest batch is repeated: it already carries every earlier event.
    clock.advance(4ms);
    // All seven events asked for two copies, yet a single datagram follows.
    const auto repeats = host.drain();
    ASSERT_EQ(repeats.size(), 1u);
    EXPECT_EQ(repeats[0].bytes, batches[6]);
}

TEST(ReceiverDiscreteBatch, TheNewestEventsThatFitNineHundredBytes) {
    DiscreteBatchBuilder builder;
    Bytes plain;
    for (uint32_t seq = 1; seq <= 6; ++seq)
        plain = builder.add(seq, Bytes(200, uint8_t(seq)));
    // One byte plus 206 for each 200-byte packet: four make 825. The oldest are dropped, so 1 and
    // 2 are gone and the rest stay in ascending order.
    ASSERT_EQ(plain.size(), 1u + 4 * 206);  // a fifth would make 1031
    const auto entries = *P::parseDiscreteBatch(plain);
    std::vector<uint32_t> seqs;
    for (const auto& e : entries)
        seqs.push_back(e.seq);
    EXPECT_EQ(seqs, (std::vector<uint32_t>{3, 4, 5, 6}));
    // Each packet is filled with its own sequence number, so this ties the content to entry 3.
    EXPECT_EQ(entries[0].packet[0], 3);
    EXPECT_EQ(builder.newestSeq(), 6u);
}

TEST_F(ReceiverEndpointTest, LargeOrderedPacketsGoAsControlDatagrams) {
    auto rx = make();
    greeted(*rx);
    rx->setHostSupportsUdpBatch(true);
    // Batches are on and the packet is ordered, yet at 257 bytes it still travels as a control
    // datagram: size decides as well.
    Bytes text(257, 'a');
    text[0] = 25;
    ASSERT_TRUE(rx->sendControlPayload(text, 1, true));
    EXPECT_EQ(openControl(nextBytes()).packet, text);
}

// ---- reachability probe ----

TEST(ReceiverProbe, ASilentHostMeansNoAndStillGetsAGoodbye) {
    FakeHostSocket host;
    const auto start = std::chrono::steady_clock::now();
    // The probe is given no clock, so this test runs in real time, and a silent host costs the
    // whole 280 ms.
    EXPECT_FALSE(UdpReachabilityProbe::probe("127.0.0.1", host.port(), kSecret, kSlug, 280));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 280ms);
    const auto all = host.drain();
    // Two hellos and three goodbyes at least; this also keeps the subtraction below from wrapping
    // around.
    ASSERT_GE(all.size(), 5u);
    // The probe picks its own session id, so it is read from the first hello, and every later
    // datagram must carry the same one.
    const uint32_t id = base::readU32BE(all[0].bytes, 2);
    // A hello every 140 ms from the start, then three byes.
    const size_t hellos = all.size() - 3;
    // Hellos fall at 0 and 140 ms; whether one also leaves at 280 depends on timing at the
    // deadline.
    EXPECT_TRUE(hellos == 2 || hellos == 3) << hellos;
    for (size_t i = 0; i < all.size(); ++i)
        EXPECT_EQ(all[i].bytes,
                  P::buildHello(id, kSecret, kSlug, i < hellos ? P::kHello : P::kBye));
}

TEST(ReceiverProbe, OnlyAnAckForItsOwnSessionCounts) {
    // Declared before the host, so it outlives the reader thread that counts in it.
    int hellos = 0;
    FakeHostSocket host([&](FakeHostSocket& self, const FakeHostSocket::Datagram& d) {
        // Goodbyes get no answer and must not be counted as hellos.
        if (d.bytes[1] != P::kHello)
            return;
        const uint32_t id = base::readU32BE(d.bytes, 2);
        // Another session's ack to the first hello; the right one to the second.
        self.sendTo(d.from, P::buildAck(++hellos == 1 ? id + 1 : id));
    });
    EXPECT_TRUE(UdpReachabilityProbe::probe("127.0.0.1", host.port(), kSecret, kSlug, 800));
    const auto all = host.drain();
    // Two hellos and three goodbyes: the foreign ack did not end the probe, and the right one
    // stopped the hellos well before 800 ms.
    ASSERT_EQ(all.size(), 5u);
    EXPECT_EQ(all[1].bytes[1], P::kHello);
    for (size_t i = 2; i < 5; ++i)
        EXPECT_EQ(all[i].bytes[1], P::kBye);
}

TEST(ReceiverProbe, NeedsAnAddressAPassphraseAndASlug) {
    FakeHostSocket host;
    EXPECT_FALSE(UdpReachabilityProbe::probe("localhost", host.port(), kSecret, kSlug, 300));
    EXPECT_FALSE(UdpReachabilityProbe::probe("127.0.0.1", host.port(), "", kSlug, 300));
    EXPECT_FALSE(UdpReachabilityProbe::probe("127.0.0.1", host.port(), kSecret, "", 300));
    // None of the three calls may send anything, not even a goodbye: the arguments are rejected
    // before any datagram leaves.
    EXPECT_FALSE(host.next(50ms));
}

}  // namespace
}  // namespace transport
