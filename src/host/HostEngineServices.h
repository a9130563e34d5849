#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "platform/ScreenCapture.h"

namespace host {

using DisplayRect = platform::DisplayRect;

// The frame rate of the encoder's base layer: every frame for viewers on datagrams or the LAN
// and below 45 fps, else every second frame (WebSocket viewers that trail get the base only).
inline int baseLayerFrameRate(int fps, bool everyFrame) {
    constexpr int kFullBaseLayerBelowFps = 45;
    return everyFrame || fps < kFullBaseLayerBelowFps ? fps : fps / 2;
}

// What screen capture and encoding give the engine. Start and stop are only ever called from
// steps of the engine's lifecycle chain, one at a time.
class CapturePipeline {
public:
    virtual ~CapturePipeline() = default;

    // Return once capture and encoder run, or have failed to.
    virtual void startCapture() = 0;
    // Return once capture and encoder are gone.
    virtual void stopCapture() = 0;
    virtual bool hasStream() const = 0;
    virtual bool hasEncoder() const = 0;
    // Returns at once; the next frame is encoded as a key frame.
    virtual void requestKeyFrame() = 0;

    // Changes for the running encoder, made on the capture queue: the average bit rate with
    // its hard limits, the base-layer frame rate and, when given, the expected frame rate.
    virtual void updateEncoderRates(int bitrateKbps, int baseLayerFps,
                                    std::optional<int> expectedFps) = 0;
    virtual void setBaseLayerFrameRate(int fps) = 0;
    // Reconfigures the running capture in place. False when no capture was running.
    virtual bool reconfigureCapture(int fps, bool captureAudio, bool is444) = 0;

    // The current bounds of a display; none when it is gone or cannot be read.
    virtual std::optional<DisplayRect> boundsOfDisplay(uint32_t displayId) = 0;

    // What the viewers' commands report, for pacing and the statistics.
    virtual void noteVideoAck(uint32_t ptsMs, int rttMs) = 0;
    virtual void noteKeyFrameRequest() = 0;
    virtual void noteScrollEvent() = 0;
    // The viewer's codec wish. With an encoder running whose wish differs, replaces it on the
    // capture queue and then calls `then` there; returns whether it does.
    virtual bool changeCodec(bool useHEVC, bool use444, std::function<void()> then) = 0;
};

// Per-viewer work of the cursor channel, input injection and the microphone sink, started and
// ended by the engine as viewers come and go.
class ViewerServices {
public:
    virtual ~ViewerServices() = default;

    virtual void resetCursorCache() = 0;  // forget what viewers know, poll again at once
    virtual void startCursorPoll() = 0;
    virtual void stopCursorPoll() = 0;
    virtual void releaseAllInputs() = 0;
    virtual void stopMicSink() = 0;
};

}  // namespace host
