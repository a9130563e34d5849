/*
 * Turns the control centre's replies into results a caller can act on, and facts about this host
 * into request bodies. A sync reply goes through syncOutcome(), and the devices it yields are the
 * reply side of mergeSyncedDevices(). The functions send nothing and keep no state of their own,
 * so they can be called in whatever order the requests need.
 */
#include "model/DeviceRegistry.h"

#include <QJsonDocument>
#include <QJsonValue>
#include <QSet>
#include <QUrl>

#include "base/L10n.h"
#include "model/DevicesResponse.h"

namespace model {

using base::L10n;

// With a reply of a, b and a local list of b (manual), c ("lan") and d (no source), the result is
// a, b, c: the reply's record of b wins, c is kept as found here, and d is dropped.
QList<DeviceInfo> mergeSyncedDevices(const QList<DeviceInfo>& reply,
                                     const QList<DeviceInfo>& local) {
    QSet<QString> replied;
    for (const DeviceInfo& device : reply)
        replied.insert(device.slug);
    QList<DeviceInfo> merged = reply;
    for (const DeviceInfo& device : local) {
        const QString source = device.discoverySource.value_or(QString());
        // A device added by hand is known by its isManual flag; the source text "manual" alone
        // does not keep it.
        const bool ownRecord = device.isManual.value_or(false) || source == QLatin1String("lan") ||
                               source == QLatin1String("p2p");
        if (ownRecord && !replied.contains(device.slug))
            merged.append(device);
    }
    return merged;
}

namespace {

QString unreachable(const QString& reason) {
    return L10n::pick(QStringLiteral("Cannot reach control center: "),
                      QStringLiteral("无法连接控制中心: ")) +
           reason;
}

}  // namespace

SyncOutcome syncOutcome(const ApiResult& result) {
    if (const auto* error = std::get_if<AppError>(&result))
        return {SyncOutcome::Kind::unreachable, {}, unreachable(error->message)};
    const ApiReply& reply = std::get<ApiReply>(result);
    // Tested before the general range, which would otherwise report it as a plain HTTP failure
    // without naming the passphrase.
    if (reply.status == 401)
        return {SyncOutcome::Kind::refused,
                {},
                L10n::pick(QStringLiteral("Invalid team passphrase (401)"),
                           QStringLiteral("团队口令验证失败 (401)"))};
    if (reply.status < 200 || reply.status > 299) {
        const QString number = QString::number(reply.status);
        return {SyncOutcome::Kind::refused,
                {},
                L10n::pick(QStringLiteral("Sync failed (HTTP ") + number + u')',
                           QStringLiteral("同步失败 (HTTP ") + number + u')')};
    }
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(reply.body, &parseError);
    // A good status with a body that is not JSON, such as a 200 with an HTML page, counts as
    // unreachable and not as refused.
    if (parseError.error != QJsonParseError::NoError)
        return {SyncOutcome::Kind::unreachable, {}, unreachable(parseError.errorString())};
    // For an array document object() is empty, so the required "devices" key is missing and
    // decoding fails as well.
    const std::optional<DevicesResponse> decoded = DevicesResponse::fromJson(document.object());
    if (!document.isObject() || !decoded)
        return {SyncOutcome::Kind::unreachable,
                {},
                unreachable(L10n::pick(QStringLiteral("The device list could not be read."),
                                       QStringLiteral("无法读取设备列表。")))};
    return {SyncOutcome::Kind::devices, decoded->devices, QString()};
}

// Name and SSH user go out as reported, without the trimming that registrationBody() does.
QJsonObject heartbeatBody(const HostReport& report) {
    return {{QStringLiteral("name"), report.name},
            {QStringLiteral("sshUser"), report.sshUser},
            {QStringLiteral("lanIp"), report.lanIp},
            {QStringLiteral("meshIp"), report.meshIp},
            {QStringLiteral("screenSharingEnabled"), report.screenSharingEnabled},
            {QStringLiteral("sshEnabled"), report.sshEnabled},
            {QStringLiteral("webBridgeEnabled"), report.webBridgeEnabled}};
}

// The report's webBridgeEnabled is not used here: a registration sends true whatever it holds.
QJsonObject registrationBody(const QString& slug, const HostReport& report,
                             const QString& osVersion) {
    return {{QStringLiteral("slug"), slug},
            {QStringLiteral("name"), report.name.trimmed()},
            {QStringLiteral("sshUser"), report.sshUser.trimmed()},
            {QStringLiteral("lanIp"), report.lanIp},
            {QStringLiteral("meshIp"), report.meshIp},
            {QStringLiteral("osVersion"), osVersion},
            {QStringLiteral("screenSharingEnabled"), report.screenSharingEnabled},
            {QStringLiteral("sshEnabled"), report.sshEnabled},
            {QStringLiteral("webBridgeEnabled"), true}};
}

AppError registrationRefused(int status, const QByteArray& body) {
    // A body that is not JSON runs through as an empty object and an undefined value, so
    // isString() is false and the status is shown: 503 with an HTML page gives "HTTP 503".
    const QJsonValue error = QJsonDocument::fromJson(body).object().value(QStringLiteral("error"));
    return {
        QStringLiteral("QuorRemote"), status,
        error.isString() ? error.toString() : QStringLiteral("HTTP ") + QString::number(status)};
}

AppError registrationWithoutPassphrase() {
    return {QStringLiteral("QuorRemote"), 401,
            L10n::pick(QStringLiteral("Please configure your team passphrase first."),
                       QStringLiteral("请先在「设置」中配置团队口令"))};
}

AppError registrationWithoutControlCentre() {
    return {QStringLiteral("QuorRemote"), 400,
            L10n::pick(QStringLiteral("Cloudflare Control Center URL is not configured."),
                       QStringLiteral("尚未配置 Cloudflare 控制中心地址"))};
}

AppError registrationUndecodable() {
    return {QStringLiteral("QuorRemote"), 0,
            L10n::pick(QStringLiteral("The control center's answer could not be read."),
                       QStringLiteral("无法读取控制中心的回复。"))};
}

// A slash or question mark is encoded, so "a/b?c" becomes "a%2Fb%3Fc" and stays one segment. The
// encoded form is plain ASCII, so fromLatin1() loses nothing.
QString slugPathSegment(const QString& slug) {
    return QString::fromLatin1(QUrl::toPercentEncoding(slug));
}

}  // namespace model
