/*
 * Folds each encoded frame into running counters and, once a second or more has passed since the
 * window opened, turns them into rates, a percentile and flags for the caller. The note functions
 * in the header raise the same window counters between frames, but only a recorded frame closes a
 * window and clears them. The smoothed encode time, the interval history and the drop total
 * outlive the window.
 */
#include "host/EncoderStatistics.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace host {

namespace {

constexpr std::size_t kIntervalsKept = 64;
constexpr double kWindowSec = 1;
constexpr double kDiagnosticsEverySec = 2;
constexpr double kEmaWeight = 0.15;

}  // namespace

EncoderStatistics::Outcome EncoderStatistics::record(const Frame& frame, const Targets& targets) {
    if (frame.keyFrame)
        ++idrSentWindow_;
    maxFrameBytesWindow_ = std::max(maxFrameBytesWindow_, frame.encodedBytes);
    if (frame.encodeMs > 0) {
        // The first measured time seeds the average; after that, 10 ms followed by 20 ms gives
        // 0.15 * 20 + 0.85 * 10 = 11.5 ms.
        emaEncodeMs_ = emaEncodeMs_ == 0
                           ? frame.encodeMs
                           : kEmaWeight * frame.encodeMs + (1 - kEmaWeight) * emaEncodeMs_;
    }
    if (lastFrameWall_ > 0) {
        const double intervalMs = (frame.now - lastFrameWall_) * 1000;
        // Longer gaps, such as the pause of a still screen, stay out of the percentile, as do
        // frames that arrive almost together.
        if (intervalMs > 0.5 && intervalMs < 200) {
            recentIntervalsMs_.push_back(intervalMs);
            if (recentIntervalsMs_.size() > kIntervalsKept)
                recentIntervalsMs_.pop_front();
        }
    }
    lastFrameWall_ = frame.now;
    ++frameCountWindow_;
    bytesWindow_ += frame.packetBytes;

    Outcome outcome;
    const double elapsed = frame.now - windowStart_;
    if (elapsed < kWindowSec)
        return outcome;
    outcome.windowClosed = true;

    // Divided by the real length because a window can last longer than a second: 90 frames over
    // 1.5 s are 60 fps.
    const int fps = static_cast<int>(frameCountWindow_ / elapsed);
    const int kbps = static_cast<int>(static_cast<double>(bytesWindow_) * 8 / 1000 / elapsed);
    currentFps_ = std::min(fps, 255);
    currentKbps_ = std::min(kbps, 65535);
    if (!recentIntervalsMs_.empty()) {
        std::vector<double> sorted(recentIntervalsMs_.begin(), recentIntervalsMs_.end());
        std::sort(sorted.begin(), sorted.end());
        // At most 64 intervals are kept, so the truncated index is the last one: 64 * 0.99 = 63.36
        // gives 63, the longest interval.
        const std::size_t index =
            std::min(sorted.size() - 1, static_cast<std::size_t>(sorted.size() * 0.99));
        p99FrameIntervalMs_ = sorted[index];
    }
    // One frame a second with no event counted makes no report, so a nearly still screen adds no
    // log lines.
    const bool active = fps > 1 || idrSentWindow_ > 0 || idrRequestedWindow_ > 0 ||
                        scrollWindow_ > 0 || droppedWindow_ > 0 || refinementWindow_ > 0;
    if (active) {
        outcome.speedFallback = droppedWindow_ > 2;
        outcome.report = WindowReport{fps,
                                      kbps,
                                      targets.fps,
                                      targets.kbps,
                                      static_cast<int>(maxFrameBytesWindow_ / 1024),
                                      emaEncodeMs_,
                                      p99FrameIntervalMs_,
                                      idrSentWindow_,
                                      idrRequestedWindow_,
                                      droppedWindow_,
                                      scrollWindow_,
                                      refinementWindow_,
                                      targets.width,
                                      targets.height};
    }
    frameCountWindow_ = 0;
    bytesWindow_ = 0;
    maxFrameBytesWindow_ = 0;
    idrSentWindow_ = 0;
    idrRequestedWindow_ = 0;
    scrollWindow_ = 0;
    droppedWindow_ = 0;
    refinementWindow_ = 0;
    windowStart_ = frame.now;
    // Tested only when a window closes, so windows of 1.5 s make this due every 3 s.
    if (frame.now - lastDiagnosticsWall_ >= kDiagnosticsEverySec) {
        lastDiagnosticsWall_ = frame.now;
        outcome.diagnosticsDue = true;
    }
    return outcome;
}

QString formatStreamDiagLine(long long unixSeconds, const EncoderStatistics::WindowReport& w,
                             const DatagramDiagSnapshot& d) {
    return QString::asprintf(
        "[%lld] fps=%d/%d kbps=%d/%d maxF=%dKB enc=%.1fms p99=%.1fms idr=%d/req%d vtDrop=%d "
        "scroll=%d ref=%d udpLoss=%.1f%% burst=%d fec=%d%% nack=%d paced=%.1fms qMax=%d cli=%d "
        "oversize=%d sndbuf=%dKB rcvbuf=%dKB res=%dx%d",
        unixSeconds, w.fps, w.targetFps, w.kbps, w.targetKbps, w.maxFrameKiB, w.emaEncodeMs,
        w.p99FrameIntervalMs, w.idrSent, w.idrRequested, w.encoderDrops, w.scrollEvents,
        w.refinements, d.maxLossPermille / 10.0, d.maxBurst, d.fecOverheadPercent, d.nackCount,
        d.maxPacedMs, d.maxQueueDepth, d.sessionCount, d.oversizeFramesDropped,
        d.sendBufferBytes / 1024, d.receiveBufferBytes / 1024, w.width, w.height);
}

}  // namespace host
