// The session rules that need no socket: the carrier of each client packet, the WebSocket
// choice, the bit-rate ladder and its rounds, the route after a hole punch, reconnection
// delays, cursor sequence numbers, the window-matching display and display cycling.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "stream/StreamPacketsFromViewer.h"
#include "viewer/StreamSessionRules.h"

namespace viewer {
namespace {

constexpr PacketClass kStream = PacketClass::stream;
constexpr PacketClass kControl = PacketClass::control;

// Goes through the types 16 to 38 one by one, then values on both sides of that range. A new
// packet type needs a row here, or it falls under the default of the last rows.
TEST(StreamSessionRulesCarrier, EveryClientTypeHasItsCopiesOrderAndSocket) {
    struct Case {
        std::vector<uint8_t> packet;
        ClientPacketCarrier carrier;
    };
    // An empty count is not the same as 1: these packets have no number of datagram copies at all,
    // while the others name how often they are repeated.
    const std::optional<int> none;
    const Case cases[] = {
        {{16}, {1, false, kControl}},              // pointerMove
        {{17}, {2, true, kControl}},               // mouseButton
        {{18}, {2, true, kControl}},               // scrollWheel
        {{19}, {2, true, kControl}},               // keyEvent
        {{20}, {none, false, kStream}},            // qualityCoarse
        {{21}, {2, false, kStream}},               // keyFrameRequest
        {{22, 0, 0, 0, 1}, {1, false, kControl}},  // ping, the type byte decides
        {{23}, {none, false, kControl}},           // clientClipboard
        {{24}, {2, false, kStream}},               // audioToggle
        {{25}, {2, true, kControl}},               // textInput
        {{26}, {none, false, kStream}},            // micPacket
        {{27}, {2, false, kStream}},               // qualitySettings
        {{28}, {none, false, kControl}},           // virtualDisplayChange
        {{29}, {none, false, kControl}},           // unlockRequest
        {{30}, {none, false, kControl}},           // selectDisplay
        {{31}, {none, false, kControl}},           // videoAck
        {{32}, {none, false, kControl}},           // punchRequest
        {{33}, {3, false, kControl}},              // clientCapabilities
        {{34}, {1, false, kControl}},              // relativeMove
        {{35}, {2, true, kControl}},               // gesture
        {{36}, {2, false, kControl}},              // cursorRequest
        {{37}, {2, true, kControl}},               // releaseAllInputs
        {{38}, {none, false, kControl}},           // matchWindow
        {{}, {none, false, kStream}},
        {{0}, {none, false, kStream}},
        {{15}, {none, false, kStream}},
        {{39}, {none, false, kStream}},
        {{255, 16}, {none, false, kStream}},
    };
    for (const Case& c : cases) {
        // An empty packet has no type byte to show, so the trace prints -1 for it.
        SCOPED_TRACE(c.packet.empty() ? -1 : int(c.packet[0]));
        const ClientPacketCarrier got = clientPacketCarrier(c.packet);
        EXPECT_EQ(got.datagramCopies, c.carrier.datagramCopies);
        EXPECT_EQ(got.orderedDiscrete, c.carrier.orderedDiscrete);
        EXPECT_EQ(got.packetClass, c.carrier.packetClass);
    }
}

// While datagrams are inactive, each class prefers its own socket and falls back to the other.
// Once they are active, both classes prefer the control socket, and the stream socket serves only
// when control is not ready. With neither open, the packet is dropped.
TEST(StreamSessionRulesWebSocket, DatagramsSendEverythingOnControlAndEachSocketBacksTheOther) {
    using W = WebSocketChoice;
    struct Case {
        // Printed on failure, since the three flags alone would not tell which rule broke.
        const char* name;
        PacketClass packetClass;
        bool udpActive, controlReady, hasStreamSocket;
        W choice;
    };
    const Case cases[] = {
        {"both open: control packet on control", kControl, false, true, true, W::control},
        {"both open: stream packet on stream", kStream, false, true, true, W::stream},
        {"control not ready: control packet on stream", kControl, false, false, true, W::stream},
        {"no stream socket: stream packet on control", kStream, false, true, false, W::control},
        {"datagrams: a refused stream packet on control", kStream, true, true, false, W::control},
        {"datagrams with both open: stream packet still on control", kStream, true, true, true,
         W::control},
        {"datagrams, control not ready: the stream socket if any", kStream, true, false, true,
         W::stream},
        {"nothing open: control packet dropped", kControl, false, false, false, W::none},
        {"nothing open: stream packet dropped", kStream, false, false, false, W::none},
        {"datagrams, nothing open: dropped", kControl, true, false, false, W::none},
    };
    for (const Case& c : cases)
        EXPECT_EQ(chooseWebSocket(c.packetClass, c.udpActive, c.controlReady, c.hasStreamSocket),
                  c.choice)
            << c.name;
}

// The rows of the rule overlap, so their order counts: a baseline of 5 ms would earn step 9, but
// with datagrams and a loss of 200 per mille it gets 4.
TEST(StreamSessionRulesAbrCap, FirstMatchingRowOfBaselineAndLossGivesTheCeiling) {
    struct Case {
        int baselineMs, lossPermille;
        bool udpActive;
        int cap, capKbps;
    };
    // The values sit on both sides of each limit: 20 and 21 ms for the baseline, and 29 and 30, 79
    // and 80, 159 and 160 per mille for the loss. Without datagrams a baseline above 20 ms gives
    // 5, whatever its height.
    const Case cases[] = {
        {20, 29, true, 9, 25000},  {1, 0, true, 9, 25000},    {20, 0, false, 9, 25000},
        {5, 500, false, 9, 25000},  // loss counts only with datagrams
        {21, 0, false, 5, 5500},   {400, 0, false, 5, 5500},  {20, 30, true, 6, 8000},
        {21, 0, true, 7, 12000},   {100, 29, true, 7, 12000}, {100, 30, true, 6, 8000},
        {100, 79, true, 6, 8000},  {100, 80, true, 5, 5500},  {100, 159, true, 5, 5500},
        {100, 160, true, 4, 3500}, {5, 200, true, 4, 3500},   {900, 1000, true, 4, 3500},
    };
    for (const Case& c : cases) {
        const int cap = abrCapStep(c.baselineMs, c.lossPermille, c.udpActive);
        EXPECT_EQ(cap, c.cap) << "B " << c.baselineMs << " L " << c.lossPermille
                              << (c.udpActive ? " datagrams" : " WebSocket");
        // Ties the step to its rate, so that a change to the ladder is noticed even where the
        // steps stay the same.
        EXPECT_EQ(kAbrLadderKbps[c.cap], c.capKbps);
    }
    EXPECT_EQ(kAbrLadderKbps[0], 600);
    EXPECT_EQ(kAbrLadderKbps[3], 2200);
}

// Rounds one second apart, starting well past the rate limit's zero.
class StreamSessionRulesAbr : public ::testing::Test {
protected:
    // Moves the time first and then evaluates, so the gap is the distance to the previous round.
    // The default of one second is longer than the 0.8 s limit; a shorter gap tests the limit
    // itself.
    bool round(int rtt, int dropped = 0, int loss = 0, bool udp = false, double gap = 1.0) {
        now += gap;
        return abr.evaluate(rtt, dropped, loss, udp, now);
    }

    // Healthy rounds until one changes the step; the number of rounds taken.
    int roundsUntilChange(int rtt, bool udp, int limit = 20) {
        // Returns -1 when the step holds for all the rounds, 20 by default, or four times the five
        // that a climb takes. Healthy rounds counted before the call shorten the result.
        for (int i = 1; i <= limit; ++i)
            if (round(rtt, 0, 0, udp))
                return i;
        return -1;
    }

    AdaptiveBitrate abr;
    double now = 100;
};

// A round trip of 5 ms allows the highest ceiling over either transport, so only the count of
// healthy rounds slows the climb.
TEST_F(StreamSessionRulesAbr, ALanClimbsFromSevenToNineOneStepPerFiveHealthyRounds) {
    for (const bool udp : {false, true}) {
        SCOPED_TRACE(udp ? "datagrams" : "WebSocket");
        abr.reset(7);
        EXPECT_EQ(roundsUntilChange(5, udp), 5);
        EXPECT_EQ(abr.step(), 8);
        // The count starts again after each step, so the next climb takes five full rounds and not
        // just one more.
        EXPECT_EQ(abr.stableRounds(), 0);
        EXPECT_EQ(roundsUntilChange(5, udp), 5);
        EXPECT_EQ(abr.step(), 9);
        // Step 9 is both the ceiling and the top of the ladder: twenty more healthy rounds must
        // not go past it.
        EXPECT_EQ(roundsUntilChange(5, udp), -1);
        EXPECT_EQ(abr.step(), 9);
        EXPECT_EQ(kAbrLadderKbps[abr.step()], 25000);
    }
}

// From 3 the ladder climbs to 4 and to 5, five rounds each, and then stays: above 20 ms without
// datagrams the ceiling is 5.
TEST_F(StreamSessionRulesAbr, WithoutDatagramsAFortyMillisecondBaselineStopsAtFive) {
    abr.reset(3);
    EXPECT_EQ(roundsUntilChange(40, false), 5);
    EXPECT_EQ(roundsUntilChange(40, false), 5);
    EXPECT_EQ(abr.step(), 5);
    EXPECT_EQ(roundsUntilChange(40, false), -1);
    EXPECT_EQ(abr.step(), 5);

    // A step above the ceiling comes down in the very first round.
    abr.reset(7);
    // The ceiling is applied without waiting for congestion: the round is healthy, yet the step
    // falls by two at once, from 7 to 5.
    EXPECT_TRUE(round(40));
    EXPECT_EQ(abr.step(), 5);
}

// The same 400 ms means more on a link that usually answers in 50 ms than on one that needs 300,
// so the first loses two steps and the second one.
TEST_F(StreamSessionRulesAbr, TwoRoundsOfFourHundredLowerByTwoOnALowBaselineAndByOneOnAHighOne) {
    struct Case {
        int baselineMs;
        int stepAfter;
    };
    for (const Case c : {Case{50, 3}, Case{300, 4}}) {
        SCOPED_TRACE(c.baselineMs);
        abr.reset(5);
        round(c.baselineMs);
        // The first round after a reset sets the baseline outright. In the second case this also
        // shows that the baseline of the first one is forgotten, as it would rise only slowly from
        // 50.
        ASSERT_EQ(abr.baselineRttMs(), c.baselineMs);
        // The first congested round is only counted. The second acts and clears the count, so a
        // further drop needs two new ones.
        EXPECT_FALSE(round(400));
        EXPECT_EQ(abr.step(), 5);
        EXPECT_EQ(abr.congestedStreak(), 1);
        EXPECT_TRUE(round(400));
        EXPECT_EQ(abr.step(), c.stepAfter);
        EXPECT_EQ(abr.congestedStreak(), 0);
    }
}

TEST_F(StreamSessionRulesAbr, AHealthyRoundBetweenTwoCongestedOnesChangesNothing) {
    abr.reset(5);
    round(50);
    EXPECT_FALSE(round(400));
    // The healthy round sets the count back to 0, so the next slow round is the first again and
    // the step stays at 5.
    EXPECT_FALSE(round(50));
    EXPECT_EQ(abr.congestedStreak(), 0);
    EXPECT_FALSE(round(400));
    EXPECT_EQ(abr.step(), 5);
}

TEST_F(StreamSessionRulesAbr, FiveDroppedFramesLowerByTwoAtOnceEvenWithinTheRateLimit) {
    abr.reset(5);
    round(50);
    // Comes 0.1 s after the previous round, where a round without drops would be skipped. Five
    // drops are enough to act without a second round: 5 becomes 3.
    EXPECT_TRUE(round(50, 5, 0, false, 0.1));
    EXPECT_EQ(abr.step(), 3);

    // Fewer drops within the limit are still evaluated: two such rounds lower by one.
    EXPECT_FALSE(round(50, 4, 0, false, 0.1));
    EXPECT_EQ(abr.congestedStreak(), 1);
    // Lowers by one only, from 3 to 2, although the baseline is low: the round trip is still at
    // its usual 50 ms, unlike the two rounds of 400 that cost two steps.
    EXPECT_TRUE(round(50, 2, 0, false, 0.1));
    EXPECT_EQ(abr.step(), 2);
}

TEST_F(StreamSessionRulesAbr, RoundsWithoutDropsCloserThanEightTenthsOfASecondAreSkipped) {
    abr.reset(5);
    // The rounds fall at 1.0, 1.75, 1.8 and 2.3 s. The first is more than 0.8 s past the limit's
    // zero and counts; the second is skipped; the third is measured from 1.0 and counts; the
    // fourth comes 0.5 s after the third and is skipped.
    now = 1.0;
    round(50, 0, 0, false, 0.0);
    ASSERT_EQ(abr.stableRounds(), 1);
    EXPECT_FALSE(round(50, 0, 0, false, 0.75));
    EXPECT_EQ(abr.stableRounds(), 1);
    // The skipped round did not move the reference time: 0.8 s after the first round counts.
    EXPECT_FALSE(round(50, 0, 0, false, 0.05));
    EXPECT_EQ(abr.stableRounds(), 2);
    // A skipped congested round does not count either.
    EXPECT_FALSE(round(400, 0, 0, false, 0.5));
    EXPECT_EQ(abr.congestedStreak(), 0);
    EXPECT_EQ(abr.stableRounds(), 2);
}

TEST_F(StreamSessionRulesAbr, ATolerableBlipRestartsTheCountOfHealthyRounds) {
    struct Case {
        const char* name;
        int steadyRtt, blipRtt, dropped;
    };
    // Each blip is too bad to count as healthy and too mild to count as congested. The second is
    // only 20 ms over its baseline, so it is the height of 300 that matters there; the third is 50
    // over, past the limit of 45.
    const Case blips[] = {{"one dropped frame", 50, 50, 1},
                          {"rtt 300 on a high baseline", 280, 300, 0},
                          {"rtt more than 45 over the baseline", 50, 100, 0}};
    for (const Case& blip : blips) {
        SCOPED_TRACE(blip.name);
        abr.reset(3);
        // Four healthy rounds, one short of a climb. If the blip did not clear them, the next
        // healthy round would already raise the step instead of the fifth.
        for (int i = 0; i < 4; ++i)
            round(blip.steadyRtt);
        EXPECT_FALSE(round(blip.blipRtt, blip.dropped));
        EXPECT_EQ(abr.stableRounds(), 0);
        EXPECT_EQ(abr.congestedStreak(), 0);
        EXPECT_EQ(abr.step(), 3);
        EXPECT_EQ(roundsUntilChange(blip.steadyRtt, false), 5);
        EXPECT_EQ(abr.step(), 4);
    }
}

TEST_F(StreamSessionRulesAbr, HeavyDatagramLossCapsAtFourAndActsOnASingleDrop) {
    abr.reset(7);
    // No frame was dropped and the round trip is short: the loss alone lowers the ceiling to 4,
    // and the step follows it from 7 in one round.
    EXPECT_TRUE(round(5, 0, 200, true));
    EXPECT_EQ(abr.step(), 4);

    // Without datagrams the same loss figure is not loss at all.
    abr.reset(7);
    EXPECT_FALSE(round(5, 0, 200, false));
    EXPECT_EQ(abr.step(), 7);

    // From 80 per mille one dropped frame is congestion; from 120 it acts at once.
    abr.reset(5);
    // At 100 per mille the ceiling is 5, so it does not interfere and the step stays. The single
    // drop, which would be tolerated without loss, now counts as congestion.
    EXPECT_FALSE(round(30, 1, 100, true));
    EXPECT_EQ(abr.congestedStreak(), 1);
    EXPECT_EQ(abr.step(), 5);
    abr.reset(5);
    // The ceiling at 120 per mille is still 5, so the fall to 4 comes from the dropped frame and
    // not from the ceiling.
    EXPECT_TRUE(round(30, 1, 120, true));
    EXPECT_EQ(abr.step(), 4);
    // A slow round without a drop waits for a second one, whatever the loss.
    abr.reset(5);
    round(30, 0, 120, true);
    EXPECT_FALSE(round(400, 0, 120, true));
    EXPECT_EQ(abr.congestedStreak(), 1);
    EXPECT_EQ(abr.step(), 5);
}

// Five drops ask for two steps down. With datagrams the fall from 4 ends at 3, without them it
// reaches 2, and from 1 it ends at the bottom of the ladder.
TEST_F(StreamSessionRulesAbr, DatagramsNeverGoBelowStepThree) {
    struct Case {
        int from;
        bool udp;
        int to;
        bool changed;
    };
    const Case cases[] = {{4, true, 3, true},
                          {3, true, 3, false},
                          {4, false, 2, true},
                          {1, false, 0, true},
                          {0, false, 0, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "from " << c.from << (c.udp ? " datagrams" : ""));
        abr.reset(c.from);
        // Sets the baseline to 30 ms, where the ceilings of 5 and 7 lie above every starting step;
        // what changes next is therefore due to the drops.
        round(30, 0, 0, c.udp);
        // The result says whether the step really moved: a round that wants to go lower but
        // already stands on the floor returns false.
        EXPECT_EQ(round(30, 5, 0, c.udp, 0.1), c.changed);
        EXPECT_EQ(abr.step(), c.to);
    }
}

TEST_F(StreamSessionRulesAbr, TheBaselineTakesEveryLowerRoundTripAndRisesSlowly) {
    abr.reset(5);
    round(100);
    EXPECT_EQ(abr.baselineRttMs(), 100);
    round(200);
    // A reading 100 ms higher raises the baseline by only 3, so a spell of congestion does not
    // pass for the normal state; the lower 60 below is taken over at once.
    EXPECT_EQ(abr.baselineRttMs(), 103);
    round(60);
    EXPECT_EQ(abr.baselineRttMs(), 60);
    abr.resetBaseline();
    // After the baseline is reset the next reading is taken whole; a slow rise from 60 would end
    // far below 150.
    round(150);
    EXPECT_EQ(abr.baselineRttMs(), 150);
}

TEST(StreamSessionRulesUpgrade, ThePeerAddressAndTheRelayNameTheRoute) {
    struct Case {
        const char* peerIP;
        bool relay;
        UpgradedRoute route;
    };
    const Case cases[] = {
        {"10.126.1.2", false, {"P2P·UDP", 4, true}},
        {"10.0.0.5", false, {"LAN·UDP", 7, false}},
        {"172.20.0.3", false, {"LAN·UDP", 7, false}},
        {"192.168.1.20", false, {"LAN·UDP", 7, false}},
        {"10.12.0.1", false, {"LAN·UDP", 7, false}},
        {"203.0.113.9", false, {"P2P·UDP", 4, true}},
        {"192.169.0.1", false, {"P2P·UDP", 4, true}},
        {"203.0.113.9", true, {"Proxy·UDP", 5, true}},
        {"10.0.0.5", true, {"Proxy·UDP", 5, true}},
    };
    for (const Case& c : cases) {
        const UpgradedRoute got = upgradedRoute(QString::fromUtf8(c.peerIP), c.relay);
        EXPECT_EQ(got.routeLabel, c.route.routeLabel) << c.peerIP << (c.relay ? " relay" : "");
        EXPECT_EQ(got.lowestStep, c.route.lowestStep) << c.peerIP;
        EXPECT_EQ(got.wanPacing, c.route.wanPacing) << c.peerIP;
    }
}

// The lowest step of a route is a floor at the time of the upgrade: 2 is lifted to 4, while a
// ladder that has already reached 8 keeps its place.
TEST(StreamSessionRulesUpgrade, TheUpgradeRaisesTheLadderButNeverLowersIt) {
    AdaptiveBitrate abr;
    const int lowest = upgradedRoute(QStringLiteral("203.0.113.9"), false).lowestStep;
    abr.reset(2);
    abr.raiseTo(lowest);
    EXPECT_EQ(abr.step(), 4);
    abr.reset(8);
    abr.raiseTo(lowest);
    EXPECT_EQ(abr.step(), 8);
}

TEST(StreamSessionRulesUpgrade, OnlyALanRouteAnnounces444) {
    struct Case {
        const char* routeLabel;
        uint8_t bits;
    };
    // The two masks differ in a single bit, 0x04, which only the labels of a local route get. The
    // others, with or without datagrams, get the smaller mask.
    const Case cases[] = {{"LAN·UDP", 0x3F},   {"LAN", 0x3F},      {"P2P·UDP", 0x3B},
                          {"Proxy·UDP", 0x3B}, {"CF+Proxy", 0x3B}, {"", 0x3B}};
    for (const Case& c : cases)
        EXPECT_EQ(clientCapabilityBits(QString::fromUtf8(c.routeLabel)), c.bits)
            << '"' << c.routeLabel << '"';
}

TEST(StreamSessionRulesReconnect, DelaysGrowToFiveSecondsAndStayThere) {
    // Attempts count from 1, hence the shift by one in the index. Attempt 6 reaches 5 seconds and
    // later ones stay there, so a large count neither grows the delay nor runs off a table.
    const double expected[] = {1.5, 2, 2.5, 3, 4, 5, 5, 5};
    for (int attempt = 1; attempt <= 8; ++attempt)
        EXPECT_EQ(autoReconnectDelaySeconds(attempt), expected[attempt - 1]) << attempt;
    EXPECT_EQ(autoReconnectDelaySeconds(1000), 5);
}

TEST(StreamSessionRulesCursor, OnlyAnOlderSequenceInWrappingOrderIsStale) {
    struct Case {
        uint32_t lastApplied, sequence;
        bool stale;
    };
    // Distances are taken modulo 2^32: from 4294967295 to 1 is a step of 2 forward, so 1 is newer,
    // and the reverse is stale. From 1, the number 0x80000000 is 0x7fffffff ahead and newer, while
    // 0x80000001 is exactly half the range away and counts as behind. Sequence 0 is not stale even
    // after 7.
    const Case cases[] = {
        {7, 5, true},
        {7, 8, false},
        {7, 7, false},
        {4294967295u, 1, false},
        {1, 4294967295u, true},
        {7, 0, false},
        {0, 0x80000001u, false},  // nothing applied yet
        // Up to half the range ahead is newer; one further is behind.
        {1, 0x80000000u, false},
        {1, 0x80000001u, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(cursorSequenceIsStale(c.lastApplied, c.sequence), c.stale)
            << c.sequence << " after " << c.lastApplied;
}

TEST(StreamSessionRulesMatchWindow, TheViewIsClampedRoundedDownToEvenAndRefreshIsSixtyToOneTwenty) {
    struct Case {
        double width, height;
        bool hiDpi;
        int targetFps;
        stream::MatchWindow match;
    };
    // Sizes are rounded to the nearest whole number before they are made even: 1279.5 gives 1280,
    // where cutting it off would give 1278, and 1600.6 gives 1601 and then 1600. The limits are
    // 800 to 3840 for the width and 600 to 2400 for the height, so an empty view asks for 800x600.
    const Case cases[] = {
        {1511, 500, true, 30, {1510, 600, true, 60}},
        {4000, 1000, true, 60, {3840, 1000, true, 60}},
        {1280, 720, false, 120, {1280, 720, false, 120}},
        {1280, 720, false, 144, {1280, 720, false, 120}},
        {1279.5, 720.4, false, 90, {1280, 720, false, 90}},
        {1600.6, 900.6, true, 60, {1600, 900, true, 60}},
        {500, 3000, false, 60, {800, 2400, false, 60}},
        {0, 0, false, 0, {800, 600, false, 60}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(matchWindowRequest(c.width, c.height, c.hiDpi, c.targetFps), c.match)
            << c.width << "×" << c.height << " at " << c.targetFps;
}

TEST(StreamSessionRulesDisplays, TheNextDisplayWrapsAndAMissingSelectionGivesTheFirst) {
    const std::vector<uint32_t> abc = {11, 22, 33};
    EXPECT_EQ(nextRemoteDisplay(abc, 22), 33u);
    EXPECT_EQ(nextRemoteDisplay(abc, 33), 11u);
    EXPECT_EQ(nextRemoteDisplay(abc, 11), 22u);
    // A selected display that has gone away is not an error: cycling starts over at the first.
    EXPECT_EQ(nextRemoteDisplay(abc, 99), 11u);
    EXPECT_EQ(nextRemoteDisplay({5, 6}, 6), 5u);
    EXPECT_EQ(nextRemoteDisplay({5}, 5), std::nullopt);
    // With one display there is nothing to switch to, so the result is empty even when the
    // selection is not in the list.
    EXPECT_EQ(nextRemoteDisplay({5}, 9), std::nullopt);
    EXPECT_EQ(nextRemoteDisplay({}, 0), std::nullopt);
}

TEST(StreamSessionRulesRoundTrip, WholeMillisecondsAndNeverBelowOne) {
    struct Case {
        double ping, now;
        int ms;
    };
    // Times are in seconds and the fraction of a millisecond is cut off: 25.5 ms gives 25. Zero,
    // 0.4 ms and a clock that went backwards all give 1, so a caller never sees a round trip of
    // zero or less.
    const Case cases[] = {{100.0, 100.0, 1},     {100.0, 100.0004, 1}, {100.0, 99.0, 1},
                          {100.0, 100.0255, 25}, {100.0, 100.5, 500},  {0.25, 2.0, 1750}};
    for (const Case& c : cases)
        EXPECT_EQ(roundTripMs(c.ping, c.now), c.ms) << c.now - c.ping << " s";
}

}  // namespace
}  // namespace viewer
