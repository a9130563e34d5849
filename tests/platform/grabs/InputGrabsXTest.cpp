// The keyboard grab and the pointer lock on Qt's own X connection, against an X server of the
// test's own with a second client that holds grabs and focus of its own, and xdotool as the
// keyboard and mouse.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QProcess>
#include <QWindow>

#include "HelperProcess.h"
#include "XvfbDisplay.h"
#include "platform/InputGrabs.h"

// Last: Xlib's macros.
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

#include "FocusedScreenWindow.h"

namespace {

using namespace std::chrono_literals;

bool waitFor(std::chrono::milliseconds limit, const std::function<bool()>& done) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > limit.count())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// xdotool as a client of the test's server, with Qt's events handled while it runs.
void xdotool(const QStringList& arguments) {
    QProcess process;
    process.start("/usr/bin/xdotool", arguments);
    ASSERT_TRUE(waitFor(10s, [&] { return process.state() == QProcess::NotRunning; }));
    ASSERT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
}

class KeyWindow : public QWindow {
public:
    int pressed = 0;

protected:
    void keyPressEvent(QKeyEvent* event) override {
        if (event->key() == Qt::Key_A)
            ++pressed;
    }
};

// Another X client, as a window manager or a locker would be: a window of its own, and grabs.
class OtherClient {
public:
    OtherClient() : display_(XOpenDisplay(nullptr)) {
        if (!display_)
            throw std::runtime_error("cannot reach the X server");
    }
    ~OtherClient() { XCloseDisplay(display_); }
    OtherClient(const OtherClient&) = delete;
    OtherClient& operator=(const OtherClient&) = delete;

    Display* display() const { return display_; }

    // A mapped window over the screen with the keyboard focus.
    Window focusedWindow() {
        if (!window_)
            window_ = support::openFocusedScreenWindow(display_, KeyPressMask);
        return window_;
    }
    // A window of its own, mapped and small, in the top left corner.
    Window smallWindow() {
        if (!window_) {
            window_ =
                XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 20, 20, 0, 0, 0);
            XSelectInput(display_, window_, StructureNotifyMask);
            XMapWindow(display_, window_);
            XEvent event;
            do
                XNextEvent(display_, &event);
            while (event.type != MapNotify);
        }
        return window_;
    }
    int keysPressed() {
        int count = 0;
        XSync(display_, False);
        while (XPending(display_) > 0) {
            XEvent event;
            XNextEvent(display_, &event);
            count += event.type == KeyPress;
        }
        return count;
    }
    bool grabKeyboard() {
        return XGrabKeyboard(display_, smallWindow(), True, GrabModeAsync, GrabModeAsync,
                             CurrentTime) == GrabSuccess;
    }
    bool grabPointer() {
        return XGrabPointer(display_, smallWindow(), True, ButtonPressMask, GrabModeAsync,
                            GrabModeAsync, 0, 0, CurrentTime) == GrabSuccess;
    }
    void ungrab() {
        XUngrabKeyboard(display_, CurrentTime);
        XUngrabPointer(display_, CurrentTime);
        XSync(display_, False);
    }
    // The pointer in `window`'s pixels.
    QPoint pointerIn(Window window) {
        Window root = 0;
        Window child = 0;
        int rootX = 0;
        int rootY = 0;
        int x = 0;
        int y = 0;
        unsigned mask = 0;
        XQueryPointer(display_, window, &root, &child, &rootX, &rootY, &x, &y, &mask);
        return {x, y};
    }
    QPoint pointerOnScreen() { return pointerIn(DefaultRootWindow(display_)); }
    // Whether the cursor shown now has any pixel that is not fully clear.
    bool cursorShows() {
        XFixesCursorImage* image = XFixesGetCursorImage(display_);
        if (!image)
            throw std::runtime_error("no cursor image");
        bool shows = false;
        for (int i = 0; i < image->width * image->height; ++i)
            shows = shows || (image->pixels[i] >> 24) != 0;
        XFree(image);
        return shows;
    }

private:
    Display* display_;
    Window window_ = 0;
};

// A window of the test's own, mapped at 100,100 with 200x160 pixels.
std::unique_ptr<KeyWindow> shownWindow() {
    auto window = std::make_unique<KeyWindow>();
    window->setFlag(Qt::BypassWindowManagerHint);
    window->setGeometry(100, 100, 200, 160);
    window->show();
    if (!waitFor(10s, [&] { return window->isExposed(); }))
        throw std::runtime_error("the window was never shown");
    return window;
}

TEST(X11KeyboardGrab, WhileHeldTheKeysReachTheWindowInsteadOfTheFocusedOne) {
    const auto window = shownWindow();
    OtherClient other;
    other.focusedWindow();
    xdotool({"key", "a"});
    ASSERT_EQ(other.keysPressed(), 1) << "the other client should have the focus";
    ASSERT_EQ(window->pressed, 0);

    const auto grab = platform::makeX11KeyboardGrab();
    ASSERT_TRUE(grab);
    ASSERT_TRUE(grab->grab(window->winId()));
    EXPECT_TRUE(grab->held());
    xdotool({"key", "a"});
    EXPECT_TRUE(waitFor(5s, [&] { return window->pressed == 1; }));
    EXPECT_EQ(other.keysPressed(), 0);

    grab->release();
    grab->release();
    EXPECT_FALSE(grab->held());
    xdotool({"key", "a"});
    EXPECT_EQ(other.keysPressed(), 1);
    waitFor(200ms, [] { return false; });
    EXPECT_EQ(window->pressed, 1);
}

TEST(X11KeyboardGrab, FailsWhileAnotherClientHoldsTheKeyboardAndReleaseLetsOthersTakeIt) {
    const auto window = shownWindow();
    const auto grab = platform::makeX11KeyboardGrab();
    OtherClient other;
    ASSERT_TRUE(other.grabKeyboard());
    EXPECT_FALSE(grab->grab(window->winId()));
    EXPECT_FALSE(grab->held());
    other.ungrab();

    ASSERT_TRUE(grab->grab(window->winId()));
    EXPECT_FALSE(other.grabKeyboard());
    grab->release();
    EXPECT_TRUE(other.grabKeyboard());
    other.ungrab();
}

TEST(X11KeyboardGrab, FailsOnAWindowThatIsNotShown) {
    KeyWindow hidden;
    hidden.create();
    const auto grab = platform::makeX11KeyboardGrab();
    EXPECT_FALSE(grab->grab(hidden.winId()));
    EXPECT_FALSE(grab->held());
    OtherClient other;
    EXPECT_TRUE(other.grabKeyboard());
}

TEST(X11PointerLock, HoldsTheBlankPointerInsideTheWindowFromItsCentreUntilUnlocked) {
    const auto window = shownWindow();
    OtherClient other;
    const auto lock = platform::makeX11PointerLock();
    ASSERT_TRUE(lock);
    EXPECT_FALSE(lock->centre());
    ASSERT_TRUE(other.cursorShows());

    ASSERT_TRUE(lock->lock(window->winId()));
    EXPECT_TRUE(lock->locked());
    EXPECT_EQ(lock->centre(), QPoint(100, 80));
    EXPECT_EQ(other.pointerIn(window->winId()), QPoint(100, 80));
    EXPECT_FALSE(other.cursorShows());
    EXPECT_FALSE(other.grabPointer());

    // A move of the mouse, then the warp back to the centre.
    xdotool({"mousemove", "150", "120"});
    EXPECT_EQ(other.pointerIn(window->winId()), QPoint(50, 20));
    lock->recentre();
    EXPECT_EQ(other.pointerIn(window->winId()), QPoint(100, 80));

    lock->setCursorHidden(false);
    EXPECT_TRUE(other.cursorShows());
    lock->setCursorHidden(true);
    EXPECT_FALSE(other.cursorShows());

    lock->unlock();
    lock->unlock();
    EXPECT_FALSE(lock->locked());
    EXPECT_FALSE(lock->centre());
    EXPECT_TRUE(other.cursorShows());
    xdotool({"mousemove", "5", "6"});
    EXPECT_EQ(other.pointerOnScreen(), QPoint(5, 6));
    EXPECT_TRUE(other.grabPointer());
    other.ungrab();
}

TEST(X11PointerLock, FailsWhileAnotherClientHoldsThePointerOrOnAWindowNotShown) {
    const auto window = shownWindow();
    KeyWindow hidden;
    hidden.create();
    OtherClient other;
    const auto lock = platform::makeX11PointerLock();
    xdotool({"mousemove", "7", "8"});
    EXPECT_FALSE(lock->lock(hidden.winId()));

    ASSERT_TRUE(other.grabPointer());
    EXPECT_FALSE(lock->lock(window->winId()));
    EXPECT_FALSE(lock->locked());
    EXPECT_FALSE(lock->centre());
    EXPECT_EQ(other.pointerOnScreen(), QPoint(7, 8));
    other.ungrab();
    EXPECT_TRUE(lock->lock(window->winId()));
}

}  // namespace

// The grabs use Qt's connection, so a GUI application on the test's own display exists before
// the tests run.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    support::ScratchFolder scratch;
    support::XvfbDisplay xvfb(scratch, "640x480x24");
    setenv("DISPLAY", xvfb.name().c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    QGuiApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
