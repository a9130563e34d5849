#pragma once

// Synthetic input that acts like the local mouse and keyboard. The events are those a macOS
// host posts: every field the sender sets is kept, so a sink that cannot express one (the X
// server has no click state or pressure) drops only that field, and a test sees them all.

#include <cstdint>
#include <optional>
#include <string>

namespace platform {

// Global coordinates in points, origin at the top left of the main display.
struct EventPoint {
    double x = 0;
    double y = 0;

    bool operator==(const EventPoint&) const = default;
};

enum class MouseEventType : uint8_t {
    leftDown = 1,
    leftUp = 2,
    rightDown = 3,
    rightUp = 4,
    mouseMoved = 5,
    leftDragged = 6,
    rightDragged = 7,
    otherDown = 25,
    otherUp = 26,
    otherDragged = 27,
};

enum class PointerButton : uint8_t {
    left = 0,
    right = 1,
    centre = 2,
};

struct MouseEvent {
    MouseEventType type = MouseEventType::mouseMoved;
    PointerButton button = PointerButton::left;
    EventPoint point{};
    uint32_t flags = 0;  // event flags: the modifiers held during the event
    // None when the sender left the field at its default.
    std::optional<int64_t> eventNumber{};
    std::optional<int64_t> clickState{};
    std::optional<double> pressure{};
    // 0 left, 1 right, 2 centre, 3 and up the further buttons.
    std::optional<int64_t> buttonNumber{};
    int64_t deltaX = 0;
    int64_t deltaY = 0;

    bool operator==(const MouseEvent&) const = default;
};

enum class ScrollUnit : uint8_t {
    pixel = 0,
    line = 1,
};

// What a precise scroll carries beside its wheels.
struct ScrollPrecision {
    int64_t pointDelta1 = 0;
    int64_t pointDelta2 = 0;
    // In 1/65536 of a point.
    int64_t fixedPointDelta1 = 0;
    int64_t fixedPointDelta2 = 0;

    bool operator==(const ScrollPrecision&) const = default;
};

struct ScrollPhase {
    uint8_t phase = 0;  // 1 began, 2 changed, 4 ended, 8 cancelled, 128 may begin
    uint8_t momentum = 0;

    bool operator==(const ScrollPhase&) const = default;
};

// At the pointer's position. Positive wheel 1 scrolls up, positive wheel 2 scrolls left.
struct ScrollEvent {
    ScrollUnit unit = ScrollUnit::pixel;
    int wheelCount = 2;
    int32_t wheel1 = 0;  // vertical
    int32_t wheel2 = 0;  // horizontal
    uint32_t flags = 0;
    bool continuous = false;
    std::optional<ScrollPrecision> precision{};
    std::optional<ScrollPhase> phases{};

    bool operator==(const ScrollEvent&) const = default;
};

struct KeyboardEvent {
    uint16_t keyCode = 0;  // macOS virtual key code
    bool down = false;
    // None: the event keeps the flags it was created with (none held).
    std::optional<uint32_t> flags{};
    // When not empty, the key types this text instead of what its key code would. A key-down
    // and a key-up carry the same text; only the key-down types it.
    std::u16string text{};

    bool operator==(const KeyboardEvent&) const = default;
};

// Posts one event at a time, in order, each taking effect as it is posted. Not thread-safe: one
// thread at a time posts; a second poster makes a sink of its own.
class InputSink {
public:
    virtual ~InputSink() = default;

    virtual void postMouse(const MouseEvent& event) = 0;
    virtual void postScroll(const ScrollEvent& event) = 0;
    virtual void postKey(const KeyboardEvent& event) = 0;
};

}  // namespace platform
