#pragma once

// A stream window of this build whose every connect takes the one route the caller gives.

#include <cstdint>
#include <memory>
#include <optional>

#include <QString>

#include "app/PlainStreamWindow.h"
#include "model/ConfigPaths.h"
#include "network/ResolvedStreamRoute.h"
#include "platform/AudioSystem.h"

namespace support {

// `datagramPort`: the host's datagram port where the route goes by datagrams.
inline std::unique_ptr<app::PlainStreamWindow> makeStreamWindow(
    network::ResolvedStreamRoute route, const QString& slug, const QString& name,
    const model::ConfigPaths& paths, std::optional<uint16_t> datagramPort = std::nullopt) {
    app::StreamViewerRequest request;
    request.device.slug = slug;
    request.device.name = name;
    request.initialTransport = model::StreamTransportMode::lan;
    request.resolveRoute = [route](model::StreamTransportMode,
                                   std::function<void(network::ResolvedStreamRoute)> done) {
        done(route);
    };
    request.onClosed = [] {};
    viewer::StreamViewerController::Environment environment;
    environment.audio = platform::makeSystemAudio();
    if (datagramPort)
        environment.datagramPort = *datagramPort;
    return std::make_unique<app::PlainStreamWindow>(std::move(request), std::move(environment),
                                                    paths);
}

}  // namespace support
