#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <QString>

#include "app/HostServices.h"
#include "model/DeviceCredential.h"
#include "app/SleepWhileWatched.h"
#include "transport/DatagramServerRelay.h"

namespace platform {
class AudioSystem;
class QtClipboard;
class SessionLockState;
}  // namespace platform

namespace host {
class CursorChannel;
class HostCapturePipeline;
class HostClipboard;
class HostStreamEngine;
class HostViewerServices;
class InputInjector;
class RemoteUnlock;
class ViewerMicSink;
}  // namespace host

namespace transport {
class UdpVideoHostServer;
class WebVncBridge;
}  // namespace transport

namespace app {

// The host of this machine put together: capture of the X server of $DISPLAY with the software
// encoders and the system sound, input through XTest, the cursor, the clipboard, the viewer's
// microphone, the session's lock state, the streaming engine, the datagram server and the
// bridge (made, not started). The application and the test host compose it the same way.
//
// Made and destroyed on the main thread, which a QGuiApplication runs.
class HostComposition final : public HostServices {
public:
    struct Options {
        uint16_t bridgePort = 6088;
        uint16_t datagramPort = 6089;  // 0: any free one (tests)
        // The screen-sharing server on the loopback address, for the relay and the unlock.
        uint16_t localVncPort = 5900;
        QString diagLogPath;
        QString punchLogPath;
        // The host's own login, for the unlock packets and the relay's type-30 login.
        std::function<bool()> hasHostCredential;
        std::function<std::optional<model::DeviceCredential>()> loadHostCredential;
        // The virtual display; none leaves it unsupported.
        host::VirtualDisplayManager* virtualDisplays = nullptr;
        // Told, in English, what the machine lacks (no X extension, no sound server).
        std::function<void(const QString&)> warn;
        // Told, in English, when a port the host would serve on cannot be had: the bridge's TCP
        // port or the media datagrams' UDP port, on each start that fails.
        std::function<void(const QString&)> reportListenFailure;
        // The machine's name as its user sees it, for the file channel's greeting; the host
        // name when not set or empty.
        std::function<QString()> computerName;
    };

    explicit HostComposition(Options options);
    ~HostComposition() override;
    HostComposition(const HostComposition&) = delete;
    HostComposition& operator=(const HostComposition&) = delete;

    // HostServices
    void startBridge(const QString& teamSecret, const QString& slug) override;
    void stopBridge() override;
    bool bridgeIsRunning() const override;
    void setBridgeMetadata(QJsonObject metadata) override;
    void setVirtualDisplayCallbacks(VirtualDisplayChange onChange,
                                    AdaptiveVirtualDisplay onAdaptive) override;
    void broadcastVirtualDisplayState(bool supported, bool enabled,
                                      model::VirtualDisplayPreset preset) override;
    void restartCaptureIfRunning() override;
    int targetFps() const override;
    bool virtualDisplaySupported() const override;
    bool enableVirtualDisplay(model::VirtualDisplayPreset preset,
                              double preferredRefreshRate) override;
    bool enableVirtualDisplayWithSpec(
        const host::VirtualDisplayManager::DisplaySpec& spec,
        std::optional<model::VirtualDisplayPreset> associatedPreset) override;
    std::optional<model::VirtualDisplayPreset> activeVirtualDisplayPreset() const override;
    void disableVirtualDisplay() override;

    // The ports listened on while running (useful when made with port 0).
    uint16_t bridgePort() const;
    uint16_t datagramPort() const;
    bool datagramServerIsRunning() const;

private:
    void composeEngine();
    void composeUnlock(const std::function<bool()>& hasHostCredential);

    Options options_;
    VirtualDisplayChange onVirtualDisplayChange_;
    AdaptiveVirtualDisplay onAdaptiveVirtualDisplay_;

    std::shared_ptr<platform::AudioSystem> audio_;  // none without a sound server
    std::shared_ptr<platform::SessionLockState> lockState_;
    std::unique_ptr<host::HostCapturePipeline> pipeline_;
    std::unique_ptr<host::ViewerMicSink> mic_;
    std::unique_ptr<host::InputInjector> input_;
    std::unique_ptr<platform::QtClipboard> clipboard_;
    std::unique_ptr<host::HostClipboard> hostClipboard_;
    std::unique_ptr<host::CursorChannel> cursor_;
    std::unique_ptr<host::HostViewerServices> viewers_;
    transport::DatagramServerRelay datagramRelay_;
    std::unique_ptr<SleepWhileWatched> sleepWhileWatched_;
    std::unique_ptr<host::HostStreamEngine> engine_;
    std::unique_ptr<host::RemoteUnlock> unlock_;
    std::shared_ptr<transport::UdpVideoHostServer> datagramServer_;
    std::shared_ptr<transport::WebVncBridge> bridge_;
};

}  // namespace app
