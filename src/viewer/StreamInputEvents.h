#pragma once

// Qt's input events over the video view, taken apart for StreamInputTranslator: the wire's
// button numbers, event flags, click counts, whole wheel notches and the scroll and gesture
// phases.

#include <cstdint>
#include <optional>

#include <QPoint>
#include <QPointF>
#include <Qt>

#include "viewer/StreamInputTranslator.h"

class QKeyEvent;
class QMouseEvent;
class QNativeGestureEvent;
class QWheelEvent;

namespace viewer {

// The event flags of Qt's modifiers, by position: Super (Qt's Meta) is command, Alt option,
// Ctrl control. Caps lock comes from X's modifier state (`nativeModifiers`, LockMask), which
// only key events carry.
uint32_t eventFlagsFromQt(Qt::KeyboardModifiers modifiers, uint32_t nativeModifiers = 0);

// The wire's number of a Qt button, through the X button Qt made it from; none for
// Qt::NoButton and for buttons the wire cannot carry.
std::optional<uint8_t> wireButtonFromQt(Qt::MouseButton button);

// Counts the presses of one button that follow each other closely in time and place.
class ClickCounter {
public:
    ClickCounter(int intervalMs, int distance) : intervalMs_(intervalMs), distance_(distance) {}

    // The click count of a press, and of the release that follows it.
    int press(uint8_t button, QPointF position, uint64_t timestampMs);
    int release(uint8_t button) const;

private:
    int intervalMs_;
    int distance_;
    std::optional<uint8_t> lastButton_;
    QPointF lastPosition_;
    uint64_t lastTimestampMs_ = 0;
    int count_ = 0;
};

// A high-resolution wheel reports fractions of a notch (120 units to a notch): they are summed
// and given out as whole notches, the rest kept. A turn the other way starts afresh.
class WheelNotches {
public:
    QPoint add(QPoint angleDelta);

private:
    int restX_ = 0;
    int restY_ = 0;
};

// Hands Qt's events over the view to a translator.
class StreamInputEvents {
public:
    // The double-click interval and distance are the desktop's (QStyleHints) by default.
    explicit StreamInputEvents(StreamInputTranslator& translator);
    StreamInputEvents(StreamInputTranslator& translator, int doubleClickIntervalMs,
                      int doubleClickDistance);

    // Moves, presses and releases; double-click events are ignored, the presses count
    // themselves.
    void mouseEvent(const QMouseEvent& event);
    // A hover move over the view, with no button held.
    void hoverMove(QPointF position, Qt::KeyboardModifiers modifiers);
    // pixelDelta() scrolls precisely; otherwise angleDelta() goes in whole notches.
    void wheelEvent(const QWheelEvent& event);
    // A press or release; the caller passes only events of the connected session.
    void keyEvent(const QKeyEvent& event);
    // Pinch to zoom and smart zoom; the other gestures are not sent.
    void nativeGestureEvent(const QNativeGestureEvent& event);

private:
    StreamInputTranslator& translator_;
    ClickCounter clicks_;
    WheelNotches notches_;
    bool scrollMomentum_ = false;
    bool zoomBegun_ = false;
    bool zoomUnderway_ = false;
};

}  // namespace viewer
