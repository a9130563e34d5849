/*
 * Runs the RandR virtual displays against a real Xvfb and checks the outcome from three sides:
 * what xrandr lists, what a separate Xlib client sees, and the registry that
 * virtualMonitorGeometry() reads. A display starts as a mere object, becomes a monitor to the
 * right of the screen through applySettings(), and takes that monitor away when it is destroyed.
 * The screen grows and shrinks along with it. Further tests cover leftovers of ended processes,
 * changes by other clients, a screen that cannot grow and a server that disappears.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "DisplayPrinters.h"
#include "HelperProcess.h"
#include "QtPrinters.h"
#include "XvfbDisplay.h"
#include "base/ChildProcess.h"
#include "platform/linux/RandrVirtualDisplaySystem.h"
#include "platform/linux/X11VirtualMonitors.h"

// Xlib last: its macros clash with Qt's headers.
#include <X11/Xlib.h>

namespace {

using platform::DisplayMode;
using platform::VirtualDisplayModeRequest;

struct Size {
    unsigned width = 0;
    unsigned height = 0;
    bool operator==(const Size&) const = default;
};
void PrintTo(const Size& s, std::ostream* os) {
    *os << s.width << 'x' << s.height;
}

// The test's own view of the server, as another client sees it.
class Client {
public:
    // A constructor cannot use ASSERT, so a failed connection throws. The destructor does not run
    // in that case and never sees a null display.
    explicit Client(const std::string& name) : display_(XOpenDisplay(name.c_str())) {
        if (!display_)
            throw std::runtime_error("cannot open " + name);
    }
    ~Client() { XCloseDisplay(display_); }

    Size screen() const {
        Window root = 0;
        int x = 0, y = 0;
        unsigned width = 0, height = 0, border = 0, depth = 0;
        // Asks the server each time. DisplayWidth() and DisplayHeight() would give the sizes Xlib
        // stored at connection time, which go stale once another client resizes the screen.
        XGetGeometry(display_, DefaultRootWindow(display_), &root, &x, &y, &width, &height, &border,
                     &depth);
        return {width, height};
    }
    std::string atomName(uint32_t atom) const {
        // Xlib allocates the text and the caller has to release it with XFree, hence the copy into
        // a string first.
        char* text = XGetAtomName(display_, atom);
        std::string name = text ? text : "";
        XFree(text);
        return name;
    }
    uint32_t atom(const char* name) const {
        // With False a missing name is interned, so even a name that no monitor has gives a valid,
        // nonzero atom.
        return static_cast<uint32_t>(XInternAtom(display_, name, False));
    }

private:
    Display* display_;
};

std::string monitorsListed(const support::XvfbDisplay& xvfb) {
    return xvfb.xrandr({"--listmonitors"}).standardOutput.toStdString();
}

platform::VirtualDisplayDescriptor descriptor(double widthMillimeters) {
    platform::VirtualDisplayDescriptor d;
    d.name = QStringLiteral("Quorix Virtual Display");
    d.widthMillimeters = widthMillimeters;
    // The height is the same for all descriptors and comes back as the "/336" in the monitor
    // geometries below. The width in millimetres is up to the caller.
    d.heightMillimeters = 336;
    return d;
}

// The order matters: after applySettings() the first entry is the current mode, here the one at
// 120.
const std::vector<VirtualDisplayModeRequest> kFullHD{{1920, 1080, 120}, {1920, 1080, 60}};
// Sizes in pixels. With HiDPI on, all four become modes of 1920x1080 points, two of them with
// 3840x2160 pixels.
const std::vector<VirtualDisplayModeRequest> kHiDPI{
    {3840, 2160, 120}, {1920, 1080, 120}, {3840, 2160, 60}, {1920, 1080, 60}};

// Xvfb fixes its largest screen at start: it starts large and is shrunk to a desktop's size,
// which leaves it without any monitor of its own.
class RandrVirtualDisplaySystemTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Makes room to grow: from 1920x1080 up to the 5760x2400 the server was started with. The
        // assertions stop a test early if the resize did not take or the system finds no support.
        xvfb.xrandr({"--fb", "1920x1080"});
        ASSERT_EQ(client.screen(), (Size{1920, 1080}));
        ASSERT_TRUE(system->isSupported());
    }

    // The members depend on one another in this order. They are destroyed in reverse, so the
    // system and the client let go of the server before it ends, and the folder goes last.
    support::ScratchFolder folder;
    support::XvfbDisplay xvfb{folder, "5760x2400x24"};
    Client client{xvfb.name()};
    std::shared_ptr<platform::VirtualDisplaySystem> system =
        platform::makeRandrVirtualDisplays(QString::fromStdString(xvfb.name()));
};

TEST_F(RandrVirtualDisplaySystemTest, ADisplayIsAMonitorRightOfTheScreenUntilItGoes) {
    auto display = system->makeDisplay(descriptor(597), nullptr);
    // Making a display does not touch the server yet. Its ID is 0 until applySettings() succeeds.
    EXPECT_EQ(display->displayID(), 0u);
    EXPECT_EQ(monitorsListed(xvfb).find("QUORIX"), std::string::npos);

    ASSERT_TRUE(display->applySettings(false, kFullHD));
    const uint32_t id = display->displayID();
    ASSERT_NE(id, 0u);
    const std::string name = client.atomName(id);
    EXPECT_EQ(name.rfind("QUORIX-VIRTUAL-", 0), 0u) << name;
    // xrandr writes pixels/millimetres for each side, then the offset: 1920 pixels over 597 mm,
    // 1080 over 336 mm, placed at x = 1920 where the desktop ends.
    EXPECT_NE(monitorsListed(xvfb).find(name + " 1920/597x1080/336+1920+0"), std::string::npos)
        << monitorsListed(xvfb);
    // 1920 of desktop plus 1920 of display gives 3840. Both are 1080 high.
    EXPECT_EQ(client.screen(), (Size{3840, 1080}));
    EXPECT_FALSE(display->applySettings(false, kFullHD)) << "a display is set up once";

    const auto published = platform::virtualMonitorGeometry(id);
    ASSERT_TRUE(published);
    EXPECT_EQ(std::tie(published->pointWidth, published->pointHeight, published->pixelWidth,
                       published->pixelHeight, published->refreshRate),
              std::tuple(1920, 1080, 1920, 1080, 120.0));
    EXPECT_EQ(system->currentMode(id), (DisplayMode{1920, 1080, 1920, 1080, 120}));
    EXPECT_EQ(system->allModes(id), (std::vector<DisplayMode>{{1920, 1080, 1920, 1080, 120},
                                                              {1920, 1080, 1920, 1080, 60}}));

    // Only the rate is recorded: capture learns it from the registry.
    EXPECT_TRUE(system->configureMode(id, {1920, 1080, 1920, 1080, 60}));
    EXPECT_EQ(system->currentMode(id), (DisplayMode{1920, 1080, 1920, 1080, 60}));
    EXPECT_EQ(platform::virtualMonitorGeometry(id)->refreshRate, 60);
    // 1600x900 is not among the modes the display was set up with, so it is refused and the mode
    // stays.
    EXPECT_FALSE(system->configureMode(id, {1600, 900, 1600, 900, 60}));
    system->setModeDirectly(id, {1920, 1080, 1920, 1080, 120});
    // setModeDirectly() has no result to check, so its effect is read back as the current mode.
    EXPECT_EQ(system->currentMode(id)->refreshRate, 120);

    // Destroying the display undoes all of it: the monitor, the added width and the registry
    // entry. The old ID then counts as unknown.
    display.reset();
    EXPECT_EQ(monitorsListed(xvfb).find(name), std::string::npos);
    EXPECT_EQ(client.screen(), (Size{1920, 1080}));
    EXPECT_FALSE(platform::virtualMonitorGeometry(id));
    EXPECT_FALSE(system->currentMode(id));
    EXPECT_FALSE(system->configureMode(id, {1920, 1080, 1920, 1080, 60}));
}

TEST_F(RandrVirtualDisplaySystemTest, AHiDPIDisplayHasTwiceItsPointsInPixels) {
    auto display = system->makeDisplay(descriptor(597), nullptr);
    ASSERT_TRUE(display->applySettings(true, kHiDPI));
    const uint32_t id = display->displayID();

    EXPECT_NE(monitorsListed(xvfb).find(client.atomName(id) + " 3840/597x2160/336+1920+0"),
              std::string::npos)
        << monitorsListed(xvfb);
    // The monitor takes its size in pixels: 1920 + 3840 = 5760 wide, which is the server's limit,
    // and as high as the taller of 1080 and 2160.
    EXPECT_EQ(client.screen(), (Size{5760, 2160}));
    const auto published = platform::virtualMonitorGeometry(id);
    ASSERT_TRUE(published);
    EXPECT_EQ(std::tie(published->pointWidth, published->pointHeight, published->pixelWidth,
                       published->pixelHeight),
              std::tuple(1920, 1080, 3840, 2160));
    EXPECT_EQ(system->allModes(id), (std::vector<DisplayMode>{{1920, 1080, 3840, 2160, 120},
                                                              {1920, 1080, 1920, 1080, 120},
                                                              {1920, 1080, 3840, 2160, 60},
                                                              {1920, 1080, 1920, 1080, 60}}));
    EXPECT_EQ(system->currentMode(id), (DisplayMode{1920, 1080, 3840, 2160, 120}));
}

TEST_F(RandrVirtualDisplaySystemTest, EachDisplayGetsANewIdAndTheScreenShrinksWhenTheLastGoes) {
    auto first = system->makeDisplay(descriptor(597), nullptr);
    ASSERT_TRUE(first->applySettings(false, kFullHD));
    auto second = system->makeDisplay(descriptor(597), nullptr);
    ASSERT_TRUE(second->applySettings(false, {{1600, 900, 60}}));
    EXPECT_NE(second->displayID(), first->displayID());
    const std::string firstName = client.atomName(first->displayID());
    const std::string secondName = client.atomName(second->displayID());
    // The second display starts where the first one ends, at 1920 + 1920 = 3840, and brings the
    // screen to 3840 + 1600 = 5440.
    EXPECT_NE(monitorsListed(xvfb).find(secondName + " 1600/597x900/336+3840+0"),
              std::string::npos);
    EXPECT_EQ(client.screen(), (Size{5440, 1080}));

    // The second still needs the area right of the first.
    first.reset();
    EXPECT_EQ(monitorsListed(xvfb).find(firstName), std::string::npos);
    EXPECT_NE(monitorsListed(xvfb).find(secondName), std::string::npos);
    EXPECT_EQ(client.screen(), (Size{5440, 1080}));

    second.reset();
    // With no display left, the screen falls back to the desktop's size in one step, from 5440 to
    // 1920.
    EXPECT_EQ(client.screen(), (Size{1920, 1080}));
}

TEST_F(RandrVirtualDisplaySystemTest, ADisplayThatDoesNotFitLeavesTheServerAsItWas) {
    // Each mode breaks one limit of the 5760x2400 server: 1920 + 4000 = 5920 is too wide, and 2401
    // is one row too high.
    for (const VirtualDisplayModeRequest mode :
         {VirtualDisplayModeRequest{4000, 1000, 60}, VirtualDisplayModeRequest{1600, 2401, 60}}) {
        auto display = system->makeDisplay(descriptor(900), nullptr);
        EXPECT_FALSE(display->applySettings(false, {mode}));
        EXPECT_EQ(display->displayID(), 0u);
    }
    // A display without any mode is refused as well.
    EXPECT_FALSE(system->makeDisplay(descriptor(597), nullptr)->applySettings(false, {}));
    EXPECT_EQ(client.screen(), (Size{1920, 1080}));
    // The shrunk Xvfb has no monitor of its own, so a count of 0 shows that no half-made one
    // stayed behind.
    EXPECT_NE(monitorsListed(xvfb).find("Monitors: 0"), std::string::npos);
}

TEST_F(RandrVirtualDisplaySystemTest, WhatAnotherClientChangedIsLeftAsItIs) {
    {
        auto display = system->makeDisplay(descriptor(597), nullptr);
        ASSERT_TRUE(display->applySettings(false, kFullHD));
        const std::string name = client.atomName(display->displayID());
        // The display had made the screen 3840x1080. Another client now picks a different size,
        // and removing the display must not overwrite that choice.
        xvfb.xrandr({"--fb", "4000x1200"});
        ASSERT_EQ(client.screen(), (Size{4000, 1200}));

        display.reset();
        EXPECT_EQ(monitorsListed(xvfb).find(name), std::string::npos);
        EXPECT_EQ(client.screen(), (Size{4000, 1200}));
    }
    xvfb.xrandr({"--fb", "1920x1080"});
    {
        // The server refuses to delete a monitor that is gone already; the process lives on.
        auto display = system->makeDisplay(descriptor(597), nullptr);
        ASSERT_TRUE(display->applySettings(false, kFullHD));
        const std::string name = client.atomName(display->displayID());
        xvfb.xrandr({"--delmonitor", QString::fromStdString(name)});
        ASSERT_EQ(monitorsListed(xvfb).find(name), std::string::npos);

        display.reset();
        // The screen still has the size the display gave it, so it shrinks even though the monitor
        // was removed by someone else.
        EXPECT_EQ(client.screen(), (Size{1920, 1080}));
    }
}

// The pid of a process that has ended.
pid_t endedPid() {
    const pid_t pid = fork();
    // _exit() skips the exit handlers and buffered output that the child inherited from the test
    // program.
    if (pid == 0)
        _exit(0);
    // Until it is waited for, the ended child stays a zombie whose pid still counts as existing.
    waitpid(pid, nullptr, 0);
    return pid;
}

TEST_F(RandrVirtualDisplaySystemTest, WhatAnEndedRunLeftIsRemovedAndTheScreenShrinks) {
    // Another system object is another run: the fixture's has reached the server already.
    const auto leftover = [](pid_t pid, const char* rest) {
        // The pid follows the prefix in decimal and tells whose monitor it is, as in
        // "QUORIX-VIRTUAL-1234-5f3a-1" for process 1234.
        return "QUORIX-VIRTUAL-" + std::to_string(pid) + rest;
    };
    const std::string ended = leftover(endedPid(), "-5f3a-1");
    const std::string live = leftover(getpid(), "-77-2");
    // Carries no pid of its own in that place, so nothing shows that its owner has ended and it
    // has to be kept.
    const std::string ofAnOlderKind = "QUORIX-VIRTUAL-5f3a-3";
    // The host's own screen, which Xvfb shows with no CRTC: a monitor of another client.
    const std::pair<std::string, std::string> desk{"DESK", "1920/508x1080/286+0+0"};
    // In the second case the removed monitor leaves a gap from 1920 to 4480, but the live one
    // reaches 4480 + 1280 = 5760, so the width stays and only the height drops, from 1440 to 1080.
    // In the third the monitors end at 3940, yet the screen keeps its 4000, because it is resized
    // only after a removal.
    const struct {
        std::vector<std::pair<std::string, std::string>> monitors;  // name, geometry
        Size screenBefore;
        Size screenAfter;
        std::vector<std::string> kept;
    } cases[] = {
        {{desk, {ended, "1920/597x1080/336+1920+0"}}, {3840, 1080}, {1920, 1080}, {"DESK"}},
        // What the rest covers stays.
        {{desk, {ended, "2560/597x1440/336+1920+0"}, {live, "1280/597x720/336+4480+0"}},
         {5760, 1440},
         {5760, 1080},
         {"DESK", live}},
        // With nothing removed, the screen keeps its size.
        {{desk, {live, "1920/597x1080/336+1920+0"}, {ofAnOlderKind, "100/10x100/10+3840+0"}},
         {4000, 1200},
         {4000, 1200},
         {"DESK", live, ofAnOlderKind}},
    };
    for (const auto& c : cases) {
        // The second monitor's geometry differs from case to case and so tells in a failure which
        // one it was.
        SCOPED_TRACE(c.monitors[1].second);
        xvfb.xrandr(
            {"--fb", QString("%1x%2").arg(c.screenBefore.width).arg(c.screenBefore.height)});
        for (const auto& [name, geometry] : c.monitors)
            xvfb.xrandr({"--setmonitor", QString::fromStdString(name),
                         QString::fromStdString(geometry), "none"});
        ASSERT_EQ(client.screen(), c.screenBefore);

        const auto later = platform::makeRandrVirtualDisplays(QString::fromStdString(xvfb.name()));
        // Its first look at the server, here whether it can grow, finds what is left.
        later->isSupported();
        EXPECT_EQ(monitorsListed(xvfb).find(ended), std::string::npos) << monitorsListed(xvfb);
        for (const std::string& name : c.kept)
            EXPECT_NE(monitorsListed(xvfb).find(name), std::string::npos) << monitorsListed(xvfb);
        EXPECT_EQ(client.screen(), c.screenAfter);

        // Clears the server for the next case, which sets up monitors under the same names again.
        for (const std::string& name : c.kept)
            xvfb.xrandr({"--delmonitor", QString::fromStdString(name)});
    }
}

TEST(RandrVirtualDisplaySystem, AScreenAtItsLargestSizeIsUnsupportedAndItsMonitorHasOneMode) {
    support::ScratchFolder folder;
    // Not shrunk, unlike in the fixture, so Xvfb keeps its own monitor, "screen", and there is no
    // room to grow.
    support::XvfbDisplay xvfb(folder, "1920x1080x24");
    Client client(xvfb.name());
    const auto system = platform::makeRandrVirtualDisplays(QString::fromStdString(xvfb.name()));

    EXPECT_FALSE(system->isSupported());
    EXPECT_FALSE(system->makeDisplay(descriptor(597), nullptr)->applySettings(false, kFullHD));

    // Xvfb's own monitor, whose mode reports no rate.
    const uint32_t screen = client.atom("screen");
    const DisplayMode mode{1920, 1080, 1920, 1080, 0};
    EXPECT_EQ(system->currentMode(screen), mode);
    EXPECT_EQ(system->allModes(screen), std::vector{mode});
    // Even the mode the monitor already has is refused, since it is not one of the virtual
    // displays.
    EXPECT_FALSE(system->configureMode(screen, mode));
    system->setModeDirectly(screen, mode);
    EXPECT_EQ(client.screen(), (Size{1920, 1080}));

    const uint32_t unknown = client.atom("NO-SUCH-MONITOR");
    EXPECT_FALSE(system->currentMode(unknown));
    EXPECT_FALSE(system->allModes(unknown));
    EXPECT_FALSE(system->configureMode(unknown, mode));
}

TEST(RandrVirtualDisplaySystem, AServerThatGoesFailsTheCallsWithoutEndingTheProcess) {
    support::ScratchFolder folder;
    auto xvfb = std::make_unique<support::XvfbDisplay>(folder, "5760x2400x24",
                                                       support::DisplayNumber::NotReusedAfterwards);
    // The name is copied out because it is needed after the server object is gone.
    const std::string name = xvfb->name();
    xvfb->xrandr({"--fb", "1920x1080"});
    const auto system = platform::makeRandrVirtualDisplays(QString::fromStdString(name));
    auto display = system->makeDisplay(descriptor(597), nullptr);
    ASSERT_TRUE(display->applySettings(false, kFullHD));
    const uint32_t id = display->displayID();

    // Xlib's default reaction to a lost connection is to exit the process, so reaching the lines
    // below is already part of the test.
    xvfb.reset();
    EXPECT_FALSE(system->isSupported());
    EXPECT_FALSE(system->makeDisplay(descriptor(597), nullptr)->applySettings(false, kFullHD));
    EXPECT_FALSE(system->currentMode(0));
    // The monitor can no longer be deleted on the server, but the registry entry lives in this
    // process and must still go.
    display.reset();
    EXPECT_FALSE(platform::virtualMonitorGeometry(id));
}

}  // namespace
