/*
 * Holds the session's decisions as functions of their arguments, plus one small state machine that
 * moves the bit rate along a ladder of steps. A measured round trip, with drops and loss, goes
 * into AdaptiveBitrate, which takes its ceiling from abrCapStep and reports whether the step
 * moved. Nothing here sends or waits; the caller acts on the results. Only AdaptiveBitrate keeps
 * state between calls, so its rounds must come in time order.
 */
#include "viewer/StreamSessionRules.h"

#include <algorithm>
#include <cmath>

#include "stream/StreamPacketCodes.h"

namespace viewer {

namespace {

struct CarrierRow {
    uint8_t type;
    ClientPacketCarrier carrier;
};

constexpr PacketClass kStream = PacketClass::stream;
constexpr PacketClass kControl = PacketClass::control;

// Pointer motion and pings go once; discrete input goes twice as ordered events, so that a
// lost copy neither drops nor reorders a click; requests go twice; the capabilities three times.
const CarrierRow kCarrierTable[] = {
    {16, {1, false, kControl}},
    {17, {2, true, kControl}},
    {18, {2, true, kControl}},
    {19, {2, true, kControl}},
    {20, {std::nullopt, false, kStream}},
    {21, {2, false, kStream}},
    {22, {1, false, kControl}},
    {23, {std::nullopt, false, kControl}},
    {24, {2, false, kStream}},
    {25, {2, true, kControl}},
    {26, {std::nullopt, false, kStream}},
    {27, {2, false, kStream}},
    {28, {std::nullopt, false, kControl}},
    {29, {std::nullopt, false, kControl}},
    {30, {std::nullopt, false, kControl}},
    {31, {std::nullopt, false, kControl}},
    {32, {std::nullopt, false, kControl}},
    {33, {3, false, kControl}},
    {34, {1, false, kControl}},
    {35, {2, true, kControl}},
    {36, {2, false, kControl}},
    {37, {2, true, kControl}},
    {38, {std::nullopt, false, kControl}},
};

}  // namespace

// Only the first byte is read. Type 33 gives three datagram copies in the control class; type 20
// gives no copy count, so it stays on a WebSocket of the stream class.
ClientPacketCarrier clientPacketCarrier(std::span<const uint8_t> packet) {
    if (packet.empty())
        return {};
    for (const CarrierRow& row : kCarrierTable)
        if (row.type == packet[0])
            return row.carrier;
    return {};
}

WebSocketChoice chooseWebSocket(PacketClass packetClass, bool udpActive, bool controlReady,
                                bool hasStreamSocket) {
    if ((udpActive || packetClass == PacketClass::control) && controlReady)
        return WebSocketChoice::control;
    if (hasStreamSocket)
        return WebSocketChoice::stream;
    // Reached with the control socket ready only for a stream packet without datagrams whose own
    // socket is missing.
    if (controlReady)
        return WebSocketChoice::control;
    return WebSocketChoice::none;
}

// The tests run from the best case down, so their order matters. A baseline of 45 ms with
// datagrams and a loss of 35 permille passes the tests for 160 and 80 and stops at 30: step 6, or
// 8000 kbit/s.
int abrCapStep(int baselineRttMs, int lossPermille, bool udpActive) {
    const int loss = udpActive ? lossPermille : 0;
    if (baselineRttMs <= 20 && loss < 30)
        return 9;
    if (!udpActive)
        return 5;
    if (loss >= 160)
        return 4;
    if (loss >= 80)
        return 5;
    if (loss >= 30)
        return 6;
    return 7;
}

// The time of the last round is kept, so the 0.8 s spacing also holds across a reset.
void AdaptiveBitrate::reset(int step) {
    step_ = step;
    baselineRttMs_ = 0;
    stableSeconds_ = 0;
    congestedStreak_ = 0;
}

void AdaptiveBitrate::raiseTo(int step) {
    step_ = std::max(step_, step);
}

bool AdaptiveBitrate::evaluate(int rttMs, int dropped, int lossPermille, bool udpActive,
                               double nowSeconds) {
    // A round with drops is never skipped.
    if (dropped == 0 && nowSeconds - lastAbrEvalWall_ < 0.8)
        return false;
    lastAbrEvalWall_ = nowSeconds;

    // Zero means no baseline yet. A faster round trip is taken at once, a slower one only by 3
    // percent: 40 with a round of 100 gives 41.8, cut to 41, so a short spike hardly moves what
    // later rounds are compared with.
    if (baselineRttMs_ == 0 || rttMs < baselineRttMs_)
        baselineRttMs_ = rttMs;
    else
        baselineRttMs_ = static_cast<int>(0.97 * baselineRttMs_ + 0.03 * rttMs);
    const int baseline = baselineRttMs_;
    const int loss = udpActive ? lossPermille : 0;
    const int cap = abrCapStep(baseline, loss, udpActive);

    // A step above the ceiling drops straight to it, without waiting for a second bad round, and
    // both counters start again.
    if (cap < step_) {
        stableSeconds_ = 0;
        congestedStreak_ = 0;
        step_ = cap;
        return true;
    }

    // One dropped frame is forgiven, except under datagram loss of 80 permille or more.
    const int allowance = (udpActive && loss >= 80) ? 0 : 1;
    const bool congested = dropped > allowance || rttMs > 380 || rttMs > baseline + 90;
    if (!congested) {
        congestedStreak_ = 0;
        // The middle ground: not bad enough to step down, but it restarts the count of stable
        // rounds. With a baseline of 40, a round trip of 86 to 130 lands here.
        if (dropped > 0 || rttMs >= 300 || rttMs > baseline + 45) {
            stableSeconds_ = 0;
            return false;
        }
        if (++stableSeconds_ < 5)
            return false;
        stableSeconds_ = 0;
        // Five stable rounds buy one step, never past the ceiling; at the ceiling nothing changes
        // and nothing is announced.
        const int next = std::min(step_ + 1, cap);
        if (next == step_)
            return false;
        step_ = next;
        return true;
    }

    stableSeconds_ = 0;
    ++congestedStreak_;
    // A single congested round is normally only counted. Heavy loss with a drop, or five drops,
    // acts at once.
    const bool act =
        congestedStreak_ >= 2 || (udpActive && loss >= 120 && dropped > 0) || dropped >= 5;
    if (!act)
        return false;
    congestedStreak_ = 0;
    const int stepDown = (dropped >= 5 || rttMs > baseline + 160) ? 2 : 1;
    // With datagrams the floor is 3, below the lowest ceiling of 4. From step 4, six drops ask for
    // step 2 and get 3.
    const int floor = udpActive ? 3 : 0;
    const int next = std::max(step_ - stepDown, floor);
    if (next == step_)
        return false;
    step_ = next;
    return true;
}

uint8_t clientCapabilityBits(const QString& routeLabel) {
    using namespace stream::ClientCapabilityBits;
    const uint8_t common = hevc | cursorCache | inputV2 | cursorV3 | fps120;
    // The prefix also matches the "LAN·UDP" label that upgradedRoute gives.
    return routeLabel.startsWith(QStringLiteral("LAN")) ? (common | hevc444) : common;
}

UpgradedRoute upgradedRoute(const QString& peerIP, bool throughRelay) {
    // Tested first, because behind a relay the peer's address says nothing about the path.
    if (throughRelay)
        return {QStringLiteral("Proxy·UDP"), 5, true};
    // 10.126. is the outside mesh's range, which is not a LAN.
    const bool privateRange =
        (peerIP.startsWith(QStringLiteral("192.168.")) ||
         peerIP.startsWith(QStringLiteral("10.")) || peerIP.startsWith(QStringLiteral("172."))) &&
        !peerIP.startsWith(QStringLiteral("10.126."));
    if (privateRange)
        return {QStringLiteral("LAN·UDP"), 7, false};
    return {QStringLiteral("P2P·UDP"), 4, true};
}

double autoReconnectDelaySeconds(int attempt) {
    static constexpr double kDelays[] = {1.5, 2, 2.5, 3, 4, 5};
    // Attempt 1 waits 1.5 s; attempt 6 and later ones wait 5 s.
    return kDelays[std::clamp(attempt - 1, 0, 5)];
}

bool cursorSequenceIsStale(uint32_t lastApplied, uint32_t sequence) {
    if (sequence == 0 || lastApplied == 0)
        return false;
    // The unsigned difference wraps and its sign gives the order: from 0xFFFFFFFE to 3 is +5, so
    // not stale; from 10 to 7 is -3, so stale. An equal number passes.
    return static_cast<int32_t>(sequence - lastApplied) < 0;
}

stream::MatchWindow matchWindowRequest(double widthPoints, double heightPoints, bool hiDpi,
                                       int targetFps) {
    const long w = std::lround(widthPoints);
    const long h = std::lround(heightPoints);
    stream::MatchWindow match;
    // Clamping comes before the narrowing cast. Clearing the low bit makes the size even, 1281
    // becoming 1280, and cannot go under the minimum, which is even itself.
    match.width = static_cast<uint16_t>(std::clamp<long>(w, 800, 3840) & ~1L);
    match.height = static_cast<uint16_t>(std::clamp<long>(h, 600, 2400) & ~1L);
    match.hiDpi = hiDpi;
    match.refreshHz = static_cast<uint8_t>(std::clamp(targetFps, 60, 120));
    return match;
}

std::optional<uint32_t> nextRemoteDisplay(const std::vector<uint32_t>& ids, uint32_t selectedId) {
    if (ids.size() < 2)
        return std::nullopt;
    const auto it = std::find(ids.begin(), ids.end(), selectedId);
    if (it == ids.end() || std::next(it) == ids.end())
        return ids.front();
    return *std::next(it);
}

int roundTripMs(double pingWallSeconds, double nowSeconds) {
    // At least 1 also because AdaptiveBitrate reads a baseline of 0 as not yet measured.
    return std::max(1, static_cast<int>((nowSeconds - pingWallSeconds) * 1000.0));
}

}  // namespace viewer
