#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include <QString>

#include "base/Clock.h"
#include "base/DispatchQueue.h"
#include "platform/VideoDecoder.h"
#include "viewer/VideoPicture.h"

namespace stream {
class OpusAudioPlayer;
}

namespace viewer {

// The first reader of every packet a host sends to a viewer. It takes the media packets
// (parameter sets, video frames, sound), decodes the video on its own queue and hands each
// picture to the renderer; the sound goes straight to the Opus player. Everything else is left
// to the session's packet handling.
//
// A generation ties packets to one connection and one transport: the session advances it when
// it reconnects or moves the video to direct datagrams, and packets that still carry an older
// one are dropped.
class StreamMediaPipeline {
public:
    // Called on the media queue, except where noted.
    struct Callbacks {
        std::function<void(int width, int height, QString codecLabel)> onFormatChanged;
        std::function<void()> onFirstFrameRendered;  // first picture after a reset
        std::function<void()> onNeedKeyFrame;        // a frame failed to decode
        std::function<void(uint32_t ptsMs)> onSendTcpVideoAck;
        std::function<void(double decodeMs, QString rendererLabel)> onDecodeMetrics;
        // Kept for the renderer, which reports its presented frame rate through it on its own
        // thread.
        std::function<void(int fps)> onRenderFps;
        // The video cannot be shown (a decoder that cannot open, pictures in a layout the
        // renderer does not take): one English line.
        std::function<void(QString reason)> onVideoFailed;
    };

    // `sink` may be null: there is no other video output here, so frames are then decoded and
    // dropped. `audioPlayer` and `sink` must outlive the pipeline; `clock` times the
    // acknowledgements and metrics.
    StreamMediaPipeline(stream::OpusAudioPlayer& audioPlayer, VideoPictureSink* sink,
                        base::Clock& clock = base::Clock::system());
    ~StreamMediaPipeline();
    StreamMediaPipeline(const StreamMediaPipeline&) = delete;
    StreamMediaPipeline& operator=(const StreamMediaPipeline&) = delete;

    // The session sets them once, before the first packet.
    void setCallbacks(Callbacks callbacks);
    std::function<void(int fps)> onRenderFps();

    // Before each connection attempt: a new generation, the stream WebSocket admitted again,
    // and the decoder, its format and the renderer's pictures forgotten.
    uint64_t resetForReconnect();
    // The video moves to direct datagrams: a new generation, and the stream WebSocket's packets
    // are dropped from now on until the next reset.
    uint64_t beginUdpUpgrade();
    // The connection ends: a new generation that no carrier holds, and the stream WebSocket
    // refused, until the next reset.
    void stopAdmitting();
    // Frames are dropped until the next key frame. Nothing is requested from the host.
    void markWaitingForKeyFrame(std::optional<uint64_t> generation = std::nullopt);

    // True when the packet was a media packet (used or dropped), false when the caller should
    // handle it. Sound is handed to the player on the caller's thread; video is queued.
    bool tryHandleMediaPacket(std::span<const uint8_t> packet, bool isUdp,
                              std::optional<uint64_t> generation = std::nullopt);

    // Whether packets of `generation` are still taken: from any carrier, or from the stream
    // WebSocket.
    bool isCurrentGeneration(uint64_t generation) const;
    bool acceptsStreamSocket(uint64_t generation) const;

    void setAudioMutedFlag(bool muted);
    bool audioMutedFlag() const;

    // Returns once the media queue has done every step queued before the call, so that what
    // those steps handed to their callbacks has been handed on. For tests.
    void waitUntilIdle();

private:
    // What a decoder is built for: the codec, the declared size and every parameter set.
    struct StreamFormat {
        platform::VideoDecoder::Codec codec = platform::VideoDecoder::Codec::h264;
        int width = 0;
        int height = 0;
        std::vector<std::vector<uint8_t>> sets;

        bool operator==(const StreamFormat&) const = default;
    };

    // False when a packet of this generation and path is to be dropped.
    bool admits(bool isUdp, std::optional<uint64_t> generation) const;
    uint64_t advanceGeneration();
    // Runs `step` on the media queue while the pipeline lives.
    void onMediaQueue(std::function<void()> step);

    // A parameter-set or video packet that waits for the media queue, in arrival order.
    struct PendingStep {
        std::vector<uint8_t> bytes;
        bool isUdp = false;
        std::optional<uint64_t> generation;
        // A video frame dropped from the backlog: only acknowledged.
        bool ackOnly = false;
    };
    // Queues a step and, when more than kMaxQueuedVideoSteps frames wait, drops some.
    void enqueueStep(std::vector<uint8_t> bytes, bool isUdp, std::optional<uint64_t> generation);
    void dropBacklog();  // with pendingLock_ held
    void runNextStep();

    void handleParameterSets(std::span<const uint8_t> packet, bool isUdp,
                             std::optional<uint64_t> generation);
    void handleVideoFrame(std::span<const uint8_t> packet, bool isUdp,
                          std::optional<uint64_t> generation, bool ackOnly = false);
    // A frame came before any parameter sets: a key frame is kept for them, and the host,
    // which sends them with every key frame, is asked for one.
    void handleFrameBeforeParameterSets(std::span<const uint8_t> packet, bool isKeyFrame,
                                        bool isUdp, std::optional<uint64_t> generation);
    platform::VideoDecoder* ensureDecoder();
    void reportDecodeTime(double milliseconds);

    stream::OpusAudioPlayer& audioPlayer_;
    VideoPictureSink* const sink_;
    base::Clock& clock_;

    mutable std::mutex genLock_;
    uint64_t activeGeneration_ = 1;
    bool acceptingTcp_ = true;
    bool audioMutedFlag_ = false;

    std::mutex pendingLock_;
    std::deque<PendingStep> pending_;    // guarded by pendingLock_
    int pendingVideoSteps_ = 0;          // frames in pending_ that are still to be decoded
    bool backlogLostReference_ = false;  // frames were dropped that later ones need

    // Media queue only.
    Callbacks callbacks_;
    std::optional<base::Clock::TimePoint> lastBacklogKeyFrameRequest_;
    std::optional<base::Clock::TimePoint> lastParameterSetsRequest_;
    // The key frame that came before any parameter sets, while no frame came after it.
    std::optional<PendingStep> keyFrameBeforeParameterSets_;
    std::unique_ptr<platform::VideoDecoder> decoder_;
    std::optional<StreamFormat> formatDesc_;
    bool waitingForKeyFrame_ = true;
    bool deliveredLive_ = false;
    bool layoutFailureReported_ = false;
    std::optional<base::Clock::TimePoint> lastAckWall_;
    double emaDecodeMs_ = 0;
    std::optional<base::Clock::TimePoint> lastMetricsReportWall_;

    // Queued steps hold it weakly and do nothing once the pipeline has let it go.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
    base::DispatchQueue queue_;
};

}  // namespace viewer
