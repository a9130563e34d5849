// The rules a datagram session follows, each as a table of cases.

#include <gtest/gtest.h>

#include "transport/ControlSequenceFilter.h"
#include "transport/FrameIdAllocator.h"
#include "transport/RedundancyPolicy.h"
#include "transport/ShardPacer.h"

using namespace transport;

namespace {

// All steps go through one filter, so their order matters. Keys are recognised by number, which
// lets a late 4 through after 5, but only once. Moves are held against the newest move instead, so
// 4 after 5 is stale. Number 0 is applied each time and is not remembered.
TEST(ControlSequenceFilter, AppliesEachCommandOncePointerMovesOnlyWhenNewer) {
    ControlSequenceFilter f;
    constexpr uint8_t kKey = 19, kMove = ControlSequenceFilter::kPointerMove;
    struct Step {
        uint32_t seq;
        uint8_t type;
        bool applied;
    };
    // Key 5 and move 5 are both applied: having seen a number as a key does not make a move with
    // that number a duplicate.
    const Step steps[] = {
        {5, kKey, true},
        {5, kKey, false},
        {4, kKey, true},
        {4, kKey, false},
        {0, kKey, true},
        {0, kKey, true},
        {5, kMove, true},
        {4, kMove, false},
        {6, kMove, true},
        {6, kMove, false},
        {0, kMove, true},
        {7, ControlSequenceFilter::kRelativeMove, true},
        {6, ControlSequenceFilter::kRelativeMove, false},
    };
    for (const Step& s : steps)
        EXPECT_EQ(f.acceptControl(s.seq, s.type), s.applied) << s.seq << "/" << int(s.type);
    // Moves are never remembered one by one.
    EXPECT_EQ(f.recentControlSeqs(), (std::set<uint32_t>{4, 5}));
}

TEST(ControlSequenceFilter, MouseButtonsMoveThePointerOrder) {
    ControlSequenceFilter f;
    // The button raises the mark that moves are compared with. Without that, the late move 9 would
    // pull the pointer back to where it was before the click.
    EXPECT_TRUE(f.acceptControl(10, ControlSequenceFilter::kMouseButton));
    EXPECT_FALSE(f.acceptControl(9, ControlSequenceFilter::kPointerMove));
    EXPECT_TRUE(f.acceptControl(11, ControlSequenceFilter::kPointerMove));
}

TEST(ControlSequenceFilter, SeenSetIsCutToTheNewest128) {
    ControlSequenceFilter f;
    for (uint32_t seq = 1; seq <= 257; ++seq)
        ASSERT_TRUE(f.acceptControl(seq, 19));
    // The set is cut only when it grows past 256 entries: number 257 triggers it, and the newest
    // 128 are 130 to 257.
    EXPECT_EQ(*f.recentControlSeqs().begin(), 130u);
    EXPECT_EQ(f.recentControlSeqs().size(), 128u);
    // These 43 more bring the set to 128 + 43 = 171 entries, still below the next cut, so 130
    // remains the oldest.
    for (uint32_t seq = 258; seq <= 300; ++seq)
        ASSERT_TRUE(f.acceptControl(seq, 19));
    EXPECT_EQ(*f.recentControlSeqs().begin(), 130u);
    EXPECT_EQ(*f.recentControlSeqs().rbegin(), 300u);
    EXPECT_EQ(f.recentControlSeqs().size(), 171u);
    // A late duplicate that fell out of the set is applied again.
    EXPECT_TRUE(f.acceptControl(100, 19));
    // 200 lies within 130 to 300 and is still known as a duplicate.
    EXPECT_FALSE(f.acceptControl(200, 19));
}

// Unlike control commands, an entry that arrives late is lost: 7 is refused after 8 although it
// was not seen before.
TEST(ControlSequenceFilter, DiscreteEntriesApplyOnlyWhenNewerThanTheLast) {
    ControlSequenceFilter f;
    EXPECT_TRUE(f.acceptDiscrete(8));
    EXPECT_FALSE(f.acceptDiscrete(7));
    EXPECT_FALSE(f.acceptDiscrete(8));
    EXPECT_TRUE(f.acceptDiscrete(9));
    // Number 0 passes without being compared and does not reset the mark, so 9 is still refused
    // afterwards.
    EXPECT_TRUE(f.acceptDiscrete(0));
    EXPECT_TRUE(f.acceptDiscrete(0));
    EXPECT_FALSE(f.acceptDiscrete(9));
}

TEST(FrameIdAllocator, DroppableIdsHangOffTheLastReference) {
    FrameIdAllocator ids;
    EXPECT_FALSE(ids.nextDroppable());  // none before the first reference
    for (uint32_t want = 1; want <= 5; ++want)
        EXPECT_EQ(ids.nextReference(), want);
    // A droppable id is 0x40000000, plus the last reference id shifted left by two, plus a count
    // from 1. For reference 5 that is 5 << 2 = 0x14, so the first one ends in 0x15.
    EXPECT_EQ(ids.nextDroppable(), 0x40000015u);
    EXPECT_EQ(ids.nextDroppable(), 0x40000016u);
    EXPECT_EQ(ids.nextDroppable(), 0x40000017u);
    // The count has two bits and starts at 1, so a reference carries at most three droppable
    // frames. A fourth would run into the ids of the next reference; the caller gets none until
    // nextReference moves on.
    EXPECT_FALSE(ids.nextDroppable());
    EXPECT_EQ(ids.nextReference(), 6u);
    EXPECT_EQ(ids.nextDroppable(), 0x40000019u);
}

TEST(FrameIdAllocator, IdSpacesWrap) {
    FrameIdAllocator ids;
    // The largest reference id has 28 bits. Shifted left by two it still stays below bit 30, which
    // marks droppable ids, so the two ranges cannot meet.
    ids.nextVideoFrameId = 0x0FFFFFFF;
    EXPECT_EQ(ids.nextReference(), 0x0FFFFFFFu);
    EXPECT_EQ(ids.nextDroppable(), 0x40000000u | (0x0FFFFFFFu << 2) | 1u);
    // The wrap goes to 1 and leaves out 0.
    EXPECT_EQ(ids.nextReference(), 1u);
    ids.nextAuxFrameId = 0xFFFFFFFF;
    EXPECT_EQ(ids.nextAuxiliary(), 0xFFFFFFFFu);
    // Auxiliary ids keep their top bit through the wrap, which holds them apart from both video
    // ranges; 0x80000000 itself is left out.
    EXPECT_EQ(ids.nextAuxiliary(), 0x80000001u);
    EXPECT_EQ(ids.nextAuxiliary(), 0x80000002u);
}

// Each class has its own rows, tried from the strongest down, and the first whose loss or burst
// limit is reached decides. Without feedback the class gets a fixed default, whatever the numbers
// say.
TEST(RedundancyPolicy, FirstMatchingRowOfEachClass) {
    struct Case {
        FrameClass cls;
        bool feedback;
        int loss, burst;
        Redundancy want;
    };
    using F = FrameClass;
    // Many cases sit right at a limit. A key frame at loss 149 misses the row for 150, but its
    // burst of 3 still earns {0.55, 5}. Burst does not help config, where loss 4 with burst 9
    // stays at {0.2, 1}. A droppable frame with burst 1 gets ratio 0 but a minimum of one parity
    // shard.
    const Case cases[] = {
        {F::config, false, 0, 0, {0.4, 2}},
        {F::config, true, 120, 0, {0.6, 4}},
        {F::config, true, 5, 0, {0.4, 2}},
        {F::config, true, 4, 9, {0.2, 1}},
        {F::sound, false, 0, 0, {0.35, 1}},
        {F::sound, true, 0, 0, {0, 0}},
        {F::sound, true, 120, 0, {0.6, 3}},
        {F::sound, true, 10, 2, {0.45, 2}},
        {F::sound, true, 0, 1, {0.25, 1}},
        {F::keyVideo, false, 0, 0, {0.4, 2}},
        {F::keyVideo, true, 220, 0, {0.85, 7}},
        {F::keyVideo, true, 150, 0, {0.7, 6}},
        {F::keyVideo, true, 149, 3, {0.55, 5}},
        {F::keyVideo, true, 30, 0, {0.38, 3}},
        {F::keyVideo, true, 4, 1, {0.25, 2}},
        {F::keyVideo, true, 4, 0, {0.15, 1}},
        {F::droppableVideo, false, 0, 0, {0.12, 1}},
        {F::droppableVideo, true, 100, 0, {0.16, 1}},
        {F::droppableVideo, true, 500, 0, {0.3, 1}},
        {F::droppableVideo, true, 0, 1, {0, 1}},
        {F::droppableVideo, true, 4, 0, {0, 0}},
        {F::referenceVideo, false, 0, 0, {0.2, 1}},
        {F::referenceVideo, true, 210, 0, {0.75, 5}},
        {F::referenceVideo, true, 130, 0, {0.58, 4}},
        {F::referenceVideo, true, 0, 3, {0.42, 3}},
        {F::referenceVideo, true, 30, 0, {0.28, 2}},
        {F::referenceVideo, true, 10, 1, {0.16, 1}},
        {F::referenceVideo, true, 9, 1, {0.08, 1}},
    };
    for (const Case& c : cases) {
        const Redundancy got = redundancyFor(c.cls, c.feedback, c.loss, c.burst);
        EXPECT_DOUBLE_EQ(got.ratio, c.want.ratio)
            << int(c.cls) << " L=" << c.loss << " B=" << c.burst;
        EXPECT_EQ(got.minParity, c.want.minParity)
            << int(c.cls) << " L=" << c.loss << " B=" << c.burst;
    }
}

// The window is the frame's bits divided by a sending rate, then cut to a cap. On a wide area link
// the rate is 35 Mbit/s or four times the stream's rate, whichever is more, and it rises when
// frames queue up.
TEST(ShardPacer, PlansForLanAndWideArea) {
    using M = PacingPlan::Mode;
    struct Case {
        const char* what;
        int total, size, kbps, fps;
        bool lan;
        int queued;
        uint8_t flags;
        M mode;
        // Seconds over which the shards are spread; compared only where the mode is paced.
        double window;
        bool burstLoss = false;
    };
    // At 60 fps, 40 shards of 1156 bytes need 369920 bits / 35e6 = 10.6 ms, so the 3.5 ms cap for
    // ordinary frames applies. At 120 fps a quarter of the frame interval, 2.1 ms, is lower and
    // takes over. Key frames and blocks may use up to 24 ms: 60 shards need 15.9 ms and fit, 200
    // would need 52.8 ms and are cut. Fifteen shards of 100 bytes would take 0.34 ms, too short to
    // be worth pacing.
    const Case cases[] = {
        {"lan, 36 shards at once", 36, 1156, 5000, 60, true, 1, 0, M::allAtOnce, 0},
        {"lan, 37 shards in bursts", 37, 1156, 5000, 60, true, 1, 0, M::lanBursts, 0},
        {"wan, 14 shards at once", 14, 1156, 5000, 60, false, 1, 0, M::allAtOnce, 0},
        {"wan, 40 shards capped", 40, 1156, 5000, 60, false, 1, 0, M::paced, 0.0035},
        {"wan, key frame window", 60, 1156, 5000, 60, false, 1, 0x01, M::paced,
         60 * 1156 * 8 / 35e6},
        {"wan, key frame capped", 200, 1156, 5000, 60, false, 1, 0x01, M::paced, 0.024},
        {"wan, window too short to pace", 15, 100, 5000, 60, false, 1, 0, M::allAtOnce, 0},
        {"wan, block cap", 2000, 1156, 5000, 60, false, 1, 0x20, M::paced, 0.024},
        {"wan, 120 fps cap", 40, 1156, 5000, 120, false, 1, 0, M::paced, 0.25 / 120},
        {"wan, queue of 3 spreads faster", 16, 1156, 5000, 60, false, 3, 0, M::paced,
         16 * 1156 * 8 / 87.5e6},
        {"wan, queue of 2", 16, 1156, 5000, 60, false, 2, 0, M::paced, 16 * 1156 * 8 / 56e6},
        {"wan, fast stream", 40, 1156, 40000, 60, false, 1, 0x01, M::paced, 40 * 1156 * 8 / 160e6},
        // Reports of lost runs: key frames and blocks at 24 Mbit/s or twice the stream's rate,
        // on a local network too; other frames as before.
        {"burst loss, lan key frame", 100, 1156, 5000, 60, true, 1, 0x01, M::paced,
         100 * 1156 * 8 / 24e6, true},
        {"burst loss, lan block", 100, 1156, 5000, 60, true, 3, 0x20, M::paced,
         100 * 1156 * 8 / 24e6, true},
        {"burst loss, wan key frame past the usual cap", 200, 1156, 5000, 60, false, 1, 0x01,
         M::paced, 200 * 1156 * 8 / 24e6, true},
        {"burst loss, fast stream", 100, 1156, 20000, 60, false, 1, 0x21, M::paced,
         100 * 1156 * 8 / 40e6, true},
        {"burst loss, tiny key frame at once", 2, 100, 5000, 60, true, 1, 0x01, M::allAtOnce, 0,
         true},
        {"burst loss, lan delta frame in bursts", 37, 1156, 5000, 60, true, 1, 0, M::lanBursts, 0,
         true},
        {"burst loss, wan delta frame capped", 40, 1156, 5000, 60, false, 1, 0, M::paced, 0.0035,
         true},
    };
    for (const Case& c : cases) {
        const PacingPlan p =
            planPacing(c.total, c.size, c.kbps, c.fps, c.lan, c.queued, c.flags, c.burstLoss);
        EXPECT_EQ(p.mode, c.mode) << c.what;
        // The expected windows are quotients of doubles, hence a tolerance in place of equality.
        if (c.mode == M::paced) {
            EXPECT_NEAR(p.windowSeconds, c.window, 1e-9) << c.what;
            EXPECT_EQ(p.groupSize, 4) << c.what;
        }
        // Bursts on a local network are larger than paced groups, 10 shards against 4.
        if (c.mode == M::lanBursts) {
            EXPECT_EQ(p.groupSize, 10) << c.what;
        }
    }
}

}  // namespace
