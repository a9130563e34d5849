/*
 * Fans stream packets out to the connected viewers and steers the capture pipeline by who is
 * subscribed. Transports add and remove viewers; a joining viewer is sent the stored latest
 * packets and from then on takes part in the broadcasts that routing assigns to its group. Capture
 * starts and stops as steps on one chain, and the join, leave and restart steps look at the
 * subscribers again when they run, since these may have changed since queueing. The mutex lock_
 * guards the subscriber maps, stored packets and quality values; it is not recursive, and it is
 * released before packets are sent or the pipeline is called.
 */
#include "host/HostStreamEngine.h"

#include <algorithm>
#include <utility>

#include "base/MainQueue.h"
#include "stream/StreamPacketRouting.h"
#include "stream/StreamPacketType.h"

namespace host {

namespace {

constexpr int kSmallestDisplayPoints = 10;

// Works on copies of the send functions with no lock held, so a send that calls back into the
// engine does not deadlock on lock_. A function may therefore still be called just after its
// subscriber was removed.
void sendAll(const std::vector<HostStreamEngineInterface::SendFn>& sends,
             std::span<const uint8_t> packet) {
    for (const auto& send : sends)
        send(packet);
}

}  // namespace

// Out-of-range values are moved to the nearest limit, not refused: 100 kbit/s, 240 fps and 30
// percent become 500, 120 and 50.
QualityTargets clampQuality(int bitrateKbps, int fps, int scalePercent) {
    return {std::clamp(bitrateKbps, 500, 40000), std::clamp(fps, 15, 120),
            std::clamp(scalePercent, 50, 100)};
}

// The pipeline and viewer services are kept as references and the datagram server as a plain
// pointer, so their owner must keep them alive longer than the engine.
HostStreamEngine::HostStreamEngine(Dependencies dependencies)
    : capture_(dependencies.capture),
      viewers_(dependencies.viewers),
      lockState_(std::move(dependencies.lockState)),
      hasHostCredential_(std::move(dependencies.hasHostCredential)),
      datagramServer_(dependencies.datagramServer),
      updateVirtualDisplayRefreshRate_(std::move(dependencies.updateVirtualDisplayRefreshRate)),
      onWatchedChanged_(std::move(dependencies.onWatchedChanged)),
      diagLog_(dependencies.diagLogPath.isEmpty() ? StreamDiagLog::defaultPath()
                                                  : dependencies.diagLogPath),
      lifecycle_(dependencies.clock ? *dependencies.clock : base::Clock::system()) {}

HostStreamEngine::~HostStreamEngine() = default;

// The caller must hold lock_. Datagram viewers are counted within the stream total as well: two
// stream viewers, one of them on UDP, plus one control subscriber give stream 2, datagram 1,
// control 1.
stream::SubscriberCounts HostStreamEngine::countsLocked() const {
    stream::SubscriberCounts counts;
    counts.stream = subscribers_.size();
    counts.datagram = static_cast<std::size_t>(std::count_if(
        subscribers_.begin(), subscribers_.end(), [](const auto& s) { return s.second.isUdp; }));
    counts.control = controlSubscribers_.size();
    return counts;
}

// Registers the viewer and copies the stored packets under one lock, then sends with the lock
// released. A packet stored before the join is thus in the copies, and a broadcast that starts
// after the join already counts the viewer.
void HostStreamEngine::addSubscriber(const QUuid& id, bool isUdp, SendFn send) {
    const bool locked = lockState_ && lockState_->isScreenLocked();
    std::optional<std::vector<uint8_t>> config, keyFrame, cursor, virtualDisplay, displays;
    {
        std::lock_guard guard(lock_);
        // An id that is already present gets its send function and transport kind replaced, so it
        // stays one subscriber.
        subscribers_[id] = {send, isUdp};
        // Told under the lock, so that a join and a leave at once are told in their order.
        if (!std::exchange(watched_, true) && onWatchedChanged_)
            onWatchedChanged_(true);
        lastReportedLocked_ = locked;
        config = latestConfigPacket_;
        keyFrame = latestKeyFramePacket_;
        cursor = latestCursorPacket_;
        virtualDisplay = latestVirtualDisplayPacket_;
        displays = latestDisplaysPacket_;
    }
    viewers_.resetCursorCache();

    // A UDP viewer gets neither the lock state nor the display packets here, only the diagnostics
    // packet that follows for both kinds.
    if (!isUdp) {
        const bool hasCredential = hasHostCredential_ && hasHostCredential_();
        send(stream::buildLockState({locked, hasCredential, stream::UnlockStatus::none}));
        if (virtualDisplay)
            send(*virtualDisplay);
        if (displays)
            send(*displays);
    }
    send(buildHostDiagnosticsPacket());

    // Sets the base layer to the full target frame rate. The target is read under lock_, but the
    // encoder is called after the lock is released.
    auto frameRateStep = [this] {
        int fps;
        {
            std::lock_guard guard(lock_);
            fps = target_.fps;
        }
        if (capture_.hasEncoder())
            capture_.setBaseLayerFrameRate(fps);
    };
    if (locked) {
        // No video while the screen is locked: the lock poll restarts capture on unlock.
        viewers_.startCursorPoll();
        if (isUdp)
            frameRateStep();
        return;
    }
    // The parameter sets go out before the key frame, because a decoder cannot use the frame
    // without them.
    if (config)
        send(*config);
    if (keyFrame)
        send(*keyFrame);
    if (isUdp) {
        viewers_.startCursorPoll();
        frameRateStep();
    } else {
        if (cursor)
            send(*cursor);
        viewers_.startCursorPoll();
    }

    // Asked for at once, for a pipeline that is already running; the step below covers one that is
    // stopped or about to stop.
    capture_.requestKeyFrame();
    enqueueLifecycle([this] {
        // The pipeline is asked before the lock is taken: it takes locks of its own.
        const bool capturing = capture_.hasStream() && capture_.hasEncoder();
        // Decided when the step runs, after the stop or restart steps queued earlier. If such a
        // step has ended the stream, capture starts here; if the viewer has left meanwhile, it
        // does not.
        bool startNeeded;
        {
            std::lock_guard guard(lock_);
            startNeeded = hasStreamSubscriberLocked() && !capturing;
        }
        if (startNeeded) {
            capture_.startCapture();
        } else {
            capture_.requestKeyFrame();
        }
    });
}

// Control subscribers are kept in a map of their own, so they neither start capture nor keep it
// running, and onWatchedChanged_ is not told of them.
void HostStreamEngine::addControlSubscriber(const QUuid& id, SendFn send) {
    const bool locked = lockState_ && lockState_->isScreenLocked();
    std::optional<std::vector<uint8_t>> cursor, virtualDisplay, displays;
    {
        std::lock_guard guard(lock_);
        controlSubscribers_[id] = send;
        // The counts already include this subscriber, as it was entered just above. The cursor is
        // replayed only if routing would also broadcast it to control subscribers.
        if (!stream::cursorGoesOnlyToStreamSubscribers(countsLocked()))
            cursor = latestCursorPacket_;
        virtualDisplay = latestVirtualDisplayPacket_;
        displays = latestDisplaysPacket_;
    }
    const bool hasCredential = hasHostCredential_ && hasHostCredential_();
    send(stream::buildLockState({locked, hasCredential, stream::UnlockStatus::none}));
    send(buildHostDiagnosticsPacket());
    if (virtualDisplay)
        send(*virtualDisplay);
    if (displays)
        send(*displays);
    if (!locked && cursor)
        send(*cursor);
}

void HostStreamEngine::removeControlSubscriber(const QUuid& id) {
    std::lock_guard guard(lock_);
    controlSubscribers_.erase(id);
}

void HostStreamEngine::removeSubscriber(const QUuid& id) {
    {
        std::lock_guard guard(lock_);
        subscribers_.erase(id);
        // Any remaining stream viewer, UDP or not, keeps capture and the viewer services running.
        if (hasStreamSubscriberLocked())
            return;
        // With watched_ already false, as when an unknown id is removed while nobody is
        // subscribed, the callback is not told again.
        if (std::exchange(watched_, false) && onWatchedChanged_)
            onWatchedChanged_(false);
    }
    lastSubscriberLeft();
}

void HostStreamEngine::lastSubscriberLeft() {
    viewers_.releaseAllInputs();
    viewers_.stopCursorPoll();
    viewers_.stopMicSink();
    {
        std::lock_guard guard(lock_);
        // The support flags belong to the viewers that left; without the reset the next viewer
        // would be treated as having them until it sends its own.
        clientSupport_ = {};
    }
    enqueueLifecycle([this] {
        {
            std::lock_guard guard(lock_);
            // A viewer may have joined between the queueing of this step and its run; stopping
            // then would cut off its stream.
            if (hasStreamSubscriberLocked())
                return;
        }
        capture_.stopCapture();
    });
}

void HostStreamEngine::requestKeyFrame() {
    capture_.requestKeyFrame();
}

// Starts a new counting window: notePacingDrop() adds to the counter until the next reset.
void HostStreamEngine::resetPacingDrops() {
    std::lock_guard guard(lock_);
    pacingDropsWindow_ = 0;
}

int HostStreamEngine::pacingDropsWindow() const {
    std::lock_guard guard(lock_);
    return pacingDropsWindow_;
}

// Recipients are chosen and their send functions copied under one lock, so the counts used for
// routing match the lists. Stream subscribers are served before control subscribers.
void HostStreamEngine::broadcast(std::span<const uint8_t> packet) {
    std::vector<SendFn> first, second;
    {
        std::lock_guard guard(lock_);
        const stream::BroadcastRecipients to = stream::broadcastRecipients(packet, countsLocked());
        if (to.streamSubscribers) {
            for (const auto& [id, subscriber] : subscribers_)
                first.push_back(subscriber.send);
        }
        if (to.controlSubscribers) {
            auto& list = to.streamSubscribers ? second : first;
            for (const auto& [id, send] : controlSubscribers_)
                list.push_back(send);
        }
    }
    sendAll(first, packet);
    sendAll(second, packet);
}

void HostStreamEngine::enqueueLifecycle(LifecycleChain::Step step) {
    lifecycle_.enqueue(std::move(step));
}

// Looks for a subscriber, not for a running capture, so a capture that has failed while someone
// watches is started again too.
void HostStreamEngine::restartCaptureIfRunning() {
    {
        std::lock_guard guard(lock_);
        if (!hasStreamSubscriberLocked())
            return;
    }
    enqueueLifecycle([this] { runRestartStep(); });
}

// Runs on the lifecycle chain, so its pauses hold back the steps queued behind it. The subscribers
// are checked again after each pause, since the last viewer may leave meanwhile.
void HostStreamEngine::runRestartStep() {
    capture_.stopCapture();
    lifecycle_.pause(kRestartPause);
    auto subscribed = [this] {
        std::lock_guard guard(lock_);
        return hasStreamSubscriberLocked();
    };
    if (!subscribed() || capture_.hasStream())
        return;
    capture_.startCapture();
    // The start above plus four retries make five attempts. If none succeeds, the step ends after
    // 700 ms plus five pauses of 500 ms, 3.2 seconds of waiting in all.
    for (int retries = 0;;) {
        if (!subscribed() || (capture_.hasStream() && capture_.hasEncoder()))
            return;
        lifecycle_.pause(kRestartRetryPause);
        if (++retries > kRestartRetries)
            return;
        // Only a missing stream is started again; one that appeared during the pause is left alone
        // even if its encoder is not there yet.
        if (!subscribed() || capture_.hasStream())
            return;
        capture_.startCapture();
    }
}

void HostStreamEngine::broadcastVirtualDisplayState(bool supported, bool enabled,
                                                    model::VirtualDisplayPreset preset) {
    std::vector<uint8_t> packet = stream::buildVirtualDisplayState(supported, enabled, preset);
    {
        std::lock_guard guard(lock_);
        // Stored before it is broadcast: a viewer joining in between may get the packet twice, but
        // in the reverse order it could miss it.
        latestVirtualDisplayPacket_ = packet;
    }
    broadcast(packet);
}

// Applies new targets with the least disturbance: bit rate and frame rate are changed on the
// running encoder, while a new scale needs capture stopped and started. The old values are those
// of the active capture, not the previous target.
void HostStreamEngine::updateQuality(int bitrateKbps, int fps, int scalePercent) {
    const QualityTargets wanted = clampQuality(bitrateKbps, fps, scalePercent);
    int oldFps, oldScale;
    bool lanViewer, anyDatagram, anySubscriber;
    {
        std::lock_guard guard(lock_);
        oldFps = activeCapturedFps_;
        oldScale = activeCapturedScale_;
        lanViewer = clientSupport_.hevc444;
        anyDatagram = countsLocked().datagram > 0;
        target_ = wanted;
        anySubscriber = hasStreamSubscriberLocked();
    }
    // The viewer asks for HEVC 4:4:4 only on a local-network route.
    if (datagramServer_)
        datagramServer_->setPacing(wanted.bitrateKbps, wanted.fps, lanViewer);

    const bool fpsChanged = wanted.fps != oldFps;
    if (fpsChanged && updateVirtualDisplayRefreshRate_) {
        // Runs later on the main thread, so it carries the clamped rate by value. Only a display
        // that got a new id needs the restart, because capture is still tied to the old one.
        base::mainQueue().async([this, alive = std::weak_ptr(alive_), fps = wanted.fps] {
            if (alive.expired())
                return;
            if (updateVirtualDisplayRefreshRate_(fps))
                restartCaptureIfRunning();
        });
    }

    // The scale is unchanged, so the encoder can stay. With 60 fps active, a request for 30 fps
    // changes the rates at once and queues the capture update behind earlier steps.
    if (wanted.scalePercent == oldScale && capture_.hasEncoder()) {
        capture_.updateEncoderRates(wanted.bitrateKbps,
                                    baseLayerFrameRate(wanted.fps, anyDatagram || lanViewer),
                                    fpsChanged ? std::optional(wanted.fps) : std::nullopt);
        if (fpsChanged)
            enqueueLifecycle([this] { applyLiveStreamConfigUpdate(); });
        return;
    }
    // Without a viewer the stored target is enough. An unchanged scale and frame rate with no
    // encoder leaves nothing to restart for.
    if ((wanted.scalePercent == oldScale && !fpsChanged) || !anySubscriber)
        return;
    enqueueLifecycle([this] {
        const bool streaming = capture_.hasStream();
        {
            std::lock_guard guard(lock_);
            if (!hasStreamSubscriberLocked())
                return;
            // Several quick changes queue several steps. Once one of them has brought the active
            // values to the latest target, the others find nothing to do and spare the viewer
            // another interruption.
            if (target_.fps == activeCapturedFps_ && target_.scalePercent == activeCapturedScale_ &&
                streaming) {
                return;
            }
        }
        capture_.stopCapture();
        capture_.startCapture();
    });
}

// Reads the settings when it runs, so a late step applies the newest ones. If the pipeline
// refuses, activeCapturedFps_ stays as it was, and the next request for the same rate still counts
// as a change.
void HostStreamEngine::applyLiveStreamConfigUpdate() {
    int fps;
    bool audio, is444;
    {
        std::lock_guard guard(lock_);
        fps = target_.fps;
        audio = audioEnabled_;
        is444 = diagnostics_.is444;
    }
    if (!capture_.reconfigureCapture(fps, audio, is444))
        return;
    std::lock_guard guard(lock_);
    activeCapturedFps_ = fps;
}

void HostStreamEngine::selectDisplay(uint32_t displayId) {
    {
        std::lock_guard guard(lock_);
        // Kept even when nobody is subscribed, so selectedDisplayId() returns the choice later.
        selectedDisplayID_ = displayId;
    }
    {
        std::lock_guard guard(lock_);
        if (!hasStreamSubscriberLocked())
            return;
    }
    enqueueLifecycle([this] {
        capture_.stopCapture();
        capture_.startCapture();
    });
}

void HostStreamEngine::buildAndBroadcastDisplays(const std::vector<CapturableDisplay>& displays,
                                                 uint32_t selectedId, uint32_t mainDisplayId) {
    std::vector<stream::RemoteDisplayInfo> entries;
    for (std::size_t i = 0; i < displays.size(); ++i) {
        const CapturableDisplay& display = displays[i];
        // One side of 10 points or less is enough to leave a display out.
        if (display.width <= kSmallestDisplayPoints || display.height <= kSmallestDisplayPoints) {
            continue;
        }
        // Unnamed displays are numbered by their place in the full list, so a skipped one leaves a
        // gap: with the second of three left out, the names are Display 1 and Display 3.
        entries.push_back(
            {display.id,
             display.name.isEmpty() ? QStringLiteral("Display %1").arg(i + 1) : display.name,
             display.width, display.height, display.id == mainDisplayId});
    }
    std::vector<uint8_t> packet = stream::buildDisplayList(selectedId, entries);
    {
        std::lock_guard guard(lock_);
        latestDisplaysPacket_ = packet;
    }
    broadcast(packet);
}

void HostStreamEngine::handleDisplayReconfiguration(uint32_t displayId) {
    uint32_t captured;
    {
        std::lock_guard guard(lock_);
        captured = activeCapturedDisplayID_;
    }
    // Display 0 as the argument stands for any display. With display 5 captured, 0 and 5 go on and
    // 7 is ignored; with nothing captured, the call does nothing.
    if (captured == 0 || (displayId != 0 && displayId != captured))
        return;
    const auto bounds = capture_.boundsOfDisplay(captured);
    // Missing or tiny bounds are not stored, so the last usable ones stay in force.
    if (!bounds || bounds->width <= kSmallestDisplayPoints ||
        bounds->height <= kSmallestDisplayPoints) {
        return;
    }
    setDisplayBounds(*bounds);
}

// Takes lock_ itself, so it must not be called with the lock held.
std::vector<uint8_t> HostStreamEngine::buildHostDiagnosticsPacket() const {
    stream::HostDiagnostics diagnostics;
    {
        std::lock_guard guard(lock_);
        diagnostics = diagnostics_;
    }
    return stream::buildHostDiagnostics(diagnostics);
}

void HostStreamEngine::appendStreamDiagLog(const QString& line) {
    diagLog_.append(line);
}

QualityTargets HostStreamEngine::quality() const {
    std::lock_guard guard(lock_);
    return target_;
}

// These are the values updateQuality() compares a request with, so they must describe what capture
// really runs with, not what was asked for.
void HostStreamEngine::setActiveCapture(int fps, int scalePercent, uint32_t displayId) {
    std::lock_guard guard(lock_);
    activeCapturedFps_ = fps;
    activeCapturedScale_ = scalePercent;
    activeCapturedDisplayID_ = displayId;
}

void HostStreamEngine::setDiagnostics(const stream::HostDiagnostics& diagnostics) {
    std::lock_guard guard(lock_);
    diagnostics_ = diagnostics;
}

// One value serves the whole engine: with several viewers, the last one to report its support
// decides.
void HostStreamEngine::setClientSupport(const stream::ClientSupport& support) {
    std::lock_guard guard(lock_);
    clientSupport_ = support;
}

void HostStreamEngine::setAudioEnabled(bool enabled) {
    std::lock_guard guard(lock_);
    audioEnabled_ = enabled;
}

// An empty optional clears the stored packet, and joining viewers are then sent none.
void HostStreamEngine::setLatestConfigPacket(std::optional<std::vector<uint8_t>> packet) {
    std::lock_guard guard(lock_);
    latestConfigPacket_ = std::move(packet);
}

void HostStreamEngine::setLatestKeyFramePacket(std::optional<std::vector<uint8_t>> packet) {
    std::lock_guard guard(lock_);
    latestKeyFramePacket_ = std::move(packet);
}

void HostStreamEngine::setLatestCursorPacket(std::optional<std::vector<uint8_t>> packet) {
    std::lock_guard guard(lock_);
    latestCursorPacket_ = std::move(packet);
}

void HostStreamEngine::setActiveCapturedDisplay(uint32_t displayId) {
    std::lock_guard guard(lock_);
    activeCapturedDisplayID_ = displayId;
}

stream::SubscriberCounts HostStreamEngine::subscriberCounts() const {
    std::lock_guard guard(lock_);
    return countsLocked();
}

stream::ClientSupport HostStreamEngine::clientSupport() const {
    std::lock_guard guard(lock_);
    return clientSupport_;
}

bool HostStreamEngine::audioEnabled() const {
    std::lock_guard guard(lock_);
    return audioEnabled_;
}

// Reading and storing in one step lets a caller see each change once: with false stored, a call
// with true returns false, and a second call with true returns true.
bool HostStreamEngine::exchangeReportedLocked(bool locked) {
    std::lock_guard guard(lock_);
    return std::exchange(lastReportedLocked_, locked);
}

void HostStreamEngine::notePacingDrop() {
    std::lock_guard guard(lock_);
    ++pacingDropsWindow_;
}

uint32_t HostStreamEngine::selectedDisplayId() const {
    std::lock_guard guard(lock_);
    return selectedDisplayID_;
}

// The bounds have a mutex of their own, so reading them does not wait for work done under lock_.
DisplayRect HostStreamEngine::displayBounds() const {
    std::lock_guard guard(boundsLock_);
    return displayBounds_;
}

void HostStreamEngine::setDisplayBounds(const DisplayRect& bounds) {
    std::lock_guard guard(boundsLock_);
    displayBounds_ = bounds;
}

// The chain is waited for first, so that log lines written by its steps are covered by the flush.
void HostStreamEngine::waitUntilIdle() {
    lifecycle_.waitUntilIdle();
    diagLog_.flush();
}

}  // namespace host
