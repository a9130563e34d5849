#pragma once

#include <QString>

#include "model/DeviceInfo.h"

namespace network {

// Whether a stream window may be opened for the device: never without the team passphrase;
// with it, when the device has a direct address, else when the built-in mesh can carry it.
bool canStream(const model::DeviceInfo& device, const QString& teamSecret,
               bool builtInEasyTierEnabled);

// Whether an SSH command may be offered: never without a user name. A direct host or address
// needs no passphrase; only the built-in mesh route does.
bool canSSH(const model::DeviceInfo& device, const QString& teamSecret,
            bool builtInEasyTierEnabled);

}  // namespace network
