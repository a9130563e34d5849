#pragma once

// An X server of the test's own: Xvfb with shared memory, damage reports and RandR 1.5, gone
// when the object is.

#include <chrono>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <QString>
#include <QStringList>

#include "HelperProcess.h"
#include "base/ChildProcess.h"

namespace support {

// The system's xrandr run as a client of the X server `display`.
inline base::ChildProcessResult runXrandr(const std::string& display,
                                          const QStringList& arguments) {
    base::ChildProcessRequest request;
    request.program = "/usr/bin/xrandr";
    request.arguments = arguments;
    request.setEnvironment = {{"DISPLAY", QString::fromStdString(display)}};
    request.timeout = std::chrono::seconds(10);
    return base::runProcess(request);
}

// Where a server's display number comes from.
enum class DisplayNumber {
    // The lowest free one. The next server started on the machine (another test's) takes it as
    // soon as this one has gone.
    LowestFree,
    // A random one far above those, which no other test's server takes after this one has
    // gone: for a test that ends its server and then expects the name to reach nothing.
    NotReusedAfterwards,
};

class XvfbDisplay {
public:
    // `screen` is the largest size the screen can ever have, e.g. "5760x2400x24": Xvfb fixes
    // it at start, and RandR can only shrink the screen below it and grow it back.
    // `moreArguments` go to Xvfb after the others, e.g. {"-extension", "XTEST"} to leave XTest
    // out.
    explicit XvfbDisplay(const ScratchFolder& folder, const std::string& screen = "1920x1080x24",
                         DisplayNumber number = DisplayNumber::LowestFree,
                         const std::vector<std::string>& moreArguments = {}) {
        using namespace std::chrono_literals;
        std::mt19937 random(std::random_device{}());
        std::uniform_int_distribution<int> farNumbers(2000, 29999);
        for (int attempt = 0; attempt < 10; ++attempt) {
            // Without -noreset the server resets when its last client disconnects.
            std::vector<std::string> arguments = {"-displayfd", "1",         "-screen", "0",
                                                  screen,       "-nolisten", "tcp",     "-noreset"};
            arguments.insert(arguments.end(), moreArguments.begin(), moreArguments.end());
            if (number == DisplayNumber::NotReusedAfterwards) {
                const int chosen = farNumbers(random);
                const std::string text = std::to_string(chosen);
                if (std::filesystem::exists("/tmp/.X" + text + "-lock") ||
                    std::filesystem::exists("/tmp/.X11-unix/X" + text))
                    continue;
                arguments.insert(arguments.begin(), ":" + text);
            }
            process_ =
                std::make_unique<HelperProcess>("/usr/bin/Xvfb", arguments, folder.file("xvfb.log"),
                                                HelperOptions{.environment = {}, .talk = true});
            if (const auto line = process_->readLine(15s)) {
                name_ = ":" + *line;
                return;
            }
            // A chosen number that another server took in the meantime ends Xvfb at once.
            if (number == DisplayNumber::LowestFree)
                break;
        }
        throw std::runtime_error("Xvfb did not start:\n" + (process_ ? process_->log() : ""));
    }

    // The display name, as DISPLAY takes it.
    const std::string& name() const { return name_; }

    // The system's xrandr run as a client of this server.
    base::ChildProcessResult xrandr(const QStringList& arguments) const {
        return runXrandr(name_, arguments);
    }

private:
    std::unique_ptr<HelperProcess> process_;
    std::string name_;
};

}  // namespace support
