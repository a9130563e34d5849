#pragma once

#include <memory>

#include "app/QuorManager.h"

namespace platform {
class AudioSystem;
class QtClipboard;
}  // namespace platform

namespace app {

class ClientTunnels;
class HostComposition;

// The real machine behind the application state: this user's files and keyring, Qt's timers,
// the host composed over the X server of $DISPLAY, Avahi, the mesh node, the desktop's
// keep-awake, and stream windows with the system's sound and clipboard. Made once at start-up,
// after the application object, and kept until the end of the run.
class SystemServices {
public:
    SystemServices();
    ~SystemServices();
    SystemServices(const SystemServices&) = delete;
    SystemServices& operator=(const SystemServices&) = delete;

    QuorManagerEnvironment environment();

private:
    viewer::StreamViewerController::Environment viewerEnvironment() const;

    const model::ConfigPaths paths_;
    std::unique_ptr<MainThreadTimers> timers_;
    std::unique_ptr<HostComposition> host_;
    // Shared by every stream window.
    std::shared_ptr<platform::AudioSystem> audio_;
    std::unique_ptr<platform::QtClipboard> clipboard_;
    std::unique_ptr<ClientTunnels> tunnels_;
};

}  // namespace app
