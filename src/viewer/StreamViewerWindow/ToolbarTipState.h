#pragma once

#include <QObject>
#include <QString>

namespace viewer {

// The hover tip of one stream window's toolbar: which tip shows, which waits to show, and the
// control under the pointer. Main thread only.
class ToolbarTipState : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString activeTip READ activeTip NOTIFY changed)
    Q_PROPERTY(QString hoveredControl READ hoveredControl NOTIFY changed)
public:
    explicit ToolbarTipState(QObject* parent = nullptr) : QObject(parent) {}

    QString activeTip() const { return activeTip_; }
    QString pendingTip() const { return pendingTip_; }
    QString hoveredControl() const { return hoveredControl_; }

    // Cancels a tip waiting to show and clears the shown one; safe when nothing shows.
    void hide() {
        const bool wasShown = !activeTip_.isEmpty() || !hoveredControl_.isEmpty();
        activeTip_.clear();
        pendingTip_.clear();
        hoveredControl_.clear();
        if (wasShown)
            emit changed();
    }

signals:
    void changed();

private:
    QString activeTip_;
    QString pendingTip_;
    QString hoveredControl_;
};

}  // namespace viewer
