#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include <QString>
#include <QUuid>

namespace host {

// What the transports use of the host streaming engine. Stream sessions (datagram sessions
// and stream WebSockets) subscribe to its packets and hand it the viewers' commands.
class HostStreamEngineInterface {
public:
    // Takes one stream packet; the engine calls it from its own queues, so it must not block.
    using SendFn = std::function<void(std::span<const uint8_t> packet)>;

    virtual ~HostStreamEngineInterface() = default;

    // Stores the subscriber, replays what a newcomer needs (state, parameter sets, the last key
    // frame) through `send`, and starts capture with the first subscriber.
    virtual void addSubscriber(const QUuid& id, bool isUdp, SendFn send) = 0;
    // Removes a stream subscriber; an unknown id changes nothing. Capture stops with the last.
    virtual void removeSubscriber(const QUuid& id) = 0;
    // A control subscriber gets state, clipboard and (while some viewer streams over a socket)
    // cursor packets, after a replay of the current state; it never starts capture.
    virtual void addControlSubscriber(const QUuid& id, SendFn send) = 0;
    // Removes exactly that control subscriber; an unknown id changes nothing.
    virtual void removeControlSubscriber(const QUuid& id) = 0;
    // Carries out one client stream packet (types 16 … 38). `reply` reaches this client only
    // and may be called later, from other queues, any number of times.
    virtual void handleClientCommand(std::span<const uint8_t> packet, const QString& remotePublicIP,
                                     SendFn reply) = 0;
    // Returns at once; the next frame is encoded as a key frame.
    virtual void requestKeyFrame() = 0;
    // Starts a new count of frames skipped for pacing: a viewer has just been told how many
    // packets its socket dropped, so the two counts begin together.
    virtual void resetPacingDrops() = 0;
};

}  // namespace host
