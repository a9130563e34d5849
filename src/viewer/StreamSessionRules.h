#pragma once

// The rules of a stream session that do not depend on its sockets: which carrier takes each
// of the viewer's packets, the adaptive bit rate, the labels after a datagram upgrade, the
// reconnection delays and the cursor sequence numbers.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <QString>

#include "stream/StreamPacketsFromViewer.h"

namespace viewer {

// The WebSocket a packet takes when no datagram carries it.
enum class PacketClass { stream, control };

struct ClientPacketCarrier {
    // Copies asked of the datagram carrier; none when the packet never goes by datagram.
    std::optional<int> datagramCopies;
    bool orderedDiscrete = false;  // sent as an ordered discrete event
    PacketClass packetClass = PacketClass::stream;

    bool operator==(const ClientPacketCarrier&) const = default;
};

// By the packet's type byte; an empty packet and an unknown type go on the stream WebSocket
// only.
ClientPacketCarrier clientPacketCarrier(std::span<const uint8_t> packet);

enum class WebSocketChoice { control, stream, none };

// While datagrams are in use every packet that does not go by datagram takes the control
// WebSocket (the stream WebSocket is closed then); otherwise its class decides, with the other
// socket as the fall-back.
WebSocketChoice chooseWebSocket(PacketClass packetClass, bool udpActive, bool controlReady,
                                bool hasStreamSocket);

// The ten steps of the bit-rate ladder, in kbit/s.
inline constexpr int kAbrLadderKbps[] = {600,  1000, 1500,  2200,  3500,
                                         5500, 8000, 12000, 18000, 25000};
inline constexpr int kAbrStepCount = 10;

// The highest step the ladder may reach for baseline round trip `baselineRttMs` and datagram
// loss `lossPermille` (0 without datagrams).
int abrCapStep(int baselineRttMs, int lossPermille, bool udpActive);

// The adaptive bit rate: one round per pong (and per lossy datagram statistics window) moves the
// step by measured round trip, dropped frames and loss.
class AdaptiveBitrate {
public:
    void reset(int step);
    int step() const { return step_; }
    // Raises the step to at least `step` (the datagram upgrade).
    void raiseTo(int step);
    int baselineRttMs() const { return baselineRttMs_; }
    void resetBaseline() { baselineRttMs_ = 0; }
    int stableRounds() const { return stableSeconds_; }
    int congestedStreak() const { return congestedStreak_; }

    // One round at `nowSeconds` (media clock). True when the step changed, so the session
    // announces it.
    bool evaluate(int rttMs, int dropped, int lossPermille, bool udpActive, double nowSeconds);

private:
    int step_ = 3;
    int baselineRttMs_ = 0;
    int stableSeconds_ = 0;
    int congestedStreak_ = 0;
    double lastAbrEvalWall_ = 0;
};

// The capability byte a viewer announces: the 4:4:4 bit only on a LAN route.
uint8_t clientCapabilityBits(const QString& routeLabel);

// What a finished hole punch makes of the route.
struct UpgradedRoute {
    QString routeLabel;
    int lowestStep = 0;
    bool wanPacing = true;

    bool operator==(const UpgradedRoute&) const = default;
};

UpgradedRoute upgradedRoute(const QString& peerIP, bool throughRelay);

// Seconds before automatic reconnection number `attempt` (from 1).
double autoReconnectDelaySeconds(int attempt);

// The mesh re-check's waits before each of its three checks.
inline constexpr int kMeshRecheckDelaysSeconds[] = {8, 12, 15};

// A cursor message's sequence number against the last one applied (0: none yet): a message
// without one (0) always passes; one that comes before the last in wrapping order is stale.
bool cursorSequenceIsStale(uint32_t lastApplied, uint32_t sequence);

// The virtual display that fits a video view of `width` × `height` points.
stream::MatchWindow matchWindowRequest(double widthPoints, double heightPoints, bool hiDpi,
                                       int targetFps);

// The display after `selectedId` in `ids`, wrapping; the first when `selectedId` is not there;
// none with fewer than two displays.
std::optional<uint32_t> nextRemoteDisplay(const std::vector<uint32_t>& ids, uint32_t selectedId);

// The round trip of a pong, in whole milliseconds, at least 1.
int roundTripMs(double pingWallSeconds, double nowSeconds);

}  // namespace viewer
