#pragma once

#include <functional>
#include <memory>

#include "model/DeviceInfo.h"

namespace app {

class QuorManager;

// The one file-transfer window, as the window registry drives it. Main thread only. When its
// window closes it tells the application state (QuorManager::noteFileTransferWindowClosed).
class FileTransferWindow {
public:
    virtual ~FileTransferWindow() = default;

    // Opens the window on first use and raises it; connects the device's file session when idle.
    virtual void show() = 0;
    virtual void switchDevice(const model::DeviceInfo& device) = 0;
    virtual model::DeviceInfo selectedDevice() const = 0;
};

using FileTransferWindowFactory =
    std::function<std::unique_ptr<FileTransferWindow>(QuorManager&, const model::DeviceInfo&)>;

}  // namespace app
