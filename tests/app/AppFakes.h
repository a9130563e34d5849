#pragma once

// Recording stand-ins for what the application state drives, and an environment over a
// temporary home folder that puts them together with the real files, credential store (over a
// secret store in memory), LAN discovery (over DNS-SD in memory) and mesh node manager (with no
// node program to find).

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QString>
#include <QTemporaryDir>

#include "FakeKeepAwake.h"
#include "FakeSecretStore.h"
#include "FakeServiceDiscovery.h"
#include "app/ClientConnections.h"
#include "app/ControlCentre.h"
#include "app/FileTransferWindow.h"
#include "app/HostServices.h"
#include "app/MainThreadTimers.h"
#include "app/QuorManager.h"
#include "app/StreamViewer.h"
#include "files/FileTransferSession.h"
#include "model/KeychainStore.h"
#include "network/BuiltInEasyTierManager.h"

namespace appfakes {

// Repeating timers that run only when the test moves their clock on.
class ManualTimers final : public app::MainThreadTimers {
public:
    void scheduleRepeating(std::chrono::milliseconds interval,
                           std::function<void()> tick) override {
        timers_.push_back({interval, now_ + interval, std::move(tick)});
    }

    // Moves the clock on, running every tick that falls due on the way, in time order.
    void advance(std::chrono::milliseconds by) {
        const auto end = now_ + by;
        for (;;) {
            Timer* next = nullptr;
            for (Timer& timer : timers_) {
                if (timer.due <= end && (!next || timer.due < next->due))
                    next = &timer;
            }
            if (!next)
                break;
            now_ = next->due;
            next->due += next->interval;
            next->tick();
        }
        now_ = end;
    }

    std::vector<std::chrono::milliseconds> intervals() const {
        std::vector<std::chrono::milliseconds> all;
        for (const Timer& timer : timers_)
            all.push_back(timer.interval);
        return all;
    }

private:
    struct Timer {
        std::chrono::milliseconds interval;
        std::chrono::milliseconds due;
        std::function<void()> tick;
    };
    std::chrono::milliseconds now_{0};
    std::vector<Timer> timers_;
};

// The host side as a record of what was asked of it.
class FakeHostServices final : public app::HostServices {
public:
    struct BridgeStart {
        QString secret;
        QString slug;
    };

    std::vector<BridgeStart> bridgeStarts;
    int bridgeStops = 0;
    bool running = false;
    QJsonObject metadata;
    int metadataUpdates = 0;
    VirtualDisplayChange onChange;
    AdaptiveVirtualDisplay onAdaptive;
    struct Broadcast {
        bool supported;
        bool enabled;
        model::VirtualDisplayPreset preset;
    };
    std::vector<Broadcast> broadcasts;
    int captureRestarts = 0;
    int fps = 60;
    bool supported = true;
    // What enabling answers.
    bool enableSucceeds = true;
    struct Enable {
        std::optional<model::VirtualDisplayPreset> preset;
        std::optional<host::VirtualDisplayManager::DisplaySpec> spec;
        double refreshRate = 0;
    };
    std::vector<Enable> enables;
    std::optional<model::VirtualDisplayPreset> activePreset;
    int disables = 0;

    void startBridge(const QString& teamSecret, const QString& slug) override {
        bridgeStarts.push_back({teamSecret, slug});
        running = true;
    }
    void stopBridge() override {
        ++bridgeStops;
        running = false;
    }
    bool bridgeIsRunning() const override { return running; }
    void setBridgeMetadata(QJsonObject value) override {
        metadata = std::move(value);
        ++metadataUpdates;
    }
    void setVirtualDisplayCallbacks(VirtualDisplayChange change,
                                    AdaptiveVirtualDisplay adaptive) override {
        onChange = std::move(change);
        onAdaptive = std::move(adaptive);
    }
    void broadcastVirtualDisplayState(bool isSupported, bool enabled,
                                      model::VirtualDisplayPreset preset) override {
        broadcasts.push_back({isSupported, enabled, preset});
    }
    void restartCaptureIfRunning() override { ++captureRestarts; }
    int targetFps() const override { return fps; }
    bool virtualDisplaySupported() const override { return supported; }
    bool enableVirtualDisplay(model::VirtualDisplayPreset preset, double rate) override {
        enables.push_back({preset, std::nullopt, rate});
        if (enableSucceeds)
            activePreset = preset;
        return enableSucceeds;
    }
    bool enableVirtualDisplayWithSpec(const host::VirtualDisplayManager::DisplaySpec& spec,
                                      std::optional<model::VirtualDisplayPreset> preset) override {
        enables.push_back({preset, spec, spec.refreshRate});
        if (enableSucceeds)
            activePreset = preset;
        return enableSucceeds;
    }
    std::optional<model::VirtualDisplayPreset> activeVirtualDisplayPreset() const override {
        return activePreset;
    }
    void disableVirtualDisplay() override {
        ++disables;
        activePreset.reset();
    }
};

// A stream window that only records; the test closes it as a user would.
class FakeStreamViewer final : public app::StreamViewer {
public:
    explicit FakeStreamViewer(app::StreamViewerRequest request)
        : request(std::move(request)), transport(this->request.initialTransport) {}

    app::StreamViewerRequest request;
    model::StreamTransportMode transport;
    int shows = 0;
    std::vector<bool> connects;  // isAutoReconnect of each connect
    std::optional<viewer::RestoredStreamSession> applied;

    void show() override { ++shows; }
    model::StreamTransportMode selectedTransport() const override { return transport; }
    void setSelectedTransport(model::StreamTransportMode mode) override { transport = mode; }
    void connect(bool isAutoReconnect) override { connects.push_back(isAutoReconnect); }
    viewer::RestoredStreamSession snapshotForUpdateRelaunch() override {
        viewer::RestoredStreamSession session;
        session.slug = request.device.slug;
        session.transport = model::rawValue(transport);
        session.targetFps = 90;
        session.audioMuted = true;
        return session;
    }
    void applyRestoredSettings(const viewer::RestoredStreamSession& session) override {
        applied = session;
    }
};

// Makes FakeStreamViewers and keeps a pointer to each (valid while the registry keeps it).
struct StreamViewerRecorder {
    std::vector<FakeStreamViewer*> made;

    app::StreamViewerFactory factory() {
        return [this](app::StreamViewerRequest request) {
            auto viewer = std::make_unique<FakeStreamViewer>(std::move(request));
            made.push_back(viewer.get());
            return viewer;
        };
    }
};

class FakeFileTransferSession final : public files::FileTransferSession {
public:
    int active = 0;
    std::vector<bool> disconnects;  // keepQueue of each
    std::vector<std::pair<QList<QUrl>, QString>> uploads;

    int activeTransferCount() const override { return active; }
    void setOnTransferActivity(std::function<void()>) override {}
    void enqueueUploads(const QList<QUrl>& urls, const QString& destDir) override {
        uploads.emplace_back(urls, destDir);
    }
    void disconnectInternal(bool keepQueue) override { disconnects.push_back(keepQueue); }
};

class FakeFileTransferWindow final : public app::FileTransferWindow {
public:
    explicit FakeFileTransferWindow(model::DeviceInfo device) : device(std::move(device)) {}
    model::DeviceInfo device;
    int shows = 0;
    void show() override { ++shows; }
    void switchDevice(const model::DeviceInfo& to) override { device = to; }
    model::DeviceInfo selectedDevice() const override { return device; }
};

class RecordingClientConnections final : public app::ClientConnections {
public:
    int reconciles = 0;
    int stops = 0;
    std::vector<QString> vncSlugs;
    void reconcileRunningTunnelProxies() override { ++reconciles; }
    void stopAllClientTunnels() override { ++stops; }
    void connectVNC(const model::DeviceInfo& device) override { vncSlugs.push_back(device.slug); }
};

class RecordingControlCentre final : public app::ControlCentre {
public:
    std::vector<bool> syncs;  // silent of each
    int heartbeats = 0;
    void syncDevices(bool silent, std::function<void()> done) override {
        syncs.push_back(silent);
        if (done)
            done();
    }
    void sendHeartbeat() override { ++heartbeats; }
};

// A temporary home folder with the fakes around it; `environment()` is what a QuorManager is
// made of. Files go in before the state object is made.
class TestHome {
public:
    TestHome() : keychain(model::ConfigPaths(dir.path()), secrets), mesh(meshOptions(dir.path())) {
        keepAwake->answerRequests(FakeKeepAwake::Answer::Grant);
    }

    QString path() const { return dir.path(); }
    model::ConfigPaths paths() const { return model::ConfigPaths(dir.path()); }
    void writeFile(const QString& relative, const QByteArray& content) const;
    void setPassphrase(const QString& passphrase) { keychain.saveTeamSecret(passphrase); }

    app::QuorManagerEnvironment environment() {
        app::QuorManagerEnvironment environment;
        environment.paths = paths();
        environment.keychain = &keychain;
        environment.timers = &timers;
        environment.host = &host;
        environment.serviceDiscovery = discovery;
        environment.mesh = &mesh;
        environment.keepAwake = keepAwake;
        environment.programFolders = {dir.path() + QStringLiteral("/bin")};
        environment.applicationPath = QStringLiteral("/opt/quorix/Quorix");
        environment.probes.primaryLanIPv4 = [] { return QStringLiteral("192.168.7.10"); };
        environment.probes.meshIPv4 = [](const QString& custom) { return custom.trimmed(); };
        environment.probes.isHostPortOpen = [](const QString&, int, int) { return false; };
        environment.probes.localProxyPort = [this] { return proxyPort; };
        environment.probes.tunnelConnectorRunning = [] { return false; };
        environment.probes.permissions = [] { return platform::HostPermissions{true, true}; };
        environment.probes.computerName = [this] { return computerName; };
        environment.probes.loginName = [] { return QStringLiteral("alice"); };
        environment.probes.nowSeconds = [this] { return nowSeconds; };
        environment.probes.osVersion = [] { return QStringLiteral("Debian GNU/Linux 12"); };
        environment.discovery.fetchInfoJSON = [this](const QString&, const QString& host, int,
                                                     const QString& slug) {
            return info ? info(host, slug) : std::optional<QJsonObject>();
        };
        environment.discovery.isHostPortOpen = [](const QString&, int, int) { return false; };
        environment.makeStreamViewer = viewers.factory();
        environment.connections = &connections;
        return environment;
    }

    QTemporaryDir dir;
    std::shared_ptr<FakeSecretStore> secrets = std::make_shared<FakeSecretStore>();
    model::KeychainStore keychain;
    ManualTimers timers;
    FakeHostServices host;
    std::shared_ptr<FakeServiceDiscovery> discovery = std::make_shared<FakeServiceDiscovery>();
    network::BuiltInEasyTierManager mesh;
    std::shared_ptr<FakeKeepAwake> keepAwake = std::make_shared<FakeKeepAwake>();
    StreamViewerRecorder viewers;
    RecordingClientConnections connections;
    std::optional<int> proxyPort;
    QString computerName = QStringLiteral("Studio Linux");
    double nowSeconds = 1'800'000'000;
    // A peer's host metadata by its address and slug; none: the peer does not answer.
    std::function<std::optional<QJsonObject>(const QString& host, const QString& slug)> info;

private:
    static network::BuiltInEasyTierManager::Options meshOptions(const QString& home) {
        network::BuiltInEasyTierManager::Options options;
        options.configDir = home + QStringLiteral("/.config/quor-remote");
        return options;
    }
};

inline void TestHome::writeFile(const QString& relative, const QByteArray& content) const {
    const QString full = dir.path() + QLatin1Char('/') + relative;
    QDir().mkpath(QFileInfo(full).path());
    QFile file(full);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        file.write(content) != content.size())
        throw std::runtime_error("cannot write " + full.toStdString());
}

}  // namespace appfakes
