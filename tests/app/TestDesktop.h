#pragma once

// An X desktop of the test's own for the shell: Xvfb with a window manager (openbox, so that
// windows get frames, focus and activation as in a session) and, when asked for, a real XEmbed
// tray (trayer). The X tools of Debian (xdotool, xwininfo, xprop) run against it.

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <QRect>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include "HelperProcess.h"
#include "XvfbDisplay.h"
#include "base/ChildProcess.h"

namespace shelltest {

// What xwininfo tells of a window.
struct WindowInfo {
    QRect geometry;
    bool viewable = false;
};

// The screen of the desktop and the RandR monitors on it, which exist before the window manager
// and the application's first connection.
struct DesktopLayout {
    std::string screen = "1280x800x24";
    // Each the arguments of one `xrandr --setmonitor`.
    std::vector<QStringList> monitors;
};

class TestDesktop {
public:
    explicit TestDesktop(const support::ScratchFolder& folder, const DesktopLayout& layout = {})
        : folder_(folder), xvfb_(folder, layout.screen) {
        for (const QStringList& monitor : layout.monitors) {
            const base::ChildProcessResult result =
                xvfb_.xrandr(QStringList{QStringLiteral("--setmonitor")} + monitor);
            if (!result.succeeded())
                throw std::runtime_error("xrandr --setmonitor " + monitor.join(' ').toStdString() +
                                         ": " + result.standardError.toStdString());
        }
        // Its own home: openbox keeps a cache and session files there.
        openbox_ = std::make_unique<support::HelperProcess>(
            "/usr/bin/openbox", std::vector<std::string>{"--sm-disable"},
            folder.file("openbox.log"), helperOptions());
        const bool managed = support::waitUntil(std::chrono::seconds(20), [this] {
            return x("/usr/bin/xprop",
                     {QStringLiteral("-root"), QStringLiteral("_NET_SUPPORTING_WM_CHECK")})
                .contains(QStringLiteral("window id"));
        });
        if (!managed)
            throw std::runtime_error("openbox did not take the screen:\n" + openbox_->log());
    }

    const std::string& display() const { return xvfb_.name(); }

    // The tray's readiness is for the caller to wait for, the way its own client sees it.
    void startTray() {
        if (trayer_)
            return;
        trayer_ = std::make_unique<support::HelperProcess>(
            "/usr/bin/trayer",
            std::vector<std::string>{"--edge", "top", "--align", "right", "--widthtype", "request",
                                     "--height", "32", "--SetDockType", "true"},
            folder_.file("trayer.log"), helperOptions());
    }
    void stopTray() { trayer_.reset(); }

    // An X client of Debian's run against this desktop; its standard output, empty on failure.
    QString x(const QString& program, const QStringList& arguments) const {
        const base::ChildProcessResult result = runX(program, arguments);
        return result.succeeded() ? QString::fromUtf8(result.standardOutput) : QString();
    }
    base::ChildProcessResult runX(const QString& program, const QStringList& arguments) const {
        base::ChildProcessRequest request;
        request.program = program;
        request.arguments = arguments;
        request.setEnvironment = {{QStringLiteral("DISPLAY"), QString::fromStdString(display())}};
        request.timeout = std::chrono::seconds(20);
        return base::runProcess(request);
    }
    // xdotool, which must succeed.
    void xdotool(const QStringList& arguments) const {
        const base::ChildProcessResult result = runX(QStringLiteral("/usr/bin/xdotool"), arguments);
        if (!result.succeeded())
            throw std::runtime_error("xdotool " + arguments.join(' ').toStdString() + ": " +
                                     result.standardError.toStdString());
    }

    // The mapped top-level windows whose title is exactly `title`.
    QStringList visibleWindows(const QString& title) const {
        return x(QStringLiteral("/usr/bin/xdotool"),
                 {QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                  QStringLiteral("--name"), QLatin1Char('^') + title + QLatin1Char('$')})
            .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

    std::optional<WindowInfo> windowInfo(const QString& window) const {
        const QString text =
            x(QStringLiteral("/usr/bin/xwininfo"), {QStringLiteral("-id"), window});
        if (text.isEmpty())
            return std::nullopt;
        auto number = [&](const char* label) {
            const QRegularExpression pattern(QString::fromLatin1(label) +
                                             QStringLiteral(":\\s+(-?\\d+)"));
            return pattern.match(text).captured(1).toInt();
        };
        WindowInfo info;
        info.geometry = QRect(number("Absolute upper-left X"), number("Absolute upper-left Y"),
                              number("Width"), number("Height"));
        info.viewable = text.contains(QStringLiteral("Map State: IsViewable"));
        return info;
    }

    // _NET_WM_PID of a window; 0 when it has none.
    int windowPid(const QString& window) const {
        return x(QStringLiteral("/usr/bin/xdotool"), {QStringLiteral("getwindowpid"), window})
            .trimmed()
            .toInt();
    }

private:
    support::HelperOptions helperOptions() const {
        return {.environment = {{"DISPLAY", display()}, {"HOME", folder_.file("")}}};
    }

    const support::ScratchFolder& folder_;
    support::XvfbDisplay xvfb_;
    std::unique_ptr<support::HelperProcess> openbox_;
    std::unique_ptr<support::HelperProcess> trayer_;
};

}  // namespace shelltest
