#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "base/Clock.h"
#include "base/DispatchQueue.h"
#include "host/CaptureRules.h"
#include "host/EncoderFeed.h"
#include "host/EncoderStatistics.h"
#include "host/HostEngineServices.h"
#include "platform/AudioSystem.h"
#include "platform/ScreenCapture.h"
#include "platform/VideoEncoder.h"
#include "stream/OpusAudioEncoder.h"

namespace host {

class HostStreamEngine;
class VirtualDisplayIDStore;

// Screen capture and video encoding for the host's streaming engine: chooses and captures one
// display and the system sound while viewers are subscribed, encodes the display, and turns
// every encoded frame into stream packets for the engine to fan out. Around the encoder: the
// per-second statistics with their log line and diagnostics packet, frame skipping for viewers
// that trail behind on WebSockets, a sharpness refinement once the screen settles, and a
// 20-second switch to speed over quality when the encoder cannot keep up.
//
// Threads: capture start and stop come from the engine's lifecycle chain; captured frames,
// encoder set-up, key-frame requests and the refinement run on `queue` ("com.quorix.hoststream");
// sound on `audioQueue` ("com.quorix.hostaudio"); packetisation on the encoder's own thread.
class HostCapturePipeline final : public CapturePipeline {
public:
    struct Dependencies {
        std::shared_ptr<platform::ScreenCaptureSystem> screens;
        std::shared_ptr<platform::VideoEncoderSystem> encoders;
        std::shared_ptr<platform::AudioSystem> audio;        // none: no sound
        VirtualDisplayIDStore* virtualDisplayIds = nullptr;  // the shared store when none
        // Keeps the desktop awake and its screen saver off while a stream starts.
        std::function<void()> declareUserActivity;
        base::Clock* clock = nullptr;  // the system's when none
    };

    static constexpr int kAudioBitRate = 96000;

    explicit HostCapturePipeline(Dependencies dependencies);
    ~HostCapturePipeline() override;
    HostCapturePipeline(const HostCapturePipeline&) = delete;
    HostCapturePipeline& operator=(const HostCapturePipeline&) = delete;

    // The engine this pipeline captures for; its datagram server's pacing is set at every
    // encoder set-up. Call detach() before the engine goes: it stops capture and waits for the
    // work that could still reach the engine. The destructor detaches too, for an engine that
    // outlives the pipeline.
    void attach(HostStreamEngine& engine, DatagramServerControl* datagramServer);
    void detach();

    // CapturePipeline
    void startCapture() override;
    void stopCapture() override;
    bool hasStream() const override;
    bool hasEncoder() const override;
    void requestKeyFrame() override;
    void updateEncoderRates(int bitrateKbps, int baseLayerFps,
                            std::optional<int> expectedFps) override;
    void setBaseLayerFrameRate(int fps) override;
    bool reconfigureCapture(int fps, bool captureAudio, bool is444) override;
    std::optional<DisplayRect> boundsOfDisplay(uint32_t displayId) override;
    void noteVideoAck(uint32_t ptsMs, int rttMs) override;
    void noteKeyFrameRequest() override;
    void noteScrollEvent() override;
    bool changeCodec(bool useHEVC, bool use444, std::function<void()> then) override;

    // Replaces the encoder; on `queue`.
    void setupEncoder(int width, int height, int fps, int bitrateKbps, bool useHEVC, bool use444);

    // Waits until the work handed to the capture queue so far has run (tests).
    void waitUntilIdle();

private:
    struct EncoderState {
        std::unique_ptr<platform::VideoEncoderSession> session;
        bool isHEVC = false;
        bool is444 = false;
        bool isHW = false;
        QString encoderID;
    };

    enum class Submission { captured, immediateKeyFrame, refinementPass1, refinementPass2 };

    double nowSec() const;
    platform::VideoEncoderSession* currentSession() const;
    void stopCaptureInternal();
    void handleScreenFrame(const platform::CapturedFrame& frame);
    void handleStreamStopped(platform::ScreenCaptureStream* stream);
    // On `queue`: a captured picture to the encoder, its time line and wire time its own.
    void submitCaptured(platform::VideoEncoderSession& session, const EncoderFeed::Picture& picture,
                        uint64_t feedGeneration, int fps);
    // The encoder answered a captured picture: the one that waited meanwhile goes in next.
    void feedNextPicture(uint64_t feedGeneration);
    // On `queue`: the next encoder times, then the picture to the encoder.
    void submit(platform::VideoEncoderSession& session, const platform::SharedImage& image,
                double rawSec, std::optional<double> overrideStepSec, bool forceKeyFrame,
                uint32_t wirePtsMs, Submission kind, int fps, uint64_t feedGeneration = 0);
    void encodeImmediateKeyFrame(platform::VideoEncoderSession& session,
                                 const platform::SharedImage& image);
    void handleEncodedSample(const platform::EncodedSample& sample, double encodeMs,
                             uint32_t wirePtsMs, bool isRefinement);
    void onQueue(base::DispatchQueue::Task task);
    void scheduleSharpnessRefinement(int pass);
    void runSharpnessRefinement(int pass);
    void triggerSpeedFallback();
    void applyDataRateLimits(platform::VideoEncoderSession& session, int bitsPerSecond);
    platform::VideoEncoderProperties encoderProperties(int width, int height, int fps,
                                                       int bitrateKbps,
                                                       platform::EncoderProfile profile,
                                                       double baseLayerFps) const;
    void publishDiagnostics();
    void startAudio();
    void stopAudio();

    base::Clock& clock_;
    const std::shared_ptr<platform::ScreenCaptureSystem> screens_;
    const std::shared_ptr<platform::VideoEncoderSystem> encoders_;
    const std::shared_ptr<platform::AudioSystem> audio_;
    VirtualDisplayIDStore& virtualDisplayIds_;
    const std::function<void()> declareUserActivity_;

    std::atomic<HostStreamEngine*> engine_{nullptr};
    DatagramServerControl* datagramServer_ = nullptr;

    mutable std::mutex lock_;
    // Shared: a live reconfiguration keeps the stream it works on alive while the system ends
    // it on another thread.
    std::shared_ptr<platform::ScreenCaptureStream> stream_;
    std::optional<platform::ScreenCaptureConfig> currentStreamConfig_;
    uint32_t currentStreamDisplay_ = 0;
    EncoderState encoder_;
    bool desiredCodecIsHEVC_ = false;
    bool desiredCodecIs444_ = false;
    int targetWidth_ = 1920;
    int targetHeight_ = 1080;
    platform::SharedImage lastPixelBuffer_;
    bool forceNextKeyFrame_ = true;
    double lastEncodedWall_ = 0;
    uint32_t lastEncodedPtsMs_ = 0;
    bool hasClientAck_ = false;
    uint32_t lastClientAckPtsMs_ = 0;
    double lastClientAckWall_ = 0;
    int clientRttMs_ = 150;
    EncoderStatistics statistics_;
    // Captured pictures for the current encoder; a new encoder or a stop starts a new generation,
    // and answers of an older one are ignored.
    EncoderFeed feed_;
    uint64_t feedGeneration_ = 0;

    // Only on `queue`.
    SyntheticEncoderTimeline timeline_;
    uint64_t refinementGeneration_ = 0;  // a scheduled refinement runs only if still current
    bool needsSharpnessRefinement_ = false;
    double speedFallbackUntilWall_ = 0;

    // Only on `audioQueue`.
    stream::OpusAudioEncoder audioEncoder_{kAudioBitRate};
    std::mutex audioLock_;  // the sound stream's start and stop
    std::unique_ptr<platform::AudioInputStream> audioStream_;
    std::atomic<bool> captureAudio_{false};

    // Last, so that their draining runs while every field above still exists.
    base::DispatchQueue audioQueue_;
    base::DispatchQueue queue_;
};

}  // namespace host
