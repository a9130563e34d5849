#pragma once

// A bridge on a free loopback port that serves the file channel as a sharing host does, under
// `hostName`, with no saved login of the host and `engine` for its streams. The caller starts
// it; `engine` must outlive it.

#include <memory>
#include <optional>

#include <QString>

#include "files/FileTransferBridgeSession.h"
#include "host/HostStreamEngineInterface.h"
#include "model/DeviceCredential.h"
#include "transport/WebVncBridge.h"

inline std::shared_ptr<transport::WebVncBridge> makeFileChannelBridge(
    host::HostStreamEngineInterface& engine, const QString& hostName) {
    return transport::WebVncBridge::create(
        0, engine, nullptr,
        {.loadHostCredential = [] { return std::optional<model::DeviceCredential>(); },
         .makeFileSession = [hostName](transport::FileSessionParams params)
             -> std::shared_ptr<transport::BridgeUpgradedSession> {
             return files::FileTransferBridgeSession::create(
                 {.connection = std::move(params.connection),
                  .initialData = std::move(params.initialData),
                  .onClose = std::move(params.onClose),
                  .hostName = hostName});
         }});
}
