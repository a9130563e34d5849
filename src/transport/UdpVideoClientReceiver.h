#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include <QString>

#include "base/Clock.h"
#include "base/DispatchQueue.h"
#include "transport/ClientMediaReceiver.h"
#include "transport/DiscreteBatchBuilder.h"
#include "transport/ReceiverStatistics.h"
#include "transport/Socks5UdpRelay.h"
#include "transport/UdpFecProto.h"
#include "transport/UdpSocket.h"

namespace transport {

// The viewer's end of the media datagrams: one UDP socket per stream session, greeting the
// host, receiving its frames and control datagrams (see ClientMediaReceiver) and carrying the
// viewer's own stream packets upstream. The stream session creates it, feeds it the measured
// round trip, and stops it when the session ends.
class UdpVideoClientReceiver final : public std::enable_shared_from_this<UdpVideoClientReceiver> {
public:
    using Stats = ReceiverStats;

    // All run on the receive loop's thread; the session hops to its own threads itself.
    struct Callbacks {
        std::function<void(std::span<const uint8_t> packet)> onPayload;
        // Video was lost for good: the session asks the host for a key frame.
        std::function<void()> onUnrecoverableVideoDrop = nullptr;
        std::function<void(const Stats&)> onStats = nullptr;
        // A line for the viewer's log, in English; none writes it to standard error.
        std::function<void(const QString& line)> onLog = nullptr;
    };

    struct Options {
        QString host;  // the host's IPv4 address, dotted
        uint16_t port = 6089;
        QString secret;  // the team passphrase
        QString slug;    // the host's slug, part of the hello's check value
        // What a finished hole punch hands over: the socket through which the host answered, the
        // session id its hellos used, and on the relay path the relay, through which every
        // datagram then travels wrapped. The relay is closed when create() fails.
        std::shared_ptr<UdpSocket> existingSocket;
        std::optional<uint32_t> existingSessionId;
        std::shared_ptr<Socks5UdpRelay> socks5Relay;
        base::Clock* clock = &base::Clock::system();
        // Asked of the kernel, which grants at most net.core.rmem_max: a key frame's shards
        // arrive faster than they are read. Tests ask for a stock system's limit.
        int receiveBufferBytes = 0x400000;
    };

    // None when the host is not an IPv4 literal, the relay cannot name it, or no socket opens.
    static std::shared_ptr<UdpVideoClientReceiver> create(Options options, Callbacks callbacks);
    // Stops first: a receiver dropped without stop() still says goodbye.
    ~UdpVideoClientReceiver();
    UdpVideoClientReceiver(const UdpVideoClientReceiver&) = delete;
    UdpVideoClientReceiver& operator=(const UdpVideoClientReceiver&) = delete;

    // Greets the host and starts receiving. Once; any thread.
    void start();
    // Sends what sendControlPayload() queued before the call, then says goodbye and closes the
    // socket and the relay. Final; any number of times, any thread.
    // Returns without waiting for the receive loop: a callback may still run until the loop's
    // current wake-up ends, so callbacks guard what they touch with the session's own
    // generation counter or weak reference.
    void stop();

    // Queues one of the viewer's stream packets for the host: as a sealed control datagram sent
    // redundantCopies times (4 ms apart, one sequence number), or, when orderedDiscrete and the
    // host takes batches, inside a batch that repeats the latest events. False when datagrams
    // cannot carry it (no passphrase, stopped): the session then uses its WebSocket.
    bool sendControlPayload(std::span<const uint8_t> packet, int redundantCopies,
                            bool orderedDiscrete);

    void setMeasuredRttMs(int rttMs);
    // The host's diagnostics announce whether it accepts discrete batches.
    void setHostSupportsUdpBatch(bool supported);

    uint32_t sessionId() const { return sessionId_; }

private:
    UdpVideoClientReceiver(Options options, Callbacks callbacks, const sockaddr_in& target,
                           std::vector<uint8_t> socks5Header, std::shared_ptr<UdpSocket> socket);

    static void receiveLoop(std::weak_ptr<UdpVideoClientReceiver> weak,
                            std::shared_ptr<UdpSocket> socket);
    void handleReceived(std::span<const uint8_t> datagram, base::Clock::TimePoint now);
    void sendControl(std::span<const uint8_t> datagram) const;
    void sendOn(const UdpSocket& socket, std::span<const uint8_t> datagram) const;
    // Sends on the control queue at `deadline` unless stopped by then or no longer wanted.
    void sendAt(base::Clock::TimePoint deadline, std::vector<uint8_t> datagram,
                std::function<bool(UdpVideoClientReceiver&)> stillWanted = {});
    void sendControlDatagram(const std::vector<uint8_t>& packet, int redundantCopies);
    void sendBatch(const std::vector<uint8_t>& packet, int redundantCopies);
    bool isStopped() const;
    int measuredRttMs() const;

    base::Clock& clock_;
    const QString secret_;
    const QString slug_;
    const std::optional<SessionKey> key_;
    const uint32_t sessionId_;
    const std::shared_ptr<Socks5UdpRelay> relay_;
    const std::vector<uint8_t> socks5Header_;  // empty without relay
    const sockaddr_in targetAddr_;             // the host, or the relay
    const Callbacks callbacks_;

    mutable std::mutex lock_;
    // None once stopped. Queued work may still hold it: it closes when the last holder lets go,
    // so a late send goes into a shut-down socket, never into a reused descriptor number.
    std::shared_ptr<UdpSocket> socket_;
    bool started_ = false;
    bool stopped_ = false;
    int measuredRttMs_ = 0;
    bool hostSupportsUdpBatch_ = false;
    uint32_t nextControlSeq_ = 1;
    uint32_t nextDiscreteSeq_ = 1;

    DiscreteBatchBuilder batches_;  // ctrlSendQueue_ only
    ClientMediaReceiver media_;     // the receive loop only

    // Declared last: destroyed first, so no queued work outlives the fields above.
    base::DispatchQueue recvQueue_;
    base::DispatchQueue ctrlSendQueue_;
};

}  // namespace transport
