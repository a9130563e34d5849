// The stream window under openbox with real X input: xdotool moves, clicks and types over it
// through XTest, and a recording bridge reads what reaches the host. The window shows a 4:3
// picture on a stage of 1000 × 600 below its title band, so the picture is 800 × 600 with bars
// of 100 at each side. Places are given on the stage.

#include <gtest/gtest.h>

#include <QCursor>
#include <QQuickWindow>
#include <QWindow>

#include <memory>
#include <vector>

#include "BridgeStreamWindow.h"
#include "EncodedTestStream.h"
#include "LoopbackBridge.h"
#include "MainLoop.h"
#include "TestDesktop.h"
#include "app/PlainStreamWindow.h"
#include "platform/AudioSystem.h"
#include "platform/MacKeyCodes.h"
#include "stream/StreamPacketsFromViewer.h"

namespace stream {

// GoogleTest finds PrintTo through the argument's namespace, so it has to stand in the namespace
// of KeyEvent. The stream goes back to decimal at the end because the rest of the failure message
// is written to it too.
void PrintTo(const KeyEvent& key, std::ostream* out) {
    *out << "{" << key.keyCode << (key.down ? " down" : " up") << " flags 0x" << std::hex
         << key.flags << std::dec << "}";
}

// The one-byte fields are cast to int, as a stream would print them as characters. A packet
// without the held mask or the epoch shows 255 in that place.
void PrintTo(const MouseButton& button, std::ostream* out) {
    *out << "{button " << int(button.button) << (button.down ? " down" : " up") << " at "
         << button.x << "," << button.y << " held " << int(button.buttons.value_or(0xff))
         << " epoch " << int(button.buttonEpoch.value_or(0xff)) << "}";
}

}  // namespace stream

namespace shelltest {

// Defined in UiMain.cpp, which makes the desktop before the tests run. The declaration stays
// outside the unnamed namespace below so that it links to that definition.
TestDesktop& desktop();

namespace {

using namespace std::chrono_literals;

// The bridge sends the picture on the stream path, and the tests read the input that comes back on
// the control path.
const QString kControl = QStringLiteral("/control");
const QString kStream = QStringLiteral("/stream");
const QString kSlug = QStringLiteral("xinput-host");

constexpr uint32_t kShift = platform::kEventFlagShift;
constexpr uint32_t kControlFlag = platform::kEventFlagControl;
constexpr uint32_t kOption = platform::kEventFlagOption;
constexpr uint32_t kCommand = platform::kEventFlagCommand;
constexpr uint32_t kCapsLock = platform::kEventFlagCapsLock;
// The arrows and the navigation keys always carry the keypad and function bits.
constexpr uint32_t kNavigation = platform::kEventFlagNumericPad | platform::kEventFlagFunction;

// Brings a connected, active window of known size up against the bridge. A test moves the real
// pointer or keys with xdotool, runs the main queue until the packets arrive, and compares what
// the bridge has recorded since it was last cleared.
class StreamWindowXInput : public testing::Test {
protected:
    void SetUp() override {
        window =
            support::makeBridgeStreamWindow(bridge, kSlug, QStringLiteral("XInput Host"),
                                   model::ConfigPaths(QString::fromStdString(folder.file("home"))));
        window->show();
        // Both connections have to be open before the packets below are sent and input can be read
        // back. The 20 s is a limit and not a fixed delay.
        ASSERT_TRUE(support::runMainQueueUntil(
            20s, [&] { return bridge.isOpen(kStream) && bridge.isOpen(kControl); }));
        // 320 × 240 has the 4:3 shape the tests rely on: on a stage of 1000 × 600 the height
        // limits the scale to 2.5, which gives 800 × 600 and leaves (1000 - 800) / 2 = 100 at each
        // side.
        viewer::test::TestStreamEncoder encoder(platform::VideoCodec::h264, 320, 240);
        ASSERT_TRUE(encoder.ready());
        const std::optional<platform::EncodedSample> sample = encoder.encode(0, true);
        ASSERT_TRUE(sample);
        // The configuration goes ahead of the frame it describes; both are made from the same
        // encoded sample.
        bridge.send(kStream, viewer::test::configPacketOf(*sample));
        bridge.send(kStream, viewer::test::framePacketOf(*sample, 0));
        // Places can be turned into picture coordinates only when the size of the picture is
        // known, so being connected is not enough here.
        ASSERT_TRUE(support::runMainQueueUntil(20s, [&] {
            return window->controller().isConnected() &&
                   window->controller().videoSize() == QSize(320, 240);
        }));
        // The band above the stage keeps its height whatever the window's.
        const int band = int(window->videoRect().top());
        // The window manager handles the resize in its own time, so the wait below looks for the
        // laid-out stage and not for the requested size.
        window->window()->resize(1000, 600 + band);
        ASSERT_TRUE(support::runMainQueueUntil(5s, [&] {
            return window->videoRect() == QRectF(0, band, 1000, 600);
        })) << testing::PrintToString(window->videoRect());
        stage = QPoint(0, band);
        // xdotool counts device pixels while the stage is measured in Qt's logical ones. With a
        // ratio of 2 each place in the tests would land at half its distance.
        ASSERT_EQ(window->window()->devicePixelRatio(), 1.0);
        // Typed keys go to the active window, so this has to come before any test types.
        activate(*window->window());
        // Drops whatever the start and the activation sent, so that a test counts its own input
        // from zero.
        bridge.clearReceived();
    }

    // This also runs after a SetUp that failed early, when there may be no window yet. The main
    // queue runs between close and reset so that the events of closing are handled while the
    // object still exists.
    void TearDown() override {
        if (window && window->window())
            window->window()->close();
        support::runMainQueueFor(100ms);
        window.reset();
    }

    // The window manager makes `target` the active window, as a click on its frame would.
    void activate(QWindow& target) {
        desktop().xdotool({QStringLiteral("windowactivate"), QStringLiteral("--sync"),
                           QString::number(target.winId())});
        // xdotool's --sync waits for the X server's side; Qt learns of the activation only when
        // its own events are handled.
        ASSERT_TRUE(support::runMainQueueUntil(5s, [&] { return target.isActive(); }));
    }

    void xdotool(const QStringList& arguments) { desktop().xdotool(arguments); }
    // Turns a place on the stage into one in the window by adding the stage's corner: {100, 0}
    // becomes 100 across and the band's height down.
    void moveTo(QPoint local) {
        xdotool({QStringLiteral("mousemove"), QStringLiteral("--window"),
                 QString::number(window->window()->winId()), QString::number(stage.x() + local.x()),
                 QString::number(stage.y() + local.y())});
    }

    // Input reaches the host on the control connection once it is open.
    template <typename Packet, typename Reader>
    std::vector<Packet> receivedBy(Reader read) {
        // Every recorded message is offered to the reader, and those it does not accept are passed
        // over. The result keeps the order of arrival and starts at the last clearReceived, so
        // repeated calls give growing lists and not just the news.
        std::vector<Packet> packets;
        for (const std::vector<uint8_t>& message : bridge.received(kControl))
            if (const std::optional<Packet> packet = read(message))
                packets.push_back(*packet);
        return packets;
    }
    std::vector<stream::PointerMove> moves() {
        return receivedBy<stream::PointerMove>(stream::readPointerMove);
    }
    std::vector<stream::MouseButton> buttons() {
        return receivedBy<stream::MouseButton>(stream::readMouseButton);
    }
    std::vector<stream::KeyEvent> keys() {
        return receivedBy<stream::KeyEvent>(stream::readKeyEvent);
    }
    // Counted by packet type alone; the content is not read.
    size_t releases() {
        return bridge
            .receivedOfType(kControl, stream::rawValue(stream::StreamPacketType::releaseAllInputs))
            .size();
    }

    // The keys the host has after `count` key events arrived, or after a wait for more.
    std::vector<stream::KeyEvent> keysOnceThereAre(size_t count) {
        // The result of the wait is left unused on purpose of the comparison: after a timeout the
        // caller gets the shorter list, and its own check prints what did arrive.
        support::runMainQueueUntil(5s, [&] { return keys().size() >= count; });
        // Anything sent beyond them would show up now.
        support::runMainQueueFor(50ms);
        return keys();
    }

    // Members are destroyed in reverse order, so the folder and the bridge outlast the window that
    // was built on them.
    support::ScratchFolder folder;
    support::LoopbackBridge bridge;
    std::unique_ptr<app::PlainStreamWindow> window;
    // The stage's top-left corner in the window.
    QPoint stage;
};

TEST_F(StreamWindowXInput, PointerGivesThePlaceInThePictureAndNothingOverTheBars) {
    // The expected values are the share of the picture times 65535, rounded. At 899 across that is
    // (899 - 100) / 800 × 65535 = 65453.08, so 65453; the middle gives 32767.5, so 32768.
    struct Case {
        QPoint at;
        uint16_t x, y;
    };
    // The last pixel of the picture is 799/800 of its width and 599/600 of its height.
    const Case cases[] = {{{100, 0}, 0, 0},
                          {{899, 0}, 65453, 0},
                          {{100, 599}, 0, 65426},
                          {{899, 599}, 65453, 65426},
                          {{500, 300}, 32768, 32768}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "at " << c.at.x() << "," << c.at.y());
        moveTo(c.at);
        // Looks at the latest move only, since others may come before the pointer's final place is
        // reported.
        EXPECT_TRUE(support::runMainQueueUntil(5s,
                                               [&] {
                                                   const auto sent = moves();
                                                   return !sent.empty() && sent.back().x == c.x &&
                                                          sent.back().y == c.y;
                                               }))
            << "last move " << (moves().empty() ? -1 : moves().back().x) << ","
            << (moves().empty() ? -1 : moves().back().y);
        const stream::PointerMove last = moves().back();
        // No button has been pressed in this window yet, so both the mask and the epoch are still
        // at zero.
        EXPECT_EQ(last.buttons, 0);
        EXPECT_EQ(last.buttonEpoch, 0);
    }

    // 50 lies in the left bar (0 to 99) and 950 in the right one (900 to 999). Nothing can be
    // waited for when nothing should come, hence the fixed 200 ms before counting again.
    const size_t before = moves().size();
    moveTo({50, 300});
    moveTo({950, 100});
    support::runMainQueueFor(200ms);
    EXPECT_EQ(moves().size(), before) << "a move over a bar without a button held was sent";
}

TEST_F(StreamWindowXInput, ButtonsCarryTheirEpochsAndTheHeldMask) {
    moveTo({500, 300});
    ASSERT_TRUE(support::runMainQueueUntil(5s, [&] { return !moves().empty(); }));
    xdotool({QStringLiteral("mousedown"), QStringLiteral("1")});
    // The press has to have arrived before the drag starts, so that the moves after it carry the
    // button.
    ASSERT_TRUE(support::runMainQueueUntil(5s, [&] { return buttons().size() == 1; }));
    // A drag goes on over the bar, clamped to the picture's edge, with the button held.
    moveTo({50, 150});
    // 50 is left of the picture, so x is clamped to 0. The height is inside it: 150 / 600 × 65535
    // = 16383.75, rounded to 16384.
    EXPECT_TRUE(support::runMainQueueUntil(5s, [&] {
        const auto sent = moves();
        return sent.back().x == 0 && sent.back().y == 16384;
    }));
    EXPECT_EQ(moves().back().buttons, 1);
    EXPECT_EQ(moves().back().buttonEpoch, 1);
    // Back to the middle, because the events still to come are all expected at 32768, 32768.
    moveTo({500, 300});
    ASSERT_TRUE(support::runMainQueueUntil(5s, [&] { return moves().back().x == 32768; }));
    // X numbers the left button 1 and the right one 3; the host gets them as 0 and 1.
    xdotool({QStringLiteral("mousedown"), QStringLiteral("3")});
    xdotool({QStringLiteral("mouseup"), QStringLiteral("1")});
    xdotool({QStringLiteral("mouseup"), QStringLiteral("3")});
    ASSERT_TRUE(support::runMainQueueUntil(5s, [&] { return buttons().size() >= 4; }));

    auto button = [](uint8_t which, bool down, uint8_t held, uint8_t epoch) {
        return stream::MouseButton{.button = which,
                                   .down = down,
                                   .clickCount = 1,
                                   .x = 32768,
                                   .y = 32768,
                                   .modifiers = 0,
                                   .buttons = held,
                                   .buttonEpoch = epoch};
    };
    // The epoch rises by one with each press and each release. The mask is the state after the
    // event: left down 01, right down as well 11, left up 10, right up 00.
    EXPECT_EQ(buttons(), (std::vector<stream::MouseButton>{
                             button(0, true, 0b01, 1), button(1, true, 0b11, 2),
                             button(0, false, 0b10, 3), button(1, false, 0b00, 4)}));
}

// What xdotool is told to type (one run of its commands), and what the host gets for it.
struct KeyCase {
    // One list is one run of xdotool, which can chain several commands.
    QStringList typed;
    std::vector<stream::KeyEvent> expected;
};

// The modifier held down around one key: xdotool's own "key mod+a" lets go of the modifier
// before the key.
QStringList held(const char* modifier, const char* key) {
    return {QStringLiteral("keydown"), QString::fromLatin1(modifier),
            QStringLiteral("key"),     QString::fromLatin1(key),
            QStringLiteral("keyup"),   QString::fromLatin1(modifier)};
}

// The modifier's flag is already set on its own press and gone on its own release. Extra flags go
// on the key alone: for Shift with Left the arrow has kShift and kNavigation, while Shift's press
// has just kShift.
std::vector<stream::KeyEvent> chord(uint16_t modifierKey, uint32_t flag, uint16_t key,
                                    uint32_t keyFlags = 0) {
    return {{modifierKey, true, flag},
            {key, true, flag | keyFlags},
            {key, false, flag | keyFlags},
            {modifierKey, false, 0}};
}

std::vector<stream::KeyEvent> tap(uint16_t key, uint32_t flags = 0) {
    return {{key, true, flags}, {key, false, flags}};
}

QStringList typed(const char* key) {
    return {QStringLiteral("key"), QString::fromLatin1(key)};
}

TEST_F(StreamWindowXInput, KeysGoByPositionWithTheirFlagsWithOrWithoutCapture) {
    using platform::kMacKeyA;
    // Prior and Next are X's names for Page Up and Page Down. The plain numbers are the Mac key
    // codes of the keys named beside them.
    const std::vector<KeyCase> cases = {
        {typed("a"), tap(kMacKeyA)},
        {held("shift", "a"), chord(platform::kMacKeyShift, kShift, kMacKeyA)},
        {held("ctrl", "a"), chord(platform::kMacKeyControl, kControlFlag, kMacKeyA)},
        {held("alt", "a"), chord(platform::kMacKeyOption, kOption, kMacKeyA)},
        {held("super", "a"), chord(platform::kMacKeyCommand, kCommand, kMacKeyA)},
        {typed("Left"), tap(123, kNavigation)},
        {typed("Right"), tap(124, kNavigation)},
        {typed("Down"), tap(125, kNavigation)},
        {typed("Up"), tap(126, kNavigation)},
        {typed("Home"), tap(115, kNavigation)},
        {typed("Prior"), tap(116, kNavigation)},
        {typed("Delete"), tap(117, kNavigation)},
        {typed("End"), tap(119, kNavigation)},
        {typed("Next"), tap(121, kNavigation)},
        {held("shift", "Left"), chord(platform::kMacKeyShift, kShift, 123, kNavigation)},
    };
    for (const bool capture : {true, false}) {
        window->controller().setCaptureSystemShortcuts(capture);
        support::runMainQueueFor(50ms);
        ASSERT_EQ(window->controller().captureSystemShortcuts(), capture);
        for (const KeyCase& c : cases) {
            SCOPED_TRACE(testing::Message() << c.typed.join(' ').toStdString()
                                            << (capture ? ", captured" : ", not captured"));
            // Each case is compared with the whole record, so the keys of the case before must be
            // gone. Every case also lets go of its modifier, so none is left held for the next.
            bridge.clearReceived();
            xdotool(c.typed);
            EXPECT_EQ(keysOnceThereAre(c.expected.size()), c.expected);
        }
    }
}

// Caps Lock is tapped twice, which also leaves it off again on the desktop that the other tests
// share.
TEST_F(StreamWindowXInput, CapsLockRidesOnTheKeysWhileItIsOn) {
    xdotool({QStringLiteral("key"), QStringLiteral("Caps_Lock")});
    xdotool({QStringLiteral("key"), QStringLiteral("a")});
    xdotool({QStringLiteral("key"), QStringLiteral("Caps_Lock")});
    xdotool({QStringLiteral("key"), QStringLiteral("a")});
    const std::vector<stream::KeyEvent> sent = keysOnceThereAre(8);
    // Four taps make eight events. The checks below index up to 7, so the test must stop here if
    // the count differs.
    ASSERT_EQ(sent.size(), 8u);
    // Codes are compared apart from the flags, so the test says nothing about the flags on Caps
    // Lock's own events.
    std::vector<std::pair<uint16_t, bool>> codes;
    for (const stream::KeyEvent& key : sent)
        codes.emplace_back(key.keyCode, key.down);
    const std::vector<std::pair<uint16_t, bool>> typed = {
        {platform::kMacKeyCapsLock, true}, {platform::kMacKeyCapsLock, false},
        {platform::kMacKeyA, true},        {platform::kMacKeyA, false},
        {platform::kMacKeyCapsLock, true}, {platform::kMacKeyCapsLock, false},
        {platform::kMacKeyA, true},        {platform::kMacKeyA, false}};
    EXPECT_EQ(codes, typed);
    // Events 2 and 3 are the first A, typed with the lock on; 6 and 7 are the second, typed after
    // it went off.
    EXPECT_EQ(sent[2].flags, kCapsLock);
    EXPECT_EQ(sent[3].flags, kCapsLock);
    EXPECT_EQ(sent[6].flags, 0u);
    EXPECT_EQ(sent[7].flags, 0u);
}

// Under the lock each move is sent as an offset and the pointer goes back to the window's
// centre, so moves go on past the point where the pointer would have met the window's edge.
TEST_F(StreamWindowXInput, RelativeMovesGoOnPastTheWindowsEdgeUnderTheLock) {
    moveTo({500, 300});
    window->controller().setRelativeMouseLock(true);
    ASSERT_TRUE(window->controller().relativeMouseLocked());
    support::runMainQueueFor(100ms);
    // Moves sent before or while the lock came on would spoil the sum and the check that no
    // absolute move is sent.
    bridge.clearReceived();
    // Sums the offsets, so it does not matter whether one step reaches the host as one packet or
    // as several.
    const auto sentSoFar = [&] {
        QPoint sum;
        for (const stream::RelativeMove& move :
             receivedBy<stream::RelativeMove>(stream::readRelativeMove))
            sum += QPoint(move.dx, move.dy);
        return sum;
    };
    // Twelve steps of 90 to the right and 40 down: without the warp back the pointer meets the
    // window's right edge after five of them.
    for (int step = 1; step <= 12; ++step) {
        xdotool({QStringLiteral("mousemove_relative"), QStringLiteral("--"), QStringLiteral("90"),
                 QStringLiteral("40")});
        // Waits for the running total, which ends at 1080, 480, before the next step is made.
        // Steps made in one burst could reach the edge before the pointer was put back.
        ASSERT_TRUE(support::runMainQueueUntil(
            5s, [&] { return sentSoFar() == QPoint(90 * step, 40 * step); }))
            << "step " << step << ": " << sentSoFar().x() << ", " << sentSoFar().y();
    }
    // Under the lock the host gets offsets in place of positions.
    EXPECT_TRUE(moves().empty());
    // The centre is that of the whole window, title band included, and not of the stage. One pixel
    // of difference is allowed for.
    const QPoint centre = window->window()->mapToGlobal(
        QPoint(window->window()->width() / 2, window->window()->height() / 2));
    EXPECT_LE((QCursor::pos() - centre).manhattanLength(), 1);

    window->controller().setRelativeMouseLock(false);
    EXPECT_FALSE(window->controller().relativeMouseLocked());
}

// Adds a second window, so that the window manager has something to switch to on Alt+Tab.
class StreamWindowShortcutCapture : public StreamWindowXInput {
protected:
    void SetUp() override {
        other.setTitle(QStringLiteral("Other Window"));
        other.setGeometry(1050, 100, 200, 200);
        other.show();
        ASSERT_TRUE(support::runMainQueueUntil(20s, [&] { return other.isExposed(); }));
        // Runs after the other window is up because it ends by activating the stream window. The
        // other way round, the new window could take the activation.
        StreamWindowXInput::SetUp();
        ASSERT_FALSE(other.isActive());
    }
    void TearDown() override {
        // Hidden first, so that the main queue run in the base class's TearDown handles this too.
        other.hide();
        StreamWindowXInput::TearDown();
    }

    QQuickWindow other;
};

TEST_F(StreamWindowShortcutCapture, AltTabGoesToTheHostWhileCaptured) {
    window->controller().setCaptureSystemShortcuts(true);
    ASSERT_TRUE(window->controller().captureSystemShortcuts());
    xdotool(held("alt", "Tab"));
    // 48 is the Mac key code of Tab. The exact match also shows that Alt's release reached the
    // host after Tab's.
    EXPECT_EQ(keysOnceThereAre(4), chord(platform::kMacKeyOption, kOption, 48));
    // openbox would switch on the release of Alt; give it the time to.
    support::runMainQueueFor(300ms);
    EXPECT_TRUE(window->window()->isActive());
    EXPECT_FALSE(other.isActive());
    // The window stayed active, so there was no reason to let go of the host's inputs.
    EXPECT_EQ(releases(), 0u);
}

TEST_F(StreamWindowShortcutCapture, AltTabSwitchesWindowsWithoutCapture) {
    window->controller().setCaptureSystemShortcuts(false);
    // Gives the change time to take effect before the keys are typed.
    support::runMainQueueFor(50ms);
    xdotool({QStringLiteral("key"), QStringLiteral("alt+Tab")});
    EXPECT_TRUE(support::runMainQueueUntil(5s, [&] { return other.isActive(); }));
    EXPECT_FALSE(window->window()->isActive());
    // On losing the activation the window tells the host to release all inputs; otherwise a key
    // whose release went elsewhere, such as Alt, could stay down there.
    EXPECT_TRUE(support::runMainQueueUntil(5s, [&] { return releases() >= 1; }));
    // Just Tab is ruled out. Alt goes down before the switch begins, so its events may reach the
    // host.
    for (const stream::KeyEvent& key : keys())
        EXPECT_NE(key.keyCode, 48) << "the Tab of the window manager's switch reached the host";
}

}  // namespace
}  // namespace shelltest
