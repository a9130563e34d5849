#pragma once

#include <cstddef>
#include <deque>
#include <optional>

#include <QString>

#include "host/DatagramServerControl.h"

namespace host {

// Per-second statistics of the encoded stream. A window closes when a frame is recorded at
// least a second after it opened; a still screen therefore closes none and the last values
// stay. Not thread-safe: the owner keeps it under its lock.
class EncoderStatistics {
public:
    struct Frame {
        bool keyFrame = false;
        std::size_t encodedBytes = 0;  // the encoder's bytes
        std::size_t packetBytes = 0;   // the whole videoFrame packet
        double encodeMs = 0;           // 0 for refinements and immediate key frames
        double now = 0;                // host clock, seconds
    };

    // The values of a closed window that had something to tell, for the log line.
    struct WindowReport {
        int fps = 0;  // uncapped
        int kbps = 0;
        int targetFps = 0;
        int targetKbps = 0;
        int maxFrameKiB = 0;
        double emaEncodeMs = 0;
        double p99FrameIntervalMs = 0;
        int idrSent = 0;
        int idrRequested = 0;
        int encoderDrops = 0;
        int scrollEvents = 0;
        int refinements = 0;
        int width = 0;
        int height = 0;
    };

    struct Outcome {
        std::optional<WindowReport> report;  // set for an active window that closed
        bool speedFallback = false;          // that window had more than two encoder drops
        bool diagnosticsDue = false;         // two seconds since the last diagnostics packet
        bool windowClosed = false;           // the current values changed
    };

    // What the window reports besides the frames.
    struct Targets {
        int fps = 60;
        int kbps = 2500;
        int width = 0;
        int height = 0;
    };

    explicit EncoderStatistics(double now) : windowStart_(now) {}

    Outcome record(const Frame& frame, const Targets& targets);

    void noteEncoderDrop() {
        ++droppedTotal_;
        ++droppedWindow_;
    }
    void noteKeyFrameRequest() { ++idrRequestedWindow_; }
    void noteScrollEvent() { ++scrollWindow_; }
    void noteRefinement() { ++refinementWindow_; }
    // Capture stopped: the drop count starts again with the next capture.
    void resetEncoderDropTotal() { droppedTotal_ = 0; }

    int currentFps() const { return currentFps_; }
    int currentKbps() const { return currentKbps_; }
    double emaEncodeMs() const { return emaEncodeMs_; }
    double p99FrameIntervalMs() const { return p99FrameIntervalMs_; }
    int encoderDropsTotal() const { return droppedTotal_; }

private:
    int frameCountWindow_ = 0;
    std::size_t bytesWindow_ = 0;
    double windowStart_;
    int currentFps_ = 0;   // at most 255
    int currentKbps_ = 0;  // at most 65535
    double emaEncodeMs_ = 0;
    double lastFrameWall_ = 0;
    std::deque<double> recentIntervalsMs_;
    double p99FrameIntervalMs_ = 0;
    double lastDiagnosticsWall_ = 0;
    int droppedTotal_ = 0;
    int droppedWindow_ = 0;
    std::size_t maxFrameBytesWindow_ = 0;
    int idrSentWindow_ = 0;
    int idrRequestedWindow_ = 0;
    int scrollWindow_ = 0;
    int refinementWindow_ = 0;
};

// The statistics line of one window with the datagram server's counters since the last line,
// the frames it dropped as too large and its socket buffers as the kernel granted them.
QString formatStreamDiagLine(long long unixSeconds, const EncoderStatistics::WindowReport& window,
                             const DatagramDiagSnapshot& datagrams);

}  // namespace host
