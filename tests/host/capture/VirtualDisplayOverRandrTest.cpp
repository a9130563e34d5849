/*
 * Drives the virtual display manager against real X servers and checks the outcome through xrandr
 * as well as through the manager. Enabling a preset must add a monitor to the right of the host's
 * 1920x1080 screen, enlarge the screen to fit and store the id; disabling must undo this. The id
 * is an X atom whose name is the monitor's name, which links the two views. The Xvfb tests look at
 * geometry and refresh rate, the Xorg ones at whether the pointer can reach the new monitor.
 */
#include <gtest/gtest.h>

#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <string>

#include "HelperProcess.h"
#include "MainLoop.h"
#include "XorgDummyDisplay.h"
#include "XvfbDisplay.h"
#include "base/ChildProcess.h"
#include "host/VirtualDisplayIDStore.h"
#include "host/VirtualDisplayManager.h"
#include "platform/linux/RandrVirtualDisplaySystem.h"
#include "platform/linux/X11VirtualMonitors.h"

// Xlib last: its macros clash with Qt's headers.
#include <X11/Xlib.h>

namespace {

using host::VirtualDisplayManager;
using model::VirtualDisplayPreset;

// Drops the exit code, so a failed call shows up only as text that the caller's search does not
// find.
std::string xrandrOutput(const support::XvfbDisplay& xvfb, const QStringList& arguments) {
    return xvfb.xrandr(arguments).standardOutput.toStdString();
}

// The first line of plain xrandr output gives the screen's minimum, current and maximum size; the
// tests search it for the current one.
std::string screenLine(const support::XvfbDisplay& xvfb) {
    const std::string all = xrandrOutput(xvfb, {});
    return all.substr(0, all.find('\n'));
}

// Atoms belong to the server and not to one client, so a short connection of its own can look up
// an id that the manager obtained.
std::string atomName(const std::string& display, uint32_t atom) {
    Display* x = XOpenDisplay(display.c_str());
    char* text = XGetAtomName(x, atom);
    // Copied before XFree, as the text belongs to Xlib.
    std::string name = text ? text : "";
    XFree(text);
    XCloseDisplay(x);
    return name;
}

// Delayed activations come 0.2 s and 0.6 s after a change, on the main queue.
using support::runMainQueueFor;

TEST(VirtualDisplayOverRandr, ThePresetsBecomeMonitorsThatCaptureCanFind) {
    support::ScratchFolder folder;
    support::XvfbDisplay xvfb(folder, "5760x2400x24");
    xvfb.xrandr({"--fb", "1920x1080"});
    host::VirtualDisplayIDStore ids;
    VirtualDisplayManager manager(
        platform::makeRandrVirtualDisplays(QString::fromStdString(xvfb.name())), ids);
    ASSERT_TRUE(manager.isSupported());

    ASSERT_TRUE(manager.enable(VirtualDisplayPreset::fhd1080, 60));
    const uint32_t id = manager.activeDisplayID();
    const std::string name = atomName(xvfb.name(), id);
    // xrandr lists pixels/millimetres for width and height, then the offset: 1920 pixels over 597
    // mm, 1080 over 336 mm, placed at x 1920, y 0.
    EXPECT_NE(xrandrOutput(xvfb, {"--listmonitors"}).find(name + " 1920/597x1080/336+1920+0"),
              std::string::npos);
    // Host and virtual display side by side: 1920 + 1920 = 3840 wide.
    EXPECT_NE(screenLine(xvfb).find("current 3840 x 1080"), std::string::npos);
    EXPECT_EQ(ids.id(), id);
    // Longer than the later of the two delays, so both activations have run before the rate is
    // checked again.
    runMainQueueFor(std::chrono::milliseconds(750));
    EXPECT_EQ(manager.activeRefreshRate(), 60);
    EXPECT_EQ(platform::virtualMonitorGeometry(id)->refreshRate, 60);

    // The same display switches rate; a new size is a new monitor.
    ASSERT_TRUE(manager.updateRefreshRate(120));
    EXPECT_EQ(manager.activeDisplayID(), id);
    EXPECT_EQ(platform::virtualMonitorGeometry(id)->refreshRate, 120);
    ASSERT_TRUE(manager.enable(VirtualDisplayPreset::hd900, 60));
    EXPECT_NE(manager.activeDisplayID(), id);
    // The earlier monitor must be gone and not merely joined by the new one.
    EXPECT_EQ(xrandrOutput(xvfb, {"--listmonitors"}).find(name), std::string::npos);

    manager.disable();
    EXPECT_EQ(ids.id(), 0u);
    // Xvfb lists no monitor for the host's own screen here, so none at all remain.
    EXPECT_NE(xrandrOutput(xvfb, {"--listmonitors"}).find("Monitors: 0"), std::string::npos);
    EXPECT_NE(screenLine(xvfb).find("current 1920 x 1080"), std::string::npos);

    ASSERT_TRUE(manager.enable(VirtualDisplayPreset::fhd1080HiDPI, 120));
    const auto hiDPI = platform::virtualMonitorGeometry(manager.activeDisplayID());
    ASSERT_TRUE(hiDPI);
    // HiDPI doubles the pixels and not the points: 1920 by 1080 points are 3840 by 2160 pixels.
    EXPECT_EQ(
        std::tie(hiDPI->pointWidth, hiDPI->pointHeight, hiDPI->pixelWidth, hiDPI->pixelHeight),
        std::tuple(1920, 1080, 3840, 2160));
    EXPECT_NE(xrandrOutput(xvfb, {"--listmonitors"}).find("3840/597x2160/336+1920+0"),
              std::string::npos);
    // The activations still due find the manager alive and the display unchanged.
    runMainQueueFor(std::chrono::milliseconds(750));
    EXPECT_EQ(manager.activeRefreshRate(), 120);
}

TEST(VirtualDisplayOverRandr, EachPresetChangeTakesTheOldMonitorsPlaceAndTheScreenFitsIt) {
    support::ScratchFolder folder;
    support::XvfbDisplay xvfb(folder, "5760x2400x24");
    xvfb.xrandr({"--fb", "1920x1080"});
    host::VirtualDisplayIDStore ids;
    VirtualDisplayManager manager(
        platform::makeRandrVirtualDisplays(QString::fromStdString(xvfb.name())), ids);

    // Right of the host's screen every time, with no strip left where an earlier one was:
    // without that, the screen would outgrow its largest size by the second change.
    const struct {
        VirtualDisplayPreset preset;
        const char* monitor;
        // The width is 1920 plus the monitor's, the height the larger of the two: qhd1440 gives
        // 1920 + 2560 = 4480 by 1440, while hd900 stays at 1080 high. The last row repeats the
        // first, to see the screen shrink again after its largest size.
        const char* screen;
    } changes[] = {
        {VirtualDisplayPreset::fhd1080, "1920/597x1080/336+1920+0", "current 3840 x 1080"},
        {VirtualDisplayPreset::qhd1440, "2560/597x1440/336+1920+0", "current 4480 x 1440"},
        {VirtualDisplayPreset::hd900, "1600/597x900/336+1920+0", "current 3520 x 1080"},
        {VirtualDisplayPreset::fhd1080HiDPI, "3840/597x2160/336+1920+0", "current 5760 x 2160"},
        {VirtualDisplayPreset::fhd1080, "1920/597x1080/336+1920+0", "current 3840 x 1080"},
    };
    for (const auto& change : changes) {
        SCOPED_TRACE(change.monitor);
        // Enabled without disabling first, so the manager has to replace the old monitor itself.
        // Keeping its strip would need 1920 + 1920 + 2560 = 6400 pixels at the second change,
        // above the limit of 5760.
        ASSERT_TRUE(manager.enable(change.preset, 60));
        const std::string monitors = xrandrOutput(xvfb, {"--listmonitors"});
        EXPECT_NE(monitors.find("Monitors: 1"), std::string::npos) << monitors;
        EXPECT_NE(
            monitors.find(atomName(xvfb.name(), manager.activeDisplayID()) + " " + change.monitor),
            std::string::npos)
            << monitors;
        EXPECT_NE(screenLine(xvfb).find(change.screen), std::string::npos) << screenLine(xvfb);
    }

    // A size the screen cannot take leaves the display where and as it was.
    const uint32_t id = manager.activeDisplayID();
    // 1920 + 4000 = 5920 pixels, more than the 5760 the server was started with.
    const VirtualDisplayManager::DisplaySpec tooWide{4000, 1000, 4000, 1000, false, 60, 7};
    EXPECT_FALSE(manager.enableWithSpec(tooWide, std::nullopt));
    EXPECT_EQ(manager.activeDisplayID(), id);
    EXPECT_EQ(ids.id(), id);
    // The loop ended on fhd1080, so that is the monitor which must still be listed, under its old
    // name.
    EXPECT_NE(xrandrOutput(xvfb, {"--listmonitors"})
                  .find(atomName(xvfb.name(), id) + " 1920/597x1080/336+1920+0"),
              std::string::npos)
        << xrandrOutput(xvfb, {"--listmonitors"});
    EXPECT_NE(screenLine(xvfb).find("current 3840 x 1080"), std::string::npos) << screenLine(xvfb);
    ASSERT_TRUE(platform::virtualMonitorGeometry(id));

    manager.disable();
    EXPECT_NE(screenLine(xvfb).find("current 1920 x 1080"), std::string::npos) << screenLine(xvfb);
}

// Xorg keeps the pointer within its CRTCs, which a monitor without one would never get.
class VirtualDisplayOverXorg : public ::testing::Test {
protected:
    // Skips and does not fail where the dummy driver cannot run or lacks a spare output, since
    // that says nothing about the manager. A skip in SetUp also keeps the test body from running.
    void SetUp() override {
        std::string whyNot;
        xorg = support::XorgDummyDisplay::start(folder, whyNot);
        if (!xorg)
            GTEST_SKIP() << whyNot;
        const std::string outputs = xorg->xrandr({}).standardOutput.toStdString();
        if (outputs.find("DUMMY0 connected") == std::string::npos ||
            outputs.find("DUMMY1 disconnected") == std::string::npos)
            GTEST_SKIP() << "the dummy driver gives no CRTCs with spare outputs:\n" << outputs;
        // Fixes the host's screen at 1920x1080, the size from which all positions and screen
        // widths below are reckoned.
        ASSERT_EQ(xorg->xrandr({"--output", "DUMMY0", "--mode", "1920x1080", "--fb", "1920x1080"})
                      .exitCode,
                  0);
    }

    std::string listed(const QStringList& arguments = {"--listmonitors"}) const {
        return xorg->xrandr(arguments).standardOutput.toStdString();
    }
    std::string screen() const {
        const std::string all = listed({});
        return all.substr(0, all.find('\n'));
    }
    // Where the pointer ends up when moved the way input injection moves it.
    std::string pointerMovedTo(int x, int y) const {
        // Moving and asking in one xdotool run returns the position after the server has limited
        // it, as lines such as "X=1919".
        base::ChildProcessRequest request;
        request.program = "/usr/bin/xdotool";
        request.arguments = {"mousemove", QString::number(x), QString::number(y),
                             "getmouselocation", "--shell"};
        // Points xdotool at the test's own server and away from the desktop the tests may be
        // running on.
        request.setEnvironment = {{"DISPLAY", QString::fromStdString(xorg->name())}};
        request.timeout = std::chrono::seconds(10);
        const std::string out = base::runProcess(request).standardOutput.toStdString();
        const auto field = [&](const char* name) {
            const auto at = out.find(name);
            // Skips the two characters of the name and stops at the newline: in "X=1919\n" that is
            // 6 - 0 - 2 = 4 characters. A missing field becomes "?", which matches no expected
            // position.
            return at == std::string::npos ? std::string("?")
                                           : out.substr(at + 2, out.find('\n', at) - at - 2);
        };
        return field("X=") + "," + field("Y=");
    }

    support::ScratchFolder folder;
    std::unique_ptr<support::XorgDummyDisplay> xorg;
    host::VirtualDisplayIDStore ids;
};

TEST_F(VirtualDisplayOverXorg, TheMonitorIsShownOnASpareOutputSoThatThePointerReachesIt) {
    // Shows first that this server does hold the pointer back, at 1919, the last host column.
    // Otherwise reaching the new monitor later would prove nothing.
    ASSERT_EQ(pointerMovedTo(2500, 500), "1919,500") << "the pointer is not kept within the CRTCs";
    VirtualDisplayManager manager(
        platform::makeRandrVirtualDisplays(QString::fromStdString(xorg->name())), ids);
    ASSERT_TRUE(manager.isSupported());

    const struct {
        VirtualDisplayPreset preset;
        const char* monitor;
        const char* screen;
        // Each point lies inside the new monitor but outside the screen of the step before:
        // 4400,1400 does not fit in 3840 x 1080, nor 5700,2100 in 4480 x 1440.
        int x, y;
    } changes[] = {
        {VirtualDisplayPreset::fhd1080, "1920/597x1080/336+1920+0", "current 3840 x 1080", 2500,
         500},
        {VirtualDisplayPreset::qhd1440, "2560/597x1440/336+1920+0", "current 4480 x 1440", 4400,
         1400},
        {VirtualDisplayPreset::fhd1080HiDPI, "3840/597x2160/336+1920+0", "current 5760 x 2160",
         5700, 2100},
    };
    for (const auto& change : changes) {
        SCOPED_TRACE(change.monitor);
        ASSERT_TRUE(manager.enable(change.preset, 60));
        const std::string name = atomName(xorg->name(), manager.activeDisplayID());
        const std::string monitors = listed();
        const auto line = monitors.find(name + " " + change.monitor);
        ASSERT_NE(line, std::string::npos) << monitors;
        // Looks only at this monitor's own line, which must name an output; the host's line names
        // one anyway.
        EXPECT_NE(monitors.substr(line, monitors.find('\n', line) - line).find("DUMMY"),
                  std::string::npos)
            << monitors;
        // Three lines: the heading, the host's monitor and the virtual one. A monitor left from
        // the step before would make a fourth.
        EXPECT_EQ(std::count(monitors.begin(), monitors.end(), '\n'), 3) << monitors;
        EXPECT_NE(screen().find(change.screen), std::string::npos) << screen();
        EXPECT_EQ(pointerMovedTo(change.x, change.y),
                  std::to_string(change.x) + "," + std::to_string(change.y));
    }

    manager.disable();
    EXPECT_EQ(listed().find("QUORIX"), std::string::npos) << listed();
    // The verbose listing includes modes, so it also shows one left behind after its monitor is
    // gone.
    EXPECT_EQ(listed({"--verbose"}).find("QUORIX"), std::string::npos) << "a mode was left";
    EXPECT_NE(screen().find("current 1920 x 1080"), std::string::npos) << screen();
}

// Uses up all spare outputs, then expects the manager to refuse and to leave the screen as it was.
// The TAKEN mode is 1920x1080 at 148.5 MHz / (2200 * 1125) = 60 Hz.
TEST_F(VirtualDisplayOverXorg, WithoutASpareOutputTheDisplayIsUnsupported) {
    // Every output shows the host's screen, each on a CRTC of its own.
    ASSERT_EQ(xorg->xrandr({"--newmode", "TAKEN", "148.5", "1920", "2008", "2052", "2200", "1080",
                            "1084", "1089", "1125", "+hsync", "+vsync"})
                  .exitCode,
              0);
    QStringList everyOutput;
    // DUMMY0 already shows the host's screen, so this covers DUMMY1 to DUMMY15. A mode must be
    // added to an output before that output can be switched to it.
    for (int i = 1; i < 16; ++i) {
        const QString output = QString("DUMMY%1").arg(i);
        ASSERT_EQ(xorg->xrandr({"--addmode", output, "TAKEN"}).exitCode, 0);
        everyOutput << "--output" << output << "--mode"
                    << "TAKEN"
                    << "--same-as"
                    << "DUMMY0";
    }
    // A single xrandr call turns on all the collected outputs, each at the position of DUMMY0, so
    // the screen does not grow.
    const auto taken = xorg->xrandr(everyOutput);
    ASSERT_EQ(taken.exitCode, 0) << taken.standardError.toStdString();
    VirtualDisplayManager manager(
        platform::makeRandrVirtualDisplays(QString::fromStdString(xorg->name())), ids);

    EXPECT_FALSE(manager.isSupported());
    // Called in spite of the answer above, to check that enabling fails by itself and makes no
    // monitor.
    EXPECT_FALSE(manager.enable(VirtualDisplayPreset::fhd1080, 60));
    EXPECT_EQ(listed().find("QUORIX"), std::string::npos) << listed();
    EXPECT_NE(screen().find("current 1920 x 1080"), std::string::npos) << screen();
}

}  // namespace
