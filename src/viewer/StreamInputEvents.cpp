/*
 * Translates Qt's pointer, wheel, gesture and key events into calls on the translator, which
 * builds the packets. Each handler works out the event flags and, for pointer input, the position,
 * then passes them on. What a single event does not tell is remembered between events: the running
 * click count, the unsent part of a wheel notch, and whether a momentum scroll or a zoom has
 * begun. Events therefore have to arrive in the order they happened.
 */
#include "viewer/StreamInputEvents.h"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QNativeGestureEvent>
#include <QStyleHints>
#include <QWheelEvent>

#include <bit>
#include <cmath>

#include "platform/MacKeyCodes.h"
#include "platform/PointerButtons.h"
#include "stream/StreamPacketsFromViewer.h"

namespace viewer {

namespace {

using stream::kMomentumBegan;
using stream::kMomentumChanged;
using stream::kMomentumEnded;
using stream::kPhaseBegan;
using stream::kPhaseChanged;
using stream::kPhaseEnded;

constexpr uint32_t kXLockMask = 0x2;
constexpr int kAngleUnitsPerNotch = 120;

// Qt's X platform names X buttons 1 to 3 left, middle and right, and 8 on by their order from
// Qt::BackButton (XButton1), one flag bit each.
std::optional<unsigned> xButtonOfQt(Qt::MouseButton button) {
    switch (button) {
        case Qt::NoButton:
            return std::nullopt;
        case Qt::LeftButton:
            return 1;
        case Qt::MiddleButton:
            return 2;
        case Qt::RightButton:
            return 3;
        default: {
            const auto bits = static_cast<uint32_t>(button);
            // A value with several bits, or none, is not one button and has no X number.
            if (std::popcount(bits) != 1)
                return std::nullopt;
            // Qt::BackButton is 0x8, bit 3, so it gives 3 - 3 + 8 = 8; the next flag, 0x10, gives
            // 9.
            constexpr int kBackBit = std::countr_zero(static_cast<uint32_t>(Qt::BackButton));
            return static_cast<unsigned>(std::countr_zero(bits) - kBackBit + 8);
        }
    }
}

// The flag a modifier key holds while it is down.
uint32_t heldFlagOfKey(uint16_t macKeyCode) {
    for (const platform::HeldModifier& modifier : platform::heldModifiers()) {
        if (modifier.leftMacKey == macKeyCode || modifier.rightMacKey == macKeyCode)
            return modifier.flag;
    }
    // Zero tells keyEvent() that the key is no held modifier, and the flags stay as they are.
    return 0;
}

ViewPoint viewPoint(QPointF position) {
    return ViewPoint{.x = position.x(), .y = position.y()};
}

// The fixed values here and below apply when there are no style hints to ask.
int doubleClickInterval() {
    return QGuiApplication::styleHints() ? QGuiApplication::styleHints()->mouseDoubleClickInterval()
                                         : 400;
}

int doubleClickDistance() {
    return QGuiApplication::styleHints() ? QGuiApplication::styleHints()->mouseDoubleClickDistance()
                                         : 5;
}

}  // namespace

uint32_t eventFlagsFromQt(Qt::KeyboardModifiers modifiers, uint32_t nativeModifiers) {
    uint32_t flags = 0;
    if (modifiers & Qt::ShiftModifier)
        flags |= platform::kEventFlagShift;
    if (modifiers & Qt::ControlModifier)
        flags |= platform::kEventFlagControl;
    if (modifiers & Qt::AltModifier)
        flags |= platform::kEventFlagOption;
    if (modifiers & Qt::MetaModifier)
        flags |= platform::kEventFlagCommand;
    if (modifiers & Qt::KeypadModifier)
        flags |= platform::kEventFlagNumericPad;
    if (nativeModifiers & kXLockMask)
        flags |= platform::kEventFlagCapsLock;
    return flags;
}

// Either step can come up empty: Qt's value may not map to an X button, or that button may have no
// wire number.
std::optional<uint8_t> wireButtonFromQt(Qt::MouseButton button) {
    const auto x = xButtonOfQt(button);
    if (!x)
        return std::nullopt;
    return platform::wireButtonForXButton(*x);
}

int ClickCounter::press(uint8_t button, QPointF position, uint64_t timestampMs) {
    const QPointF moved = position - lastPosition_;
    // A press is compared with the one before it, not with the first of the series: with 400 ms
    // allowed, presses at 1000, 1300 and 1650 ms on one spot count 1, 2 and 3. The order of the
    // timestamps is tested before they are subtracted, since the unsigned difference would wrap.
    // The distance holds for each axis by itself. Before the first press lastButton_ is empty, so
    // that one counts 1.
    const bool follows = lastButton_ == button && timestampMs >= lastTimestampMs_ &&
                         timestampMs - lastTimestampMs_ <= static_cast<uint64_t>(intervalMs_) &&
                         std::abs(moved.x()) <= distance_ && std::abs(moved.y()) <= distance_;
    count_ = follows ? count_ + 1 : 1;
    lastButton_ = button;
    lastPosition_ = position;
    lastTimestampMs_ = timestampMs;
    return count_;
}

int ClickCounter::release(uint8_t button) const {
    // A release repeats the count of its press. If another button was pressed in between, that
    // count belongs to the other button and 1 is returned.
    return lastButton_ == button ? count_ : 1;
}

QPoint WheelNotches::add(QPoint angleDelta) {
    // Runs for each axis separately. Deltas of 50, 50 and 50 give 0, 0 and 1 notch and leave 30; a
    // following -40 drops those 30 and leaves -40.
    const auto take = [](int& rest, int delta) {
        if ((rest > 0 && delta < 0) || (rest < 0 && delta > 0))
            rest = 0;
        rest += delta;
        // Integer division cuts toward zero, so -150 gives -1 and leaves -30: the rest keeps the
        // direction of the turn, which the sign test above relies on.
        const int whole = rest / kAngleUnitsPerNotch;
        rest -= whole * kAngleUnitsPerNotch;
        return whole;
    };
    const int x = take(restX_, angleDelta.x());
    const int y = take(restY_, angleDelta.y());
    return QPoint(x, y);
}

// The desktop's settings are read once, here; a later change does not reach the click counter.
StreamInputEvents::StreamInputEvents(StreamInputTranslator& translator)
    : StreamInputEvents(translator, doubleClickInterval(), doubleClickDistance()) {}

StreamInputEvents::StreamInputEvents(StreamInputTranslator& translator, int doubleClickIntervalMs,
                                     int doubleClickDistance)
    : translator_(translator), clicks_(doubleClickIntervalMs, doubleClickDistance) {}

void StreamInputEvents::mouseEvent(const QMouseEvent& event) {
    const uint32_t flags = eventFlagsFromQt(event.modifiers());
    const ViewPoint position = viewPoint(event.position());
    switch (event.type()) {
        case QEvent::MouseMove:
            translator_.pointerMoved(position, flags);
            return;
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease: {
            // A button the wire cannot carry is dropped before the click counter sees it, so it
            // does not interrupt a running count.
            const auto button = wireButtonFromQt(event.button());
            if (!button)
                return;
            const bool down = event.type() == QEvent::MouseButtonPress;
            const int count = down ? clicks_.press(*button, event.position(), event.timestamp())
                                   : clicks_.release(*button);
            translator_.button(*button, down, count, position, flags);
            return;
        }
        default:
            return;
    }
}

void StreamInputEvents::hoverMove(QPointF position, Qt::KeyboardModifiers modifiers) {
    translator_.pointerMoved(viewPoint(position), eventFlagsFromQt(modifiers));
}

void StreamInputEvents::wheelEvent(const QWheelEvent& event) {
    const uint32_t flags = eventFlagsFromQt(event.modifiers());
    const ViewPoint position = viewPoint(event.position());
    const QPoint pixels = event.pixelDelta();
    // Both conditions are needed: a touchpad event can have a phase and no distance, as at the end
    // of a scroll, and its phase must still go out.
    if (pixels.isNull() && event.phase() == Qt::NoScrollPhase) {
        const QPoint notches = notches_.add(event.angleDelta());
        translator_.wheelLines(notches.x(), notches.y(), position, flags);
        return;
    }
    uint8_t phase = 0;
    uint8_t momentum = 0;
    // Qt marks neither the first momentum event nor whether an end belongs to momentum, so
    // scrollMomentum_ remembers it. Begin, Update, Momentum, Momentum, End become phase began,
    // phase changed, momentum began, momentum changed and momentum ended; without momentum events
    // the same End becomes phase ended. At most one of the two values is set for an event.
    switch (event.phase()) {
        case Qt::ScrollBegin:
            scrollMomentum_ = false;
            phase = kPhaseBegan;
            break;
        case Qt::ScrollUpdate:
            phase = kPhaseChanged;
            break;
        case Qt::ScrollMomentum:
            momentum = scrollMomentum_ ? kMomentumChanged : kMomentumBegan;
            scrollMomentum_ = true;
            break;
        case Qt::ScrollEnd:
            if (scrollMomentum_)
                momentum = kMomentumEnded;
            else
                phase = kPhaseEnded;
            scrollMomentum_ = false;
            break;
        case Qt::NoScrollPhase:
            break;
    }
    translator_.preciseScroll(pixels.x(), pixels.y(), phase, momentum, position, flags);
}

void StreamInputEvents::keyEvent(const QKeyEvent& event) {
    if (event.type() != QEvent::KeyPress && event.type() != QEvent::KeyRelease)
        return;
    const bool down = event.type() == QEvent::KeyPress;
    const quint32 scanCode = event.nativeScanCode();
    // Zero means that no key code is known, and a code above 255 would be cut to another key's
    // number by the cast to eight bits.
    if (scanCode == 0 || scanCode > 255)
        return;
    uint32_t flags = eventFlagsFromQt(event.modifiers(), event.nativeModifiers());
    // X reports the modifiers as they were before the event: a modifier key holds its own flag
    // from its press and drops it at its release.
    if (const auto macKey = platform::macKeyForXKeycode(static_cast<uint8_t>(scanCode))) {
        // Shift's press arrives without the shift flag and gets it here; its release arrives with
        // the flag and loses it.
        if (const uint32_t own = heldFlagOfKey(*macKey))
            flags = down ? flags | own : flags & ~own;
    }
    translator_.forwardKeyEvent(static_cast<uint8_t>(scanCode), down, event.isAutoRepeat(), flags);
}

void StreamInputEvents::nativeGestureEvent(const QNativeGestureEvent& event) {
    const uint32_t flags = eventFlagsFromQt(event.modifiers());
    const ViewPoint position = viewPoint(event.position());
    switch (event.gestureType()) {
        // Qt does not say yet which gesture begins, so nothing is sent; the first zoom event
        // carries the began phase instead. Begin, Zoom, Zoom, End thus become began, changed and
        // ended.
        case Qt::BeginNativeGesture:
            zoomBegun_ = true;
            return;
        case Qt::ZoomNativeGesture:
            translator_.magnify(event.value(), zoomBegun_ ? kPhaseBegan : kPhaseChanged, position,
                                flags);
            zoomBegun_ = false;
            zoomUnderway_ = true;
            return;
        case Qt::EndNativeGesture:
            // Other gestures, such as a rotation, also end this way; without a zoom before it
            // there is nothing to finish.
            if (zoomUnderway_)
                translator_.magnify(0, kPhaseEnded, position, flags);
            zoomBegun_ = false;
            zoomUnderway_ = false;
            return;
        case Qt::SmartZoomNativeGesture:
            translator_.smartMagnify(position, flags);
            return;
        default:
            return;
    }
}

}  // namespace viewer
