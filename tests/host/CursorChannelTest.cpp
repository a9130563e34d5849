/*
 * Drives a CursorChannel with a fake cursor source and a manual clock, and checks the packets it
 * broadcasts and the callbacks it makes. The fixture's callbacks collect packets and count calls;
 * describe turns a packet into a few words, so that tests compare lists of strings. A test sets
 * what the viewers support and which cursor shows, starts the timer, then moves the clock tick by
 * tick, waiting for the channel to go idle before it touches shared state. The test of a hanging
 * lock poll cannot wait that way and polls in real time instead.
 */
#include <gtest/gtest.h>

#include <QColor>
#include <QImage>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "FakeCursorSource.h"
#include "base/Clock.h"
#include "host/CursorChannel.h"
#include "stream/StreamPacketsFromHost.h"

namespace host {
namespace {

using Packet = std::vector<uint8_t>;
using Sent = std::vector<std::string>;
using platform::CursorImage;

// A cursor packet or a lock state in a few words, so that a run of them compares as a list.
std::string describe(const Packet& packet) {
    // The first reader that accepts the packet decides its description. The legacy forms are
    // described without a sequence number, unlike the others.
    if (const auto lock = stream::readLockState(packet))
        return "lock " + std::to_string(lock->locked) + " credential " +
               std::to_string(lock->hasHostCredential);
    if (stream::readCursorImage(packet))
        return "image";
    const auto update = stream::readCursorUpdate(packet);
    if (!update)
        return "other";
    const std::string seq = " seq " + std::to_string(update->sequence);
    const std::string id = " id " + std::to_string(update->id);
    switch (update->kind) {
        case stream::CursorUpdateKind::standardCursor:
            return "standard" + seq + id;
        case stream::CursorUpdateKind::cachedCursorRef:
            return "ref" + seq + id;
        case stream::CursorUpdateKind::cursorDefinition:
            return "definition" + seq + id;
        case stream::CursorUpdateKind::legacyCursorDefinition:
            return "legacyDefinition" + id;
        case stream::CursorUpdateKind::legacyCachedCursorRef:
            return "legacyRef" + id;
    }
    return "other";
}

// The picture a cursor packet carries.
stream::CursorPicture pictureOf(const Packet& packet) {
    // An image packet is itself the picture, while an update holds one only optionally; without
    // one the result is an empty picture.
    if (const auto image = stream::readCursorImage(packet))
        return *image;
    const auto update = stream::readCursorUpdate(packet);
    return update && update->picture ? *update->picture : stream::CursorPicture{};
}

QImage decodePng(const stream::CursorPicture& picture) {
    return QImage::fromData(picture.png.data(), static_cast<int>(picture.png.size()), "PNG");
}

// Cursors that differ from each other only by colour.
CursorImage custom(int n) {
    // n + 1 goes into the blue byte of an opaque colour, so custom(0) is 0xff000001; the hot spot
    // is 3, 4.
    return FakeCursorSource::solid(32, 32, 0xff000000 | static_cast<uint32_t>(n + 1), 3, 4);
}

const CursorImage kArrow = FakeCursorSource::solid(24, 24, 0xff101010, 4, 4);
const CursorImage kBeam = FakeCursorSource::solid(9, 16, 0xff202020, 4, 8);

class CursorChannelTest : public ::testing::Test {
protected:
    void SetUp() override { makeChannel(1); }
    // The callbacks capture the fixture, so the channel goes while the members they use still
    // exist.
    void TearDown() override { channel.reset(); }

    void makeChannel(uint32_t firstCursorSeq) {
        // Destroys the old channel first; assignment alone would build the new one while the old
        // still used the same source, clock and counters.
        channel.reset();
        channel = std::make_unique<CursorChannel>(
            CursorChannel::Host{
                .broadcast =
                    [this](std::span<const uint8_t> p) {
                        // The span does not own its bytes, so they are copied. The lock is for a
                        // test that reads the list while the channel is still sending.
                        std::lock_guard guard(broadcastsMutex);
                        broadcasts.emplace_back(p.begin(), p.end());
                    },
                .setLatestCursorPacket = [this](std::optional<Packet> p) { latest = std::move(p); },
                .clientSupport = [this] { return support; },
                .exchangeReportedLocked =
                    [this](bool locked) { return std::exchange(reportedLocked, locked); },
                .isScreenLocked =
                    [this] {
                        // The gate comes before the read, so a poll held in it reports the lock
                        // state of the moment it is let go.
                        if (lockPollGate)
                            lockPollGate();
                        return screenLocked.load();
                    },
                .hasHostCredential = [] { return true; },
                .hasStreamSubscribers = [this] { return streamSubscribers; },
                .restartCapture = [this] { ++restarts; },
                .clipboardStart = [this] { ++clipboardStarts; },
                .clipboardTick = [this] { ++clipboardTicks; },
            },
            source, clock, firstCursorSeq);
    }

    // Starts the timer; its first tick has run when this returns.
    void start() {
        channel->startCursorPolling();
        channel->waitUntilIdle();
    }
    void tick(int count = 1) {
        for (int i = 0; i < count; ++i) {
            // One interval at a time, with a wait after each, so that count steps give count
            // separate ticks instead of one jump of the clock.
            clock.advance(CursorChannel::kTickInterval);
            channel->waitUntilIdle();
        }
    }
    void showAndTick(std::optional<CursorImage> cursor) {
        source->show(std::move(cursor));
        tick();
    }
    // What was broadcast since the last call.
    Sent sent() {
        std::lock_guard guard(broadcastsMutex);
        Sent described;
        // Packets stay in the list after they are reported, as tests look at broadcasts.back()
        // next; taken marks where the unreported ones begin.
        for (size_t i = taken; i < broadcasts.size(); ++i)
            described.push_back(describe(broadcasts[i]));
        taken = broadcasts.size();
        return described;
    }
    std::string latestDescribed() const { return latest ? describe(*latest) : "none"; }

    base::ManualClock clock;
    const std::shared_ptr<FakeCursorSource> source = std::make_shared<FakeCursorSource>();
    // Read by the channel on its queue, changed by the test only between waits for it.
    stream::ClientSupport support;
    // Holds what exchangeReportedLocked last stored; the callback returns the previous value,
    // which tells a change from a repeat.
    bool reportedLocked = false;
    // Atomic because the lock poll reads it on a thread of its own.
    std::atomic<bool> screenLocked = false;
    bool streamSubscribers = true;
    std::mutex broadcastsMutex;
    std::vector<Packet> broadcasts;
    // Runs inside each lock poll, on the lock poll's thread.
    std::function<void()> lockPollGate;
    size_t taken = 0;
    std::optional<Packet> latest;
    int restarts = 0;
    int clipboardStarts = 0;
    int clipboardTicks = 0;
    std::unique_ptr<CursorChannel> channel;
};

TEST_F(CursorChannelTest, SmallCursorsAreDrawnAtTwiceTheirSizeAndHugeOnesAreNotSent) {
    struct Case {
        int width;
        int height;
        std::optional<QSize> pixels;
    };
    // Cursors with both sides up to 96 are doubled, and 97 on one side is enough to stop that;
    // beyond 256 on one side, or with no area, nothing is sent.
    const Case cases[] = {
        {32, 32, QSize(64, 64)},  {20, 40, QSize(40, 80)},     {96, 96, QSize(192, 192)},
        {97, 60, QSize(97, 60)},  {128, 128, QSize(128, 128)}, {256, 256, QSize(256, 256)},
        {300, 300, std::nullopt}, {256, 257, std::nullopt},    {0, 0, std::nullopt},
    };
    start();
    sent();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        // Red at half coverage, premultiplied.
        showAndTick(FakeCursorSource::solid(c.width, c.height, 0x80800000, 2, 3));
        if (!c.pixels) {
            EXPECT_EQ(sent(), Sent{});
            continue;
        }
        ASSERT_EQ(sent(), Sent{"image"});
        const stream::CursorPicture picture = pictureOf(broadcasts.back());
        EXPECT_EQ(picture.hotX, 2);
        EXPECT_EQ(picture.hotY, 3);
        // The packet keeps the cursor's own size even when the PNG has twice the pixels.
        EXPECT_EQ(picture.width, c.width);
        EXPECT_EQ(picture.height, c.height);
        const QImage png = decodePng(picture);
        EXPECT_EQ(png.size(), *c.pixels);
        // PNG holds straight alpha: the premultiplied red 0x80 under alpha 0x80 comes back as 255
        // at alpha 128.
        EXPECT_EQ(png.pixelColor(png.width() / 2, png.height() / 2), QColor(255, 0, 0, 128));
    }
}

TEST_F(CursorChannelTest, WithoutCapabilitiesEveryChangeIsACursorImage) {
    start();
    for (const CursorImage& cursor : {custom(0), custom(1), custom(0)})
        showAndTick(cursor);
    EXPECT_EQ(sent(), (Sent{"image", "image", "image"}));
    EXPECT_EQ(latest, broadcasts.back());
    // Another cursor object with the same picture is no change.
    showAndTick(custom(0));
    EXPECT_EQ(sent(), Sent{});
}

TEST_F(CursorChannelTest, APictureIsTakenOnlyWhenTheSeedChangesOrWhenThereIsNone) {
    for (const bool seed : {true, false}) {
        SCOPED_TRACE(seed ? "with a seed" : "without a seed");
        makeChannel(1);
        source->offerSeed(seed);
        source->show(custom(0));
        start();
        EXPECT_EQ(sent(), Sent{"image"});
        const int looks = source->pictureLooks();
        tick(5);
        // Without a seed each of the five ticks has to take the picture to compare it, but an
        // equal picture still sends nothing.
        EXPECT_EQ(source->pictureLooks() - looks, seed ? 0 : 5);
        EXPECT_EQ(sent(), Sent{});
        channel->stopCursorPolling();
        channel->waitUntilIdle();
    }
}

TEST_F(CursorChannelTest, SequenceNumbersSkipZeroWhenTheyWrap) {
    // Starts two before the wrap: 0xFFFFFFFE, 0xFFFFFFFF, then 1 where 0 would come.
    makeChannel(0xFFFFFFFE);
    support.cursorV3 = true;
    start();
    for (int n = 0; n < 4; ++n)
        showAndTick(custom(n));
    EXPECT_EQ(sent(), (Sent{"definition seq 4294967294 id 1", "definition seq 4294967295 id 2",
                            "definition seq 1 id 3", "definition seq 2 id 4"}));
}

TEST_F(CursorChannelTest, VersionThreeViewerGetsStandardIdsReferencesAndDefinitions) {
    support.cursorV3 = true;
    source->setNamed("left_ptr", {kArrow});
    // A picture that two names share belongs to the first id.
    source->setNamed("pirate", {kArrow});
    source->setNamed("xterm", {kBeam});
    source->show(kArrow);
    start();
    EXPECT_EQ(sent(), Sent{"standard seq 1 id 1"});
    EXPECT_EQ(latestDescribed(), "standard seq 1 id 1");

    showAndTick(kBeam);
    // The cursor's own name counts before its picture.
    showAndTick(FakeCursorSource::solid(10, 10, 0xff777777, 0, 0, "text"));
    showAndTick(custom(0));
    const Packet definition = broadcasts.back();
    showAndTick(custom(1));
    showAndTick(custom(0));
    // Standard ids and cache ids are counted apart: custom(0) is defined as id 1 although the
    // arrow is standard id 1. Going back to it needs only a reference.
    EXPECT_EQ(sent(), (Sent{"standard seq 2 id 2", "standard seq 3 id 2", "definition seq 4 id 1",
                            "definition seq 5 id 2", "ref seq 6 id 1"}));
    EXPECT_EQ(latestDescribed(), "ref seq 6 id 1");
    const stream::CursorPicture picture = pictureOf(definition);
    EXPECT_EQ(picture.hotX, 3);
    EXPECT_EQ(picture.hotY, 4);
    EXPECT_EQ(picture.width, 32);
    EXPECT_EQ(decodePng(picture).pixelColor(0, 0), QColor(0, 0, 1, 255));

    // The standard table is built once, not at every start.
    const int namedLooks = source->namedLooks();
    EXPECT_GT(namedLooks, 0);
    channel->stopCursorPolling();
    start();
    EXPECT_EQ(source->namedLooks(), namedLooks);
}

TEST_F(CursorChannelTest, CacheOnlyViewerGetsLegacyMessagesAndJoinersGetThePicture) {
    support.cursorCache = true;
    source->setNamed("left_ptr", {kArrow});
    source->show(kArrow);
    start();
    // Without version 3 even a standard cursor travels as a picture.
    EXPECT_EQ(sent(), Sent{"legacyDefinition id 1"});
    // The broadcast is a definition, but the packet kept for later joiners is a plain image,
    // readable without a filled cache.
    EXPECT_EQ(latestDescribed(), "image");

    showAndTick(custom(0));
    EXPECT_EQ(sent(), Sent{"legacyDefinition id 2"});
    ASSERT_TRUE(latest);
    EXPECT_EQ(latestDescribed(), "image");
    EXPECT_EQ(pictureOf(*latest).png.size(), pictureOf(broadcasts.back()).png.size());
    const Packet joinerPacket = *latest;

    showAndTick(kArrow);
    EXPECT_EQ(sent(), Sent{"legacyRef id 1"});
    // A legacy reference leaves the joiners' packet as it was.
    EXPECT_EQ(latest, joinerPacket);
}

TEST_F(CursorChannelTest, CacheFillsToSixtyFourThenTheLeastRecentlyUsedGivesUpItsId) {
    support.cursorV3 = true;
    start();
    Sent expected;
    // Sequence numbers and ids both start at 1 and rise together while there is room, up to seq 64
    // with id 64.
    for (int n = 0; n < 64; ++n) {
        showAndTick(custom(n));
        expected.push_back("definition seq " + std::to_string(n + 1) + " id " +
                           std::to_string(n + 1));
    }
    EXPECT_EQ(sent(), expected);

    showAndTick(custom(0));   // touched: the least recently used is now custom(1), id 2
    showAndTick(custom(64));  // evicts custom(1)
    showAndTick(custom(1));   // new again; evicts custom(2), id 3
    showAndTick(custom(0));
    // An evicted cursor's id passes to the newcomer, and a reference uses up a sequence number
    // just as a definition does.
    EXPECT_EQ(sent(), (Sent{"ref seq 65 id 1", "definition seq 66 id 2", "definition seq 67 id 3",
                            "ref seq 68 id 1"}));
}

TEST_F(CursorChannelTest, LockStateIsPolledEvery250TicksAndUnlockingRestartsCapture) {
    start();  // tick 1
    screenLocked = true;
    // Tick 1 ran in start, so this ends at 249, one short of the poll.
    tick(248);
    EXPECT_EQ(sent(), Sent{});
    tick();  // 250
    EXPECT_EQ(sent(), Sent{"lock 1 credential 1"});
    EXPECT_EQ(restarts, 0);

    screenLocked = false;
    tick(250);
    EXPECT_EQ(sent(), Sent{"lock 0 credential 1"});
    EXPECT_EQ(restarts, 1);
    tick(250);
    EXPECT_EQ(sent(), Sent{});

    // Without a stream subscriber there is no capture to restart.
    screenLocked = true;
    tick(250);
    streamSubscribers = false;
    screenLocked = false;
    tick(250);
    EXPECT_EQ(sent(), (Sent{"lock 1 credential 1", "lock 0 credential 1"}));
    EXPECT_EQ(restarts, 1);
}

TEST_F(CursorChannelTest, ALockPollThatHangsHoldsUpNeitherTheCursorNorTheNextPolls) {
    std::promise<void> answer;
    // Shared, since the gate waits on it in each poll; once the value is set, later waits return
    // at once.
    std::shared_future<void> answered = answer.get_future().share();
    std::atomic<int> polls = 0;
    lockPollGate = [&] {
        ++polls;
        answered.wait();
    };
    // Waits in real time, up to 5000 sleeps of a millisecond. ready may run many times, which
    // matters for sent(), as that uses up what it returns.
    const auto eventually = [](auto ready) {
        for (int i = 0; i < 5000; ++i) {
            if (ready())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    };
    // A tick once the timer waits for it: the wait for idle would wait for the poll too.
    const auto tickAlone = [&] {
        // An advance before the timer has gone back to waiting could merge two ticks, so this
        // holds until a waiter for the next tick exists. A failing ASSERT_TRUE leaves only the
        // lambda.
        ASSERT_TRUE(clock.waitForWaiterUntil(clock.now() + CursorChannel::kTickInterval));
        clock.advance(CursorChannel::kTickInterval);
    };
    start();
    tick(248);
    tickAlone();  // 250: the poll starts and hangs
    ASSERT_TRUE(eventually([&] { return polls == 1; }));
    // The cursor goes on meanwhile, and the polls due while one hangs are left out.
    source->show(kBeam);
    // Runs from tick 250 to 550 and so passes 500, where a second poll would be due.
    for (int i = 0; i < 300; ++i)
        tickAlone();
    EXPECT_TRUE(eventually([&] { return sent() == Sent{"image"}; }));
    EXPECT_EQ(polls, 1);
    // Set before the gate opens, so that the held poll reads it.
    screenLocked = true;
    answer.set_value();
    channel->waitUntilIdle();
    EXPECT_EQ(sent(), Sent{"lock 1 credential 1"});
    // Ticks 551 to 800 contain one due poll, at 750.
    tick(250);
    EXPECT_EQ(polls, 2);
}

TEST_F(CursorChannelTest, ClipboardIsPolledEvery62Ticks) {
    // A second start neither doubles the timer nor skips the clipboard's fresh start.
    channel->startCursorPolling();
    start();
    EXPECT_EQ(clipboardStarts, 2);
    std::vector<int> ticksPolled;
    // Starts at 2 because start ran tick 1. A timer doubled by the second start would move the
    // numbers expected below.
    for (int tickNumber = 2; tickNumber <= 200; ++tickNumber) {
        const int before = clipboardTicks;
        tick();
        if (clipboardTicks != before)
            ticksPolled.push_back(tickNumber);
    }
    EXPECT_EQ(ticksPolled, (std::vector<int>{62, 124, 186}));
}

TEST_F(CursorChannelTest, CursorRequestAnswersTheRequesterOrEverybody) {
    for (const bool v3 : {true, false}) {
        SCOPED_TRACE(v3 ? "version 3" : "cache only");
        makeChannel(1);
        // The list and its mark go back together; a mark beyond the end would hide new packets.
        broadcasts.clear();
        taken = 0;
        support = {.cursorCache = !v3, .cursorV3 = v3};
        source->show(custom(0));
        start();
        EXPECT_EQ(sent(), Sent{v3 ? "definition seq 1 id 1" : "legacyDefinition id 1"});
        const stream::CursorPicture defined = pictureOf(broadcasts.back());

        std::vector<Packet> replies;
        const auto reply = [&replies](std::span<const uint8_t> p) {
            replies.emplace_back(p.begin(), p.end());
        };
        // A known id is answered to the requester alone, with a sequence number of its own in
        // version 3.
        channel->resendCachedCursorDefinition(1, reply);
        channel->waitUntilIdle();
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(describe(replies[0]), v3 ? "definition seq 2 id 1" : "legacyDefinition id 1");
        EXPECT_EQ(pictureOf(replies[0]).png.size(), defined.png.size());
        EXPECT_EQ(sent(), Sent{});

        // Id 9 was never given out, so the requester gets nothing and the current cursor goes to
        // everybody, as a reference because it is still cached.
        channel->resendCachedCursorDefinition(9, reply);
        channel->waitUntilIdle();
        EXPECT_EQ(replies.size(), 1u);
        EXPECT_EQ(sent(), Sent{v3 ? "ref seq 3 id 1" : "legacyRef id 1"});
    }
}

TEST_F(CursorChannelTest, ResetEmptiesTheCacheAndSendsTheCurrentCursorAfresh) {
    support.cursorV3 = true;
    start();
    showAndTick(custom(0));
    showAndTick(custom(1));
    // With true the channel polls at once: custom(1), still showing, is defined again as id 1. Ids
    // start over with the empty cache, while sequence numbers go on.
    channel->resetCursorCacheAsync(true);
    channel->waitUntilIdle();
    showAndTick(custom(0));
    EXPECT_EQ(sent(), (Sent{"definition seq 1 id 1", "definition seq 2 id 2",
                            "definition seq 3 id 1", "definition seq 4 id 2"}));

    // Without the forced poll the next tick finds the cursor new all the same.
    channel->resetCursorCacheAsync(false);
    channel->waitUntilIdle();
    EXPECT_EQ(sent(), Sent{});
    tick();
    EXPECT_EQ(sent(), Sent{"definition seq 5 id 1"});
}

TEST_F(CursorChannelTest, StopForgetsTheCursorAndTheJoinersPacketAndStopsLooking) {
    support.cursorV3 = true;
    source->show(custom(0));
    start();
    showAndTick(custom(1));
    EXPECT_EQ(sent(), (Sent{"definition seq 1 id 1", "definition seq 2 id 2"}));

    // A probe asked for just before stopping does not bring the cursor back.
    channel->scheduleFastCursorProbe();
    channel->stopCursorPolling();
    channel->waitUntilIdle();
    EXPECT_EQ(latest, std::nullopt);
    source->show(custom(2));
    channel->scheduleFastCursorProbe();
    tick(3);
    EXPECT_EQ(sent(), Sent{});
    EXPECT_EQ(latest, std::nullopt);

    start();
    // The id is back at 1 because stopping dropped the cache; the sequence continues at 3.
    EXPECT_EQ(sent(), Sent{"definition seq 3 id 1"});
}

TEST_F(CursorChannelTest, FastProbeLooksTwoMillisecondsLater) {
    start();
    source->show(custom(0));
    channel->scheduleFastCursorProbe();
    channel->scheduleFastCursorProbe();
    channel->waitUntilIdle();
    // The clock has not moved, so the probe is still pending.
    EXPECT_EQ(sent(), Sent{});
    const int looks = source->pictureLooks();
    clock.advance(CursorChannel::kFastProbeDelay);
    channel->waitUntilIdle();
    EXPECT_EQ(sent(), Sent{"image"});
    // Two requests while one was pending made one probe.
    EXPECT_EQ(source->pictureLooks() - looks, 1);
}

}  // namespace
}  // namespace host
