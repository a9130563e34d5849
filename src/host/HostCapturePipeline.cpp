/*
 * Captures a display and the system's sound, encodes both and hands the packets to the engine for
 * broadcast. A captured frame passes through pacing and the feed into the encoder; its answer
 * becomes packets and then pulls the next waiting picture. Requested key frames and sharpening
 * passes encode the last picture again by the same route, but outside the feed. lock_ guards what
 * several threads touch, while the timeline and the refinement state belong to queue_, where
 * encoders are also set up and ended. Without an attached engine a start does nothing, and
 * detaching drains both queues before letting the engine go.
 */
#include "host/HostCapturePipeline.h"

#include <QDateTime>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "base/FrameStages.h"
#include "host/HostStreamEngine.h"
#include "host/VirtualDisplayIDStore.h"
#include "stream/StreamPacketsFromHost.h"

namespace host {

namespace {

using namespace std::chrono_literals;

constexpr int kSmallestDisplayPoints = 10;
// A key frame is encoded at once only this long after the last submission; otherwise a retry
// follows, unless a captured frame carries the key frame first.
constexpr double kImmediateKeyFrameSpacingSec = 0.035;
constexpr auto kKeyFrameRetryDelay = 28ms;
// Refinement: a frame this large marks a large change; one this large keeps a pending
// refinement waiting; a refinement this small needs no second pass.
constexpr std::size_t kLargeChangeBytes = 2500;
constexpr std::size_t kMediumChangeBytes = 1200;
constexpr std::size_t kSmallRefinementBytes = 4000;
constexpr auto kFirstRefinementDelay = 130ms;
constexpr auto kSecondRefinementDelay = 210ms;
constexpr double kRefinementSpacingSec = 0.09;
constexpr double kRefinementStepSec = 0.28;
constexpr double kSpeedFallbackSec = 20;

// The parts of a captured sound buffer, owned, for the hop onto the audio queue.
struct OwnedSoundBuffer {
    // Supplies the format fields. Its buffers describe the captured sound and not the copy below,
    // so view replaces them before use.
    platform::AudioSampleBuffer layout;
    std::array<std::vector<uint8_t>, 2> bytes;

    explicit OwnedSoundBuffer(const platform::AudioSampleBuffer& buffer) : layout(buffer) {
        for (std::size_t i = 0; i < bytes.size(); ++i)
            bytes[i].assign(buffer.buffers[i].begin(), buffer.buffers[i].end());
    }

    // This object has to outlive the use of the result; the audio task holds it in a shared_ptr
    // while it encodes.
    platform::AudioSampleBuffer view() const {
        platform::AudioSampleBuffer buffer = layout;
        for (std::size_t i = 0; i < bytes.size(); ++i)
            buffer.buffers[i] = bytes[i];
        return buffer;
    }
};

// A guess from the name, needed only when a session does not say whether it runs on hardware. An
// identifier with neither mark, an empty one included, counts as hardware.
bool looksLikeSoftwareEncoder(const QString& encoderID) {
    const QString id = encoderID.toLower();
    return id.contains(QStringLiteral("software")) || id.contains(QStringLiteral(".sw"));
}

}  // namespace

// A missing clock or display id store falls back to the shared one. nowSec reads clock_, so the
// class has to declare clock_ before statistics_: members are initialised in the order of their
// declaration.
HostCapturePipeline::HostCapturePipeline(Dependencies dependencies)
    : clock_(dependencies.clock ? *dependencies.clock : base::Clock::system()),
      screens_(std::move(dependencies.screens)),
      encoders_(std::move(dependencies.encoders)),
      audio_(std::move(dependencies.audio)),
      virtualDisplayIds_(dependencies.virtualDisplayIds ? *dependencies.virtualDisplayIds
                                                        : VirtualDisplayIDStore::shared()),
      declareUserActivity_(std::move(dependencies.declareUserActivity)),
      statistics_(nowSec()),
      audioQueue_(QStringLiteral("com.quorix.hostaudio"), clock_),
      queue_(QStringLiteral("com.quorix.hoststream"), clock_) {}

// Stops the capture and drains the queues while the members still exist, because the callbacks and
// queued tasks hold a plain this.
HostCapturePipeline::~HostCapturePipeline() {
    detach();
}

// The wall times compared in this class come from here, so they share one time base and follow an
// injected clock.
double HostCapturePipeline::nowSec() const {
    return platform::hostSeconds(clock_.now());
}

// Both pointers are set before the handler is installed, so a reconfiguration reported at once
// finds them. The datagram server may be null: pacing is then not passed on, and the statistics
// line gets default values in its place.
void HostCapturePipeline::attach(HostStreamEngine& engine, DatagramServerControl* datagramServer) {
    datagramServer_ = datagramServer;
    engine_ = &engine;
    screens_->setReconfigurationHandler([this](uint32_t displayId) {
        if (HostStreamEngine* engine = engine_.load())
            engine->handleDisplayReconfiguration(displayId);
    });
}

// A second call returns at once, since engine_ is null by then. The handler goes first so that no
// new reconfiguration comes in; engine_ is cleared last because stopping still resets state in the
// engine, and audio tasks carry it as a raw pointer.
void HostCapturePipeline::detach() {
    if (!engine_.load())
        return;
    screens_->setReconfigurationHandler({});
    stopCaptureInternal();
    // Work already handed to the queues may still reach the engine; let it finish first.
    queue_.sync([] {});
    audioQueue_.sync([] {});
    engine_ = nullptr;
}

bool HostCapturePipeline::hasStream() const {
    std::lock_guard guard(lock_);
    return stream_ != nullptr;
}

bool HostCapturePipeline::hasEncoder() const {
    std::lock_guard guard(lock_);
    return encoder_.session != nullptr;
}

void HostCapturePipeline::startCapture() {
    HostStreamEngine* engine = engine_.load();
    if (!engine)
        return;
    // An encoder can remain without a stream, because handleStreamStopped lets go of the stream
    // alone. Either leftover is cleared before a new start.
    if (hasStream() || hasEncoder())
        stopCaptureInternal();
    if (engine->subscriberCounts().stream == 0)
        return;
    if (declareUserActivity_)
        declareUserActivity_();

    const std::optional<platform::ShareableContent> content = screens_->shareableContent();
    if (!content) {
        stopCaptureInternal();
        return;
    }
    std::vector<platform::CaptureDisplay> candidates;
    for (const platform::CaptureDisplay& display : content->displays) {
        // Both sides must exceed 10 points, so a display of 10 by 1080 is passed over unless no
        // display qualifies.
        if (display.bounds.width > kSmallestDisplayPoints &&
            display.bounds.height > kSmallestDisplayPoints) {
            candidates.push_back(display);
        }
    }
    // Id 0 stands for no choice and finds nothing. The result points into candidates, which must
    // not grow after this.
    auto withId = [&](uint32_t id) -> const platform::CaptureDisplay* {
        if (id == 0)
            return nullptr;
        const auto found = std::find_if(candidates.begin(), candidates.end(),
                                        [id](const auto& display) { return display.id == id; });
        return found == candidates.end() ? nullptr : &*found;
    };
    // The engine's selection comes first, then the stored virtual display, the main display and
    // the first candidate. An id whose display is gone falls through: with 7 selected but absent,
    // no virtual display and main display 1 present, display 1 is captured.
    const platform::CaptureDisplay* chosen = withId(engine->selectedDisplayId());
    if (!chosen)
        chosen = withId(virtualDisplayIds_.id());
    if (!chosen)
        chosen = withId(content->mainDisplayId);
    if (!chosen && !candidates.empty())
        chosen = &candidates.front();
    // If no display is large enough, the unfiltered list is offered and its first entry captured,
    // rather than nothing at all.
    const std::vector<platform::CaptureDisplay>& listed =
        candidates.empty() ? content->displays : candidates;
    if (!chosen && !content->displays.empty())
        chosen = &content->displays.front();
    if (!chosen)
        return;
    const platform::CaptureDisplay display = *chosen;

    engine->setActiveCapturedDisplay(display.id);
    std::vector<CapturableDisplay> offered;
    for (const platform::CaptureDisplay& each : listed) {
        offered.push_back({each.id, each.name, static_cast<int>(each.bounds.width),
                           static_cast<int>(each.bounds.height)});
    }
    engine->buildAndBroadcastDisplays(offered, display.id, content->mainDisplayId);
    engine->setDisplayBounds(display.bounds);

    const QualityTargets quality = engine->quality();
    const CaptureSize size = captureSize(display, quality.scalePercent);
    const stream::ClientSupport support = engine->clientSupport();
    {
        // updateEncoderRates and changeCodec build later encoders from these values. They hold
        // what was asked for, while encoder_ holds what could be created; 4:4:4 is asked for only
        // together with HEVC.
        std::lock_guard guard(lock_);
        targetWidth_ = size.width;
        targetHeight_ = size.height;
        desiredCodecIsHEVC_ = support.hevc;
        desiredCodecIs444_ = support.hevc && support.hevc444;
    }
    // Waits, so that the stream started below finds the encoder in place. If none could be created
    // the stream starts all the same, and handleScreenFrame then just keeps the latest picture.
    queue_.sync([&] {
        setupEncoder(size.width, size.height, quality.fps, quality.bitrateKbps, support.hevc,
                     support.hevc && support.hevc444);
    });
    // A 4:4:4 encoder would want full-colour pictures; capture here always delivers 4:2:0,
    // which is all that the software encoders take.

    const platform::ScreenCaptureConfig config{size.width, size.height,
                                               captureMinimumFrameInterval(quality.fps)};
    const bool captureAudio = engine->audioEnabled();
    // Reset on the audio queue because encoding happens there: a buffer left from the last capture
    // cannot be encoded at the same moment.
    audioQueue_.async([this] { audioEncoder_.reset(); });

    std::unique_ptr<platform::ScreenCaptureStream> stream = screens_->makeStream(
        display.id, config, queue_,
        [this](const platform::CapturedFrame& frame) { handleScreenFrame(frame); },
        [this](platform::ScreenCaptureStream* stopped, const QString&) {
            handleStreamStopped(stopped);
        });
    if (!stream || !stream->start()) {
        stopCaptureInternal();
        return;
    }
    if (captureAudio)
        startAudio();

    // Starting takes time, and the last viewer may have left meanwhile. The stream is still a
    // local here, out of reach of stopCaptureInternal, so it is stopped separately.
    if (engine->subscriberCounts().stream == 0) {
        stream->stop();
        stopCaptureInternal();
        return;
    }
    {
        std::lock_guard guard(lock_);
        // Frames may have arrived since the stream started and used up the key frame that
        // setupEncoder asked for, so it is asked for again along with storing the stream.
        stream_ = std::move(stream);
        currentStreamConfig_ = config;
        forceNextKeyFrame_ = true;
    }
    engine->setActiveCapture(quality.fps, quality.scalePercent, display.id);
}

void HostCapturePipeline::stopCapture() {
    stopCaptureInternal();
}

// Takes the stream and the session out of the members under lock_ but ends them without it,
// because their callbacks take the same lock. With nothing running it still resets the state and
// publishes the diagnostics.
void HostCapturePipeline::stopCaptureInternal() {
    std::shared_ptr<platform::ScreenCaptureStream> stream;
    std::unique_ptr<platform::VideoEncoderSession> session;
    {
        std::lock_guard guard(lock_);
        stream = std::move(stream_);
        session = std::move(encoder_.session);
        encoder_ = {};
        feed_.reset();
        // Marks answers of the old encoder as stale: one that carries generation 4 is ignored once
        // this is 5. Otherwise a late answer could take a picture out of the next encoder's feed.
        ++feedGeneration_;
        currentStreamConfig_.reset();
        desiredCodecIsHEVC_ = false;
        desiredCodecIs444_ = false;
    }
    if (stream)
        stream->stop();
    stopAudio();
    // The encoder goes before what it feeds is forgotten: a frame still on its way out would
    // otherwise put its old picture back into the replay for the next viewer. The frames the
    // stream handed to the queue before it stopped run here too, before their picture is
    // dropped.
    queue_.sync([&] {
        if (session)
            session->invalidate();
        // Refinement passes already scheduled stay in the queue; the new number makes them return
        // without encoding.
        ++refinementGeneration_;
        needsSharpnessRefinement_ = false;
        timeline_.reset();
    });
    {
        std::lock_guard guard(lock_);
        lastPixelBuffer_.reset();
        // The next capture must not be paced by the acknowledgements and timestamps of this one.
        // The measured round trip, clientRttMs_, is kept.
        hasClientAck_ = false;
        lastEncodedPtsMs_ = 0;
        lastClientAckPtsMs_ = 0;
        lastClientAckWall_ = 0;
        statistics_.resetEncoderDropTotal();
    }
    if (HostStreamEngine* engine = engine_.load()) {
        engine->setLatestConfigPacket(std::nullopt);
        engine->setLatestKeyFramePacket(std::nullopt);
        engine->resetPacingDrops();
        publishDiagnostics();
    }
}

// Replaces the encoder and must run on queue_, because it changes the timeline and the refinement
// state without a lock. HEVC falls back to H.264 when it cannot be created, and 4:4:4 falls back
// to 4:2:0 HEVC. If no session can be made, encoder_ stays empty and the published diagnostics say
// so.
void HostCapturePipeline::setupEncoder(int width, int height, int fps, int bitrateKbps,
                                       bool useHEVC, bool use444) {
    std::unique_ptr<platform::VideoEncoderSession> old;
    {
        std::lock_guard guard(lock_);
        old = std::move(encoder_.session);
        encoder_ = {};
        feed_.reset();
        ++feedGeneration_;
    }
    // Ended before its successor is created, and outside lock_, since an answer still on its way
    // takes that lock.
    if (old)
        old->invalidate();
    ++refinementGeneration_;
    needsSharpnessRefinement_ = false;
    timeline_.reset();

    HostStreamEngine* engine = engine_.load();
    const std::size_t datagramSubscribers = engine ? engine->subscriberCounts().datagram : 0;

    auto create = [&](bool hevc) {
        return encoders_->createSession(
            width, height, hevc ? platform::VideoCodec::hevc : platform::VideoCodec::h264, fps);
    };
    bool isHEVC = useHEVC;
    std::unique_ptr<platform::VideoEncoderSession> session = create(useHEVC);
    if (!session && useHEVC) {
        isHEVC = false;
        session = create(false);
    }
    if (!session) {
        publishDiagnostics();
        return;
    }

    auto inspectEncoderHW = [](const platform::VideoEncoderSession& candidate) {
        const QString encoderID = candidate.encoderID();
        const std::optional<bool> usingHardware = candidate.usingHardwareEncoder();
        return std::pair(usingHardware ? *usingHardware : !looksLikeSoftwareEncoder(encoderID),
                         encoderID);
    };

    bool is444 = false;
    if (isHEVC && use444) {
        // 4:4:4 is kept only if the profile is accepted, the session can be prepared and it runs
        // on hardware. Failing one of these, the session is discarded and a fresh one gets the
        // 4:2:0 profile, instead of the same one being configured twice.
        const bool profileTaken = session->configure(encoderProperties(
            width, height, fps, bitrateKbps, platform::EncoderProfile::hevcMain444, fps));
        const bool prepared = session->prepare();
        if (profileTaken && prepared && inspectEncoderHW(*session).first) {
            is444 = true;
        } else {
            session->invalidate();
            session = create(true);
            if (!session) {
                publishDiagnostics();
                return;
            }
            session->configure(encoderProperties(width, height, fps, bitrateKbps,
                                                 platform::EncoderProfile::hevcMain, fps));
            session->prepare();
        }
    } else {
        // use444 can still be true here, when HEVC was wanted but H.264 had to take its place. It
        // then selects the same base layer rate as a datagram viewer does.
        session->configure(encoderProperties(
            width, height, fps, bitrateKbps,
            isHEVC ? platform::EncoderProfile::hevcMain : platform::EncoderProfile::h264High,
            baseLayerFrameRate(fps, datagramSubscribers > 0 || use444)));
        session->prepare();
    }

    // Has to come before the move into encoder_, which leaves session null.
    const auto [isHW, encoderID] = inspectEncoderHW(*session);
    {
        std::lock_guard guard(lock_);
        encoder_ = {std::move(session), isHEVC, is444, isHW, encoderID};
        // A viewer can enter the new stream only at a key frame, so the next picture accepted is
        // forced to be one.
        forceNextKeyFrame_ = true;
    }
    if (!engine)
        return;
    // The stored packets belong to the encoder just replaced and do not fit the new stream. The
    // first key frame of the new session fills them again in handleEncodedSample.
    engine->setLatestConfigPacket(std::nullopt);
    engine->setLatestKeyFramePacket(std::nullopt);
    // The viewer asks for 4:4:4 only on a local-network route.
    if (datagramServer_)
        datagramServer_->setPacing(std::clamp(bitrateKbps, 500, 40000), std::clamp(fps, 15, 120),
                                   use444);
    publishDiagnostics();
    engine->broadcast(engine->buildHostDiagnosticsPacket());
}

// Rates come in as kilobits and leave as bits per second, 2500 becoming 2500000, with a byte limit
// for one second derived from the same figure.
platform::VideoEncoderProperties HostCapturePipeline::encoderProperties(
    int width, int height, int fps, int bitrateKbps, platform::EncoderProfile profile,
    double baseLayerFps) const {
    platform::VideoEncoderProperties properties;
    properties.realTime = true;
    properties.prioritizeSpeedOverQuality = prioritizesSpeedOverQuality(fps, width, height);
    // With reordering the encoder would hold a picture back until a later one arrives, which adds
    // delay to a live stream.
    properties.allowFrameReordering = false;
    properties.maxFrameDelayCount = 0;
    properties.profile = profile;
    properties.expectedFrameRate = fps;
    properties.baseLayerFrameRate = baseLayerFps;
    // This and the next limit mean the same 60 s: at 60 fps the count is 3600 frames. When frames
    // come more slowly, the duration is reached first.
    properties.maxKeyFrameInterval = fps * 60;
    properties.maxKeyFrameIntervalDuration = 60;
    properties.averageBitRate = bitrateKbps * 1000;
    properties.dataRateLimitBytes = dataRateLimitBytesPerSecond(bitrateKbps * 1000);
    properties.dataRateLimitSeconds = 1;
    return properties;
}

// Has to follow each change of the average rate, or the limit for the old rate would stay in
// force.
void HostCapturePipeline::applyDataRateLimits(platform::VideoEncoderSession& session,
                                              int bitsPerSecond) {
    session.setDataRateLimits(dataRateLimitBytesPerSecond(bitsPerSecond), 1);
}

// Returns before anything has changed. The work runs on queue_, where encoders are ended, so the
// session fetched there stays alive through the task. Without a session the request is dropped,
// and without expectedFps that setting keeps its value.
void HostCapturePipeline::updateEncoderRates(int bitrateKbps, int baseLayerFps,
                                             std::optional<int> expectedFps) {
    queue_.async([this, bitrateKbps, baseLayerFps, expectedFps] {
        platform::VideoEncoderSession* session;
        int width, height;
        bool isHEVC, useHEVC, use444;
        {
            std::lock_guard guard(lock_);
            session = encoder_.session.get();
            isHEVC = encoder_.isHEVC;
            width = targetWidth_;
            height = targetHeight_;
            useHEVC = desiredCodecIsHEVC_;
            use444 = desiredCodecIs444_;
        }
        if (!session)
            return;
        // The HEVC encoder is held to the same pixel rate here as at its start: past it, a new
        // encoder for the new rate, which is H.264 then.
        if (expectedFps && isHEVC &&
            !encoders_->keepsUpWith(platform::VideoCodec::hevc, width, height, *expectedFps)) {
            // Passes on the codec that was wanted, not the one in use, and leaves the fallback to
            // setupEncoder. The new session is configured with the new rates, so the setters below
            // are not needed.
            setupEncoder(width, height, *expectedFps, bitrateKbps, useHEVC, use444);
            return;
        }
        session->setAverageBitRate(bitrateKbps * 1000);
        applyDataRateLimits(*session, bitrateKbps * 1000);
        session->setBaseLayerFrameRate(baseLayerFps);
        if (expectedFps)
            session->setExpectedFrameRate(*expectedFps);
    });
}

// The session is looked up inside the task, because the encoder may have been replaced by the time
// it runs.
void HostCapturePipeline::setBaseLayerFrameRate(int fps) {
    queue_.async([this, fps] {
        if (platform::VideoEncoderSession* session = currentSession())
            session->setBaseLayerFrameRate(fps);
    });
}

// The pointer is borrowed: it holds only within the current task on queue_ and must be fetched
// again in a later one.
platform::VideoEncoderSession* HostCapturePipeline::currentSession() const {
    std::lock_guard guard(lock_);
    return encoder_.session.get();
}

// Changes a running capture without restarting it; the encoder's rates go through
// updateEncoderRates. False means that no stream runs, and the sound is then left alone, or that
// the stream refused, and the sound is still switched.
bool HostCapturePipeline::reconfigureCapture(int fps, bool captureAudio, bool /*is444*/) {
    std::shared_ptr<platform::ScreenCaptureStream> stream;
    platform::ScreenCaptureConfig config;
    {
        std::lock_guard guard(lock_);
        if (!stream_ || !currentStreamConfig_)
            return false;
        currentStreamConfig_->minimumFrameInterval = captureMinimumFrameInterval(fps);
        config = *currentStreamConfig_;
        stream = stream_;
    }
    // Start and stop run on the engine's lifecycle chain like this, but the system may end the
    // stream meanwhile on its own thread and let go of it: this call keeps it until it is done.
    // A stream that ended refuses the update.
    const bool updated = stream->updateConfiguration(config);
    if (captureAudio)
        startAudio();
    else
        stopAudio();
    return updated;
}

std::optional<DisplayRect> HostCapturePipeline::boundsOfDisplay(uint32_t displayId) {
    return screens_->displayBounds(displayId);
}

// Pacing and the feed are settled under one hold of lock_, and the picture is submitted after it.
// An encoder that answers on this thread takes the lock again, so submitting inside would
// deadlock.
void HostCapturePipeline::handleScreenFrame(const platform::CapturedFrame& frame) {
    HostStreamEngine* engine = engine_.load();
    if (!frame.image || !engine)
        return;
    const double captured = frame.presentationSec;
    const double now = nowSec();
    const stream::SubscriberCounts counts = engine->subscriberCounts();
    const int fps = engine->quality().fps;

    platform::VideoEncoderSession* session;
    bool skipped = false;
    EncoderFeed::Offered offered;
    uint64_t generation;
    {
        std::lock_guard guard(lock_);
        session = encoder_.session.get();
        const bool forceKeyFrame = forceNextKeyFrame_;
        // Stored even if pacing skips the frame, because a later key frame or refinement must show
        // the newest picture. Otherwise a screen that stops changing would leave the viewer on an
        // older one.
        lastPixelBuffer_ = frame.image;
        skipped = pacingSkipsFrame({.hasClientAck = hasClientAck_,
                                    .forcedKeyFrame = forceKeyFrame,
                                    .streamSubscribers = counts.stream,
                                    .datagramSubscribers = counts.datagram,
                                    .ackAgeSec = now - lastClientAckWall_,
                                    .clientRttMs = clientRttMs_,
                                    .lastEncodedPtsMs = lastEncodedPtsMs_,
                                    .lastClientAckPtsMs = lastClientAckPtsMs_,
                                    .sinceLastEncodedSec = now - lastEncodedWall_});
        if (!skipped) {
            // Cleared only when the picture goes on; a skipped frame leaves the request for the
            // next. From here the request travels with the picture through the feed.
            forceNextKeyFrame_ = false;
            if (session) {
                offered = feed_.offer({frame.image, captured, forceKeyFrame});
                // The picture it replaces is left out as an encoder that sheds load would.
                if (offered.replacedWaiting)
                    statistics_.noteEncoderDrop();
            }
            // A picture that has to wait leaves these times alone until its turn comes. Without a
            // session they advance as if the picture had been encoded.
            if (!session || offered.submitNow) {
                lastEncodedPtsMs_ = wireTimeMs(captured);
                lastEncodedWall_ = now;
            }
        }
        // Read under the same hold as session, so the two belong together. The answer brings the
        // number back to feedNextPicture.
        generation = feedGeneration_;
    }
    if (skipped) {
        engine->notePacingDrop();
        return;
    }
    // The pointer is used without lock_: frames arrive on queue_, and stopping or replacing an
    // encoder ends it on that queue, so it cannot go away before this returns.
    if (session && offered.submitNow)
        submitCaptured(*session, *offered.submitNow, generation, fps);
}

void HostCapturePipeline::submitCaptured(platform::VideoEncoderSession& session,
                                         const EncoderFeed::Picture& picture,
                                         uint64_t feedGeneration, int fps) {
    const double captured = picture.capturedSec;
    // For the latency benchmark: from here on the frame goes by its presentation time.
    base::noteFrameStage("captured", wireTimeMs(captured), base::frameStageMicros(captured));
    // A capture time that is not finite would spoil the timeline, so the current time takes its
    // place there. No step is imposed on a captured picture.
    submit(session, picture.image, std::isfinite(captured) ? captured : nowSec(), std::nullopt,
           picture.forceKeyFrame, wireTimeMs(captured), Submission::captured, fps, feedGeneration);
}

// Runs when the encoder has answered a captured picture, possibly on the encoder's thread. It
// either takes the waiting picture, which leaves the feed busy, or leaves the feed idle.
void HostCapturePipeline::feedNextPicture(uint64_t feedGeneration) {
    std::optional<EncoderFeed::Picture> next;
    {
        std::lock_guard guard(lock_);
        if (feedGeneration != feedGeneration_)
            return;
        next = feed_.answered();
    }
    if (!next)
        return;
    // The time line and the submission belong on `queue`; the encoder's thread only hands over.
    onQueue([this, feedGeneration, next = std::move(*next)] {
        HostStreamEngine* engine = engine_.load();
        const int fps = engine ? engine->quality().fps : 60;
        platform::VideoEncoderSession* session;
        {
            std::lock_guard guard(lock_);
            session = encoder_.session.get();
            // Tested a second time, because the encoder may have been replaced before this task
            // got its turn. The picture is then dropped, as the feed was reset along with the
            // encoder.
            if (feedGeneration != feedGeneration_ || !session)
                return;
            // Taken at submission and not at arrival, so that pacing and the key frame spacing
            // count from the moment the encoder really got the picture.
            lastEncodedPtsMs_ = wireTimeMs(next.capturedSec);
            lastEncodedWall_ = nowSec();
        }
        submitCaptured(*session, next, feedGeneration, fps);
    });
}

// Must run on queue_, because timeline_ has no lock. The encoder gets its times from the timeline,
// while wirePtsMs travels to the viewer, so the two can differ. kind decides what is done with the
// answer.
void HostCapturePipeline::submit(platform::VideoEncoderSession& session,
                                 const platform::SharedImage& image, double rawSec,
                                 std::optional<double> overrideStepSec, bool forceKeyFrame,
                                 uint32_t wirePtsMs, Submission kind, int fps,
                                 uint64_t feedGeneration) {
    const SyntheticEncoderTimeline::Times times = timeline_.next(rawSec, fps, overrideStepSec);
    const double submittedAt = nowSec();
    // 16.7 ms at 60 fps. The clamp holds it between 8.3 and 66.7 ms and rules out a division by
    // zero.
    const double frameIntervalMs = 1000.0 / std::clamp(fps, 15, 120);
    if (kind == Submission::captured)
        base::noteFrameStage("encode", wirePtsMs);
    // The answer may come on another thread or before encode returns, so it carries by value what
    // it needs.
    session.encode(
        image, times.presentationSec, times.durationSec, forceKeyFrame,
        [this, submittedAt, wirePtsMs, kind, frameIntervalMs,
         feedGeneration](platform::EncodeResult result) {
            switch (kind) {
                case Submission::captured: {
                    // Dropped, failed or encoded, this case has to end in feedNextPicture. A path
                    // that returned earlier would leave the feed busy and later pictures waiting
                    // until the encoder is replaced.
                    if (result.dropped) {
                        std::lock_guard guard(lock_);
                        statistics_.noteEncoderDrop();
                    } else if (result.ok && result.sample) {
                        base::noteFrameStage("encoded", wirePtsMs);
                        const double encodeMs = std::max(0.0, (nowSec() - submittedAt) * 1000);
                        // A software encoder never drops a frame to keep up; one that took longer
                        // than a frame interval counts as the drop that a hardware encoder would
                        // have made.
                        if (encodeMs > frameIntervalMs) {
                            // At 60 fps a picture that took 20 ms exceeds the 16.7 ms and is
                            // counted, although it is still sent.
                            std::lock_guard guard(lock_);
                            statistics_.noteEncoderDrop();
                        }
                        handleEncodedSample(*result.sample, encodeMs, wirePtsMs, false);
                    }
                    // After this picture's packets, so that an encoder answering on the
                    // submitting thread keeps the pictures in order.
                    feedNextPicture(feedGeneration);
                    return;
                }
                // These pictures did not pass through the feed and must not answer it, or a
                // waiting picture would be released while the encoder still works on another. The
                // time of 0 keeps them out of the average.
                case Submission::immediateKeyFrame:
                    if (result.ok && result.sample)
                        handleEncodedSample(*result.sample, 0, wirePtsMs, true);
                    return;
                case Submission::refinementPass1:
                case Submission::refinementPass2: {
                    if (!result.ok || result.dropped || !result.sample)
                        return;
                    const bool small = result.sample->data.size() < kSmallRefinementBytes;
                    {
                        std::lock_guard guard(lock_);
                        statistics_.noteRefinement();
                    }
                    handleEncodedSample(*result.sample, 0, wirePtsMs, true);
                    // A first pass of 3999 bytes ends the refinement; one of 4000 brings a second
                    // after 210 ms. The second schedules no further pass, so a still screen comes
                    // to rest.
                    if (kind == Submission::refinementPass1 && !small)
                        scheduleSharpnessRefinement(2);
                    return;
                }
            }
        });
}

// May run on the encoder's thread, so the statistics are changed under lock_ and the refinement
// state through onQueue. For a key frame the configuration goes out first, because the viewer
// needs it to decode the frame.
void HostCapturePipeline::handleEncodedSample(const platform::EncodedSample& sample,
                                              double encodeMs, uint32_t wirePtsMs,
                                              bool isRefinement) {
    HostStreamEngine* engine = engine_.load();
    if (!engine || sample.data.empty())
        return;
    const bool keyFrame = sample.keyFrame;
    // No other picture depends on such a frame, so losing it spoils nothing after it.
    const bool droppable = !keyFrame && !sample.dependedOnByOthers;
    const bool hevc = sample.codec == platform::VideoCodec::hevc;

    if (keyFrame) {
        std::optional<std::vector<uint8_t>> config;
        const auto& sets = sample.parameterSets;
        const auto width = static_cast<uint16_t>(sample.width);
        const auto height = static_cast<uint16_t>(sample.height);
        // HEVC needs three parameter sets and H.264 two. With fewer, no configuration is sent and
        // the stored one stays as it was.
        if (hevc && sets.size() >= 3)
            config = stream::buildHevcConfig({width, height, sets[0], sets[1], sets[2]});
        else if (!hevc && sets.size() >= 2)
            config = stream::buildH264Config({width, height, sets[0], sets[1]});
        if (config) {
            engine->setLatestConfigPacket(config);
            engine->broadcast(*config);
        }
    }

    const uint8_t flags = (keyFrame ? stream::kVideoFlagKeyFrame : 0) |
                          (hevc ? stream::kVideoFlagHevc : 0) |
                          (droppable ? stream::kVideoFlagDroppable : 0);
    std::vector<uint8_t> packet = stream::buildVideoFrame(flags, wirePtsMs, sample.data);

    const QualityTargets quality = engine->quality();
    EncoderStatistics::Outcome outcome;
    {
        std::lock_guard guard(lock_);
        outcome =
            statistics_.record({keyFrame, sample.data.size(), packet.size(), encodeMs, nowSec()},
                               {quality.fps, quality.bitrateKbps, targetWidth_, targetHeight_});
    }
    if (keyFrame)
        engine->setLatestKeyFramePacket(packet);
    if (outcome.windowClosed)
        publishDiagnostics();
    engine->broadcast(packet);
    if (!isRefinement)
        base::noteFrameStage("sent", wirePtsMs);

    // A frame of 2500 bytes or more arms the refinement and starts its 130 ms anew; 1200 to 2499
    // bytes only restart a wait already armed, and less leaves it alone. Refinements are left out
    // because a large one would arm the next.
    if (!keyFrame && !isRefinement) {
        const std::size_t bytes = sample.data.size();
        if (bytes >= kLargeChangeBytes) {
            onQueue([this] {
                needsSharpnessRefinement_ = true;
                scheduleSharpnessRefinement(1);
            });
        } else if (bytes >= kMediumChangeBytes) {
            onQueue([this] {
                if (needsSharpnessRefinement_)
                    scheduleSharpnessRefinement(1);
            });
        }
    }
    if (outcome.speedFallback)
        onQueue([this] { triggerSpeedFallback(); });
    // Reading the datagram counters also clears them, so they are read only for a window that gets
    // a line. After quiet windows they therefore cover more than the window's own frames.
    if (outcome.report) {
        const DatagramDiagSnapshot datagrams =
            datagramServer_ ? datagramServer_->consumeDiagSnapshot() : DatagramDiagSnapshot{};
        engine->appendStreamDiagLog(
            formatStreamDiagLine(QDateTime::currentSecsSinceEpoch(), *outcome.report, datagrams));
    }
    if (outcome.diagnosticsDue)
        engine->broadcast(engine->buildHostDiagnosticsPacket());
}

// Copies the values under lock_ and calls the engine after releasing it. Without a session the
// codec flags are false.
void HostCapturePipeline::publishDiagnostics() {
    HostStreamEngine* engine = engine_.load();
    if (!engine)
        return;
    stream::HostDiagnostics diagnostics;
    {
        std::lock_guard guard(lock_);
        diagnostics.codecIsHevc = encoder_.session && encoder_.isHEVC;
        diagnostics.is444 = encoder_.session && encoder_.is444;
        diagnostics.isHW = encoder_.session && encoder_.isHW;
        diagnostics.encoderID = encoder_.encoderID;
        diagnostics.encMs = statistics_.emaEncodeMs();
        diagnostics.p99Ms = statistics_.p99FrameIntervalMs();
        diagnostics.fps = statistics_.currentFps();
        diagnostics.kbps = statistics_.currentKbps();
        diagnostics.vtDrop = statistics_.encoderDropsTotal();
    }
    engine->setDiagnostics(diagnostics);
}

// Encodes the last picture again if nothing was submitted for 35 ms. Otherwise, with a request 10
// ms after a submission, a captured frame at 16 ms can carry the key frame, and the retry at 38 ms
// then finds nothing left to do.
void HostCapturePipeline::requestKeyFrame() {
    queue_.async([this] {
        const double now = nowSec();
        platform::VideoEncoderSession* session;
        platform::SharedImage image;
        {
            std::lock_guard guard(lock_);
            session = encoder_.session.get();
            // Stays set if the last submission is too recent or no picture has been captured yet;
            // whichever comes first, a captured frame or the retry, clears it.
            if (session)
                forceNextKeyFrame_ = true;
            image = lastPixelBuffer_;
            if (session && image && now - lastEncodedWall_ >= kImmediateKeyFrameSpacingSec) {
                forceNextKeyFrame_ = false;
                lastEncodedWall_ = now;
            } else {
                session = nullptr;
            }
        }
        if (session) {
            encodeImmediateKeyFrame(*session, image);
            return;
        }
        queue_.asyncAfter(kKeyFrameRetryDelay, [this] {
            platform::VideoEncoderSession* retrySession;
            platform::SharedImage retryImage;
            {
                std::lock_guard guard(lock_);
                retrySession = encoder_.session.get();
                retryImage = lastPixelBuffer_;
                // A cleared flag means that the key frame is already on its way, so two requests
                // close together do not give two. Session and picture are fetched again because
                // both may have changed during the delay.
                if (!forceNextKeyFrame_ || !retrySession || !retryImage)
                    return;
                forceNextKeyFrame_ = false;
                lastEncodedWall_ = nowSec();
            }
            encodeImmediateKeyFrame(*retrySession, retryImage);
        });
    });
}

// The picture's own capture time is past and may have been sent already, so the encoder and the
// viewer both get the current time.
void HostCapturePipeline::encodeImmediateKeyFrame(platform::VideoEncoderSession& session,
                                                  const platform::SharedImage& image) {
    HostStreamEngine* engine = engine_.load();
    const double now = nowSec();
    const int fps = engine ? engine->quality().fps : 60;
    submit(session, image, now, std::nullopt, true, wireTimeMs(now), Submission::immediateKeyFrame,
           fps);
}

// An encoder that answers on the pipeline's own thread gets its follow-up work done at once, so
// that a refinement is timed from the frame that armed it and not from a later turn of the queue.
void HostCapturePipeline::onQueue(base::DispatchQueue::Task task) {
    if (queue_.isCurrent())
        task();
    else
        queue_.async(std::move(task));
}

// Each call outdates the pass still waiting: large changes at 0 and 100 ms lead to one pass at 230
// ms and none at 130. The counter has no lock, hence the move to queue_.
void HostCapturePipeline::scheduleSharpnessRefinement(int pass) {
    if (!queue_.isCurrent()) {
        queue_.async([this, pass] { scheduleSharpnessRefinement(pass); });
        return;
    }
    const uint64_t generation = ++refinementGeneration_;
    queue_.asyncAfter(pass == 1 ? kFirstRefinementDelay : kSecondRefinementDelay,
                      [this, generation, pass] {
                          if (generation == refinementGeneration_)
                              runSharpnessRefinement(pass);
                      });
}

// Sends the last picture again so that its detail can improve while the screen rests. The second
// pass runs without the flag, because the first has cleared it.
void HostCapturePipeline::runSharpnessRefinement(int pass) {
    if (!needsSharpnessRefinement_ && pass != 2)
        return;
    HostStreamEngine* engine = engine_.load();
    if (!engine)
        return;
    const double now = nowSec();
    const bool subscribed = engine->subscriberCounts().stream > 0;
    const int fps = engine->quality().fps;
    platform::VideoEncoderSession* session;
    platform::SharedImage image;
    {
        std::lock_guard guard(lock_);
        session = encoder_.session.get();
        image = lastPixelBuffer_;
        // With a submission less than 90 ms old the pass is given up, not postponed. A first pass
        // leaves needsSharpnessRefinement_ set, so the next medium change can schedule it again.
        if (!subscribed || !session || !image || now - lastEncodedWall_ < kRefinementSpacingSec)
            return;
        lastEncodedWall_ = now;
    }
    needsSharpnessRefinement_ = false;
    // The step is 280 ms in place of about 17 ms at 60 fps; an encoder held to an average rate can
    // spend more bits on a longer step. It is no key frame, so it builds on what the viewer
    // already has.
    submit(*session, image, now, kRefinementStepSec, false, wireTimeMs(now),
           pass == 1 ? Submission::refinementPass1 : Submission::refinementPass2, fps);
}

// Puts speed before quality for 20 s. Triggers within that time are ignored and do not extend it;
// without an encoder the time does not start.
void HostCapturePipeline::triggerSpeedFallback() {
    const double now = nowSec();
    if (now < speedFallbackUntilWall_)
        return;
    platform::VideoEncoderSession* session = currentSession();
    if (!session)
        return;
    speedFallbackUntilWall_ = now + kSpeedFallbackSec;
    session->setPrioritizeSpeedOverQuality(true);
    queue_.asyncAfter(std::chrono::duration_cast<base::Clock::Duration>(
                          std::chrono::duration<double>(kSpeedFallbackSec)),
                      [this] {
                          // The 0.1 s lets a timer that fires slightly early, say after 19.95 s,
                          // still end the fallback. If a newer fallback has moved the end, this
                          // task leaves it to the newer timer.
                          if (nowSec() < speedFallbackUntilWall_ - 0.1)
                              return;
                          HostStreamEngine* engine = engine_.load();
                          const int fps = engine ? engine->quality().fps : 60;
                          platform::VideoEncoderSession* current;
                          int width, height;
                          {
                              std::lock_guard guard(lock_);
                              current = encoder_.session.get();
                              width = targetWidth_;
                              height = targetHeight_;
                          }
                          // This may be another encoder than the one that was switched. It gets
                          // the regular choice for its size and rate, which can be speed again.
                          if (current) {
                              current->setPrioritizeSpeedOverQuality(
                                  prioritizesSpeedOverQuality(fps, width, height));
                          }
                      });
}

// A stream that is no longer stream_ was taken out by stopCaptureInternal, so a deliberate stop
// does not lead to a restart here. The encoder is left for the next start to clear.
void HostCapturePipeline::handleStreamStopped(platform::ScreenCaptureStream* stopped) {
    std::shared_ptr<platform::ScreenCaptureStream> ended;
    {
        std::lock_guard guard(lock_);
        if (stream_.get() != stopped)
            return;
        ended = std::move(stream_);
        currentStreamConfig_.reset();
    }
    // This runs on the stream's own thread, which its destruction joins: end it elsewhere.
    queue_.async([ended = std::move(ended)] {});
    HostStreamEngine* engine = engine_.load();
    if (engine && engine->subscriberCounts().stream > 0)
        engine->restartCaptureIfRunning();
}

// The input is opened and started without audioLock_, so two calls can overlap; the lock is taken
// before and after, and the one that finishes later stops its own stream. A failure leaves the
// video running without sound.
void HostCapturePipeline::startAudio() {
    if (!audio_)
        return;
    {
        std::lock_guard guard(audioLock_);
        if (audioStream_)
            return;
    }
    std::unique_ptr<platform::AudioInputStream> stream =
        audio_->makeInputStream(platform::AudioInputSource::defaultOutputMonitor);
    if (!stream)
        return;
    const bool started = stream->start([this](const platform::AudioSampleBuffer& buffer) {
        // The sound is copied here and encoded on audioQueue_, so the thread that delivers it is
        // not held up by the encoder.
        audioQueue_.async([this, owned = std::make_shared<OwnedSoundBuffer>(buffer)] {
            HostStreamEngine* engine = engine_.load();
            // Asked in the task and not at capture, so buffers still queued when the sound is
            // switched off are not sent.
            if (!engine || !engine->audioEnabled())
                return;
            audioEncoder_.encode(owned->view(), [engine](std::span<const uint8_t> opus) {
                engine->broadcast(stream::buildAudioPacket(opus));
            });
        });
    });
    if (!started)
        return;
    {
        std::lock_guard guard(audioLock_);
        if (!audioStream_) {
            audioStream_ = std::move(stream);
            return;
        }
    }
    stream->stop();  // another start won meanwhile
}

// Taken out under the lock and stopped after it, so a second call finds nothing to do. Buffers
// already queued still run.
void HostCapturePipeline::stopAudio() {
    std::unique_ptr<platform::AudioInputStream> stream;
    {
        std::lock_guard guard(audioLock_);
        stream = std::move(audioStream_);
    }
    if (stream)
        stream->stop();
}

void HostCapturePipeline::noteVideoAck(uint32_t ptsMs, int rttMs) {
    const double now = nowSec();
    std::lock_guard guard(lock_);
    lastClientAckPtsMs_ = ptsMs;
    lastClientAckWall_ = now;
    hasClientAck_ = true;
    // A round trip of 0 or 6000 ms is ignored and the last usable one kept; the acknowledgement
    // itself still counts.
    if (rttMs >= 1 && rttMs <= 4999)
        clientRttMs_ = rttMs;
}

// Only counts the request for the statistics; requestKeyFrame produces the frame.
void HostCapturePipeline::noteKeyFrameRequest() {
    std::lock_guard guard(lock_);
    statistics_.noteKeyFrameRequest();
}

void HostCapturePipeline::noteScrollEvent() {
    std::lock_guard guard(lock_);
    statistics_.noteScrollEvent();
}

// True means that a new encoder is on its way and `then` will run on queue_ after the attempt, so
// it must not be empty. False means that nothing was queued and `then` is not called. The wish is
// compared, not the result: after a fallback to H.264, asking for HEVC again changes nothing.
bool HostCapturePipeline::changeCodec(bool useHEVC, bool use444, std::function<void()> then) {
    HostStreamEngine* engine = engine_.load();
    if (!engine)
        return false;
    const QualityTargets quality = engine->quality();
    int width, height;
    {
        std::lock_guard guard(lock_);
        if (!encoder_.session || (desiredCodecIsHEVC_ == useHEVC && desiredCodecIs444_ == use444)) {
            return false;
        }
        // Recorded before the task runs, so the same request made again meanwhile returns false
        // and does not build a second encoder.
        desiredCodecIsHEVC_ = useHEVC;
        desiredCodecIs444_ = use444;
        width = targetWidth_;
        height = targetHeight_;
    }
    queue_.async([this, width, height, quality, useHEVC, use444, then = std::move(then)] {
        setupEncoder(width, height, quality.fps, quality.bitrateKbps, useHEVC, use444);
        then();
    });
    return true;
}

// Lets the work queued so far finish; a delayed refinement or key frame retry that is not yet due
// can still follow.
void HostCapturePipeline::waitUntilIdle() {
    queue_.sync([] {});
    audioQueue_.sync([] {});
}

}  // namespace host
