#pragma once

#include <memory>
#include <thread>

#include "platform/ScreenCapture.h"

namespace platform {

// Captures one RandR monitor on a thread and an X connection of its own: the monitor's
// rectangle of the root window through shared memory, grabbed when damage reports say it
// changed. Grabs start at least an interval apart; the stamps, taken after them, vary by as
// much as one grab takes longer than another. The monitor is found again by its name atom whenever
// the screen's layout changes; a monitor that is gone, or a server that is, ends the stream.
class X11CaptureStream final : public ScreenCaptureStream {
public:
    // `config` must pass isUsable(). An empty `displayName` means $DISPLAY.
    X11CaptureStream(QString displayName, uint32_t monitorName, const ScreenCaptureConfig& config,
                     base::DispatchQueue& frameQueue, ScreenCaptureSystem::FrameFn onFrame,
                     ScreenCaptureSystem::StoppedFn onStopped);
    ~X11CaptureStream() override;
    X11CaptureStream(const X11CaptureStream&) = delete;
    X11CaptureStream& operator=(const X11CaptureStream&) = delete;

    // Also false once the stream was started before: a stream runs once.
    bool start() override;
    void stop() override;
    // A new size also brings a new frame at once, so that the receiver gets the new size even
    // while nothing on the display changes.
    bool updateConfiguration(const ScreenCaptureConfig& config) override;

    // Positive even sizes up to 16384 and an interval that is not negative.
    static bool isUsable(const ScreenCaptureConfig& config);

    // What the stream, its thread and its queued frames share; only the source knows it.
    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
    std::thread thread_;  // guarded by the shared lock, since stop() may come from any thread
};

}  // namespace platform
