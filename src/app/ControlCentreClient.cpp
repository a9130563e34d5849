/*
 * Builds HTTP requests to the control centre from the application state's settings, passphrase and
 * probe results, and writes the answers back into that state. Each operation checks for a
 * passphrase and a usable address before it hands a request to the transport, and the transport's
 * callback carries on from there. Heartbeat and registration first test two local ports on a
 * worker, so they work out the address again once that test is back. A successful registration
 * runs through the other paths too: it stores the host settings, syncs silently, sends a heartbeat
 * and only then reports its record.
 */
#include "app/ControlCentreClient.h"

#include <QJsonDocument>
#include <QPointer>

#include "app/QuorManager.h"
#include "base/MainQueue.h"
#include "model/DeviceRegistry.h"
#include "model/RegisterResponse.h"

namespace app {

// The transport gets a callable instead of a fixed port, so a proxy detected or switched off later
// can take effect without a new transport. Capturing `this` is sound because the transport is a
// member and ends with this object.
ControlCentreClient::ControlCentreClient(QuorManager& manager,
                                         model::ControlCentreEndpoints endpoints)
    : manager_(manager), transport_(std::move(endpoints), [this] { return apiProxyPort(); }) {}

ControlCentreClient::~ControlCentreClient() = default;

// The setting wins over the detection: with port 8080 detected but automatic detection off, the
// answer is none.
std::optional<int> ControlCentreClient::apiProxyPort() const {
    return manager_.settings_.autoDetectProxy ? manager_.detectedProxyPort_ : std::nullopt;
}

std::optional<QUrl> ControlCentreClient::apiURL(const QString& path) const {
    return model::ControlCentreTransport::apiURL(manager_.settings_.controlPlaneURL, path);
}

// The body is serialised here, so callers may pass the address of a local that is gone before the
// reply arrives. A null body leaves out both the content and its Content-Type header. The
// passphrase is the one held at the moment of this call.
model::ApiRequest ControlCentreClient::request(QUrl url, QByteArray method,
                                               const QJsonObject* body) const {
    model::ApiRequest made;
    made.url = std::move(url);
    made.method = std::move(method);
    made.headers = {{"Authorization", "Bearer " + manager_.teamSecret_.toUtf8()}};
    if (body) {
        made.headers.append({QByteArray("Content-Type"), QByteArray("application/json")});
        made.body = QJsonDocument(*body).toJson(QJsonDocument::Compact);
    }
    return made;
}

// Without a passphrase nothing is asked and `done` runs at once; without an address, local and
// mesh discovery takes the place of the request and receives `done`. A silent sync leaves the
// syncing flag alone.
void ControlCentreClient::syncDevices(bool silent, std::function<void()> done) {
    QuorManager& m = manager_;
    // Holds its own copy of `done`, so moving `done` into the discovery call below does not empty
    // it, and it accepts an empty function.
    const auto finish = [done] {
        if (done)
            done();
    };
    if (m.teamSecret_.isEmpty()) {
        finish();
        return;
    }
    const std::optional<QUrl> url = apiURL(QStringLiteral("/api/devices"));
    if (!url) {
        m.clearSyncState();
        m.discoverLocalAndP2PDevices(std::move(done));
        return;
    }
    // When a visible sync is already under way only the flag and its signal are skipped; the
    // request still goes out.
    if (!silent && !m.isSyncing_) {
        m.isSyncing_ = true;
        emit m.syncStateChanged();
    }
    transport_.performApiRequest(
        request(*url, "GET"), [this, silent, finish](model::ApiResult result) {
            QuorManager& m = manager_;
            const model::SyncOutcome outcome = model::syncOutcome(result);
            switch (outcome.kind) {
                case model::SyncOutcome::Kind::unreachable:
                    m.cloudConnected_ = false;
                    // A silent sync that gets no answer keeps the last error as it was, so
                    // background attempts while offline do not replace it. A refusal is recorded
                    // even when silent.
                    if (!silent)
                        m.lastSyncError_ = outcome.message;
                    break;
                case model::SyncOutcome::Kind::refused:
                    m.cloudConnected_ = false;
                    m.lastSyncError_ = outcome.message;
                    break;
                case model::SyncOutcome::Kind::devices:
                    applySyncedDevices(outcome.devices);
                    m.cloudConnected_ = true;
                    m.lastSyncError_.reset();
                    break;
            }
            if (!silent)
                m.isSyncing_ = false;
            // Emitted for silent syncs as well, since the connection state and the last error may
            // have changed.
            emit m.syncStateChanged();
            if (outcome.kind == model::SyncOutcome::Kind::devices) {
                if (m.pendingUpdateRestore_) {
                    // The snapshot is taken out before it is applied, so it is used once even if
                    // applying it leads to another sync. It waits for a sync that brings devices;
                    // after a failed one it stays pending for the next.
                    const UpdateRelaunchSnapshot snapshot =
                        *std::exchange(m.pendingUpdateRestore_, std::nullopt);
                    m.applyUpdateRestoreSnapshot(snapshot);
                }
                if (m.onDevicesChanged)
                    m.onDevicesChanged();
            }
            // Last, so that the caller finds the merged devices and the new sync state in place.
            finish();
        });
}

void ControlCentreClient::applySyncedDevices(const QList<model::DeviceInfo>& reply) {
    QuorManager& m = manager_;
    // The list as it stands now, after the wait: a sync that started earlier may have landed.
    m.devices_ = model::mergeSyncedDevices(reply, m.devices_);
    // Existing entries are kept, so a running tunnel's status and log survive the sync. If the
    // list holds a and b and only a is known, b gets a stopped status and an empty log, and both
    // signals below are sent once.
    bool seeded = false;
    for (const model::DeviceInfo& device : std::as_const(m.devices_)) {
        if (!m.statuses_.contains(device.slug)) {
            m.statuses_.insert(device.slug, model::TunnelStatus::stopped());
            seeded = true;
        }
        if (!m.logs_.contains(device.slug)) {
            m.logs_.insert(device.slug, {});
            seeded = true;
        }
    }
    // Sent after the seeding, so a listener that looks up a new device's status or log finds an
    // entry.
    emit m.devicesChanged();
    if (seeded) {
        emit m.statusesChanged();
        emit m.logsChanged();
    }
    m.saveDeviceCache();
    m.refreshSavedCredentialFlags();
    m.probeLanReachability();
}

void ControlCentreClient::testLocalPorts(int timeoutMs, std::function<void(bool, bool)> done) {
    // The test function is copied out here so that the worker need not touch the manager. The two
    // tests run one after the other: with 200 ms each, the answer can take about 400 ms.
    manager_.background_.async([self = QPointer(this), test = manager_.env_.probes.isHostPortOpen,
                                timeoutMs, done = std::move(done)]() mutable {
        const bool screenSharing = test(QStringLiteral("127.0.0.1"), 5900, timeoutMs);
        const bool ssh = test(QStringLiteral("127.0.0.1"), 22, timeoutMs);
        base::mainQueue().async([self, screenSharing, ssh, done = std::move(done)] {
            // The callers' callbacks capture a bare `this`; this check on the main thread keeps
            // them from running after the object is gone. `done` is then dropped without a call.
            if (self)
                done(screenSharing, ssh);
        });
    });
}

void ControlCentreClient::sendHeartbeat() {
    const QuorManager& m = manager_;
    if (m.teamSecret_.isEmpty() || m.settings_.hostSlug.isEmpty())
        return;
    const QString path = QStringLiteral("/api/devices/") +
                         model::slugPathSegment(m.settings_.hostSlug) +
                         QStringLiteral("/heartbeat");
    // Checked before the port tests to spare them when there is nowhere to send. The path keeps
    // the slug from this moment, while the address is worked out again afterwards.
    if (!apiURL(path))
        return;
    testLocalPorts(200, [this, path](bool screenSharing, bool ssh) {
        const QuorManager& m = manager_;
        // The address and passphrase as they are now; both may have changed meanwhile.
        const std::optional<QUrl> url = apiURL(path);
        if (!url || m.teamSecret_.isEmpty())
            return;
        model::HostReport report;
        report.name = m.settings_.hostName;
        report.sshUser = m.settings_.hostSshUser;
        report.lanIp = m.env_.probes.primaryLanIPv4();
        report.meshIp = m.env_.probes.meshIPv4(m.settings_.customMeshIp);
        report.screenSharingEnabled = screenSharing;
        report.sshEnabled = ssh;
        report.webBridgeEnabled = m.env_.host->bridgeIsRunning();
        const QJsonObject body = model::heartbeatBody(report);
        // The reply is ignored, so a failed heartbeat changes neither the connection state nor the
        // last error.
        transport_.performApiRequest(request(*url, "POST", &body), [](model::ApiResult) {});
    });
}

void ControlCentreClient::deleteDevice(const QString& slug, bool deleteCloudflare) {
    if (manager_.teamSecret_.isEmpty())
        return;
    QString path = QStringLiteral("/api/devices/") + model::slugPathSegment(slug);
    // Added after the slug has become a path segment, so the question mark stays a separator.
    // Without the flag the path carries no query at all.
    if (deleteCloudflare)
        path += QStringLiteral("?cloudflare=1");
    if (const std::optional<QUrl> url = apiURL(path))
        transport_.performApiRequest(request(*url, "DELETE"), [](model::ApiResult) {});
}

// Every failure up to the installed launch agent reaches `done` as an error before any host
// setting is changed.
void ControlCentreClient::registerThisMac(const QString& slug, const QString& name,
                                          const QString& sshUser,
                                          std::function<void(Registered)> done) {
    if (manager_.teamSecret_.isEmpty()) {
        done(model::registrationWithoutPassphrase());
        return;
    }
    if (!apiURL(QStringLiteral("/api/devices/register"))) {
        done(model::registrationWithoutControlCentre());
        return;
    }
    testLocalPorts(250, [this, slug, name, sshUser, done = std::move(done)](bool screenSharing,
                                                                            bool ssh) mutable {
        QuorManager& m = manager_;
        const std::optional<QUrl> url = apiURL(QStringLiteral("/api/devices/register"));
        if (!url) {
            done(model::registrationWithoutControlCentre());
            return;
        }
        model::HostReport report;
        report.name = name;
        report.sshUser = sshUser;
        report.lanIp = m.env_.probes.primaryLanIPv4();
        report.meshIp = m.env_.probes.meshIPv4(m.settings_.customMeshIp);
        report.screenSharingEnabled = screenSharing;
        report.sshEnabled = ssh;
        const QJsonObject body = model::registrationBody(QuorManager::defaultSlug(slug), report,
                                                         m.env_.probes.osVersion());
        transport_.performApiRequest(
            request(*url, "POST", &body),
            [this, done = std::move(done)](model::ApiResult result) mutable {
                // An error here means there was no HTTP reply to judge; a reply with a status such
                // as 404 arrives as an ApiReply and is turned down by the range check below.
                if (const auto* error = std::get_if<model::AppError>(&result)) {
                    done(*error);
                    return;
                }
                const model::ApiReply& reply = std::get<model::ApiReply>(result);
                if (reply.status < 200 || reply.status > 299) {
                    done(model::registrationRefused(reply.status, reply.body));
                    return;
                }
                // A body that is not a JSON object becomes an empty object here, so fromJson alone
                // decides whether the reply is usable.
                const std::optional<model::RegisterResponse> registered =
                    model::RegisterResponse::fromJson(QJsonDocument::fromJson(reply.body).object());
                if (!registered) {
                    done(model::registrationUndecodable());
                    return;
                }
                QuorManager& m = manager_;
                // Comes before the settings, so that a failed installation does not leave this
                // machine marked as a host.
                if (const std::optional<model::AppError> failed = m.installHostTunnelLaunchAgent(
                        registered->device.slug, registered->tunnelToken)) {
                    done(*failed);
                    return;
                }
                m.settings_.hostEnabled = true;
                // The slug and name come from the reply, not from the arguments, so later
                // heartbeats address the device as the control centre recorded it.
                m.settings_.hostSlug = registered->device.slug;
                m.settings_.hostName = registered->device.name;
                m.settings_.hostSshUser = registered->device.sshUser;
                m.saveSettings();
                m.configureNetworkingServices();
                m.startHostServices();
                const model::DeviceInfo device = registered->device;
                // The callback runs whatever the outcome of the sync, so a failed sync does not
                // turn a completed registration into an error. The heartbeat relies on the host
                // slug stored above.
                syncDevices(true, [self = QPointer(this), device, done = std::move(done)] {
                    if (!self)
                        return;
                    self->sendHeartbeat();
                    self->manager_.refreshLocalHostStatus();
                    done(device);
                });
            });
    });
}

}  // namespace app
