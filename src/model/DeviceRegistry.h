#pragma once

// The rules of the device registry client that do not depend on the application state: how a
// synced list merges with the local one, what the sync shows for each outcome, the bodies of
// the heartbeat and the registration, and what a refused registration says.

#include <optional>
#include <variant>

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QString>

#include "model/AppError.h"
#include "model/ControlCentreTransport.h"
#include "model/DeviceInfo.h"
#include "model/RegisterResponse.h"

namespace model {

// The reply's devices in its order, then the local devices added by hand or found by discovery
// whose slug the reply does not have. A device of an earlier sync that the reply lacks is gone.
QList<DeviceInfo> mergeSyncedDevices(const QList<DeviceInfo>& reply,
                                     const QList<DeviceInfo>& local);

// What one sync request came to.
struct SyncOutcome {
    enum class Kind {
        devices,      // the list to merge
        unreachable,  // the request failed or the reply did not decode: silent syncs say nothing
        refused,      // a status outside 200...299: shown also after a silent sync
    };
    Kind kind = Kind::unreachable;
    QList<DeviceInfo> devices;
    // In the user's language.
    QString message;
};
SyncOutcome syncOutcome(const ApiResult& result);

// What this host tells the control centre; the port tests are done before.
struct HostReport {
    QString name;
    QString sshUser;
    QString lanIp;
    QString meshIp;
    bool screenSharingEnabled = false;
    bool sshEnabled = false;
    bool webBridgeEnabled = false;
};
QJsonObject heartbeatBody(const HostReport& report);
// `slug` is already the default slug of what was given; name and SSH user are trimmed here.
QJsonObject registrationBody(const QString& slug, const HostReport& report,
                             const QString& osVersion);

// A registration the control centre refused: its "error" text, else "HTTP " and the status.
AppError registrationRefused(int status, const QByteArray& body);
AppError registrationWithoutPassphrase();
AppError registrationWithoutControlCentre();
// A reply of status 200...299 that is no RegisterResponse.
AppError registrationUndecodable();

// The one path segment of a slug, so that no slug changes what a request asks for.
QString slugPathSegment(const QString& slug);

}  // namespace model
