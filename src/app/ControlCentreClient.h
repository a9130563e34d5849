#pragma once

#include <QObject>

#include "app/ControlCentre.h"
#include "model/ControlCentreTransport.h"

namespace app {

class QuorManager;

// The device registry client of the application state: device sync and merge, this host's
// heartbeat and registration, and deletions, over the control-centre transport. It works on
// the state it belongs to and lives as long as that. Main thread only.
class ControlCentreClient final : public QObject, public ControlCentre {
public:
    ControlCentreClient(QuorManager& manager, model::ControlCentreEndpoints endpoints);
    ~ControlCentreClient() override;

    void syncDevices(bool silent, std::function<void()> done) override;
    void sendHeartbeat() override;
    void deleteDevice(const QString& slug, bool deleteCloudflare) override;
    void registerThisMac(const QString& slug, const QString& name, const QString& sshUser,
                         std::function<void(Registered)> done) override;

    // What the settings ask for now: the detected proxy when automatic detection is on.
    std::optional<int> apiProxyPort() const;
    model::ControlCentreTransport& transport() { return transport_; }

private:
    std::optional<QUrl> apiURL(const QString& path) const;
    model::ApiRequest request(QUrl url, QByteArray method, const QJsonObject* body = nullptr) const;
    // The two port tests off the main thread, each within `timeoutMs`; `done` runs on it.
    void testLocalPorts(int timeoutMs, std::function<void(bool screenSharing, bool ssh)> done);
    void applySyncedDevices(const QList<model::DeviceInfo>& reply);

    QuorManager& manager_;
    model::ControlCentreTransport transport_;
};

}  // namespace app
