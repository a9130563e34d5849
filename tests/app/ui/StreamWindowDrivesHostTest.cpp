// The stream window on this desktop against the test host on an X server of its own, over
// loopback: what xdotool clicks and types in the window reaches the host's X server, where a
// client of the test's own sees it as an application in front would.

#include <gtest/gtest.h>

#include <QProcess>
#include <QQuickWindow>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "HelperProcess.h"
#include "MainLoop.h"
#include "ShellFixture.h"
#include "TestDesktop.h"
#include "TestHostProcess.h"
#include "TestHostRoute.h"
#include "TestStreamWindow.h"
#include "XvfbDisplay.h"
#include "app/PlainStreamWindow.h"
#include "base/ChildProcess.h"

// Last: Xlib's macros.
#include "XEventRecorder.h"

#include <X11/keysym.h>

namespace shelltest {

// Declared outside the unnamed namespace on purpose: inside it this would be a different function
// with internal linkage, and the link would fail.
TestDesktop& desktop();

namespace {

using namespace std::chrono_literals;

// Goes both to the host's environment and into the viewer's route; the two ends have to hold the
// same secret and slug.
const QString kSecret = QStringLiteral("end to end passphrase");
const QString kSlug = QStringLiteral("driven-host");
// Has to match the screen that hostScreen_ opens, which is given no size here; hostPixel() scales
// to these numbers, and the bar checks use their aspect.
constexpr int kHostWidth = 1920;
constexpr int kHostHeight = 1080;

struct Route {
    const char* name;
    support::TestHostDatagrams datagrams;
    QString label;
};

// Googletest finds this by the parameter's type and prints the route's name; otherwise it would
// print the bytes of the struct.
void PrintTo(const Route& route, std::ostream* out) {
    *out << route.name;
}

// The host's pixel for a pixel of the stage: the aspect-fitted picture's share of it, as the
// wire's 0..65535 carries it, on the host's screen.
std::pair<int, int> hostPixel(QSize stage, QPoint at) {
    // A stage narrower than the host's aspect gets bars above and below, a wider one at the sides.
    // A stage of 960×620 has 1.55 against 1.78, so the picture is 960×540 and starts 40 rows down.
    // The point (720, 445) is then at three quarters both ways and gives the host pixel (1439,
    // 809).
    const double aspect = double(kHostWidth) / kHostHeight;
    double width = stage.width(), height = stage.height();
    if (width / height < aspect)
        height = width / aspect;
    else
        width = height * aspect;
    const double left = (stage.width() - width) / 2, top = (stage.height() - height) / 2;
    // Rounds twice, as the real path does: first to a whole step of 65535, then to a pixel. The
    // factor is screen - 1, so that the full share gives the last pixel, 1919 and not 1920. The
    // clamp puts points in a bar on the picture's nearest edge, as a drag's release needs.
    const auto map = [](double offset, double length, int screen) {
        const double share = std::clamp(offset / length, 0.0, 1.0);
        return int(std::lround(std::round(share * 65535) / 65535 * (screen - 1)));
    };
    return {map(at.x() - left, width, kHostWidth), map(at.y() - top, height, kHostHeight)};
}

class StreamWindowDrivesHost : public ::testing::TestWithParam<Route> {
protected:
    // The recorder connects to the host's screen by name, so that screen has to be up first; the
    // members' order of declaration sees to it.
    StreamWindowDrivesHost() : hostScreen_(folder_), recorder_(hostScreen_.name()) {}

    // Closes the window while its host is still there and lets the main loop handle the close
    // before the object goes. The host is stopped and waited for last, ahead of the members' own
    // destruction, so that its X server does not vanish under it.
    ~StreamWindowDrivesHost() override {
        // Either may be missing when open() gave up early.
        if (window_ && window_->window())
            window_->window()->close();
        support::runMainQueueFor(100ms);
        window_.reset();
        if (host_) {
            host_->terminate();
            host_->waitForFinished(15000);
        }
    }

    // The window, connected to the host and active on this desktop; false when either fails.
    // `hostEnvironment` goes to the host besides its own settings; a host whose screen is
    // locked sends no picture until it is unlocked.
    bool open(const std::map<QString, QString>& hostEnvironment = {}, bool locked = false) {
        const std::string log = folder_.file("host.log");
        std::map<QString, QString> environment = hostEnvironment;
        // insert() keeps a key that is already in the map, so a value from hostEnvironment would
        // win over the one given here. Port 0 lets the system pick free ports; the host reports
        // them in its ready line.
        environment.insert(
            {{QStringLiteral("DISPLAY"), QString::fromStdString(hostScreen_.name())},
             {QStringLiteral("QUORIX_TEST_SECRET"), kSecret},
             {QStringLiteral("QUORIX_TEST_SLUG"), kSlug},
             {QStringLiteral("QUORIX_TEST_BRIDGE_PORT"), QStringLiteral("0")},
             {QStringLiteral("QUORIX_TEST_DATAGRAM_PORT"), QStringLiteral("0")}});
        host_ = support::startTestHost(environment, log);
        // The ports are unknown until this line arrives, so the route and the window can't be made
        // before it.
        const auto ready = support::testHostReadyLine(*host_, 30s);
        if (!ready) {
            ADD_FAILURE() << support::fileContents(log);
            return false;
        }
        const network::ResolvedStreamRoute route =
            support::testHostRoute(ready->value("bridgePort").toInt(), kSecret, kSlug,
                                   GetParam().label, GetParam().datagrams);
        window_ = support::makeStreamWindow(
            route, kSlug, QStringLiteral("Driven Host"),
            model::ConfigPaths(QString::fromStdString(folder_.file("home"))),
            uint16_t(ready->value("datagramPort").toInt()));
        window_->show();
        // Being active matters as much as being connected: keys from xdotool go to the window in
        // front. A locked host counts as reached when the controller knows of the lock, since
        // isConnected() would not come true without a picture.
        const bool connected = support::runMainQueueUntil(30s, [&] {
            const viewer::StreamViewerController& controller = window_->controller();
            return (locked ? controller.remoteScreenLocked() : controller.isConnected()) &&
                   window_->window()->isActive();
        });
        if (!connected) {
            // The host's log is in the scratch folder, so its text is copied into the failure
            // message.
            ADD_FAILURE() << "not connected and active: "
                          << window_->controller().connectionState().toStdString() << "\n"
                          << support::fileContents(log);
            return false;
        }
        const bool datagrams = GetParam().datagrams != support::TestHostDatagrams::none;
        // Shows that the route under test is the one in use: a window that fell back to the
        // WebSocket would pass the input checks in the datagram case as well. A locked host is
        // left out of this check.
        if (!locked)
            EXPECT_EQ(window_->controller().udpActive(), datagrams);
        return true;
    }

    // xdotool takes the window by its X id, which winId() is on this platform.
    QString windowId() const { return QString::number(window_->window()->winId()); }
    // The stage below the title band, where the picture is fitted; places are given on it.
    QSize stageSize() const { return window_->videoRect().size().toSize(); }
    // xdotool counts from the window's corner and the tests from the stage's, so the stage's
    // offset is added. With a title band 34 high, stage row 200 is window row 234.
    QString stageX(QPoint at) const {
        return QString::number(at.x() + int(window_->videoRect().left()));
    }
    QString stageY(QPoint at) const {
        return QString::number(at.y() + int(window_->videoRect().top()));
    }

    // Lets the window's main loop run until the host's screen has seen `count` events.
    std::vector<support::XInputRecord> hostEvents(size_t count) {
        // The result of the wait is not used: when it runs out, the caller gets fewer events and
        // its own size check fails with the numbers.
        support::runMainQueueUntil(10s, [&] { return recorder_.count() >= count; });
        // Anything more that would still come.
        support::runMainQueueFor(300ms);
        // Holds what was seen since the last clear(), not just the events of this call.
        return recorder_.events();
    }

    // Members are destroyed in reverse order: window and host first, then the recorder, its X
    // server and last the folder that holds their files.
    support::ScratchFolder folder_;
    support::XvfbDisplay hostScreen_;
    support::XEventRecorder recorder_;
    std::unique_ptr<QProcess> host_;
    std::unique_ptr<app::PlainStreamWindow> window_;
};

TEST_P(StreamWindowDrivesHost, ClicksLandOnTheHostsPixelOfThePictureAndTheBarsSendNone) {
    ASSERT_TRUE(open());
    const QSize size = stageSize();
    // The picture is fitted to the stage's width at the window's first size.
    ASSERT_GT(size.width() * kHostHeight, 0);
    // The bars have to lie above and below for the places chosen here to mean what their names
    // say.
    ASSERT_LT(double(size.width()) / size.height(), double(kHostWidth) / kHostHeight);
    const double pictureHeight = double(size.width()) * kHostHeight / kHostWidth;
    // The first and the last whole row inside the picture. A stage of 900×620 holds a picture
    // 506.25 high from 56.875 to 563.125, which makes them rows 57 and 563.
    const int top = int(std::ceil((size.height() - pictureHeight) / 2));
    const int bottom = int(std::ceil((size.height() + pictureHeight) / 2)) - 1;
    // Leaves top / 2 at one or more, well inside the bar and off the window's title band.
    ASSERT_GT(top, 2) << "no bar to click on";
    struct Click {
        const char* where;
        QPoint at;
        int button;
    };
    // The bars come first and last, so a click wrongly sent from either would add to the events
    // and break the count. The buttons vary to show that each number arrives unchanged.
    const Click clicks[] = {
        {"bar above", {size.width() / 2, top / 2}, 1},
        {"top-left corner", {0, top}, 1},
        {"bottom-right corner", {size.width() - 1, bottom}, 1},
        {"centre", {size.width() / 2, size.height() / 2}, 3},
        {"left edge, middle button", {0, size.height() / 2}, 2},
        {"bar below", {size.width() / 2, size.height() - 1 - top / 2}, 3},
    };
    std::vector<std::pair<std::string, support::XInputRecord>> expected;
    for (const Click& click : clicks) {
        desktop().xdotool({QStringLiteral("mousemove"), QStringLiteral("--window"), windowId(),
                           stageX(click.at), stageY(click.at)});
        desktop().xdotool({QStringLiteral("click"), QString::number(click.button)});
        support::runMainQueueFor(100ms);
        // The name decides: a place beginning with "bar" expects no event on the host. Renaming
        // one changes what is tested.
        if (std::string(click.where).rfind("bar", 0) == 0)
            continue;
        const auto [x, y] = hostPixel(size, click.at);
        // Xlib's constants for the two events of a click, both on the same pixel; the four clicks
        // on the picture make eight expected events.
        for (const int type : {ButtonPress, ButtonRelease}) {
            support::XInputRecord event;
            event.type = type;
            event.detail = unsigned(click.button);
            event.x = x;
            event.y = y;
            expected.emplace_back(click.where, event);
        }
    }
    const std::vector<support::XInputRecord> seen = hostEvents(expected.size());
    // Checked before the loop, since the two lists are then walked by one index. The equal size is
    // also the proof that the bars sent nothing.
    ASSERT_EQ(seen.size(), expected.size());
    for (size_t i = 0; i < seen.size(); ++i) {
        const auto& [where, want] = expected[i];
        SCOPED_TRACE(where + (want.type == ButtonPress ? " press" : " release"));
        EXPECT_EQ(seen[i].type, want.type);
        EXPECT_EQ(seen[i].detail, want.detail);
        EXPECT_EQ(seen[i].x, want.x);
        EXPECT_EQ(seen[i].y, want.y);
    }
}

TEST_P(StreamWindowDrivesHost, ADragHoldsTheButtonToWhereItEndsAlsoPastThePicture) {
    ASSERT_TRUE(open());
    const QSize size = stageSize();
    struct Drag {
        const char* name;
        QPoint from;
        QPoint to;
    };
    // In the second drag the end lies two rows above the stage's lower edge, inside the bar.
    // hostPixel() clamps its share to 1, so the release is expected on host row 1079, while the
    // column still follows the pointer.
    const Drag drags[] = {
        {"inside the picture", {200, 200}, {500, 300}},
        // Into the bar below: the release is sent, on the picture's bottom edge.
        {"out over the bar", {size.width() / 2, size.height() / 2}, {100, size.height() - 2}},
    };
    for (const Drag& drag : drags) {
        SCOPED_TRACE(drag.name);
        // The recorder goes on collecting, so without this the second drag would also count the
        // events of the first.
        recorder_.clear();
        const auto move = [&](QPoint at) {
            desktop().xdotool({QStringLiteral("mousemove"), QStringLiteral("--window"), windowId(),
                               stageX(at), stageY(at)});
            support::runMainQueueFor(50ms);
        };
        move(drag.from);
        desktop().xdotool({QStringLiteral("mousedown"), QStringLiteral("1")});
        support::runMainQueueFor(50ms);
        // A stop halfway, at (350, 250) in the first drag, makes the window see real movement
        // under the held button and not one jump to the end.
        move((drag.from + drag.to) / 2);
        move(drag.to);
        desktop().xdotool({QStringLiteral("mouseup"), QStringLiteral("1")});
        // Only the press and the release are expected; the moves between them are not part of the
        // count.
        const std::vector<support::XInputRecord> seen = hostEvents(2);
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_EQ(seen[0].type, ButtonPress);
        EXPECT_EQ(std::pair(seen[0].x, seen[0].y), hostPixel(size, drag.from));
        EXPECT_EQ(seen[1].type, ButtonRelease);
        EXPECT_EQ(std::pair(seen[1].x, seen[1].y), hostPixel(size, drag.to));
        // X reports the buttons as they were just before the event, so the mask in the release
        // shows that the host held button 1 until then.
        EXPECT_TRUE(seen[1].state & Button1Mask);
    }
}

TEST_P(StreamWindowDrivesHost, TypedKeysArriveOnTheirKeysWithTheirTextAndAllComeUp) {
    ASSERT_TRUE(open());
    // Focus on the picture first, as a person would.
    desktop().xdotool({QStringLiteral("mousemove"), QStringLiteral("--window"), windowId(),
                       stageX({100, 200}), stageY({100, 200})});
    desktop().xdotool({QStringLiteral("click"), QStringLiteral("1")});
    // The click's two events have to be in before the recorder is cleared, or they would turn up
    // among the keys.
    ASSERT_EQ(hostEvents(2).size(), 2u);
    recorder_.clear();

    const std::string text = "Hi 5!";
    desktop().xdotool({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("40"),
                       QString::fromStdString(text)});
    // The arrows and the other navigation keys travel with the keypad flag: on the host they
    // stay the navigation keys, not the keypad's.
    desktop().xdotool({QStringLiteral("key"), QStringLiteral("--delay"), QStringLiteral("40"),
                       QStringLiteral("Left"), QStringLiteral("Home"), QStringLiteral("Next")});

    // A connection to this desktop's X server, not the host's: the expected keycodes come from the
    // keyboard on which xdotool types.
    Display* viewer = XOpenDisplay(desktop().display().c_str());
    ASSERT_NE(viewer, nullptr);
    const auto viewerKeycode = [&](KeySym keysym) {
        return unsigned(XKeysymToKeycode(viewer, keysym));
    };
    struct Stroke {
        KeySym keysym;
        std::string text;
    };
    const std::vector<Stroke> strokes = {
        {XK_H, "H"},      {XK_i, "i"},   {XK_space, " "}, {XK_5, "5"},
        {XK_exclam, "!"}, {XK_Left, ""}, {XK_Home, ""},   {XK_Next, ""},
    };
    // Each stroke a press and a release, with Shift around the capital and the exclamation.
    const std::vector<support::XInputRecord> seen = hostEvents(2 * strokes.size() + 4);
    std::vector<support::XInputRecord> presses;
    std::map<unsigned, int> held;
    for (const support::XInputRecord& event : seen) {
        ASSERT_TRUE(event.type == KeyPress || event.type == KeyRelease) << event.type;
        // Counts a key up on its press and down on its release; any key left at other than zero in
        // the end is stuck on the host, or was released more often than pressed.
        held[event.detail] += event.type == KeyPress ? 1 : -1;
        // Shift is left out of the presses so that they line up one to one with the strokes; it
        // still counts in held.
        if (event.type == KeyPress && event.keysym != XK_Shift_L && event.keysym != XK_Shift_R)
            presses.push_back(event);
    }
    ASSERT_EQ(presses.size(), strokes.size());
    for (size_t i = 0; i < strokes.size(); ++i) {
        SCOPED_TRACE("stroke " + std::to_string(i));
        // The keysym tells the navigation keys from the keypad's, which have keysyms of their own,
        // and the keycode below shows that the same physical key was pressed.
        EXPECT_EQ(presses[i].keysym, strokes[i].keysym);
        EXPECT_EQ(presses[i].text, strokes[i].text);
        EXPECT_EQ(presses[i].detail, viewerKeycode(strokes[i].keysym));
    }
    for (const auto& [keycode, count] : held)
        EXPECT_EQ(count, 0) << "key " << keycode;
    XCloseDisplay(viewer);
}

// The host's screen saver, the fixtures' stand-in on a session bus of the host's own, says the
// screen is locked: the window shows its lock panel over the picture until the screen saver
// says it is no longer.
TEST_P(StreamWindowDrivesHost, TheHostsLockedScreenShowsTheLockPanelUntilItIsUnlocked) {
    // With --print-address=1 the daemon writes its address to standard output, where readLine()
    // picks it up. The bus belongs to this test alone, so no real screen saver is asked.
    support::HelperProcess bus("/usr/bin/dbus-daemon",
                               {"--session", "--nofork", "--nopidfile", "--print-address=1"},
                               folder_.file("bus.log"), {.environment = {}, .talk = true});
    const std::optional<std::string> address = bus.readLine(15s);
    ASSERT_TRUE(address && !address->empty());
    support::HelperProcess screenSaver(
        "/usr/bin/python3", {std::string(FIXTURES_DIR) + "/fake-screensaver.py", "active"},
        folder_.file("fake-screensaver.log"),
        {.environment = {{"DBUS_SESSION_BUS_ADDRESS", *address}}, .talk = true});
    ASSERT_EQ(screenSaver.readLine(15s), std::string("ready"));
    // The address makes the host use this bus; the flag makes open() wait for the reported lock
    // and not for a picture.
    ASSERT_TRUE(open(
        {{QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QString::fromStdString(*address)}}, true));

    QQuickItem* panel = nullptr;
    ASSERT_TRUE(support::runMainQueueUntil(20s, [&] {
        panel = findShown(window_->window()->contentItem(), QStringLiteral("lockPanel"));
        return panel != nullptr;
    })) << "no lock panel";
    QQuickItem* title = findShown(panel, QStringLiteral("lockTitle"));
    ASSERT_NE(title, nullptr);
    // The panel names the host by the display name given to the window, not by its slug.
    EXPECT_EQ(title->property("text").toString(), QStringLiteral("Driven Host is Locked"));

    base::ChildProcessRequest unlock;
    unlock.program = QStringLiteral("/usr/bin/dbus-send");
    // --print-reply makes dbus-send wait for the answer, so its success means that the screen
    // saver has taken the call and not just that a message was sent.
    unlock.arguments = {QStringLiteral("--bus=") + QString::fromStdString(*address),
                        QStringLiteral("--type=method_call"), QStringLiteral("--print-reply"),
                        QStringLiteral("--dest=org.freedesktop.ScreenSaver"),
                        QStringLiteral("/org/freedesktop/ScreenSaver"),
                        QStringLiteral("org.freedesktop.ScreenSaver.SetActive"),
                        QStringLiteral("boolean:false")};
    unlock.timeout = 10s;
    ASSERT_TRUE(base::runProcess(unlock).succeeded());
    EXPECT_TRUE(support::runMainQueueUntil(20s, [&] {
        return !findShown(window_->window()->contentItem(), QStringLiteral("lockPanel"));
    })) << "the lock panel stayed";
    // Comes after the panel's disappearance because the picture starts only once the host is
    // unlocked, and with it isConnected() can come true.
    EXPECT_TRUE(
        support::runMainQueueUntil(30s, [&] { return window_->controller().isConnected(); }))
        << window_->controller().connectionState().toStdString();
}

// Runs every test of the fixture once per transport. The label goes into the route as its display
// text, while the enumerator decides whether datagrams are used.
INSTANTIATE_TEST_SUITE_P(
    Routes, StreamWindowDrivesHost,
    ::testing::Values(Route{"WebSocket", support::TestHostDatagrams::none, QStringLiteral("LAN")},
                      Route{"Datagrams", support::TestHostDatagrams::direct,
                            QStringLiteral("LAN·UDP")}),
    [](const ::testing::TestParamInfo<Route>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace shelltest
