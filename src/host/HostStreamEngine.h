#pragma once

#include <QString>
#include <QUuid>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "base/Clock.h"
#include "host/DatagramServerControl.h"
#include "host/HostEngineServices.h"
#include "host/HostStreamEngineInterface.h"
#include "host/LifecycleChain.h"
#include "host/StreamDiagLog.h"
#include "model/VirtualDisplayPreset.h"
#include "platform/SessionLockState.h"
#include "stream/StreamPacketCodes.h"
#include "stream/StreamPacketRouting.h"
#include "stream/StreamPacketsFromHost.h"

namespace host {

class CursorChannel;
class HostClipboard;
class InputInjector;
class RemoteUnlock;
class ViewerMicSink;

// Quality settings as a viewer may ask for them, kept within what the encoder and pacing take.
struct QualityTargets {
    int bitrateKbps = 2500;
    int fps = 60;
    int scalePercent = 100;

    bool operator==(const QualityTargets&) const = default;
};

// Bit rate to 500..40000 kbit/s, frame rate to 15..120, scale to 50..100 percent.
QualityTargets clampQuality(int bitrateKbps, int fps, int scalePercent);

// A display capture can offer, in the order capture lists them.
struct CapturableDisplay {
    uint32_t id = 0;
    QString name;   // empty when the window system has none for it
    int width = 0;  // points
    int height = 0;
};

// The host's one streaming engine: its viewers' subscriptions, the fan-out of stream packets by
// routing class, the replay of the current state to a viewer that joins, the chain of capture
// steps, quality and display control, and the diagnostics packet and log.
class HostStreamEngine final : public HostStreamEngineInterface {
public:
    struct Dependencies {
        CapturePipeline& capture;
        ViewerServices& viewers;
        std::shared_ptr<platform::SessionLockState> lockState;
        // Whether this host keeps its own login for unlocking (the credential store's answer).
        std::function<bool()> hasHostCredential;
        DatagramServerControl* datagramServer = nullptr;  // none without a datagram server
        // Gives the virtual display a new refresh rate, on the main thread; true when the
        // display got a new id by it. Not set while no virtual display exists.
        std::function<bool(int fps)> updateVirtualDisplayRefreshRate;
        QString diagLogPath;
        base::Clock* clock = nullptr;  // the lifecycle chain's pauses; the system's when null
        // Told, from the engine's threads, when the first stream viewer joins (true) and when
        // the last one leaves (false): the host keeps the machine from suspending meanwhile.
        // Called under the engine's lock, so that the changes come in order: it must return at
        // once and not call the engine.
        std::function<void(bool watched)> onWatchedChanged = nullptr;
    };

    static constexpr auto kRestartPause = std::chrono::milliseconds(700);
    static constexpr auto kRestartRetryPause = std::chrono::milliseconds(500);
    static constexpr int kRestartRetries = 4;

    // Where the viewers' commands go. Absent parts leave their commands ignored.
    struct CommandServices {
        InputInjector* input = nullptr;
        CursorChannel* cursor = nullptr;
        HostClipboard* clipboard = nullptr;
        RemoteUnlock* unlock = nullptr;
        ViewerMicSink* mic = nullptr;
        // On the main thread, for the application core: a viewer turned the virtual display on
        // or off or chose its size, or asked for one that matches its window.
        std::function<void(bool enabled, model::VirtualDisplayPreset preset)>
            onRemoteVirtualDisplayChange = nullptr;
        std::function<void(int width, int height, bool hiDPI, double refreshRate)>
            onRemoteAdaptiveVirtualDisplay = nullptr;
    };

    explicit HostStreamEngine(Dependencies dependencies);
    ~HostStreamEngine() override;
    HostStreamEngine(const HostStreamEngine&) = delete;
    HostStreamEngine& operator=(const HostStreamEngine&) = delete;

    // Set once, before any transport hands the engine a command.
    void setCommandServices(CommandServices services);

    // The transports' side.
    void addSubscriber(const QUuid& id, bool isUdp, SendFn send) override;
    void removeSubscriber(const QUuid& id) override;
    void addControlSubscriber(const QUuid& id, SendFn send) override;
    void removeControlSubscriber(const QUuid& id) override;
    void handleClientCommand(std::span<const uint8_t> packet, const QString& remotePublicIP,
                             SendFn reply) override;
    void requestKeyFrame() override;
    void resetPacingDrops() override;

    // Sends a packet to the subscribers its routing class names.
    void broadcast(std::span<const uint8_t> packet);
    // Appends a step to the lifecycle chain; returns at once.
    void enqueueLifecycle(LifecycleChain::Step step);
    // With a stream subscriber: stop capture, wait, start again (up to five attempts).
    void restartCaptureIfRunning();
    void broadcastVirtualDisplayState(bool supported, bool enabled,
                                      model::VirtualDisplayPreset preset);

    // Quality and display control.
    void updateQuality(int bitrateKbps, int fps, int scalePercent);
    void applyLiveStreamConfigUpdate();
    void selectDisplay(uint32_t displayId);
    void buildAndBroadcastDisplays(const std::vector<CapturableDisplay>& displays,
                                   uint32_t selectedId, uint32_t mainDisplayId);
    void handleDisplayReconfiguration(uint32_t displayId);

    std::vector<uint8_t> buildHostDiagnosticsPacket() const;
    void appendStreamDiagLog(const QString& line);

    // State that capture, encoding and the commands keep up to date.
    QualityTargets quality() const;
    void setActiveCapture(int fps, int scalePercent, uint32_t displayId);
    void setDiagnostics(const stream::HostDiagnostics& diagnostics);
    void setClientSupport(const stream::ClientSupport& support);
    void setAudioEnabled(bool enabled);
    // What a viewer that joins gets first: the parameter sets and the key frame that follows.
    void setLatestConfigPacket(std::optional<std::vector<uint8_t>> packet);
    void setLatestKeyFramePacket(std::optional<std::vector<uint8_t>> packet);
    void setLatestCursorPacket(std::optional<std::vector<uint8_t>> packet);
    uint32_t selectedDisplayId() const;
    void setActiveCapturedDisplay(uint32_t displayId);
    stream::SubscriberCounts subscriberCounts() const;
    stream::ClientSupport clientSupport() const;
    bool audioEnabled() const;
    // A captured frame was left out for a viewer that trails behind.
    void notePacingDrop();
    // The lock state last told to the viewers: stores `locked` and returns the previous value.
    bool exchangeReportedLocked(bool locked);
    DisplayRect displayBounds() const;
    void setDisplayBounds(const DisplayRect& bounds);
    int pacingDropsWindow() const;

    // Waits until every lifecycle step and log line handed over so far is done (tests).
    void waitUntilIdle();

private:
    struct Subscriber {
        SendFn send;
        bool isUdp = false;
    };

    stream::SubscriberCounts countsLocked() const;
    void handlePunchRequest(std::span<const uint8_t> packet, const QString& remotePublicIP,
                            const SendFn& reply);
    void handleClientCapabilities(uint8_t bits, const SendFn& reply);
    void handleAudioToggle(bool enabled);
    bool hasStreamSubscriberLocked() const { return !subscribers_.empty(); }
    void runRestartStep();
    void lastSubscriberLeft();

    // Main-thread work checks it, so none runs for an engine that is gone.
    const std::shared_ptr<int> alive_ = std::make_shared<int>();
    CapturePipeline& capture_;
    ViewerServices& viewers_;
    CommandServices commands_;
    const std::shared_ptr<platform::SessionLockState> lockState_;
    const std::function<bool()> hasHostCredential_;
    DatagramServerControl* const datagramServer_;
    const std::function<bool(int)> updateVirtualDisplayRefreshRate_;
    const std::function<void(bool)> onWatchedChanged_;
    // Under lock_: what onWatchedChanged_ was last told, so that it hears each change once.
    bool watched_ = false;

    mutable std::mutex lock_;
    std::map<QUuid, Subscriber> subscribers_;
    std::map<QUuid, SendFn> controlSubscribers_;
    std::optional<std::vector<uint8_t>> latestConfigPacket_;
    std::optional<std::vector<uint8_t>> latestKeyFramePacket_;
    std::optional<std::vector<uint8_t>> latestCursorPacket_;
    std::optional<std::vector<uint8_t>> latestVirtualDisplayPacket_;
    std::optional<std::vector<uint8_t>> latestDisplaysPacket_;
    bool lastReportedLocked_ = false;
    QualityTargets target_;
    int activeCapturedFps_ = 60;
    int activeCapturedScale_ = 100;
    uint32_t selectedDisplayID_ = 0;
    uint32_t activeCapturedDisplayID_ = 0;
    stream::ClientSupport clientSupport_;
    stream::HostDiagnostics diagnostics_;  // also the codec in force (HEVC, 4:4:4, hardware)
    bool audioEnabled_ = true;
    int pacingDropsWindow_ = 0;

    mutable std::mutex boundsLock_;
    DisplayRect displayBounds_;

    StreamDiagLog diagLog_;
    // Last, so that no step outlives the fields it uses.
    LifecycleChain lifecycle_;
};

}  // namespace host
