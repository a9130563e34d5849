/*
 * Feeds stream packets to an InputInjector and compares the platform events that reach a
 * FakeInputSink with the expected ones. Small builders make the packets and the expected events,
 * and one shared mapping turns normalised coordinates into display points for the expectations.
 * Tests of one continuous session use the fixture's injector; most table-driven tests build a
 * fresh injector for each case on the same sink and clock, so pointer position, held buttons and
 * event numbers start over. The injector must be idle before the sink is read, and timeouts are
 * reached by advancing the manual clock.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include "FakeInputSink.h"
#include "base/Clock.h"
#include "host/InputInjector.h"
#include "platform/MacKeyCodes.h"

namespace platform {

// Readable failures: gtest prints the recorded events field by field.
void PrintTo(const EventPoint& point, std::ostream* out) {
    *out << "(" << point.x << ", " << point.y << ")";
}

// gtest finds PrintTo by argument-dependent lookup, so these overloads must stay in the namespace
// of their types. Optional fields are printed only when set, which lets a failure message tell an
// unset pressure from a pressure of 0.
void PrintTo(const MouseEvent& event, std::ostream* out) {
    *out << "mouse{type " << int(event.type) << ", button " << int(event.button) << ", at ";
    PrintTo(event.point, out);
    *out << ", flags 0x" << std::hex << event.flags << std::dec;
    if (event.eventNumber)
        *out << ", number " << *event.eventNumber;
    if (event.clickState)
        *out << ", clicks " << *event.clickState;
    if (event.pressure)
        *out << ", pressure " << *event.pressure;
    if (event.buttonNumber)
        *out << ", button number " << *event.buttonNumber;
    *out << ", delta " << event.deltaX << "/" << event.deltaY << "}";
}

void PrintTo(const ScrollEvent& event, std::ostream* out) {
    *out << "scroll{unit " << int(event.unit) << ", wheels " << event.wheelCount << ": "
         << event.wheel1 << "/" << event.wheel2 << ", flags 0x" << std::hex << event.flags
         << std::dec << ", continuous " << event.continuous;
    if (event.precision)
        *out << ", points " << event.precision->pointDelta1 << "/" << event.precision->pointDelta2
             << ", fixed " << event.precision->fixedPointDelta1 << "/"
             << event.precision->fixedPointDelta2;
    if (event.phases)
        *out << ", phase " << int(event.phases->phase) << "/" << int(event.phases->momentum);
    *out << "}";
}

void PrintTo(const KeyboardEvent& event, std::ostream* out) {
    *out << "key{" << event.keyCode << (event.down ? " down" : " up");
    // Unset flags print nothing and flags of zero print as 0x0, since the tests expect the first
    // on text events and the second on released modifiers. std::hex is sticky, so std::dec has to
    // restore the stream for later numbers.
    if (event.flags)
        *out << ", flags 0x" << std::hex << *event.flags << std::dec;
    // A char stream cannot print UTF-16 text, so the length stands in for it.
    if (!event.text.empty())
        *out << ", " << event.text.size() << " text units";
    *out << "}";
}

}  // namespace platform

namespace host {
namespace {

using namespace std::chrono_literals;
using platform::EventPoint;
using platform::KeyboardEvent;
using platform::MouseEvent;
using platform::MouseEventType;
using platform::PointerButton;
using platform::ScrollEvent;
using platform::ScrollUnit;
using Event = FakeInputSink::Event;

// These are the wide flag values that key packets carry and posted events are expected to have.
// Pointer and scroll packets use stream::CompactModifierFlags instead, which the injector has to
// translate into these.
constexpr uint32_t kCommand = stream::KeyboardEventFlags::command;
constexpr uint32_t kShift = stream::KeyboardEventFlags::shift;
constexpr uint32_t kControl = stream::KeyboardEventFlags::control;
constexpr uint32_t kCapsLock = stream::KeyboardEventFlags::capsLock;

// A tenth of a point for each step of a normalised coordinate: 65535 steps across 6553.5 points.
constexpr DisplayRect kBounds{10, 20, 6554.5, 6554.5};

// Maps 0 to the first point of the display and 65535 to the last one inside it, hence the width
// minus 1. With kBounds, x 1000 becomes 10 + 100 = 110 and x 65535 becomes 6563.5, one point short
// of the right edge at 6564.5.
EventPoint at(uint16_t x, uint16_t y) {
    return {kBounds.x + x / 65535.0 * (kBounds.width - 1),
            kBounds.y + y / 65535.0 * (kBounds.height - 1)};
}

// The deltas default to zero because a move posted ahead of a press or scroll is expected to carry
// none, even when it covers 2 points.
MouseEvent moved(EventPoint point, int64_t dx = 0, int64_t dy = 0, uint32_t flags = 0) {
    return {.type = MouseEventType::mouseMoved,
            .point = point,
            .flags = flags,
            .deltaX = dx,
            .deltaY = dy};
}

// A press made at the default click count has clickState 1, and its number comes from a counter
// that starts at 1 in each injector.
MouseEvent leftDown(EventPoint point, int64_t number, int64_t clicks = 1) {
    return {.type = MouseEventType::leftDown,
            .point = point,
            .eventNumber = number,
            .clickState = clicks,
            .pressure = 1.0};
}

// The number is that of the press being ended, not a new one. Pressure is set to 0.0 rather than
// left out, as the two compare differently.
MouseEvent leftUp(EventPoint point, int64_t number, uint32_t flags = 0) {
    return {.type = MouseEventType::leftUp,
            .point = point,
            .flags = flags,
            .eventNumber = number,
            .clickState = 1,
            .pressure = 0.0};
}

// No button mask, epoch or modifiers are set here. A test that needs the mask or the epoch fills
// it in on the returned packet.
stream::MouseButton press(uint8_t button, uint16_t x, uint16_t y, uint8_t clicks = 1) {
    return {.button = button, .down = true, .clickCount = clicks, .x = x, .y = y};
}

stream::MouseButton release(uint8_t button, uint16_t x, uint16_t y) {
    return {.button = button, .down = false, .x = x, .y = y};
}

// With no delta in the packet, the injector has to derive one from the previous position. With no
// button mask, the move releases nothing and becomes a drag while a button is held.
stream::PointerMove moveTo(uint16_t x, uint16_t y) {
    return {.x = x, .y = y};
}

// The end the injector makes up itself: phase 4, no movement and no precision. A scroll packet
// with only a phase differs, as it is posted with a zero-filled precision.
ScrollEvent endedScroll(uint32_t flags = 0) {
    return {.unit = ScrollUnit::pixel,
            .flags = flags,
            .continuous = true,
            .phases = platform::ScrollPhase{4, 0}};
}

// The members are declared in the order they depend on each other. The injector comes last, so it
// is built after the sink and destroyed before the mutex and bounds that its callback reads.
class InputInjectorTest : public ::testing::Test {
protected:
    // Waits first, because events still being worked on would be missed here and turn up in the
    // next take. It waits for the fixture's injector alone, so tests with a fresh injector call
    // waitUntilIdle on that one and read the sink directly.
    std::vector<Event> take() {
        injector->waitUntilIdle();
        return sink->take();
    }
    // Takes the same lock as the bounds callback, so a test can change the bounds while the
    // injector may be asking for them.
    void setBounds(DisplayRect bounds) {
        std::lock_guard guard(boundsMutex);
        currentBounds = bounds;
    }

    base::ManualClock clock;
    std::mutex boundsMutex;
    DisplayRect currentBounds = kBounds;
    std::shared_ptr<FakeInputSink> sink = std::make_shared<FakeInputSink>();
    std::unique_ptr<InputInjector> injector = std::make_unique<InputInjector>(
        sink,
        [this] {
            std::lock_guard guard(boundsMutex);
            return currentBounds;
        },
        clock);
};

TEST_F(InputInjectorTest, MapsNormalisedPointsWithTheBoundsOfTheirTime) {
    injector->pointerMove(moveTo(0, 0));
    injector->pointerMove(moveTo(65535, 65535));
    injector->waitUntilIdle();
    // A display left of the main one has negative coordinates: x 65535 maps to -1920 + 1919 = -1.
    setBounds({-1920, 0, 1920, 1080});
    injector->pointerMove(moveTo(65535, 0));
    // The bounds change with no wait after the previous move, yet that move must still land at -1.
    // This pins down that bounds are taken when pointerMove is called, not when the queued move is
    // handled. A display 1 point wide leaves 1 - 1 = 0 points to spread over, so every coordinate
    // maps to its origin.
    setBounds({0, 0, 1, 1});
    injector->pointerMove(moveTo(65535, 65535));
    const std::vector<Event> events = take();
    ASSERT_EQ(events.size(), 4u);
    const EventPoint expected[] = {{10, 20}, {6563.5, 6573.5}, {-1, 0}, {0, 0}};
    for (size_t i = 0; i < 4; ++i) {
        const EventPoint point = std::get<MouseEvent>(events[i]).point;
        EXPECT_DOUBLE_EQ(point.x, expected[i].x) << i;
        EXPECT_DOUBLE_EQ(point.y, expected[i].y) << i;
    }
}

// Epochs are 8-bit and wrap, so their order comes from the signed difference. From 255 to 0 is +1
// and applies, from 0 to 255 is -1 and is dropped, and from 6 to 133 is +127, the largest step
// that still counts as newer.
TEST_F(InputInjectorTest, DropsMovesOlderThanTheLastButtonEpoch) {
    struct Case {
        uint8_t buttonEpoch;
        uint8_t moveEpoch;
        bool applied;
    };
    const Case cases[] = {
        {6, 5, false}, {6, 6, true}, {6, 7, true}, {255, 0, true}, {0, 255, false}, {6, 133, true},
    };
    for (const Case& c : cases) {
        InputInjector fresh(
            sink, [] { return kBounds; }, clock);
        // A release suits this test because it posts exactly one event even with nothing held and
        // no known position, where a press would add a move. The count is therefore 1 for a
        // dropped pointer move and 2 for an applied one.
        stream::MouseButton up = release(0, 100, 100);
        up.buttonEpoch = c.buttonEpoch;
        fresh.mouseButton(up);
        stream::PointerMove move = moveTo(200, 100);
        move.buttonEpoch = c.moveEpoch;
        fresh.pointerMove(move);
        fresh.waitUntilIdle();
        EXPECT_EQ(sink->take().size(), c.applied ? 2u : 1u)
            << "move " << int(c.moveEpoch) << " after button " << int(c.buttonEpoch);
    }
}

// The late release still posts its event but must leave the epoch at 10. If it set the epoch back
// to 9, the move with epoch 9 would be accepted and the count would be 3 instead of 2.
TEST_F(InputInjectorTest, AButtonEventNeverMovesTheEpochBack) {
    stream::MouseButton first = release(0, 100, 100);
    first.buttonEpoch = 10;
    stream::MouseButton older = release(0, 100, 100);
    older.buttonEpoch = 9;  // late, but still applied
    injector->mouseButton(first);
    injector->mouseButton(older);
    stream::PointerMove move = moveTo(200, 100);
    move.buttonEpoch = 9;
    injector->pointerMove(move);
    EXPECT_EQ(take().size(), 2u);
}

TEST_F(InputInjectorTest, PressMovesThePointerFirstOnlyWhenItIsElsewhere) {
    struct Case {
        bool knownPosition;
        uint16_t pressX;  // from a pointer at x 1000
        bool movesFirst;
    };
    const Case cases[] = {
        {true, 1003, false},  // 0.3 points away
        {true, 1020, true},   // 2 points
        {false, 1000, true},  // nothing known yet
    };
    for (const Case& c : cases) {
        InputInjector fresh(
            sink, [] { return kBounds; }, clock);
        if (c.knownPosition)
            fresh.pointerMove(moveTo(1000, 1000));
        fresh.waitUntilIdle();
        // Discards the event of the positioning move, so that what follows holds just the events
        // of the press.
        sink->take();
        fresh.mouseButton(press(0, c.pressX, 1000));
        fresh.waitUntilIdle();
        std::vector<Event> expected;
        if (c.movesFirst)
            expected.push_back(moved(at(c.pressX, 1000)));
        // The press is posted at its own coordinates even when it is too close to need a move, so
        // 1003 gives a click at 1003 and not at 1000.
        expected.push_back(leftDown(at(c.pressX, 1000), 1));
        EXPECT_EQ(sink->take(), expected) << "press at " << c.pressX;
    }
}

// Bit n of the mask stands for button n. A button the host holds but the mask lacks gets released;
// a bit for a button the host does not hold never makes up a press, so 0x05 with only the left
// button down still gives a plain left drag.
TEST_F(InputInjectorTest, ALaterButtonsMaskReleasesWhatALostPacketWouldHave) {
    struct Case {
        const char* name;
        std::function<void(InputInjector&)> packet;
        std::vector<MouseEventType> types;  // after the left press
    };
    const Case cases[] = {
        {"pointer move",
         [](InputInjector& in) {
             stream::PointerMove move = moveTo(2000, 2000);
             move.buttons = 0;
             in.pointerMove(move);
         },
         {MouseEventType::leftUp, MouseEventType::mouseMoved}},
        {"mouse button",
         [](InputInjector& in) {
             // Here the packet's own press goes out before the repairing release, while for moves
             // the release comes first so that the move is no longer a drag.
             stream::MouseButton right = press(1, 1000, 1000);
             right.buttons = 0x02;
             in.mouseButton(right);
         },
         {MouseEventType::rightDown, MouseEventType::leftUp}},
        {"relative move",
         [](InputInjector& in) { in.relativeMove({.dx = 5, .dy = 0, .buttons = 0}); },
         {MouseEventType::leftUp, MouseEventType::mouseMoved}},
        {"mask still holding it",
         [](InputInjector& in) {
             stream::PointerMove move = moveTo(2000, 2000);
             move.buttons = 0x01;
             in.pointerMove(move);
         },
         {MouseEventType::leftDragged}},
        {"mask holding a button the host does not",
         [](InputInjector& in) {
             stream::PointerMove move = moveTo(2000, 2000);
             move.buttons = 0x05;
             in.pointerMove(move);
         },
         {MouseEventType::leftDragged}},
    };
    for (const Case& c : cases) {
        InputInjector fresh(
            sink, [] { return kBounds; }, clock);
        // The press leads to a move and a leftDown, both thrown away by the take below, leaving
        // the left button held as the starting state.
        fresh.mouseButton(press(0, 1000, 1000));
        fresh.waitUntilIdle();
        sink->take();
        c.packet(fresh);
        fresh.waitUntilIdle();
        std::vector<MouseEventType> types;
        for (const Event& event : sink->take())
            types.push_back(std::get<MouseEvent>(event).type);
        EXPECT_EQ(types, c.types) << c.name;
    }
}

TEST_F(InputInjectorTest, TheRepairingReleaseComesAtTheMovesPointWithThePressNumber) {
    injector->mouseButton(press(0, 1000, 1000));
    stream::PointerMove move = moveTo(2000, 1000);
    // The packet's delta must win over a derived one: the pointer travels 1000 steps, or 100
    // points, but the move is expected to report 7.
    move.delta = stream::PointerDelta{7, 0};
    move.buttons = 0;
    move.modifiers = stream::CompactModifierFlags::shift;
    injector->pointerMove(move);
    const std::vector<Event> events = take();
    ASSERT_EQ(events.size(), 4u);
    // Events 0 and 1 are the move and press from the first packet. The release takes the move's
    // point and its shift flag, but keeps number 1 from the press it ends.
    EXPECT_EQ(events[2], Event(leftUp(at(2000, 1000), 1, kShift)));
    EXPECT_EQ(events[3], Event(moved(at(2000, 1000), 7, 0, kShift)));
}

TEST_F(InputInjectorTest, DerivesDeltasOnlyForShortMoves) {
    struct Case {
        uint16_t toX;  // from x 1000, a tenth of a point a step
        int64_t dx;
    };
    const Case cases[] = {{4000, 0}, {3499, 250}, {2000, 100}, {1004, 0}, {1006, 1}, {994, -1}};
    for (const Case& c : cases) {
        InputInjector fresh(
            sink, [] { return kBounds; }, clock);
        fresh.pointerMove(moveTo(1000, 1000));
        fresh.pointerMove(moveTo(c.toX, 1000));
        fresh.waitUntilIdle();
        const std::vector<Event> events = sink->take();
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[1], Event(moved(at(c.toX, 1000), c.dx, 0))) << "to " << c.toX;
    }
}

// Presses repeated without a release each post a leftDown with the next number, and no release is
// put between them. The drag and the release then carry 3, the number of the latest press. Event 0
// is the move that precedes a press at a position not yet known.
TEST_F(InputInjectorTest, EachPressTakesANewEventNumberThatItsDragsAndReleaseCarry) {
    injector->mouseButton(press(0, 1000, 1000, 2));
    injector->mouseButton(press(0, 1000, 1000, 2));
    injector->mouseButton(press(0, 1000, 1000, 3));
    injector->pointerMove(moveTo(1100, 1000));
    injector->mouseButton(release(0, 1100, 1000));
    injector->pointerMove(moveTo(1200, 1000));
    const std::vector<Event> events = take();
    ASSERT_EQ(events.size(), 7u);
    EXPECT_EQ(events[1], Event(leftDown(at(1000, 1000), 1, 2)));
    EXPECT_EQ(events[2], Event(leftDown(at(1000, 1000), 2, 2)));
    EXPECT_EQ(events[3], Event(leftDown(at(1000, 1000), 3, 3)));
    EXPECT_EQ(events[4], Event(MouseEvent{.type = MouseEventType::leftDragged,
                                          .point = at(1100, 1000),
                                          .eventNumber = 3,
                                          .clickState = 3,
                                          .pressure = 1.0,
                                          .deltaX = 10}));
    EXPECT_EQ(events[5], Event(MouseEvent{.type = MouseEventType::leftUp,
                                          .point = at(1100, 1000),
                                          .eventNumber = 3,
                                          .clickState = 1,
                                          .pressure = 0.0}));
    // The click count no longer applies once every button is up.
    EXPECT_EQ(events[6], Event(moved(at(1200, 1000), 10, 0)));
}

// Buttons beyond left and right share the centre button and the "other" event types, so
// buttonNumber is what tells 2 from 4. It stays unset for left and right.
TEST_F(InputInjectorTest, DragsNameTheirButton) {
    struct Case {
        uint8_t button;
        MouseEventType pressType;
        MouseEventType dragType;
        PointerButton pointerButton;
        std::optional<int64_t> buttonNumber;
    };
    const Case cases[] = {
        {0, MouseEventType::leftDown, MouseEventType::leftDragged, PointerButton::left, {}},
        {1, MouseEventType::rightDown, MouseEventType::rightDragged, PointerButton::right, {}},
        {2, MouseEventType::otherDown, MouseEventType::otherDragged, PointerButton::centre, 2},
        {4, MouseEventType::otherDown, MouseEventType::otherDragged, PointerButton::centre, 4},
    };
    for (const Case& c : cases) {
        InputInjector fresh(
            sink, [] { return kBounds; }, clock);
        // Placing the pointer first keeps the press from adding a move of its own, which puts the
        // press at index 1 and the drag at index 2.
        fresh.pointerMove(moveTo(1000, 1000));
        fresh.mouseButton(press(c.button, 1000, 1000));
        fresh.pointerMove(moveTo(1010, 1000));
        fresh.waitUntilIdle();
        const std::vector<Event> events = sink->take();
        ASSERT_EQ(events.size(), 3u);
        const auto& down = std::get<MouseEvent>(events[1]);
        EXPECT_EQ(down.type, c.pressType);
        EXPECT_EQ(down.button, c.pointerButton);
        EXPECT_EQ(down.buttonNumber, c.buttonNumber);
        EXPECT_EQ(events[2], Event(MouseEvent{.type = c.dragType,
                                              .button = c.pointerButton,
                                              .point = at(1010, 1000),
                                              .eventNumber = 1,
                                              .clickState = 1,
                                              .pressure = 1.0,
                                              .buttonNumber = c.buttonNumber,
                                              .deltaX = 1}))
            << "button " << int(c.button);
    }
}

// Wheel 1 is vertical and wheel 2 horizontal. In sixteenths, dx -24 is -1.5 points: the
// whole-point fields round it away from zero to -2, while the fixed-point field keeps -1.5 * 65536
// = -98304. Line scrolls have neither precision nor the continuous mark. Zero deltas with both
// phases zero post nothing, but a phase alone is still posted.
TEST_F(InputInjectorTest, ScrollsInPixelsOrLines) {
    using platform::ScrollPhase;
    using platform::ScrollPrecision;
    struct Case {
        const char* name;
        stream::ScrollWheel packet;
        std::optional<ScrollEvent> posted;
    };
    const Case cases[] = {
        {"precise, in sixteenths",
         {.dy = 40, .flags = 7, .phases = stream::ScrollPhases{2, 0}, .modifiers = 0},
         ScrollEvent{.wheel1 = 3,
                     .continuous = true,
                     .precision = ScrollPrecision{3, 0, 163840, 0},
                     .phases = ScrollPhase{2, 0}}},
        {"9 bytes: whole points",
         {.dx = -3, .dy = 5},
         ScrollEvent{.wheel1 = 5,
                     .wheel2 = -3,
                     .continuous = true,
                     .precision = ScrollPrecision{5, -3, 5 * 65536, -3 * 65536}}},
        {"rounded away from zero",
         {.dx = -24, .dy = -8, .flags = 5},
         ScrollEvent{.wheel1 = -1,
                     .wheel2 = -2,
                     .continuous = true,
                     .precision = ScrollPrecision{-1, -2, -32768, -98304}}},
        {"lines",
         {.dx = 1, .dy = -2, .flags = 0},
         ScrollEvent{.unit = ScrollUnit::line, .wheel1 = -2, .wheel2 = 1}},
        {"with modifiers",
         {.dy = 1, .flags = 0, .phases = {}, .modifiers = stream::CompactModifierFlags::control},
         ScrollEvent{.unit = ScrollUnit::line, .wheel1 = 1, .flags = kControl}},
        {"nothing to scroll", {.flags = 7, .phases = stream::ScrollPhases{0, 0}}, {}},
        {"only a phase",
         {.flags = 7, .phases = stream::ScrollPhases{0, 3}},
         ScrollEvent{
             .continuous = true, .precision = ScrollPrecision{}, .phases = ScrollPhase{0, 3}}},
    };
    injector->pointerMove(moveTo(1000, 1000));
    take();
    for (const Case& c : cases) {
        stream::ScrollWheel packet = c.packet;
        // Matches the known pointer position, so no move is posted ahead of the scroll. The clock
        // stands still in this test, so the phase left open by an earlier case never times out
        // into a later one.
        packet.x = packet.y = 1000;
        injector->scroll(packet);
        std::vector<Event> expected;
        if (c.posted)
            expected.push_back(*c.posted);
        EXPECT_EQ(take(), expected) << c.name;
    }
    // A scroll's modifiers hold only for the scroll.
    injector->pointerMove(moveTo(1000, 1100));
    EXPECT_EQ(take(), std::vector<Event>{moved(at(1000, 1100), 0, 10)});
}

// The scroll at 1010 is 1 point away and is posted alone. The pointer therefore still counts as
// being at 1000, and the scroll at 1030 is 3 points off and gets a move first.
TEST_F(InputInjectorTest, ScrollMovesThePointerFirstWhenMoreThanAPointAway) {
    injector->pointerMove(moveTo(1000, 1000));
    injector->scroll({.dy = 1, .x = 1010, .y = 1000});
    injector->scroll({.dy = 1, .x = 1030, .y = 1000});
    const std::vector<Event> events = take();
    ASSERT_EQ(events.size(), 4u);
    EXPECT_TRUE(std::holds_alternative<ScrollEvent>(events[1]));
    EXPECT_EQ(events[2], Event(moved(at(1030, 1000))));
    EXPECT_TRUE(std::holds_alternative<ScrollEvent>(events[3]));
}

TEST_F(InputInjectorTest, APhasedScrollWhoseEndWasLostEnds400MsAfterItsLastPhase) {
    const auto phased = [](uint8_t phase) {
        return stream::ScrollWheel{.dy = 16, .flags = 7, .phases = stream::ScrollPhases{phase, 0}};
    };
    injector->pointerMove(moveTo(0, 0));
    injector->scroll(phased(1));
    injector->scroll(phased(2));
    take();
    clock.advance(300ms);
    // Another phase at 300 ms restarts the 400 ms wait. Counted from the earlier phase, the end
    // would already be due within the next 399 ms.
    injector->scroll(phased(2));
    // Shift goes down while the scroll is open, so the made-up end must carry the modifiers held
    // when it is posted, not those of the last scroll packet.
    injector->key({.keyCode = 56, .down = true, .flags = kShift});
    take();
    clock.advance(399ms);
    EXPECT_EQ(take(), std::vector<Event>{});
    clock.advance(1ms);
    EXPECT_EQ(take(), std::vector<Event>{endedScroll(kShift)});
    // The end is posted once; the wait does not start again after it.
    clock.advance(1s);
    EXPECT_EQ(take(), std::vector<Event>{});
}

// Phases 4 and 8 each close the scroll, so the timer must be off afterwards even a full second
// later.
TEST_F(InputInjectorTest, AnEndedOrCancelledScrollGetsNoSyntheticEnd) {
    for (const uint8_t last : {4, 8}) {
        injector->scroll({.dy = 16, .flags = 7, .phases = stream::ScrollPhases{1, 0}});
        injector->scroll({.dy = 0, .flags = 7, .phases = stream::ScrollPhases{last, 0}});
        take();
        clock.advance(1s);
        EXPECT_EQ(take(), std::vector<Event>{}) << "phase " << int(last);
    }
}

// Values add up until the sum reaches 15, then a fifth of it is posted, limited to 60 either way:
// 5 + 5 + 5 gives 3, and 500 would give 100 but is cut to 60. After a post the sum starts at zero,
// so the 10 following a 20 has to wait for another 10. Phases 4 and 8 clear the sum and drop their
// own value, even one of 100.
TEST_F(InputInjectorTest, MagnifyBecomesControlScrollOnceEnoughHasGathered) {
    struct Case {
        const char* name;
        std::vector<std::pair<int16_t, uint8_t>> gestures;  // value, phase
        std::vector<int32_t> steps;                         // posted, in order
    };
    const Case cases[] = {
        {"three small ones", {{5, 2}, {5, 2}, {5, 2}}, {3}},
        {"exactly the threshold", {{15, 2}}, {3}},
        {"clamped", {{500, 2}}, {60}},
        {"clamped, shrinking", {{-500, 2}}, {-60}},
        {"each post starts afresh", {{20, 2}, {10, 2}, {10, 2}}, {4, 4}},
        {"an end resets without posting", {{10, 2}, {10, 4}, {10, 2}}, {}},
        {"a cancel resets too", {{10, 1}, {100, 8}, {10, 2}}, {}},
    };
    for (const Case& c : cases) {
        InputInjector fresh(
            sink, [] { return kBounds; }, clock);
        fresh.pointerMove(moveTo(1000, 1000));
        fresh.waitUntilIdle();
        sink->take();
        for (const auto& [value, phase] : c.gestures)
            fresh.gesture({.kind = stream::GestureKind::magnify,
                           .value = value,
                           .phase = phase,
                           .x = 1000,
                           .y = 1000});
        fresh.waitUntilIdle();
        std::vector<Event> expected;
        for (const int32_t steps : c.steps) {
            // The flags are read from the host's shortcuts instead of being fixed to control, so
            // the expectation follows whatever modifier the host uses for zoom.
            const ScrollEvent zoom{.unit = ScrollUnit::pixel,
                                   .wheelCount = 1,
                                   .wheel1 = steps,
                                   .flags = platform::hostShortcuts().zoomScrollFlags,
                                   .continuous = true};
            expected.emplace_back(zoom);
        }
        EXPECT_EQ(sink->take(), expected) << c.name;
    }
}

// Key code 29 is the 0 key on a Mac keyboard. The position was unknown, so a move to the gesture's
// point comes before the shortcut.
TEST_F(InputInjectorTest, SmartMagnifyPostsControlZero) {
    injector->gesture({.kind = stream::GestureKind::smartMagnify, .x = 1000, .y = 1000});
    const std::vector<Event> events = take();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0], Event(moved(at(1000, 1000))));
    EXPECT_EQ(events[1], Event(KeyboardEvent{.keyCode = 29, .down = true, .flags = kControl}));
    EXPECT_EQ(events[2], Event(KeyboardEvent{.keyCode = 29, .down = false, .flags = kControl}));
}

// The point is held within the display, at most 1 point short of the far edges, while the posted
// delta keeps the full requested distance: 500 from 10 points before the edge moves 9 but reports
// 500. With no known position, the move starts from the centre of the display.
TEST_F(InputInjectorTest, RelativeMovesStayOnTheDisplay) {
    struct Case {
        std::optional<uint16_t> fromX;  // none: nothing known yet
        int16_t dx;
        int16_t dy;
        EventPoint to;
    };
    const double maxX = kBounds.x + kBounds.width;
    const double maxY = kBounds.y + kBounds.height;
    const Case cases[] = {
        {65445, 500, 0, {maxX - 1, at(0, 1000).y}},  // from maxX - 10
        {50, -500, 0, {kBounds.x, at(0, 1000).y}},   // from minX + 5
        {1000, 3, -32000, {at(1000, 0).x + 3, kBounds.y}},
        {{}, 7, 30000, {kBounds.x + kBounds.width / 2 + 7, maxY - 1}},
    };
    for (const Case& c : cases) {
        InputInjector fresh(
            sink, [] { return kBounds; }, clock);
        if (c.fromX)
            fresh.pointerMove(moveTo(*c.fromX, 1000));
        fresh.waitUntilIdle();
        sink->take();
        fresh.relativeMove({.dx = c.dx,
                            .dy = c.dy,
                            .buttons = 0,
                            .modifiers = stream::CompactModifierFlags::command});
        fresh.waitUntilIdle();
        const std::vector<Event> events = sink->take();
        ASSERT_EQ(events.size(), 1u);
        const auto& move = std::get<MouseEvent>(events[0]);
        EXPECT_DOUBLE_EQ(move.point.x, c.to.x) << c.dx;
        EXPECT_DOUBLE_EQ(move.point.y, c.to.y) << c.dy;
        EXPECT_EQ(move.deltaX, c.dx);
        EXPECT_EQ(move.deltaY, c.dy);
        EXPECT_EQ(move.flags, kCommand);
    }
}

// The key event keeps 0x100 along with command, but what later pointer events inherit is command
// alone.
TEST_F(InputInjectorTest, KeysPostAllTheirFlagsButKeepOnlyTheModifiers) {
    injector->key({.keyCode = 12, .down = true, .flags = kCommand | 0x100});
    injector->pointerMove(moveTo(1000, 1000));
    const std::vector<Event> events = take();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], Event(KeyboardEvent{.keyCode = 12, .down = true, .flags = 0x100100u}));
    EXPECT_EQ(std::get<MouseEvent>(events[1]).flags, kCommand);
}

TEST_F(InputInjectorTest, TextIsAKeyDownAndUpCarryingTheWholeString) {
    // This is 4 UTF-16 units, as the last character needs a surrogate pair. Sending the whole
    // string in one event keeps the pair together.
    const std::u16string text = u"h\u00e9\U0001F600";
    injector->text(text);
    EXPECT_EQ(take(),
              (std::vector<Event>{KeyboardEvent{.keyCode = 0, .down = true, .text = text},
                                  KeyboardEvent{.keyCode = 0, .down = false, .text = text}}));
}

// The order matters: buttons go up first, each with the number of its own press, then the open
// scroll ends while its modifiers still count, and keys go up last. Command gets a release on key
// 55 though no such key event came, because the flags said it was held; caps lock gets none.
TEST_F(InputInjectorTest, ReleaseAllLetsGoOfButtonsScrollAndModifiers) {
    injector->key({.keyCode = 56, .down = true, .flags = kCommand | kShift | kCapsLock});
    injector->mouseButton(press(0, 1000, 1000));
    stream::MouseButton centre = press(2, 1000, 1000);
    centre.buttonEpoch = 200;
    injector->mouseButton(centre);
    injector->pointerMove(moveTo(1500, 1000));
    injector->scroll(
        {.dy = 16, .x = 1500, .y = 1000, .flags = 7, .phases = stream::ScrollPhases{2, 0}});
    take();
    injector->releaseAllInputs();
    const EventPoint point = at(1500, 1000);
    EXPECT_EQ(take(), (std::vector<Event>{
                          leftUp(point, 1),
                          MouseEvent{.type = MouseEventType::otherUp,
                                     .button = PointerButton::centre,
                                     .point = point,
                                     .eventNumber = 2,
                                     .clickState = 1,
                                     .pressure = 0.0,
                                     .buttonNumber = 2},
                          endedScroll(kCommand | kShift | kCapsLock),
                          KeyboardEvent{.keyCode = 55, .down = false, .flags = 0u},
                          KeyboardEvent{.keyCode = 56, .down = false, .flags = 0u},
                      }));
    // A right-hand modifier held by its own key event is let go as well.
    injector->key({.keyCode = 54, .down = true, .flags = kCommand});
    // The right-hand shift goes down and up again, so it must not show up in the release. Right
    // command, key 54, is still down and is released along with 55, which stands for the command
    // flag.
    injector->key({.keyCode = 60, .down = true, .flags = kCommand | kShift});
    injector->key({.keyCode = 60, .down = false, .flags = kCommand});
    take();
    injector->releaseAllInputs();
    EXPECT_EQ(take(), (std::vector<Event>{
                          KeyboardEvent{.keyCode = 55, .down = false, .flags = 0u},
                          KeyboardEvent{.keyCode = 54, .down = false, .flags = 0u},
                      }));
    // Every other key held goes up as well, after the modifiers; one already up does not.
    injector->key({.keyCode = 38, .down = true, .flags = kCommand});
    // Key 38 was pressed before key 0 but is released after it: the plain keys go up in order of
    // key code, not of pressing.
    injector->key({.keyCode = 0, .down = true, .flags = kCommand});
    injector->key({.keyCode = 1, .down = true, .flags = kCommand});
    injector->key({.keyCode = 1, .down = false, .flags = kCommand});
    take();
    injector->releaseAllInputs();
    EXPECT_EQ(take(), (std::vector<Event>{
                          KeyboardEvent{.keyCode = 55, .down = false, .flags = 0u},
                          KeyboardEvent{.keyCode = 0, .down = false, .flags = 0u},
                          KeyboardEvent{.keyCode = 38, .down = false, .flags = 0u},
                      }));
    // A second call finds nothing held and must post nothing, so releasing twice does no harm.
    injector->releaseAllInputs();
    EXPECT_EQ(take(), std::vector<Event>{});
    // Nothing left held, and the viewer's next epoch counts from scratch.
    stream::PointerMove move = moveTo(1600, 1000);
    // The delta of 10 points from x 1500 shows that the release keeps the pointer position, though
    // held buttons and modifiers are gone. Advancing the clock by a second checks that the scroll
    // ended by the first release does not end again.
    move.buttonEpoch = 0;
    injector->pointerMove(move);
    clock.advance(1s);
    EXPECT_EQ(take(), std::vector<Event>{moved(at(1600, 1000), 10, 0)});
}

}  // namespace
}  // namespace host
