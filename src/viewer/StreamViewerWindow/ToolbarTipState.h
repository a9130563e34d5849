#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include <QObject>
#include <QPointF>
#include <QRectF>
#include <QSizeF>
#include <QString>

namespace viewer {

// The tip one toolbar control shows: its texts and the control's frame in the window's content.
struct ToolbarHoverTip {
    Q_GADGET
    Q_PROPERTY(QString id MEMBER id)
    Q_PROPERTY(QString title MEMBER title)
    Q_PROPERTY(QString subtitle MEMBER subtitle)
    Q_PROPERTY(QRectF anchorRect MEMBER anchorRect)
public:
    QString id;
    QString title;
    QString subtitle;  // empty: a one-line tip
    QRectF anchorRect;

    bool operator==(const ToolbarHoverTip& other) const {
        return id == other.id && title == other.title && subtitle == other.subtitle &&
               anchorRect.topLeft() == other.anchorRect.topLeft() &&
               anchorRect.size() == other.anchorRect.size();
    }
};

// The hover tip of one stream window's toolbar: which tip shows, which waits to show, and the
// control under the pointer. A tip shows once the pointer has rested 140 ms on a control; while
// one shows, the next control's replaces it at once. Main thread only.
class ToolbarTipState : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool hasTip READ hasTip NOTIFY changed)
    Q_PROPERTY(viewer::ToolbarHoverTip activeTip READ activeTipValue NOTIFY changed)
public:
    static constexpr std::chrono::milliseconds kShowDelay{140};

    // Runs `task` once after `delay` on the main thread unless the returned cancel is called
    // first.
    using Schedule = std::function<std::function<void()>(std::chrono::milliseconds delay,
                                                         std::function<void()> task)>;

    // Without a schedule the delay runs on a Qt timer.
    explicit ToolbarTipState(QObject* parent = nullptr);
    explicit ToolbarTipState(Schedule schedule, QObject* parent = nullptr);
    ~ToolbarTipState() override;

    const std::optional<ToolbarHoverTip>& activeTip() const { return activeTip_; }
    bool hasTip() const { return activeTip_.has_value(); }
    ToolbarHoverTip activeTipValue() const { return activeTip_.value_or(ToolbarHoverTip{}); }
    const std::optional<QString>& hoveredId() const { return hoveredId_; }
    bool showPending() const { return static_cast<bool>(cancelShow_); }

    // The pointer entered (`hovering`) or left the control `id` whose frame is `rect`. A frame
    // not laid out yet (no width) is ignored; an exit of a control other than the hovered one
    // changes nothing.
    Q_INVOKABLE void handleHover(const QString& id, bool hovering, const QString& title,
                                 const QString& subtitle, const QRectF& rect);
    // Drops a pending show and the shown tip: the window is no longer the active one.
    Q_INVOKABLE void hide();

    // The bubble's top-left corner in a window `windowWidth` wide, for a bubble last measured
    // `measuredSize`: centred under its control, kept 10 from either edge (the left one wins)
    // and never above the band's lower edge.
    Q_INVOKABLE static QPointF tipOrigin(const QRectF& anchor, const QSizeF& measuredSize,
                                         double windowWidth);
    // The control's native help text: the title, and " — " and the subtitle when there is one.
    Q_INVOKABLE static QString helpTag(const QString& title, const QString& subtitle);

signals:
    void changed();

private:
    void cancelPendingShow();
    void setActiveTip(std::optional<ToolbarHoverTip> tip);

    Schedule schedule_;
    std::optional<ToolbarHoverTip> activeTip_;
    std::optional<QString> hoveredId_;
    std::function<void()> cancelShow_;
};

}  // namespace viewer
