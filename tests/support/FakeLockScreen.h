#pragma once

// A lock screen of the tests' own, in two parts as a desktop has them: the lock-state service
// (the screen saver's D-Bus name on the program's private session bus, from the fixtures) and a
// locker window on an X server that holds the keyboard and reads a password as a locker's
// field does. The right password followed by Return lets go of the keyboard and tells the
// service the screen is unlocked. Include it after other headers: Xlib defines macros (Bool,
// Status, None) that they trip over.

#include <poll.h>

#include <QDBusConnection>
#include <QDBusMessage>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FocusedScreenWindow.h"
#include "HelperProcess.h"

#include <X11/Xutil.h>
#include <X11/keysym.h>

namespace support {

// fake-screensaver.py on the session bus, locked or not as the test says.
class FakeLockService {
public:
    FakeLockService(const ScratchFolder& folder, bool locked)
        : process_(
              "/usr/bin/python3",
              {std::string(FIXTURES_DIR) + "/fake-screensaver.py", locked ? "active" : "inactive"},
              folder.file("fake-screensaver.log"), {.environment = {}, .talk = true}) {
        using namespace std::chrono_literals;
        ready_ = process_.readLine(15s) == std::string("ready");
    }

    bool ready() const { return ready_; }

    // Blocks until the service has taken the new state.
    static bool setLocked(bool locked) {
        QDBusMessage call = QDBusMessage::createMethodCall(
            QStringLiteral("org.freedesktop.ScreenSaver"),
            QStringLiteral("/org/freedesktop/ScreenSaver"),
            QStringLiteral("org.freedesktop.ScreenSaver"), QStringLiteral("SetActive"));
        call << locked;
        return QDBusConnection::sessionBus().call(call, QDBus::Block, 5000).type() ==
               QDBusMessage::ReplyMessage;
    }

private:
    HelperProcess process_;
    bool ready_ = false;
};

// The locker: a window over the whole screen that holds the keyboard. Its field takes the
// characters typed (Latin-1 and Unicode key symbols), loses its last one to BackSpace, all of
// them to BackSpace after Control-A and to Escape; Return submits it.
class FakeLocker {
public:
    FakeLocker(const std::string& display, std::u32string password,
               std::function<void()> onUnlocked)
        : display_(XOpenDisplay(display.c_str())),
          password_(std::move(password)),
          onUnlocked_(std::move(onUnlocked)) {
        if (!display_)
            throw std::runtime_error("cannot reach the X server at " + display);
        window_ = openFocusedScreenWindow(display_, KeyPressMask | KeyReleaseMask);
        held_ = XGrabKeyboard(display_, window_, False, GrabModeAsync, GrabModeAsync,
                              CurrentTime) == GrabSuccess;
        XSync(display_, False);
        reader_ = std::thread([this] { read(); });
    }
    ~FakeLocker() {
        stop_ = true;
        reader_.join();
        XCloseDisplay(display_);
    }
    FakeLocker(const FakeLocker&) = delete;
    FakeLocker& operator=(const FakeLocker&) = delete;

    bool holdsKeyboard() const { return held_; }
    // The key symbols of every key press so far, in order.
    std::vector<KeySym> pressed() const {
        std::lock_guard guard(mutex_);
        return pressed_;
    }
    // The field as it was at each Return.
    std::vector<std::u32string> submitted() const {
        std::lock_guard guard(mutex_);
        return submitted_;
    }
    bool unlocked() const { return unlocked_; }

private:
    void read() {
        while (!stop_) {
            pollfd readable{ConnectionNumber(display_), POLLIN, 0};
            if (XPending(display_) == 0)
                poll(&readable, 1, 5);
            while (XPending(display_) > 0) {
                XEvent event;
                XNextEvent(display_, &event);
                if (event.type == MappingNotify)
                    XRefreshKeyboardMapping(&event.xmapping);
                else if (event.type == KeyPress)
                    keyPressed(event.xkey);
            }
        }
    }

    void keyPressed(XKeyEvent& key) {
        KeySym symbol = NoSymbol;
        char text[16];
        XLookupString(&key, text, sizeof text, &symbol, nullptr);
        std::lock_guard guard(mutex_);
        pressed_.push_back(symbol);
        if ((key.state & ControlMask) && (symbol == XK_a || symbol == XK_A)) {
            allSelected_ = true;
            return;
        }
        if (symbol == XK_BackSpace) {
            if (allSelected_)
                field_.clear();
            else if (!field_.empty())
                field_.pop_back();
        } else if (symbol == XK_Escape) {
            field_.clear();
        } else if (symbol == XK_Return) {
            submitted_.push_back(field_);
            if (field_ == password_ && !unlocked_) {
                XUngrabKeyboard(display_, CurrentTime);
                XSync(display_, False);
                held_ = false;
                unlocked_ = true;
                onUnlocked_();
            }
            field_.clear();
        } else if (symbol >= 0x20 && symbol <= 0xff) {
            field_.push_back(char32_t(symbol));
        } else if (symbol >= 0x01000000 && symbol <= 0x0110ffff) {
            field_.push_back(char32_t(symbol - 0x01000000));
        }
        allSelected_ = false;
    }

    Display* display_;
    Window window_ = 0;
    const std::u32string password_;
    const std::function<void()> onUnlocked_;
    std::atomic<bool> held_ = false;
    std::atomic<bool> unlocked_ = false;
    std::thread reader_;
    std::atomic<bool> stop_ = false;
    mutable std::mutex mutex_;
    std::vector<KeySym> pressed_;
    std::vector<std::u32string> submitted_;
    std::u32string field_;
    bool allSelected_ = false;
};

}  // namespace support
