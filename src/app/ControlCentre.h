#pragma once

#include <functional>
#include <variant>

#include <QString>

#include "model/AppError.h"
#include "model/DeviceInfo.h"

namespace app {

// The device registry client of the optional control centre, as the application state's
// start-up and timers call it. Main thread only.
class ControlCentre {
public:
    virtual ~ControlCentre() = default;

    // One device sync; `done` runs on the main thread when it is over, whatever the outcome.
    virtual void syncDevices(bool silent, std::function<void()> done) = 0;
    // This host's heartbeat; returns at once.
    virtual void sendHeartbeat() = 0;
    // Asks the control centre to forget the device (and its Cloudflare records); the answer is
    // not waited for.
    virtual void deleteDevice(const QString& slug, bool deleteCloudflare) = 0;
    // Registers this machine as a host and starts its host services; `done` runs on the main
    // thread with the stored record or what failed.
    using Registered = std::variant<model::DeviceInfo, model::AppError>;
    virtual void registerThisMac(const QString& slug, const QString& name, const QString& sshUser,
                                 std::function<void(Registered)> done) = 0;
};

}  // namespace app
