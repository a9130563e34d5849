#pragma once

// An Xorg server of the test's own on the dummy video driver: CRTCs and outputs without a
// graphics card, and a pointer kept within the CRTCs as on any Xorg. Gone when the object is.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include <QString>
#include <QStringList>

#include "HelperProcess.h"
#include "XvfbDisplay.h"
#include "base/ChildProcess.h"

namespace support {

class XorgDummyDisplay {
public:
    // None, with the reason in `whyNot`, where the server or its driver is missing or does not
    // start (Xorg with a config file of its own needs root).
    static std::unique_ptr<XorgDummyDisplay> start(const ScratchFolder& folder,
                                                   std::string& whyNot) {
        constexpr const char* kXorg = "/usr/lib/xorg/Xorg";
        if (!std::filesystem::exists(kXorg) ||
            !std::filesystem::exists("/usr/lib/xorg/modules/drivers/dummy_drv.so")) {
            whyNot = "Xorg or its dummy video driver is not installed";
            return nullptr;
        }
        const std::string config = folder.file("xorg.conf");
        std::ofstream(config) << R"(Section "ServerFlags"
    Option "AutoAddDevices" "false"
    Option "AutoEnableDevices" "false"
EndSection
Section "Device"
    Identifier "card"
    Driver "dummy"
    VideoRam 256000
EndSection
Section "Monitor"
    Identifier "monitor"
    HorizSync 5.0-1000.0
    VertRefresh 5.0-200.0
EndSection
Section "Screen"
    Identifier "screen"
    Device "card"
    Monitor "monitor"
    DefaultDepth 24
    SubSection "Display"
        Depth 24
        Virtual 5760 2400
    EndSubSection
EndSection
)";
        auto display = std::unique_ptr<XorgDummyDisplay>(new XorgDummyDisplay);
        display->process_ = std::make_unique<HelperProcess>(
            kXorg,
            std::vector<std::string>{"-displayfd", "1", "-config", config, "-noreset", "-nolisten",
                                     "tcp", "-logfile", folder.file("xorg.log")},
            folder.file("xorg.out"), HelperOptions{.environment = {}, .talk = true});
        const auto line = display->process_->readLine(std::chrono::seconds(20));
        if (!line) {
            whyNot = "Xorg did not start:\n" + display->process_->log();
            return nullptr;
        }
        display->name_ = ":" + *line;
        return display;
    }

    const std::string& name() const { return name_; }

    base::ChildProcessResult xrandr(const QStringList& arguments) const {
        return runXrandr(name_, arguments);
    }

private:
    XorgDummyDisplay() = default;

    std::unique_ptr<HelperProcess> process_;
    std::string name_;
};

}  // namespace support
