/*
 * Decides which toolbar tip is up and when it changes. With no tip up, entering a control starts a
 * delayed show through the schedule; with one up, the new tip replaces it at once. Both routes end
 * in setActiveTip, which writes activeTip_ and emits changed. The waiting show is held as its
 * cancel function in cancelShow_, so a new entry, a hide or destruction can drop it.
 */
#include "viewer/StreamViewerWindow/ToolbarTipState.h"

#include <algorithm>
#include <memory>

#include <QPointer>
#include <QTimer>

namespace viewer {

namespace {

ToolbarTipState::Schedule qtTimerSchedule() {
    return [](std::chrono::milliseconds delay, std::function<void()> task) {
        // The timer has no parent and lives through the returned cancel function, so dropping that
        // function before the timeout means the task never runs.
        auto timer = std::make_shared<QTimer>();
        timer->setSingleShot(true);
        QObject::connect(timer.get(), &QTimer::timeout, [task = std::move(task)] { task(); });
        timer->start(delay);
        return std::function<void()>([timer] { timer->stop(); });
    };
}

}  // namespace

ToolbarTipState::ToolbarTipState(QObject* parent) : ToolbarTipState(qtTimerSchedule(), parent) {}

ToolbarTipState::ToolbarTipState(Schedule schedule, QObject* parent)
    : QObject(parent), schedule_(std::move(schedule)) {}

ToolbarTipState::~ToolbarTipState() {
    cancelPendingShow();
}

void ToolbarTipState::handleHover(const QString& id, bool hovering, const QString& title,
                                  const QString& subtitle, const QRectF& rect) {
    if (hovering) {
        // The negated comparison also refuses a NaN width. It comes before the cancel, so a
        // refused entry leaves a waiting show as it was.
        if (!(rect.width() > 0))
            return;
        cancelPendingShow();
        hoveredId_ = id;
        ToolbarHoverTip tip{id, title, subtitle, rect};
        if (activeTip_) {
            setActiveTip(std::move(tip));
            return;
        }
        // The show holds the state weakly: a state gone or a pointer moved on shows nothing.
        cancelShow_ = schedule_(kShowDelay, [self = QPointer<ToolbarTipState>(this), tip] {
            if (!self || self->hoveredId_ != tip.id)
                return;
            self->cancelShow_ = nullptr;
            self->setActiveTip(tip);
        });
        return;
    }
    // When B's entry arrives before A's exit, hoveredId_ is already B, and A's late exit must not
    // take B's tip down.
    if (!hoveredId_ || *hoveredId_ != id)
        return;
    hide();
}

void ToolbarTipState::hide() {
    cancelPendingShow();
    hoveredId_.reset();
    setActiveTip(std::nullopt);
}

QPointF ToolbarTipState::tipOrigin(const QRectF& anchor, const QSizeF& measuredSize,
                                   double windowWidth) {
    // In a window 800 wide, a 300 wide bubble under a control centred at 780 starts at 630 and is
    // pulled back to 490.
    const double w = std::max(std::min(measuredSize.width(), windowWidth - 20), 120.0);
    double x = anchor.center().x() - w / 2;
    x = std::min(x, windowWidth - w - 10);
    x = std::max(x, 10.0);
    const double y = std::max(anchor.bottom() + 8, 38.0);
    return {x, y};
}

QString ToolbarTipState::helpTag(const QString& title, const QString& subtitle) {
    return subtitle.isEmpty() ? title : title + QStringLiteral(" — ") + subtitle;
}

void ToolbarTipState::cancelPendingShow() {
    if (!cancelShow_)
        return;
    const std::function<void()> cancel = std::move(cancelShow_);
    // A moved-from std::function has no specified state, so it is cleared explicitly for
    // showPending to read false.
    cancelShow_ = nullptr;
    cancel();
}

void ToolbarTipState::setActiveTip(std::optional<ToolbarHoverTip> tip) {
    if (activeTip_ == tip)
        return;
    activeTip_ = std::move(tip);
    emit changed();
}

}  // namespace viewer
