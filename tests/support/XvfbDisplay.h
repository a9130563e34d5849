#pragma once

// An X server of the test's own: Xvfb on a free display number, with shared memory, damage
// reports and RandR 1.5, gone when the object is.

#include <chrono>
#include <string>

#include <QString>
#include <QStringList>

#include "HelperProcess.h"
#include "base/ChildProcess.h"

namespace support {

class XvfbDisplay {
public:
    // `screen` is the largest size the screen can ever have, e.g. "5760x2400x24": Xvfb fixes
    // it at start, and RandR can only shrink the screen below it and grow it back.
    explicit XvfbDisplay(const ScratchFolder& folder, const std::string& screen = "1920x1080x24")
        // Without -noreset the server resets when its last client disconnects.
        : process_("/usr/bin/Xvfb",
                   {"-displayfd", "1", "-screen", "0", screen, "-nolisten", "tcp", "-noreset"},
                   folder.file("xvfb.log"), {.environment = {}, .talk = true}) {
        using namespace std::chrono_literals;
        const auto number = process_.readLine(15s);
        if (!number)
            throw std::runtime_error("Xvfb did not start:\n" + process_.log());
        name_ = ":" + *number;
    }

    // The display name, as DISPLAY takes it.
    const std::string& name() const { return name_; }

    // The system's xrandr run as a client of this server.
    base::ChildProcessResult xrandr(const QStringList& arguments) const {
        base::ChildProcessRequest request;
        request.program = "/usr/bin/xrandr";
        request.arguments = arguments;
        request.setEnvironment = {{"DISPLAY", QString::fromStdString(name_)}};
        request.timeout = std::chrono::seconds(10);
        return base::runProcess(request);
    }

private:
    HelperProcess process_;
    std::string name_;
};

}  // namespace support
