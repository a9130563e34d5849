#pragma once

// The drop tests' other X client (DragSourceMain.cpp): a window of its own that drags the URLs
// it was given once the left button is pressed in it, and says which action the drop target
// chose when the drag ends.

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <chrono>
#include <optional>

#include "MainLoop.h"
#include "TestDesktop.h"

namespace shelltest {

TestDesktop& desktop();

class DragSource {
public:
    DragSource() { process_.setProcessChannelMode(QProcess::ForwardedErrorChannel); }
    ~DragSource() {
        process_.kill();
        process_.waitForFinished(5000);
    }

    // Starts the source; false when its window did not show within 20 s.
    bool start(const QStringList& urls) {
        using namespace std::chrono_literals;
        process_.start(QStringLiteral(QUORIX_TEST_DRAG_SOURCE), urls);
        const bool shown = support::runMainQueueUntil(20s, [&] {
            said_ += process_.readAllStandardOutput();
            const QString text = QString::fromUtf8(said_);
            if (!text.startsWith(QStringLiteral("window ")) || !text.contains(QLatin1Char('\n')))
                return false;
            window_ = text.section(QLatin1Char('\n'), 0, 0).mid(7);
            const std::optional<WindowInfo> info = desktop().windowInfo(window_);
            return info && info->viewable;
        });
        said_.clear();
        return shown;
    }

    // Presses the left button in the source's window: from here the drag follows the pointer
    // until the button is let go.
    void press() {
        desktop().xdotool({QStringLiteral("mousemove"), QStringLiteral("--window"), window_,
                           QStringLiteral("60"), QStringLiteral("60"), QStringLiteral("mousedown"),
                           QStringLiteral("1")});
    }

    // What the source said when the drag ended ("dropped 1" for a copy); empty when it said
    // nothing within 20 s.
    QByteArray answer() {
        using namespace std::chrono_literals;
        support::runMainQueueUntil(20s, [&] {
            said_ += process_.readAllStandardOutput();
            return said_.contains('\n');
        });
        return said_.trimmed();
    }

private:
    QProcess process_;
    QString window_;
    QByteArray said_;
};

}  // namespace shelltest
