#pragma once

// A stream window of this build whose every route leads to a loopback bridge of the test's.

#include "LoopbackBridge.h"
#include "TestStreamWindow.h"

namespace support {

inline std::unique_ptr<app::PlainStreamWindow> makeBridgeStreamWindow(
    support::LoopbackBridge& bridge, const QString& slug, const QString& name,
    const model::ConfigPaths& paths) {
    network::ResolvedStreamRoute route;
    route.wsURL = bridge.streamURL();
    route.routeLabel = QStringLiteral("LAN");
    return makeStreamWindow(std::move(route), slug, name, paths);
}

}  // namespace support
