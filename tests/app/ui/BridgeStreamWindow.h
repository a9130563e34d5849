#pragma once

// A stream window of this build whose every route leads to a loopback bridge of the test's.

#include <memory>

#include <QString>

#include "LoopbackBridge.h"
#include "app/PlainStreamWindow.h"
#include "model/ConfigPaths.h"
#include "platform/AudioSystem.h"

namespace shelltest {

inline std::unique_ptr<app::PlainStreamWindow> makeBridgeStreamWindow(
    support::LoopbackBridge& bridge, const QString& slug, const QString& name,
    const model::ConfigPaths& paths) {
    app::StreamViewerRequest request;
    request.device.slug = slug;
    request.device.name = name;
    request.initialTransport = model::StreamTransportMode::lan;
    request.resolveRoute = [&bridge](model::StreamTransportMode,
                                     std::function<void(network::ResolvedStreamRoute)> done) {
        network::ResolvedStreamRoute route;
        route.wsURL = bridge.streamURL();
        route.routeLabel = QStringLiteral("LAN");
        done(route);
    };
    request.onClosed = [] {};
    viewer::StreamViewerController::Environment environment;
    environment.audio = platform::makeSystemAudio();
    return std::make_unique<app::PlainStreamWindow>(std::move(request), std::move(environment),
                                                    paths);
}

}  // namespace shelltest
