#pragma once

#include <memory>
#include <mutex>
#include <thread>

#include "platform/ScreenCapture.h"

namespace platform {

// The X server's RandR monitors and their capture. A display's id is its monitor's name atom.
// Every query opens a connection of its own for the call, and every stream and the
// reconfiguration watcher keep one on a thread of their own, so that no connection is ever
// shared between threads.
class X11ScreenCapture final : public ScreenCaptureSystem {
public:
    // An empty name means $DISPLAY.
    explicit X11ScreenCapture(QString displayName = {});
    ~X11ScreenCapture() override;
    X11ScreenCapture(const X11ScreenCapture&) = delete;
    X11ScreenCapture& operator=(const X11ScreenCapture&) = delete;

    // The server offers shared memory and damage reports, and its root visual stores pixels
    // as B, G, R, X bytes.
    bool isAvailable() override;
    std::optional<ShareableContent> shareableContent() override;
    std::optional<DisplayRect> displayBounds(uint32_t displayId) override;
    // Also none for a configuration that X11CaptureStream::isUsable() refuses.
    std::unique_ptr<ScreenCaptureStream> makeStream(uint32_t displayId,
                                                    const ScreenCaptureConfig& config,
                                                    base::DispatchQueue& frameQueue,
                                                    FrameFn onFrame, StoppedFn onStopped) override;
    // Changes in the screen's layout are told with the id of the one display that changed,
    // or 0 when displays came or went, or several changed; a lost server is told as 0 once
    // and ends the watching. Returns once the watcher listens, so that no later change goes
    // unheard.
    void setReconfigurationHandler(ReconfigurationFn handler) override;

private:
    struct Watcher;

    void stopWatcher();

    const QString displayName_;
    std::mutex lock_;
    std::shared_ptr<Watcher> watcher_;
    std::thread watcherThread_;
};

std::shared_ptr<ScreenCaptureSystem> makeX11ScreenCapture(QString displayName = {});

}  // namespace platform
