#pragma once

#include <netinet/in.h>

#include <array>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include <QString>
#include <QUuid>

#include "base/Clock.h"
#include "base/DispatchQueue.h"
#include "base/LanAddress.h"
#include "base/TimerSource.h"
#include "host/DatagramServerControl.h"
#include "host/HostStreamEngineInterface.h"
#include "transport/ControlSequenceFilter.h"
#include "transport/FrameIdAllocator.h"
#include "transport/HostPacketRouting.h"
#include "transport/PunchLog.h"
#include "transport/RedundancyPolicy.h"
#include "transport/ReedSolomonFEC.h"
#include "transport/StunHelper.h"
#include "transport/UdpFecProto.h"
#include "transport/UdpSocket.h"

namespace transport {

// The host end of the media datagrams on UDP port 6089. Clients authenticate with a hello whose
// check value proves they know the team passphrase and this host's slug; each session becomes a
// stream subscriber of the engine. Client control datagrams, discrete batches, loss reports and
// retransmission requests are accepted here; every stream packet the engine sends to a session
// leaves as a sealed control datagram or as an erasure-coded, paced frame of shard datagrams.
// For viewers behind address translators it learns how the internet sees its socket and answers
// their punch requests with a spray of punch-acks.
class UdpVideoHostServer final : public host::DatagramServerControl,
                                 public std::enable_shared_from_this<UdpVideoHostServer> {
public:
    static constexpr uint16_t kDefaultPort = 6089;

    struct Options {
        uint16_t port = kDefaultPort;  // 0: any free port (tests)
        QString punchLogPath;          // udp-punch.log in the configuration folder
        base::Clock* clock = &base::Clock::system();
        // This host's LAN address for punch replies; tests name a loopback one.
        std::function<QString()> lanAddress = base::getPrimaryLanIPv4;
        // Told why start() could not open the port, in English, for the host's log.
        std::function<void(const QString& englishReason)> onBindFailed = nullptr;
    };

    // A viewer's wish to move its stream onto direct datagrams: every address and port under
    // which it may be reached, as its punch request names them.
    struct PunchRequest {
        uint32_t sessionId = 0;
        QString clientPubIP;
        uint16_t clientPort1 = 0;
        uint16_t clientPort2 = 0;
        std::vector<StunEndpoint> extraEndpoints;
        QString clientLanIP;
        uint16_t clientLanPort = 0;
    };
    // Where the viewer is to send its hellos.
    struct PunchReply {
        QString ip;  // empty when the public endpoint is unknown
        uint16_t port = 0;
        QString lanIp;
        uint16_t lanPort = 0;
    };
    using PunchCompletion = std::function<void(const PunchReply&)>;
    // One request never makes the host send to more endpoints than this.
    static constexpr size_t kMaxPunchEndpoints = 16;
    // Burst-loss pacing ends with a clean report this long after the last report of a run.
    static constexpr auto kBurstLossPacingHold = std::chrono::seconds(10);

    // A frame as sent, kept for retransmission. Nothing changes it once stored: when a newer
    // frame takes its ring slot and the slot held the last reference, its buffer carries the
    // next frame.
    struct RecentSentFrame {
        uint32_t frameId = 0;
        uint8_t flags = 0;
        std::shared_ptr<ReedSolomonFEC::EncodedFrame> encoded;
    };

    // `engine` must outlive the server.
    static std::shared_ptr<UdpVideoHostServer> create(host::HostStreamEngineInterface& engine,
                                                      Options options);
    ~UdpVideoHostServer() override;

    // Applies the passphrase and slug; when not running, opens the socket and starts the receive
    // loop and the session sweep. True when the server runs afterwards.
    bool start(const QString& authSecret, const QString& slug);
    // Shuts the socket down, ends the sweep and forgets every session (their subscribers go
    // too). Returns once the receive loop has ended and the descriptor is closed: queued frames
    // and punch sprays let go of the socket at their next check, so a start() right after binds
    // the port again. Called on one of the server's own threads it cannot wait for them.
    void stop();
    // Sessions and the socket stay; hellos from now on are checked against the new pair.
    void updateConfig(const QString& authSecret, const QString& slug);

    bool isRunning() const;
    uint16_t boundPort() const;  // 0 when not running
    void logPunch(const QString& text) { punchLog_.append(text); }

    // The media socket's address and port as the internet sees them, asked of the STUN servers
    // from that very socket and kept for 25 s. Blocks for up to about min(timeoutMs, 650 ms),
    // and 450 ms more when the mainland server has to be asked too. Not on the main thread.
    std::optional<StunEndpoint> discoverPublicEndpoint(int timeoutMs);
    // Returns at once. On the punch queue: calls `completion` with the host's endpoints, then
    // sends punch-acks towards every endpoint of the viewer until its hello arrives, so that the
    // address translators on both sides let the hellos through.
    void handlePunchRequest(PunchRequest request, PunchCompletion completion);

    // The sending side: the engine's packets for one session, and single control datagrams.
    void handleHostPacket(uint32_t sessionId, std::span<const uint8_t> packet);
    void sendEncryptedControl(const sockaddr_in& to, uint32_t sessionId, const SessionKey& key,
                              std::span<const uint8_t> payload, bool redundant);

    // DatagramServerControl
    void setPacing(int bitrateKbps, int fps, bool isLan) override;
    host::DatagramDiagSnapshot consumeDiagSnapshot() override;
    void punch(const stream::PunchRequest& request,
               std::function<void(const stream::PunchReply& reply)> completion) override;

    int sessionCount() const;

private:
    struct UdpClient {
        QUuid subId = QUuid::createUuid();
        uint32_t sessionId = 0;
        sockaddr_in addr{};
        base::Clock::TimePoint lastSeen;
        ControlSequenceFilter sequences;
        uint32_t nextDownstreamCtrlSeq = 1;
        int adaptiveLossPermille = 0;
        int adaptiveMaxBurst = 0;
        bool hasFeedback = false;
        // Key frames and blocks go out at a bounded rate from a report with a run of lost
        // shards until the reports have been clean for a while.
        bool burstLossPacing = false;
        base::Clock::TimePoint lastBurstReport;
        FrameIdAllocator frameIds;
        std::array<std::optional<RecentSentFrame>, 256> videoSentRing;
        std::array<std::optional<RecentSentFrame>, 64> auxSentRing;
    };

    // What a frame needs from its session, copied when its id was assigned.
    struct FrameJob {
        uint64_t generation = 0;
        uint32_t sessionId = 0;
        uint32_t frameId = 0;
        bool isVideo = false;
        uint8_t flags = 0;
        std::shared_ptr<UdpSocket> socket;
        sockaddr_in addr{};
        std::optional<SessionKey> key;
        bool hasFeedback = false;
        int lossPermille = 0;
        int maxBurst = 0;
        bool burstLossPacing = false;
        FrameClass frameClass = FrameClass::config;
        // The packet in a buffer that the frame's shards go out of; with a key, where the sealed
        // box will hold it: after room for the nonce, before room for the tag.
        ReedSolomonFEC::ShardBuffer payload;
    };

    // Opens once the descriptor of the socket it was made with is closed.
    struct ClosedLatch {
        std::mutex mutex;
        std::condition_variable opened;
        bool closed = false;
    };

    UdpVideoHostServer(host::HostStreamEngineInterface& engine, Options options);

    // Whether the server still runs the generation that work was queued under.
    bool isCurrent(uint64_t generation) const;
    // Sleeps for `pause` unless the server stops first; false when it did.
    bool pauseUnlessStopped(std::chrono::microseconds pause, uint64_t generation);
    bool onOwnThread() const;

    static void receiveLoop(std::weak_ptr<UdpVideoHostServer> weak,
                            std::shared_ptr<UdpSocket> socket, uint64_t generation);
    // `generation`: the one the receive loop reading `socket` belongs to.
    void handleDatagram(const std::shared_ptr<UdpSocket>& socket, uint64_t generation,
                        std::span<const uint8_t> d, const sockaddr_in& from);
    void handleHelloOrBye(const std::shared_ptr<UdpSocket>& socket, uint64_t generation,
                          std::span<const uint8_t> d, const sockaddr_in& from);
    void handleControl(std::span<const uint8_t> d, const sockaddr_in& from);
    void handleDiscreteBatch(std::span<const uint8_t> d, const sockaddr_in& from);
    void handleFeedback(std::span<const uint8_t> d);
    void handleNack(std::span<const uint8_t> d);
    void pruneExpiredClients();
    void handleStunAnswer(std::span<const uint8_t> d, const sockaddr_in& from);
    bool waitForStunAnswer(uint64_t answersBefore, uint64_t generation, int timeoutMs);
    void runPunchRequest(const PunchRequest& request, const PunchCompletion& completion);
    bool punchStopped(uint32_t sessionId, uint64_t generation) const;
    std::optional<std::vector<uint8_t>> openSealed(std::span<const uint8_t> d);
    host::HostStreamEngineInterface::SendFn replyTo(uint32_t sessionId, const sockaddr_in& addr,
                                                    std::optional<SessionKey> key, bool lossy);

    void sendFrame(FrameJob job);
    void sendBlocks(FrameJob& job, std::span<const uint8_t> payload,
                    std::optional<FrameBlocks> split, double ratio, int minParity);
    void storeSent(uint32_t sessionId, const RecentSentFrame& frame, bool countForDiag);
    // The smallest buffer of a frame that left its ring that holds `bytes` without growing,
    // else a new one; and the way back for buffers that carried no frame.
    ReedSolomonFEC::ShardBuffer takeShardBuffer(size_t bytes);
    void keepShardBuffer(ReedSolomonFEC::ShardBuffer buffer);
    void keepShardBufferLocked(ReedSolomonFEC::ShardBuffer buffer);
    void sendVideoFrameShards(const UdpSocket& socket, const sockaddr_in& to, uint32_t frameId,
                              uint8_t flags, const ReedSolomonFEC::EncodedFrame& encoded,
                              uint64_t generation, bool burstLossPacing);
    static void sendShardRange(const UdpSocket& socket, const sockaddr_in& to, uint32_t frameId,
                               uint8_t flags, const ReedSolomonFEC::EncodedFrame& encoded,
                               int startIdx, int endIdx);
    std::shared_ptr<UdpSocket> currentSocket() const;

    host::HostStreamEngineInterface& engine_;
    const Options options_;
    base::Clock& clock_;
    PunchLog punchLog_;

    mutable std::mutex lock_;
    std::shared_ptr<UdpSocket> socket_;
    std::shared_ptr<ClosedLatch> socketClosed_;
    uint64_t generation_ = 0;
    bool running_ = false;
    QString authSecret_;
    std::optional<SessionKey> aesKey_;
    QString expectedSlug_;
    std::map<uint32_t, UdpClient> clients_;
    int queuedVideoCount_ = 0;
    int pacingBitrateKbps_ = 5500;
    int pacingFps_ = 60;
    bool pacingIsLan_ = false;
    int diagNackCount_ = 0;
    double diagMaxPacedMs_ = 0;
    int diagMaxQueueDepth_ = 0;
    int diagDataShards_ = 0;
    int diagParityShards_ = 0;
    int diagOversizeDropped_ = 0;
    std::vector<ReedSolomonFEC::ShardBuffer> spareShardBuffers_;
    std::optional<StunEndpoint> cachedPublic_;
    base::Clock::TimePoint cachedPublicAt_;
    // Counts accepted STUN answers; every answer wakes every caller waiting for one.
    uint64_t stunAnswerCount_ = 0;
    std::condition_variable stunAnswered_;
    std::condition_variable stopping_;
    StunTransactions stunTransactions_;

    // Declared last: destroyed first, so no queued work outlives the fields above. The timer
    // goes before the queue it runs on.
    base::DispatchQueue recvQueue_;
    base::DispatchQueue sendQueue_;
    base::DispatchQueue ctrlSendQueue_;
    base::DispatchQueue punchQueue_;
    std::unique_ptr<base::TimerSource> cleanupTimer_;
};

}  // namespace transport
