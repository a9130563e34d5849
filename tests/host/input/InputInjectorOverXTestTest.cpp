/*
 * Posts viewer events to an injector and checks what an X server then reports. The fixture starts
 * its own Xvfb, gives the injector a sink connected to it and opens a second connection, the
 * probe, that reads pointer and key state back. Tests check through soon(), which polls, because
 * an event may still be under way when the posting call returns.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>

#include "HelperProcess.h"
#include "XvfbDisplay.h"
#include "host/InputInjector.h"
#include "platform/MacKeyCodes.h"
#include "platform/linux/X11Connection.h"
#include "platform/linux/XTestInputSink.h"

namespace host {
namespace {

using namespace std::chrono_literals;

// The viewer's packets through the injector and the real sink into an X server of the test's
// own, read back by another client.
class InputInjectorOverXTestTest : public ::testing::Test {
protected:
    InputInjectorOverXTestTest()
        : xvfb_(folder_, "1920x1080x24"),
          probe_(platform::X11Connection::open(QString::fromStdString(xvfb_.name()))),
          sink_(platform::makeXTestInputSink(QString::fromStdString(xvfb_.name()))),
          injector_(sink_, [] {
              return DisplayRect{0, 0, 1920, 1080};
          }) {
        // pointer() and keyHeld() dereference probe_ unchecked, so a failed connection has to stop
        // the fixture here.
        if (!probe_ || !sink_)
            throw std::runtime_error("no X server with XTest");
    }

    struct Pointer {
        int x = 0;
        int y = 0;
        // Modifier keys set bits here too, so tests pick out single button bits.
        unsigned buttons = 0;  // Button1Mask ...
    };

    Pointer pointer() const {
        Window root = 0, child = 0;
        Pointer seen;
        int windowX = 0, windowY = 0;
        XQueryPointer(probe_->display(), probe_->root(), &root, &child, &seen.x, &seen.y, &windowX,
                      &windowY, &seen.buttons);
        return seen;
    }

    // The keymap holds 256 bits, one per X keycode: keycode 50 is bit 2 of byte 6. The Mac key
    // must have an X keycode, as the lookup is dereferenced unchecked.
    bool keyHeld(uint16_t macKeyCode) const {
        char keys[32] = {};
        XQueryKeymap(probe_->display(), keys);
        const uint8_t keycode = *platform::xKeycodeForMacKey(macKeyCode);
        return (static_cast<unsigned char>(keys[keycode / 8]) >> (keycode % 8)) & 1;
    }

    // The server has handled what the injector posted once a request of the probe's, sent
    // after it, finds the expected state.
    template <typename Ready>
    bool soon(Ready ready) {
        injector_.waitUntilIdle();
        return support::waitUntil(5s, ready);
    }

    // Order matters: the server needs the folder, and probe and sink need the running server.
    // Destruction runs in reverse, so the server outlives its clients.
    support::ScratchFolder folder_;
    support::XvfbDisplay xvfb_;
    std::unique_ptr<platform::X11Connection> probe_;
    std::shared_ptr<platform::InputSink> sink_;
    InputInjector injector_;
};

TEST_F(InputInjectorOverXTestTest, ALaterMoveWithoutTheButtonReleasesAButtonWhoseReleaseWasLost) {
    injector_.mouseButton({.button = 0, .down = true, .x = 3400, .y = 0});
    EXPECT_TRUE(soon([&] { return pointer().buttons & Button1Mask; }));
    // Positions are scaled to the display, so 65535 lands on the last pixel, 1919 or 1079.
    stream::PointerMove move{.x = 65535, .y = 65535};
    move.buttons = 0;
    injector_.pointerMove(move);
    EXPECT_TRUE(soon([&] {
        const Pointer now = pointer();
        return !(now.buttons & Button1Mask) && now.x == 1919 && now.y == 1079;
    }));
}

TEST_F(InputInjectorOverXTestTest, ReleasingEverythingLetsGoOfButtonsAndModifiers) {
    injector_.key({.keyCode = platform::kMacKeyCommand,
                   .down = true,
                   .flags = stream::KeyboardEventFlags::command});
    injector_.key(
        {.keyCode = platform::kMacKeyShift,
         .down = true,
         .flags = stream::KeyboardEventFlags::command | stream::KeyboardEventFlags::shift});
    // The viewer's button 1 arrives as X button 3, hence Button3Mask below.
    injector_.mouseButton({.button = 1, .down = true, .x = 30000, .y = 30000});
    EXPECT_TRUE(soon([&] {
        return keyHeld(platform::kMacKeyCommand) && keyHeld(platform::kMacKeyShift) &&
               (pointer().buttons & Button3Mask);
    }));
    injector_.releaseAllInputs();
    EXPECT_TRUE(soon([&] {
        return !keyHeld(platform::kMacKeyCommand) && !keyHeld(platform::kMacKeyShift) &&
               !(pointer().buttons & Button3Mask);
    }));
}

}  // namespace
}  // namespace host
