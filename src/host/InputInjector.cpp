/*
 * Replays a viewer's mouse, scroll, key, text and gesture packets through the input sink. The
 * public methods only queue work, and the matching OnInputQueue methods run one after another, so
 * the shared state needs no lock. That state is the last pointer position, the held buttons and
 * keys, the modifier flags and the scroll phase; a packet is read against it, updates it and then
 * becomes sink events. Moves and drags go through postMoveOnInputQueue, and repaired button
 * releases through postReleaseOnInputQueue. The order of packets matters, because a press decides
 * whether later moves are drags.
 */
#include "host/InputInjector.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <utility>

#include "platform/MacKeyCodes.h"
#include "stream/StreamPacketCodes.h"
#include "stream/StreamPacketsFromViewer.h"

namespace host {

namespace {

using stream::kPhaseBegan;
using stream::kPhaseCancelled;
using stream::kPhaseChanged;
using stream::kPhaseEnded;
using stream::kPhaseMayBegin;

// True for the left and the right key of a modifier alike, so that keyOnInputQueue files both in
// heldModifierKeys_, which is released before the ordinary keys.
bool isHeldModifierKey(uint16_t macKeyCode) {
    for (const platform::HeldModifier& modifier : platform::heldModifiers())
        if (modifier.leftMacKey == macKeyCode || modifier.rightMacKey == macKeyCode)
            return true;
    return false;
}

using platform::EventPoint;
using platform::MouseEvent;
using platform::MouseEventType;
using platform::PointerButton;
using platform::ScrollEvent;
using platform::ScrollUnit;

// The sink reads the flags the viewer sends with the platform's own names.
static_assert(stream::KeyboardEventFlags::modifiers == platform::kEventFlagsModifierMask);
static_assert(stream::KeyboardEventFlags::command == platform::kEventFlagCommand);
static_assert(stream::KeyboardEventFlags::shift == platform::kEventFlagShift);
static_assert(stream::KeyboardEventFlags::option == platform::kEventFlagOption);
static_assert(stream::KeyboardEventFlags::control == platform::kEventFlagControl);

constexpr auto kScrollWatchdogDelay = std::chrono::milliseconds(400);
// Beyond this a move is a jump (a new viewer, another display), not motion worth a delta.
constexpr double kMaxDerivedDeltaPoints = 250;
// Distances in points within which the pointer counts as already there, so that a click or a
// scroll posts no extra move for a rounding difference.
constexpr double kButtonMoveTolerance = 0.5;
constexpr double kScrollMoveTolerance = 1;
// The magnify sum that must build up before a scroll is posted. At the threshold 0.015 * 180 gives
// 2.7, so the smallest step is 3 pixels.
constexpr double kMagnifyThreshold = 0.015;
constexpr double kMagnifyScrollPerUnit = 180;
constexpr int32_t kMagnifyScrollLimit = 60;
// Buttons that masks and the release of everything cover: left, right and three others.
constexpr uint8_t kMaskedButtons = 5;

double distance(EventPoint a, EventPoint b) {
    return std::hypot(a.x - b.x, a.y - b.y);
}

// Halves round away from zero: 1.5 becomes 2 and -1.5 becomes -2, so opposite motions stay
// symmetrical.
int64_t roundedToInt(double value) {
    return static_cast<int64_t>(std::round(value));
}

// Buttons from 2 upwards share one type here and one button in pointerButton; the event's
// buttonNumber tells them apart.
MouseEventType releaseType(uint8_t button) {
    return button == 0   ? MouseEventType::leftUp
           : button == 1 ? MouseEventType::rightUp
                         : MouseEventType::otherUp;
}

PointerButton pointerButton(uint8_t button) {
    return button == 0   ? PointerButton::left
           : button == 1 ? PointerButton::right
                         : PointerButton::centre;
}

// The signed 8-bit distance from `last` to `epoch`: the viewer's counter wraps after 255.
int8_t epochDistance(uint8_t epoch, uint8_t last) {
    // The narrowing cast does the wrapping: epoch 1 after 255 gives 2, so it is newer, while 254
    // after 2 gives -4, so it is older. This holds while the two are less than 128 steps apart.
    return static_cast<int8_t>(epoch - last);
}

}  // namespace

InputInjector::InputInjector(std::shared_ptr<platform::InputSink> sink,
                             std::function<DisplayRect()> displayBounds, base::Clock& clock)
    : sink_(std::move(sink)),
      displayBounds_(std::move(displayBounds)),
      inputQueue_(QStringLiteral("com.quorix.hostinput"), clock) {}

InputInjector::~InputInjector() = default;

void InputInjector::pointerMove(const stream::PointerMove& move) {
    // The capture list computes the point on the caller's thread, before the task is queued; only
    // the finished point travels to the queue.
    inputQueue_.async([this, move, point = normalizedPoint(move.x, move.y)] {
        pointerMoveOnInputQueue(move, point);
    });
}

void InputInjector::mouseButton(const stream::MouseButton& button) {
    inputQueue_.async([this, button, point = normalizedPoint(button.x, button.y)] {
        mouseButtonOnInputQueue(button, point);
    });
}

void InputInjector::scroll(const stream::ScrollWheel& scroll) {
    inputQueue_.async([this, scroll, point = normalizedPoint(scroll.x, scroll.y)] {
        scrollOnInputQueue(scroll, point);
    });
}

void InputInjector::key(const stream::KeyEvent& key) {
    inputQueue_.async([this, key] { keyOnInputQueue(key); });
}

void InputInjector::text(std::u16string units) {
    // The text is moved into the task, which then owns it for as long as it waits.
    inputQueue_.async([this, units = std::move(units)] { textOnInputQueue(units); });
}

void InputInjector::relativeMove(const stream::RelativeMove& move) {
    inputQueue_.async([this, move] { relativeMoveOnInputQueue(move); });
}

void InputInjector::gesture(const stream::Gesture& gesture) {
    inputQueue_.async([this, gesture, point = normalizedPoint(gesture.x, gesture.y)] {
        gestureOnInputQueue(gesture, point);
    });
}

void InputInjector::releaseAllInputs() {
    inputQueue_.async([this] { releaseAllInputsOnInputQueue(); });
}

void InputInjector::waitUntilIdle() {
    // The queue is serial, so this empty task gets its turn only after the tasks handed over
    // before it.
    inputQueue_.sync([] {});
}

// Maps 0 to the first pixel and 65535 to the last: on a display 1920 wide at x 0, 65535 gives 1919
// rather than 1920, which would lie outside. A width or height below 1 yields the origin instead
// of a negative offset.
InputInjector::Point InputInjector::normalizedPoint(uint16_t x, uint16_t y) const {
    const DisplayRect bounds = displayBounds_();
    return Point{bounds.x + x / 65535.0 * std::max(bounds.width - 1, 0.0),
                 bounds.y + y / 65535.0 * std::max(bounds.height - 1, 0.0)};
}

// A packet without modifiers inherits the flags remembered from earlier packets. `store` decides
// whether flags that are present become the remembered ones; a scroll passes false, so its
// modifiers apply to that scroll alone.
uint32_t InputInjector::flagsFromModifiersOnInputQueue(std::optional<uint8_t> modifiers,
                                                       bool store) {
    if (!modifiers)
        return activeModifierFlags_;
    const uint32_t flags = stream::expandCompactModFlags(*modifiers);
    if (store)
        activeModifierFlags_ = flags;
    return flags;
}

void InputInjector::pointerMoveOnInputQueue(const stream::PointerMove& move, Point point) {
    if (move.buttonEpoch) {
        // An equal epoch passes, since such a move was sent after the same button event. With no
        // epoch known yet, whatever value comes first is accepted as the start.
        if (hasButtonEpoch_ && epochDistance(*move.buttonEpoch, lastButtonEpoch_) < 0)
            return;  // sent before a button event that has already been applied
        hasButtonEpoch_ = true;
        lastButtonEpoch_ = *move.buttonEpoch;
    }
    const uint32_t flags = flagsFromModifiersOnInputQueue(move.modifiers, true);
    // Before the move is posted, so that a button whose release was lost does not turn this move
    // into a drag.
    if (move.buttons)
        reconcileButtonsMaskOnInputQueue(*move.buttons, point, flags);
    int64_t dx = 0, dy = 0;
    // The viewer's own delta wins. Otherwise it is derived from the last position: from (100, 100)
    // to (130, 96) gives 30 and -4. With no last position, or after a jump of more than 250
    // points, it stays 0.
    if (move.delta) {
        dx = move.delta->dx;
        dy = move.delta->dy;
    } else if (hasLastCursorPt_ && distance(lastCursorPt_, point) <= kMaxDerivedDeltaPoints) {
        dx = roundedToInt(point.x - lastCursorPt_.x);
        dy = roundedToInt(point.y - lastCursorPt_.y);
    }
    postMoveOnInputQueue(point, dx, dy, flags);
}

void InputInjector::mouseButtonOnInputQueue(const stream::MouseButton& button, Point point) {
    const uint8_t b = button.button;
    // A count of 0 is posted as a single click.
    const int64_t clickCount = button.clickCount == 0 ? 1 : button.clickCount;
    // The epoch only moves forward here. Unlike an old move, a button event with an older epoch is
    // still carried out, but it must not set the counter back, or stale moves would pass again.
    if (button.buttonEpoch &&
        (!hasButtonEpoch_ || epochDistance(*button.buttonEpoch, lastButtonEpoch_) > 0)) {
        hasButtonEpoch_ = true;
        lastButtonEpoch_ = *button.buttonEpoch;
    }
    const uint32_t flags = flagsFromModifiersOnInputQueue(button.modifiers, true);
    // The mask has eight bits, so a button from 8 upwards gets no bit: its press and release are
    // posted, but it never counts as held.
    const uint8_t bit = b < 8 ? static_cast<uint8_t>(1u << b) : 0;

    MouseEvent event{.button = pointerButton(b), .point = point, .flags = flags};
    if (button.down) {
        // Must come before the bit is set: once a button is held, moveUnlessThereOnInputQueue does
        // nothing, and the press would land without the pointer having been moved there.
        moveUnlessThereOnInputQueue(point, kButtonMoveTolerance, flags);
        heldButtonsMask_ |= bit;
        activeDragClickCount_ = clickCount;
        event.type = b == 0   ? MouseEventType::leftDown
                     : b == 1 ? MouseEventType::rightDown
                              : MouseEventType::otherDown;
        const int64_t number = nextMouseEventNumber_;
        // Starts again at 1 after the largest value, because overflowing a signed integer is
        // undefined behaviour.
        nextMouseEventNumber_ = number == std::numeric_limits<int64_t>::max() ? 1 : number + 1;
        buttonEventNumbers_[b] = number;
        event.eventNumber = number;
        event.pressure = 1.0;
    } else {
        heldButtonsMask_ &= static_cast<uint8_t>(~bit);
        // The click count is kept until the last button is up, since drags of a button that is
        // still held carry it.
        if (heldButtonsMask_ == 0)
            activeDragClickCount_ = 1;
        event.type = releaseType(b);
        if (const auto found = buttonEventNumbers_.find(b); found != buttonEventNumbers_.end()) {
            event.eventNumber = found->second;
            buttonEventNumbers_.erase(found);
        } else {
            // A release without a recorded press borrows the next number without using it up, so
            // the next press gets the same one.
            event.eventNumber = nextMouseEventNumber_;
        }
        event.pressure = 0.0;
    }
    event.clickState = clickCount;
    // Left and right are fully described by the event type; only the other buttons need their
    // number.
    if (b > 1)
        event.buttonNumber = b;
    sink_->postMouse(event);
    lastCursorPt_ = point;
    // After the event, so that a mask omitting a button whose release was lost releases it now.
    if (button.buttons)
        reconcileButtonsMaskOnInputQueue(*button.buttons, point, flags);
}

void InputInjector::scrollOnInputQueue(const stream::ScrollWheel& scroll, Point point) {
    const uint32_t flags = flagsFromModifiersOnInputQueue(scroll.modifiers, false);
    moveUnlessThereOnInputQueue(point, kScrollMoveTolerance, flags);
    // A phase counts even with both deltas at 0: the packet that ends a scroll may carry no
    // motion, and dropping it would leave the scroll open.
    const bool phased =
        scroll.phases && (scroll.phases->phase != 0 || scroll.phases->momentum != 0);
    if (scroll.dx == 0 && scroll.dy == 0 && !phased)
        return;
    // Wheel steps go out as whole lines, with neither the division by sixteen nor the phases that
    // continuous scrolling uses.
    if (!scroll.isContinuous()) {
        sink_->postScroll(ScrollEvent{.unit = ScrollUnit::line,
                                      .wheel1 = scroll.dy,
                                      .wheel2 = scroll.dx,
                                      .flags = flags,
                                      .continuous = false});
        return;
    }
    // Sixteenths keep fractions of a pixel. A dy of 24 is 1.5 pixels: the whole-pixel fields get
    // 2, while the fixed-point field gets 1.5 * 65536 = 98304 and loses nothing.
    const double divisor = scroll.inSixteenths() ? 16 : 1;
    const double v = scroll.dy / divisor;
    const double h = scroll.dx / divisor;
    ScrollEvent event{.unit = ScrollUnit::pixel,
                      .wheel1 = static_cast<int32_t>(roundedToInt(v)),
                      .wheel2 = static_cast<int32_t>(roundedToInt(h)),
                      .flags = flags,
                      .continuous = true,
                      .precision = platform::ScrollPrecision{
                          .pointDelta1 = roundedToInt(v),
                          .pointDelta2 = roundedToInt(h),
                          .fixedPointDelta1 = roundedToInt(v * 65536),
                          .fixedPointDelta2 = roundedToInt(h * 65536),
                      }};
    if (scroll.phases) {
        const uint8_t phase = scroll.phases->phase;
        event.phases = platform::ScrollPhase{phase, scroll.phases->momentum};
        // These phases keep the scroll open and restart the watchdog. A packet with phase 0 that
        // carries only momentum touches neither the flag nor the watchdog.
        if (phase == kPhaseBegan || phase == kPhaseChanged || phase == kPhaseMayBegin) {
            scrollPhaseActive_ = true;
            armScrollWatchdogOnInputQueue();
        } else if (phase == kPhaseEnded || phase == kPhaseCancelled) {
            scrollPhaseActive_ = false;
            // False, because the viewer's own end is posted just below; true would send a second
            // one.
            cancelScrollWatchdogOnInputQueue(false);
        }
    }
    sink_->postScroll(event);
}

void InputInjector::keyOnInputQueue(const stream::KeyEvent& key) {
    // The key event's modifier bits replace the remembered flags entirely, so they also correct
    // flags left over from earlier packets.
    activeModifierFlags_ = key.flags & stream::KeyboardEventFlags::modifiers;
    // A repeated press leaves one entry in the set, and a release of an unknown key removes
    // nothing; the event is posted in both cases.
    std::set<uint16_t>& held = isHeldModifierKey(key.keyCode) ? heldModifierKeys_ : heldKeys_;
    if (key.down)
        held.insert(key.keyCode);
    else
        held.erase(key.keyCode);
    sink_->postKey({.keyCode = key.keyCode, .down = key.down, .flags = key.flags});
}

void InputInjector::textOnInputQueue(const std::u16string& units) {
    // Text travels as a press and release of key code 0 that both carry the characters. Neither
    // key set records it, so releaseAllInputs() has nothing to undo.
    sink_->postKey({.keyCode = 0, .down = true, .text = units});
    sink_->postKey({.keyCode = 0, .down = false, .text = units});
}

void InputInjector::relativeMoveOnInputQueue(const stream::RelativeMove& move) {
    // Read on the queue rather than by the caller, because the target also depends on
    // lastCursorPt_, which packets still waiting ahead of this one may change.
    const DisplayRect bounds = displayBounds_();
    const Point start = hasLastCursorPt_
                            ? lastCursorPt_
                            : Point{bounds.x + bounds.width / 2, bounds.y + bounds.height / 2};
    // The inner limit is the last pixel and the outer one the first, so an empty display yields
    // its origin.
    const Point point{
        std::max(std::min(start.x + move.dx, bounds.x + bounds.width - 1), bounds.x),
        std::max(std::min(start.y + move.dy, bounds.y + bounds.height - 1), bounds.y)};
    const uint32_t flags = flagsFromModifiersOnInputQueue(move.modifiers, true);
    reconcileButtonsMaskOnInputQueue(move.buttons, point, flags);
    // The deltas are passed on unclamped. At the right edge, x 1919 of 1920, a dx of 30 leaves the
    // point where it is but still reports 30, so motion continues under a locked pointer.
    postMoveOnInputQueue(point, move.dx, move.dy, flags);
}

void InputInjector::gestureOnInputQueue(const stream::Gesture& gesture, Point point) {
    // The pointer goes there first, so that the zoom applies to what lies under the gesture. This
    // handler takes no modifiers from the packet and uses the remembered ones.
    moveUnlessThereOnInputQueue(point, kScrollMoveTolerance, activeModifierFlags_);
    const platform::HostShortcuts& shortcuts = platform::hostShortcuts();
    if (gesture.kind == stream::GestureKind::smartMagnify) {
        for (const bool down : {true, false})
            sink_->postKey({.keyCode = shortcuts.actualSize.macKeyCode,
                            .down = down,
                            .flags = shortcuts.actualSize.flags});
        return;
    }
    if (gesture.kind != stream::GestureKind::magnify)
        return;
    // Values are thousandths and add up over packets: a first 10 gives 0.01 and waits, a second
    // makes 0.02, which posts 0.02 * 180 = 3.6, rounded to 4 pixels, and empties the sum.
    magnifyAccum_ += gesture.value / 1000.0;
    // What is left below the threshold is discarded, so that it does not leak into the next
    // gesture.
    if (gesture.phase == kPhaseEnded || gesture.phase == kPhaseCancelled) {
        magnifyAccum_ = 0;
        return;
    }
    if (std::abs(magnifyAccum_) < kMagnifyThreshold)
        return;
    // One event scrolls 60 pixels at most in either direction: a sum of 0.5 would give 90 and is
    // cut to 60, and the excess is not carried over.
    const int32_t steps = static_cast<int32_t>(
        std::clamp<int64_t>(roundedToInt(magnifyAccum_ * kMagnifyScrollPerUnit),
                            -kMagnifyScrollLimit, kMagnifyScrollLimit));
    magnifyAccum_ = 0;
    if (steps != 0)
        sink_->postScroll(ScrollEvent{.unit = ScrollUnit::pixel,
                                      .wheelCount = 1,
                                      .wheel1 = steps,
                                      .flags = shortcuts.zoomScrollFlags,
                                      .continuous = true});
}

void InputInjector::releaseAllInputsOnInputQueue() {
    Point point = lastCursorPt_;
    // With no known pointer position the releases are posted at the centre of the display.
    if (!hasLastCursorPt_) {
        const DisplayRect bounds = displayBounds_();
        point = {bounds.x + bounds.width / 2, bounds.y + bounds.height / 2};
    }
    for (uint8_t i = 0; i < kMaskedButtons; ++i) {
        if (heldButtonsMask_ & (1u << i))
            postReleaseOnInputQueue(i, point, 0);
    }
    heldButtonsMask_ = 0;
    // Forgetting the epoch lets the next viewer's counter start at whatever value it has; compared
    // with the old one, its first moves could be taken for stale and dropped.
    hasButtonEpoch_ = false;
    lastButtonEpoch_ = 0;
    activeDragClickCount_ = 1;
    magnifyAccum_ = 0;
    // Before the modifier flags are cleared, because the closing scroll event carries them.
    cancelScrollWatchdogOnInputQueue(true);
    // Flags can also come from mouse packets, with no key event behind them, so a release goes out
    // for each flag that is set, whether or not its key was recorded.
    if (activeModifierFlags_ != 0) {
        constexpr std::pair<uint32_t, uint16_t> kModifierKeys[] = {
            {stream::KeyboardEventFlags::command, platform::kMacKeyCommand},
            {stream::KeyboardEventFlags::shift, platform::kMacKeyShift},
            {stream::KeyboardEventFlags::option, platform::kMacKeyOption},
            {stream::KeyboardEventFlags::control, platform::kMacKeyControl},
        };
        for (const auto& [flag, keyCode] : kModifierKeys) {
            if (activeModifierFlags_ & flag) {
                sink_->postKey({.keyCode = keyCode, .down = false, .flags = 0u});
                // Keeps the loop below from releasing the same key twice. Modifier keys that the
                // table does not name stay in the set for that loop.
                heldModifierKeys_.erase(keyCode);
            }
        }
        activeModifierFlags_ = 0;
    }
    for (const uint16_t keyCode : heldModifierKeys_)
        sink_->postKey({.keyCode = keyCode, .down = false, .flags = 0u});
    heldModifierKeys_.clear();
    // The other keys after the modifiers, so that none of them goes up as a shortcut.
    for (const uint16_t keyCode : heldKeys_)
        sink_->postKey({.keyCode = keyCode, .down = false, .flags = 0u});
    heldKeys_.clear();
}

// Posts a plain move, or a drag if a button is held, and remembers the position. The lowest held
// button names the drag: mask 0x06 drags the right button, mask 0x18 button 3.
void InputInjector::postMoveOnInputQueue(Point point, int64_t dx, int64_t dy, uint32_t flags) {
    MouseEvent event{.point = point, .flags = flags, .deltaX = dx, .deltaY = dy};
    std::optional<uint8_t> draggingButton;
    int64_t otherButton = 0;
    if (heldButtonsMask_ & 0x01) {
        event.type = MouseEventType::leftDragged;
        event.button = PointerButton::left;
        draggingButton = 0;
    } else if (heldButtonsMask_ & 0x02) {
        event.type = MouseEventType::rightDragged;
        event.button = PointerButton::right;
        draggingButton = 1;
    } else if (heldButtonsMask_ & 0x1C) {
        event.type = MouseEventType::otherDragged;
        event.button = PointerButton::centre;
        otherButton = (heldButtonsMask_ & 0x04) ? 2 : (heldButtonsMask_ & 0x08) ? 3 : 4;
        draggingButton = static_cast<uint8_t>(otherButton);
    }
    if (heldButtonsMask_ != 0) {
        // A drag repeats the click count and event number of its press, which ties the press, its
        // drags and its release together.
        event.clickState = activeDragClickCount_;
        if (draggingButton) {
            if (const auto found = buttonEventNumbers_.find(*draggingButton);
                found != buttonEventNumbers_.end())
                event.eventNumber = found->second;
        }
        event.pressure = 1.0;
        if (otherButton > 1)
            event.buttonNumber = otherButton;
    }
    sink_->postMouse(event);
    lastCursorPt_ = point;
    hasLastCursorPt_ = true;
}

void InputInjector::moveUnlessThereOnInputQueue(Point point, double tolerance, uint32_t flags) {
    // While a button is held, a move would be posted as a drag, which the viewer did not ask for.
    if (heldButtonsMask_ != 0)
        return;
    if (hasLastCursorPt_ && distance(lastCursorPt_, point) <= tolerance)
        return;
    // Zero deltas, since this only places the pointer and is not motion the viewer made.
    postMoveOnInputQueue(point, 0, 0, flags);
}

// Only releases, never presses: with buttons 0 and 2 held, a viewer mask of 0x01 lets go of button
// 2, but a mask of 0x03 does not press button 1. Presses come from button packets alone.
void InputInjector::reconcileButtonsMaskOnInputQueue(uint8_t viewerMask, Point point,
                                                     uint32_t flags) {
    for (uint8_t i = 0; i < kMaskedButtons; ++i) {
        const uint8_t bit = static_cast<uint8_t>(1u << i);
        if ((heldButtonsMask_ & bit) && !(viewerMask & bit))
            postReleaseOnInputQueue(i, point, flags);
    }
}

// Posts the release that the viewer's packet failed to deliver. It takes the press's event number
// out of the map, so a late genuine release finds none and changes no held state.
void InputInjector::postReleaseOnInputQueue(uint8_t button, Point point, uint32_t flags) {
    heldButtonsMask_ &= static_cast<uint8_t>(~(1u << button));
    if (heldButtonsMask_ == 0)
        activeDragClickCount_ = 1;
    int64_t number = nextMouseEventNumber_;
    if (const auto found = buttonEventNumbers_.find(button); found != buttonEventNumbers_.end()) {
        number = found->second;
        buttonEventNumbers_.erase(found);
    }
    MouseEvent event{.type = releaseType(button),
                     .button = pointerButton(button),
                     .point = point,
                     .flags = flags,
                     .eventNumber = number,
                     .clickState = 1,
                     .pressure = 0.0};
    if (button > 1)
        event.buttonNumber = button;
    sink_->postMouse(event);
    lastCursorPt_ = point;
}

void InputInjector::armScrollWatchdogOnInputQueue() {
    // A new serial disarms the earlier timers without removing them from the queue. If packets arm
    // serials 1 and 2, timer 1 finds 2 stored and returns; after a cancel the field is empty,
    // which matches no serial.
    const uint64_t serial = ++lastWatchdogSerial_;
    scrollWatchdogItem_ = serial;
    inputQueue_.asyncAfter(kScrollWatchdogDelay, [this, serial] {
        if (scrollWatchdogItem_ != serial)
            return;
        scrollWatchdogItem_.reset();
        cancelScrollWatchdogOnInputQueue(true);
    });
}

// Disarms the watchdog and, on request, closes an open scroll. Clearing the flag first means that
// repeated calls post a single end.
void InputInjector::cancelScrollWatchdogOnInputQueue(bool emitEndedIfActive) {
    scrollWatchdogItem_.reset();
    if (!emitEndedIfActive || !scrollPhaseActive_)
        return;
    scrollPhaseActive_ = false;
    sink_->postScroll(ScrollEvent{.unit = ScrollUnit::pixel,
                                  .flags = activeModifierFlags_,
                                  .continuous = true,
                                  .phases = platform::ScrollPhase{kPhaseEnded, 0}});
}

}  // namespace host
