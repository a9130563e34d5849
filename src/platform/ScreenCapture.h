#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QString>

#include "base/DispatchQueue.h"
#include "platform/VideoFrame.h"

namespace platform {

// A display's place on the desktop, in points.
struct DisplayRect {
    double x = 0;
    double y = 0;
    double width = 1920;
    double height = 1080;

    bool operator==(const DisplayRect&) const = default;
};

// One display that can be captured.
struct CaptureDisplay {
    uint32_t id = 0;  // stable while the display exists; never 0
    QString name;     // the window system's name for it; may be empty
    DisplayRect bounds;
    // Pixel size of the display's current mode; 0 when the mode cannot be read. Larger than
    // the size in points on a display that draws more than one pixel per point.
    int pixelWidth = 0;
    int pixelHeight = 0;

    bool operator==(const CaptureDisplay&) const = default;
};

struct ShareableContent {
    std::vector<CaptureDisplay> displays;  // in the window system's order
    uint32_t mainDisplayId = 0;            // 0 when no display is marked as the main one
};

struct ScreenCaptureConfig {
    // Size of the delivered pictures; the display's pixels are scaled to it.
    int width = 1920;
    int height = 1080;
    // Frames come at most this often, and only when something on the display changed.
    std::chrono::nanoseconds minimumFrameInterval = std::chrono::nanoseconds(1'000'000'000 / 65);

    bool operator==(const ScreenCaptureConfig&) const = default;
};

struct CapturedFrame {
    SharedImage image;
    double presentationSec = 0;  // host clock (platform::hostSeconds) when it was grabbed
};

// A running capture of one display. Destroying it stops it.
class ScreenCaptureStream {
public:
    virtual ~ScreenCaptureStream() = default;

    // Begins delivering frames; the first frame shows the display as it is, changed or not.
    // False when the display cannot be captured.
    virtual bool start() = 0;
    // Returns once no frame or stop callback of this stream runs or will run. Harmless twice.
    virtual void stop() = 0;
    // Applies a new size or frame interval to the running capture. False when it is not running.
    virtual bool updateConfiguration(const ScreenCaptureConfig& config) = 0;
};

// The desktop's displays and their capture.
class ScreenCaptureSystem {
public:
    using FrameFn = std::function<void(const CapturedFrame& frame)>;
    // The system ended the stream on its own (display gone, window system gone); called once,
    // on a thread of the capture, never after stop() has returned.
    using StoppedFn = std::function<void(ScreenCaptureStream* stream, const QString& error)>;
    // A display changed its bounds or mode (its id), or displays came or went (0).
    using ReconfigurationFn = std::function<void(uint32_t displayId)>;

    virtual ~ScreenCaptureSystem() = default;

    // False when capture is not allowed or possible here (no window system, no shared memory).
    virtual bool isAvailable() = 0;
    // None when the window system cannot be asked.
    virtual std::optional<ShareableContent> shareableContent() = 0;
    // None when the display is gone.
    virtual std::optional<DisplayRect> displayBounds(uint32_t displayId) = 0;
    // Frames go to `onFrame` on `frameQueue`, which must outlive the stream. None when the
    // display does not exist.
    virtual std::unique_ptr<ScreenCaptureStream> makeStream(uint32_t displayId,
                                                            const ScreenCaptureConfig& config,
                                                            base::DispatchQueue& frameQueue,
                                                            FrameFn onFrame,
                                                            StoppedFn onStopped) = 0;
    // Called on a thread of the capture system until replaced; an empty function stops it.
    virtual void setReconfigurationHandler(ReconfigurationFn handler) = 0;
};

}  // namespace platform
