#pragma once

// The route to a test host's bridge on 127.0.0.1, as a route resolver would hand it to a viewer
// on the same machine, with a fresh ticket, and a viewer session that always takes that route.

#include <QString>
#include <QUrl>

#include <memory>

#include "model/DeviceInfo.h"
#include "network/ResolvedStreamRoute.h"
#include "transport/WebVncBridge.h"
#include "viewer/StreamViewerController.h"

namespace support {

enum class TestHostDatagrams {
    none,    // WebSockets only
    punch,   // the passphrase of the datagram path, so that the session punches
    direct,  // the host's datagram port at once
};

inline network::ResolvedStreamRoute testHostRoute(int bridgePort, const QString& secret,
                                                  const QString& slug, const QString& label,
                                                  TestHostDatagrams datagrams) {
    network::ResolvedStreamRoute route;
    const QString ticket = QString::fromLatin1(
        QUrl::toPercentEncoding(transport::WebVncBridge::mintLocalTicket(secret, slug, 600)));
    route.wsURL =
        QUrl(QStringLiteral("ws://127.0.0.1:%1/stream?ticket=%2").arg(bridgePort).arg(ticket));
    route.routeLabel = label;
    if (datagrams != TestHostDatagrams::none)
        route.udpSecret = secret;
    if (datagrams == TestHostDatagrams::direct)
        route.udpHost = QStringLiteral("127.0.0.1");
    return route;
}

// A stream session whose every connect resolves to `route`, with no file session and no window.
inline std::unique_ptr<viewer::StreamViewerController> viewerOnRoute(
    model::DeviceInfo device, network::ResolvedStreamRoute route,
    viewer::StreamViewerController::Environment environment) {
    return std::make_unique<viewer::StreamViewerController>(
        std::move(device), model::StreamTransportMode::lan,
        [route](model::StreamTransportMode,
                std::function<void(network::ResolvedStreamRoute)> done) { done(route); },
        nullptr, [] {}, [] {}, [] {}, std::move(environment));
}

}  // namespace support
