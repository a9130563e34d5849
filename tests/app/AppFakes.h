/*
 * Lets a test build a QuorManager, drive it by hand and read back what it asked for. TestHome owns
 * most of the fakes and environment() passes pointers to them and lambdas over them, so the home
 * has to outlive any manager made from it. Files are written first, then the environment and the
 * manager are made, and after that time passes through ManualTimers. The file-transfer recorder
 * and the control centre stand apart from TestHome and have to be put into the environment by the
 * test. Most answers are plain fields that a test may change between calls.
 */
#pragma once

// Recording stand-ins for what the application state drives, and an environment over a
// temporary home folder that puts them together with the real files, credential store (over a
// secret store in memory), LAN discovery (over DNS-SD in memory) and mesh node manager (with no
// node program to find).

#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <vector>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "FakeKeepAwake.h"
#include "FakeSecretStore.h"
#include "FakeServiceDiscovery.h"
#include "MainLoop.h"
#include "app/ClientConnections.h"
#include "app/ControlCentre.h"
#include "app/FileTransferWindow.h"
#include "app/HostServices.h"
#include "app/MainThreadTimers.h"
#include "app/QuorManager.h"
#include "app/StreamViewer.h"
#include "base/L10n.h"
#include "files/FileTransferSession.h"
#include "model/KeychainStore.h"
#include "network/BuiltInEasyTierManager.h"

namespace appfakes {

// Repeating timers that run only when the test moves their clock on.
class ManualTimers final : public app::MainThreadTimers {
public:
    // The first tick is due one whole interval from the present clock, not at once.
    void scheduleRepeating(std::chrono::milliseconds interval,
                           std::function<void()> tick) override {
        timers_.push_back({interval, now_ + interval, std::move(tick)});
    }
    // The delay also fills the interval field, but the flag at the end makes advance() remove the
    // timer when it runs.
    void scheduleOnce(std::chrono::milliseconds delay, std::function<void()> task) override {
        timers_.push_back({delay, now_ + delay, std::move(task), true});
    }

    // Moves the clock on, running every tick that falls due on the way, in time order.
    void advance(std::chrono::milliseconds by) {
        // For a timer repeating every 10 s and a single task at 15 s, advancing a fresh clock by
        // 30 s runs them at 10, 15, 20 and 30.
        const auto end = now_ + by;
        // The search starts over after each callback, because a callback may schedule more timers;
        // those run in this same call if they fall due by the end. A repeating interval must be
        // above zero, or its due time would never pass the end.
        for (;;) {
            Timer* next = nullptr;
            for (Timer& timer : timers_) {
                // The strict comparison lets the timer that was scheduled first win when two are
                // due at the same time.
                if (timer.due <= end && (!next || timer.due < next->due))
                    next = &timer;
            }
            if (!next)
                break;
            // The clock stands at the due time while the callback runs, so whatever the callback
            // schedules counts from there and not from the end of the advance.
            now_ = next->due;
            if (next->once) {
                // Taken out of the list before it runs: the task may schedule timers, which can
                // move the vector's elements and leave the pointer dangling.
                std::function<void()> task = std::move(next->tick);
                timers_.erase(timers_.begin() + (next - timers_.data()));
                task();
                continue;
            }
            // Counted from the due time and set before the tick, so one long advance runs each
            // missed tick in turn instead of merging them.
            next->due += next->interval;
            next->tick();
        }
        // The clock reaches the end even when nothing was due, so successive advances add up.
        now_ = end;
    }

    // Lists the repeating timers in the order they were scheduled, so a test can check which
    // periods were set up without running any.
    std::vector<std::chrono::milliseconds> intervals() const {
        std::vector<std::chrono::milliseconds> all;
        for (const Timer& timer : timers_)
            if (!timer.once)
                all.push_back(timer.interval);
        return all;
    }

private:
    struct Timer {
        std::chrono::milliseconds interval;
        // A point on the manual clock, which starts at zero, not a remaining time.
        std::chrono::milliseconds due;
        std::function<void()> tick;
        bool once = false;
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

    // One entry for each start, also when the bridge was running already.
    std::vector<BridgeStart> bridgeStarts;
    int bridgeStops = 0;
    bool running = false;
    QJsonObject metadata;
    int metadataUpdates = 0;
    // The callbacks the manager registered; a test calls them to act as the host reporting a
    // change.
    VirtualDisplayChange onChange;
    AdaptiveVirtualDisplay onAdaptive;
    struct Broadcast {
        bool supported;
        bool enabled;
        model::VirtualDisplayPreset preset;
    };
    // Each state sent out, in order, so a test can check the sequence and not just the last value.
    std::vector<Broadcast> broadcasts;
    int captureRestarts = 0;
    int fps = 60;
    bool supported = true;
    // What enabling answers.
    bool enableSucceeds = true;
    // One attempt to enable the display, through either method and whether or not it succeeded. An
    // empty spec marks the call that gave only a preset.
    struct Enable {
        std::optional<model::VirtualDisplayPreset> preset;
        std::optional<host::VirtualDisplayManager::DisplaySpec> spec;
        double refreshRate = 0;
    };
    std::vector<Enable> enables;
    // Empty while the display is off, and also when it was enabled with a spec that belongs to no
    // preset.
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
        // Recorded before the outcome is decided, so failed attempts are counted too; a failure
        // leaves the active preset as it was.
        enables.push_back({preset, std::nullopt, rate});
        if (enableSucceeds)
            activePreset = preset;
        return enableSucceeds;
    }
    bool enableVirtualDisplayWithSpec(const host::VirtualDisplayManager::DisplaySpec& spec,
                                      std::optional<model::VirtualDisplayPreset> preset) override {
        // The rate is copied out of the spec, so a test can read refreshRate the same way for both
        // kinds of call.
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
    // The parameter has been moved from by the time the transport is set, hence the explicit
    // this->request. It relies on the request member being declared before transport, as members
    // are initialised in that order.
    explicit FakeStreamViewer(app::StreamViewerRequest request)
        : request(std::move(request)), transport(this->request.initialTransport) {}
    // Defined further down, because it needs the complete FakeFileTransferSession.
    ~FakeStreamViewer() override;

    app::StreamViewerRequest request;
    model::StreamTransportMode transport;
    int shows = 0;
    std::vector<bool> connects;  // isAutoReconnect of each connect
    // Stays empty until restored settings are applied, so a test can tell a restored window from a
    // fresh one.
    std::optional<viewer::RestoredStreamSession> applied;

    void show() override { ++shows; }
    model::StreamTransportMode selectedTransport() const override { return transport; }
    void setSelectedTransport(model::StreamTransportMode mode) override { transport = mode; }
    void connect(bool isAutoReconnect) override { connects.push_back(isAutoReconnect); }
    // The slug and transport follow this window, while the frame rate of 90 and the muted sound
    // are fixed values that a test can look for in what was saved.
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

    // The user closes the window. Like a real window, it calls a copy: the registry destroys
    // this object, and the callback it holds, in that call.
    void close() {
        const std::function<void()> closed = request.onClosed;
        closed();
    }
};

// Makes FakeStreamViewers and keeps a pointer to each (valid while the registry keeps it).
struct StreamViewerRecorder {
    std::vector<FakeStreamViewer*> made;

    // The returned function holds a pointer to this recorder, which must stay in place for as long
    // as the function may be called.
    app::StreamViewerFactory factory() {
        return [this](app::StreamViewerRequest request) {
            auto viewer = std::make_unique<FakeStreamViewer>(std::move(request));
            // The pointer is noted before ownership passes to the caller. It is not removed when
            // the viewer is destroyed, so the list also tells how many were ever made.
            made.push_back(viewer.get());
            return viewer;
        };
    }
};

class FakeFileTransferSession final : public files::FileTransferSession {
public:
    // The address is listed for exactly as long as the object exists, which lets others check a
    // session pointer without following it.
    FakeFileTransferSession() { live().insert(this); }
    ~FakeFileTransferSession() override { live().erase(this); }

    // Every session not yet destroyed.
    static std::set<const files::FileTransferSession*>& live() {
        // One set for the whole test process, created at first use. A session left over from one
        // test would still be listed in the next.
        static std::set<const files::FileTransferSession*> sessions;
        return sessions;
    }

    // The number of transfers the session claims to have; a test sets it to make the session look
    // busy.
    int active = 0;
    std::vector<bool> disconnects;  // keepQueue of each
    std::vector<std::pair<QList<QUrl>, QString>> uploads;

    int activeTransferCount() const override { return active; }
    // The callback is dropped, so no activity is ever reported from here.
    void setOnTransferActivity(std::function<void()>) override {}
    void enqueueUploads(const QList<QUrl>& urls, const QString& destDir) override {
        uploads.emplace_back(urls, destDir);
    }
    void disconnectInternal(bool keepQueue) override { disconnects.push_back(keepQueue); }
};

// Like a real window, it lets go of its file session's activity on the way out, so the session
// must still be there.
inline FakeStreamViewer::~FakeStreamViewer() {
    files::FileTransferSession* session = request.fileTransferSession;
    if (!session)
        return;
    // Looked up by address before it is used, so a wrong order of destruction becomes a test
    // failure instead of a call on a destroyed object. ADD_FAILURE records the failure without
    // throwing, which a destructor needs.
    if (!FakeFileTransferSession::live().count(session)) {
        ADD_FAILURE() << "the stream window of " << request.device.slug.toStdString()
                      << " outlived its file session";
        return;
    }
    // An empty function clears the callback, and the virtual call needs a living session.
    session->setOnTransferActivity({});
}

class FakeFileTransferWindow final : public app::FileTransferWindow {
public:
    explicit FakeFileTransferWindow(model::DeviceInfo device) : device(std::move(device)) {}
    model::DeviceInfo device;
    int shows = 0;
    void show() override { ++shows; }
    // Only the device changes and the window object stays, so a test can tell a switch from a
    // second window by windowsMade.
    void switchDevice(const model::DeviceInfo& to) override { device = to; }
    model::DeviceInfo selectedDevice() const override { return device; }
};

// Makes the file sessions and the file-transfer window, and keeps what each was made with.
struct FileTransferRecorder {
    // The session pointer is borrowed, and valid only while the manager keeps the session. The
    // other fields are the recorder's own, so the route resolver can be called by a test.
    struct Made {
        FakeFileTransferSession* session;
        model::DeviceInfo device;
        model::StreamTransportMode transport;
        viewer::StreamViewerController::ResolveRoute resolveRoute;
    };
    std::vector<Made> sessions;
    // The window made last; it is not cleared when that window is destroyed.
    FakeFileTransferWindow* window = nullptr;
    int windowsMade = 0;

    // Replaces both factories in the environment, so it has to be called before the manager is
    // made from it. The lambdas point back to this recorder, which must outlive them.
    void wireInto(app::QuorManagerEnvironment& environment) {
        environment.makeFileTransferSession =
            [this](const model::DeviceInfo& device, model::StreamTransportMode transport,
                   viewer::StreamViewerController::ResolveRoute resolveRoute) {
                auto session = std::make_unique<FakeFileTransferSession>();
                sessions.push_back({session.get(), device, transport, std::move(resolveRoute)});
                return std::unique_ptr<files::FileTransferSession>(std::move(session));
            };
        environment.makeFileTransferWindow = [this](app::QuorManager&,
                                                    const model::DeviceInfo& device) {
            auto made = std::make_unique<FakeFileTransferWindow>(device);
            window = made.get();
            ++windowsMade;
            return std::unique_ptr<app::FileTransferWindow>(std::move(made));
        };
    }

    // Gives the first session made for the slug, even when later ones exist, and null when there
    // was none.
    FakeFileTransferSession* sessionOf(const QString& slug) const {
        for (const Made& made : sessions)
            if (made.device.slug == slug)
                return made.session;
        return nullptr;
    }
};

class RecordingClientConnections final : public app::ClientConnections {
public:
    int reconciles = 0;
    int stops = 0;
    std::vector<QString> vncSlugs;
    void attach(app::QuorManager&) override {}
    // Answers from the recorded starts alone: after startTunnel() for a slug it stays true, also
    // once stopTunnel() was called.
    bool hasTunnelProcess(const QString& slug) const override {
        for (const auto& [started, port] : tunnelStarts)
            if (started == slug)
                return true;
        return false;
    }
    void reconcileRunningTunnelProxies() override { ++reconciles; }
    void stopAllClientTunnels() override { ++stops; }
    std::vector<QString> highPerfSlugs;
    std::vector<QString> sshSlugs;
    // Slug and local port of each start; hasTunnelProcess() reads this list as well.
    std::vector<std::pair<QString, int>> tunnelStarts;
    std::vector<QString> tunnelStops;
    void connectVNC(const model::DeviceInfo& device) override { vncSlugs.push_back(device.slug); }
    void connectVNCHighPerformance(const model::DeviceInfo& device) override {
        highPerfSlugs.push_back(device.slug);
    }
    void openSSH(const model::DeviceInfo& device) override { sshSlugs.push_back(device.slug); }
    void startTunnel(const model::DeviceInfo& device, int localPort) override {
        tunnelStarts.emplace_back(device.slug, localPort);
    }
    void stopTunnel(const QString& slug) override { tunnelStops.push_back(slug); }
};

class RecordingControlCentre final : public app::ControlCentre {
public:
    std::vector<bool> syncs;  // silent of each
    int heartbeats = 0;
    // When set, a sync is over only once the test runs its completion from `held`.
    bool holdCompletions = false;
    // Completions in the order of their syncs. An entry is empty when the caller gave no
    // completion, so test it before running it.
    std::vector<std::function<void()>> held;

    // Without holding, the completion runs inside this call, before it returns, so the caller sees
    // the sync finish at once.
    void syncDevices(bool silent, std::function<void()> done) override {
        syncs.push_back(silent);
        if (holdCompletions)
            held.push_back(std::move(done));
        else if (done)
            done();
    }
    void sendHeartbeat() override { ++heartbeats; }
    std::vector<std::pair<QString, bool>> deletes;  // slug, deleteCloudflare
    void deleteDevice(const QString& slug, bool deleteCloudflare) override {
        deletes.emplace_back(slug, deleteCloudflare);
    }
    // Registration is refused within the call with error 400, so a test sees the failure path and
    // no device is ever registered. The completion must not be empty.
    void registerThisMac(const QString&, const QString&, const QString&,
                         std::function<void(Registered)> done) override {
        done(model::AppError{QStringLiteral("QuorRemote"), 400, QStringLiteral("recording only")});
    }
};

// The user's language for as long as it lives, whatever the system's is.
class ChosenLanguage {
public:
    // The override is global to the process, and the destructor clears it instead of going back to
    // an earlier one, so two of these should not overlap.
    explicit ChosenLanguage(bool chinese) { base::L10n::overrideForTesting(chinese); }
    ~ChosenLanguage() { base::L10n::overrideForTesting(std::nullopt); }
    ChosenLanguage(const ChosenLanguage&) = delete;
    ChosenLanguage& operator=(const ChosenLanguage&) = delete;
};

// Counts the signals of one kind that a manager sends. Every discovery pass ends in a
// reachability probe, so `reachabilityChanged` counts finished passes.
class SignalCount {
public:
    // The connection is tied to context_, so it ends when this object is destroyed and the lambda
    // cannot count into a dead one. Signals sent before construction are not counted.
    template <typename Signal>
    SignalCount(app::QuorManager& manager, Signal signal) {
        QObject::connect(&manager, signal, &context_, [this] { ++count; });
    }
    int count = 0;

private:
    QObject context_;
};

// A temporary home folder with the fakes around it; `environment()` is what a QuorManager is
// made of. Files go in before the state object is made.
class TestHome {
public:
    // The key store and the mesh manager take the folder's path, which works because dir is
    // declared ahead of both. Requests to keep the machine awake are granted unless a test sets
    // another answer.
    TestHome() : keychain(model::ConfigPaths(dir.path()), secrets), mesh(meshOptions(dir.path())) {
        keepAwake->answerRequests(FakeKeepAwake::Answer::Grant);
    }

    QString path() const { return dir.path(); }
    model::ConfigPaths paths() const { return model::ConfigPaths(dir.path()); }
    void writeFile(const QString& relative, const QByteArray& content) const;
    // Goes into the same key store that environment() hands out, so a manager made afterwards
    // finds it there.
    void setPassphrase(const QString& passphrase) { keychain.saveTeamSecret(passphrase); }
    // settings-v2.json as given, keys left out included.
    void writeSettings(const QJsonObject& settings) const {
        writeFile(QStringLiteral(".config/quor-remote/settings-v2.json"),
                  QJsonDocument(settings).toJson());
    }
    // The environment over these settings, with `centre` as the control-centre client when
    // one is given.
    app::QuorManagerEnvironment environmentWith(const model::AppSettings& settings,
                                                app::ControlCentre* centre = nullptr) {
        // On disk before the environment is handed out, so a manager made from it can load these
        // settings at its start.
        writeSettings(settings.toJson());
        app::QuorManagerEnvironment made = environment();
        // With the default of null, the environment carries no control-centre client.
        made.controlCentre = centre;
        return made;
    }
    void writeDeviceCache(const QList<model::DeviceInfo>& devices) const {
        writeFile(QStringLiteral(".config/quor-remote/devices-cache.json"),
                  QJsonDocument(model::DeviceInfo::listToJson(devices)).toJson());
    }
    // A file that is missing or cannot be opened gives the same empty result as an empty file.
    QByteArray readFile(const QString& relative) const {
        QFile file(dir.path() + QLatin1Char('/') + relative);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    // The saved settings as a JSON object; empty when there are none.
    QJsonObject savedSettings() const {
        return QJsonDocument::fromJson(
                   readFile(QStringLiteral(".config/quor-remote/settings-v2.json")))
            .object();
    }

    // A machine of the team `passphrase` appears on the LAN as `slug` at `address` (port 6088):
    // the browse finds it and its resolve answers. LAN discovery must be browsing.
    void announceLanPeer(const QString& passphrase, const QString& slug, const char* address) {
        // A slug of studio gives the instance name quorix-studio. The same value serves for
        // finding the peer and for matching its resolve below, so both must agree in every field.
        const platform::ServiceDiscovery::Instance instance{QStringLiteral("quorix-") + slug,
                                                            QStringLiteral("_quorix._tcp"),
                                                            QStringLiteral("local"), 2};
        discovery->find(instance);
        // Reporting the instance only sets things going; the main queue has to run until a live
        // resolve for it exists, as there is nothing to answer before that. After five seconds
        // without one the test is stopped by an exception.
        const bool resolving = support::runMainQueueUntil(std::chrono::seconds(5), [&] {
            for (const auto& resolve : discovery->resolves)
                if (resolve->live && resolve->instance == instance)
                    return true;
            return false;
        });
        if (!resolving)
            throw std::runtime_error("no resolve of " + slug.toStdString());
        // The answer carries the address as the raw bytes of a socket address, with port and
        // address in network byte order. The port appears again as a plain number below, and the
        // two must match.
        sockaddr_in socketAddress{};
        socketAddress.sin_family = AF_INET;
        socketAddress.sin_port = htons(6088);
        inet_pton(AF_INET, address, &socketAddress.sin_addr);
        // The net entry holds a hash of the passphrase, not the passphrase itself; a different
        // passphrase makes the peer look like part of another team.
        discovery->resolveAs(
            instance,
            {{{QStringLiteral("slug"), slug.toUtf8()},
              {QStringLiteral("name"), slug.toUtf8() + " Linux"},
              {QStringLiteral("net"),
               network::BuiltInEasyTierManager::networkHash(passphrase).toUtf8()}},
             {QByteArray(reinterpret_cast<const char*>(&socketAddress), sizeof socketAddress)},
             6088,
             instance.name});
    }

    // Each call builds a new environment over the same fakes, so two managers made from one home
    // share their records, files and clock. A test may replace fields of the result before using
    // it.
    app::QuorManagerEnvironment environment() {
        app::QuorManagerEnvironment environment;
        environment.paths = paths();
        environment.keychain = &keychain;
        environment.timers = &timers;
        environment.host = &host;
        environment.serviceDiscovery = discovery;
        environment.mesh = &mesh;
        environment.keepAwake = keepAwake;
        // A folder inside the temporary home, so programs installed on the machine are not found
        // unless a test puts one there.
        environment.programFolders = {dir.path() + QStringLiteral("/bin")};
        environment.applicationPath = QStringLiteral("/opt/quorix/Quorix");
        environment.probes.primaryLanIPv4 = [] { return QStringLiteral("192.168.7.10"); };
        // The address set by the user is returned trimmed, so a test chooses the mesh address
        // through the settings and an empty setting gives an empty address.
        environment.probes.meshIPv4 = [](const QString& custom) { return custom.trimmed(); };
        environment.probes.isHostPortOpen = [](const QString&, int, int) { return false; };
        // Counts each run and reads the port at that moment. Both are atomic because the probe
        // runs off the main thread while the test reads and sets them.
        environment.probes.localProxyPort = [this] {
            ++proxyProbes;
            return proxyPort.load();
        };
        environment.probes.tunnelConnectorRunning = [] { return false; };
        environment.probes.permissions = [] { return platform::HostPermissions{true, true}; };
        // Read through the home at each call, so a rename during a test is seen by the next probe.
        environment.probes.computerName = [this] { return computerName; };
        environment.probes.loginName = [] { return QStringLiteral("alice"); };
        // Wall-clock time is separate from the timers: advancing them leaves nowSeconds where it
        // is, and a test that needs both has to move both.
        environment.probes.nowSeconds = [this] { return nowSeconds; };
        environment.probes.osVersion = [] { return QStringLiteral("Debian GNU/Linux 12"); };
        // The attempt is counted even when nobody answers. Without an info function no peer
        // answers; with one, it decides by address and slug.
        environment.discovery.fetchInfoJSON = [this](const QString&, const QString& host, int,
                                                     const QString& slug) {
            ++infoFetches;
            return info ? info(host, slug) : std::optional<QJsonObject>();
        };
        // Nothing a test does reaches the network: every probe of discovery and routes is here.
        environment.discovery.isHostPortOpen = [](const QString&, int, int) { return false; };
        environment.discovery.discoverPeers = [](const QString&) {
            return QList<network::BuiltInEasyTierManager::DiscoveredPeer>();
        };
        // An empty descriptor stands for a connection that could not be made.
        environment.discovery.connectViaSocks5 = [](int, const QString&, int, int) {
            return network::UniqueFd();
        };
        // A null forwarder means that none could be set up, in line with the refused connections
        // above.
        environment.discovery.makeForwarder = [](int, const QString&, int, int) {
            return std::unique_ptr<network::Socks5LocalForwarder>();
        };
        environment.routes.isHostPortOpen = [](const QString&, int, int) { return false; };
        environment.routes.datagramProbe = [](const QString&, uint16_t, const QString&,
                                              const QString&, int) { return false; };
        environment.routes.primaryLanIPv4 = [] { return QStringLiteral("192.168.7.10"); };
        environment.routes.meshIPv4 = [](const QString& custom) { return custom.trimmed(); };
        // Copied from the discovery probes, so these two lines have to come after those are set;
        // replacing a discovery probe later does not change the route.
        environment.routes.connectViaSocks5 = environment.discovery.connectViaSocks5;
        environment.routes.makeForwarder = environment.discovery.makeForwarder;
        environment.makeStreamViewer = viewers.factory();
        environment.connections = &connections;
        return environment;
    }

    // Declared first because members are built in this order and destroyed in reverse: the folder
    // exists before anything that takes its path and is removed after all of it is gone.
    QTemporaryDir dir;
    std::shared_ptr<FakeSecretStore> secrets = std::make_shared<FakeSecretStore>();
    model::KeychainStore keychain;
    ManualTimers timers;
    FakeHostServices host;
    std::shared_ptr<FakeServiceDiscovery> discovery = std::make_shared<FakeServiceDiscovery>();
    network::BuiltInEasyTierManager mesh;
    std::shared_ptr<FakeKeepAwake> keepAwake = std::make_shared<FakeKeepAwake>();
    // The stream windows made through the environment, each pointer valid only while its manager
    // keeps the window.
    StreamViewerRecorder viewers;
    RecordingClientConnections connections;
    // What the local proxy probe finds, and how often it ran (off the main thread).
    std::atomic<std::optional<int>> proxyPort;
    std::atomic<int> proxyProbes = 0;
    QString computerName = QStringLiteral("Studio Linux");
    double nowSeconds = 1'800'000'000;
    // A peer's host metadata by its address and slug; none: the peer does not answer.
    std::function<std::optional<QJsonObject>(const QString& host, const QString& slug)> info;
    // Atomic like the proxy count, so a test can read it while a fetch runs on another thread.
    std::atomic<int> infoFetches = 0;

private:
    // Static, because it is called while the members are still being built. The configuration
    // folder is the one that writeSettings() fills, below the temporary home.
    static network::BuiltInEasyTierManager::Options meshOptions(const QString& home) {
        network::BuiltInEasyTierManager::Options options;
        options.configDir = home + QStringLiteral("/.config/quor-remote");
        // The node program is only where a test puts one.
        options.searchFolders = {home + QStringLiteral("/bin")};
        return options;
    }
};

inline void TestHome::writeFile(const QString& relative, const QByteArray& content) const {
    const QString full = dir.path() + QLatin1Char('/') + relative;
    // Creates the missing parent folders first, since opening a file for writing does not.
    QDir().mkpath(QFileInfo(full).path());
    QFile file(full);
    // Existing content is replaced. A file that cannot be opened or is written only in part
    // throws, so a test stops here instead of going on with missing data.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        file.write(content) != content.size())
        throw std::runtime_error("cannot write " + full.toStdString());
}

}  // namespace appfakes
