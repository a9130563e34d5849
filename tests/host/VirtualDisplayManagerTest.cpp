/*
 * Drives the virtual display manager against a fake display system that records descriptors,
 * applied settings and mode calls. Enabling turns a preset or a spec into a descriptor and a list
 * of modes, puts the new display's id into a shared store, and activates the closest mode at once
 * and twice more later. Tests therefore compare three places: the manager's own state, the id
 * store and the fake. A replacement must be live before the old display goes, and a failed one
 * must leave the old display untouched. The later activations arrive on the main queue, so tests
 * about them have to run that queue themselves.
 */
#include <gtest/gtest.h>

#include <QEventLoop>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <tuple>
#include <vector>

#include "DisplayPrinters.h"
#include "FakeVirtualDisplaySystem.h"
#include "MainLoop.h"
#include "QtPrinters.h"
#include "host/VirtualDisplayIDStore.h"
#include "host/VirtualDisplayManager.h"

namespace host {
// Lets GoogleTest print a readable spec when a comparison fails. It is found by argument-dependent
// lookup, so it has to stay in the namespace of the type. The stream goes back to decimal at the
// end, or later numbers would print in hex.
void PrintTo(const VirtualDisplayManager::DisplaySpec& s, std::ostream* os) {
    *os << s.logicalWidth << 'x' << s.logicalHeight << " pt, " << s.pixelWidth << 'x'
        << s.pixelHeight << " px" << (s.isHiDPI ? " HiDPI " : " ") << s.refreshRate << " Hz #"
        << std::hex << s.serialNum << std::dec;
}
}  // namespace host

namespace {

using host::VirtualDisplayManager;
using model::VirtualDisplayPreset;
using platform::DisplayMode;
using Spec = VirtualDisplayManager::DisplaySpec;
using ModeCall = FakeVirtualDisplaySystem::ModeCall;
using Modes = std::vector<std::tuple<uint32_t, uint32_t, double>>;

// The presets count up from this serial: hd900 has it unchanged, fhd1080 adds 1, fhd1080HiDPI adds
// 2 and qhd1440 adds 3.
constexpr uint32_t kFirstSerial = 0x20261001;

// Reduces mode requests to tuples, which can be compared with a literal list; the order is kept
// and so is part of each check.
Modes sizes(const std::vector<platform::VirtualDisplayModeRequest>& modes) {
    Modes out;
    for (const auto& mode : modes)
        out.emplace_back(mode.width, mode.height, mode.refreshRate);
    return out;
}

// Delayed activations come 0.2 s and 0.6 s after a change, on the main queue.
using support::runMainQueueFor;
// Outlasts the later activation at 600 ms by 150 ms, so both have had their turn.
constexpr std::chrono::milliseconds kPastDelayedActivations{750};

// A plain struct, so that table tests can build a fresh one for each case. The manager is declared
// last because it is built from the other two; it is also destroyed first, while the id store it
// clears still exists.
struct Fixture {
    std::shared_ptr<FakeVirtualDisplaySystem> system = std::make_shared<FakeVirtualDisplaySystem>();
    host::VirtualDisplayIDStore ids;
    VirtualDisplayManager manager{system, ids};
};

// Inherits the fixture's members, so single-case tests use system, ids and manager by name.
class VirtualDisplayManagerTest : public ::testing::Test, protected Fixture {};

TEST_F(VirtualDisplayManagerTest, TheHiDPIPresetAsksForPointsBackedByTwiceThePixels) {
    ASSERT_TRUE(manager.enable(VirtualDisplayPreset::fhd1080HiDPI, 120));
    ASSERT_EQ(system->displays.size(), 1u);
    const auto& display = *system->displays[0];
    const auto& descriptor = display.descriptor;
    EXPECT_EQ(descriptor.name, "Quorix Virtual Display");
    EXPECT_EQ(descriptor.maxPixelsWide, 3840u);
    EXPECT_EQ(descriptor.maxPixelsHigh, 2400u);
    EXPECT_EQ(descriptor.widthMillimeters, 597);
    EXPECT_EQ(descriptor.heightMillimeters, 336);
    EXPECT_EQ(descriptor.vendorID, 0x5155u);
    EXPECT_EQ(descriptor.productID, 1u);
    EXPECT_EQ(descriptor.serialNum, kFirstSerial + 2);
    EXPECT_EQ(std::tie(descriptor.redPrimary.x, descriptor.redPrimary.y), std::tuple(0.64, 0.33));
    EXPECT_EQ(std::tie(descriptor.greenPrimary.x, descriptor.greenPrimary.y),
              std::tuple(0.30, 0.60));
    EXPECT_EQ(std::tie(descriptor.bluePrimary.x, descriptor.bluePrimary.y), std::tuple(0.15, 0.06));
    EXPECT_EQ(std::tie(descriptor.whitePoint.x, descriptor.whitePoint.y),
              std::tuple(0.3127, 0.329));

    // A single entry means the first settings were accepted; a refusal at 120 Hz would have led to
    // a second attempt.
    ASSERT_EQ(display.applied.size(), 1u);
    EXPECT_TRUE(display.applied[0].hiDPI);
    // The higher rate comes first, and within each rate the full pixel size comes before the size
    // in points.
    EXPECT_EQ(sizes(display.applied[0].modes),
              (Modes{{3840, 2160, 120}, {1920, 1080, 120}, {3840, 2160, 60}, {1920, 1080, 60}}));

    EXPECT_EQ(manager.activeSpec(), (Spec{1920, 1080, 3840, 2160, true, 120, kFirstSerial + 2}));
    EXPECT_EQ(manager.activePreset(), VirtualDisplayPreset::fhd1080HiDPI);
    // Zero stands for no display, so without this check the two comparisons below could agree on
    // nothing at all.
    EXPECT_NE(display.id, 0u);
    EXPECT_EQ(manager.activeDisplayID(), display.id);
    EXPECT_EQ(ids.id(), display.id);
    // The display came up in no particular mode; the HiDPI one at 120 Hz was made its own.
    EXPECT_EQ(system->modeCalls, (std::vector{ModeCall{ModeCall::Kind::configure, display.id,
                                                       DisplayMode{1920, 1080, 3840, 2160, 120}}}));
    EXPECT_EQ(manager.activeRefreshRate(), 120);
}

// The preferred rate is turned into one of two: 90 Hz and above give 120, anything lower gives 60.
// So 89 becomes 60, 90 becomes 120, 30 becomes 60 and 144 becomes 120. Modes for both rates are
// requested in each case, which later allows a switch without a new display.
TEST_F(VirtualDisplayManagerTest, EachPresetHasItsSizeSerialAndARateFromThePreferredOne) {
    const struct {
        VirtualDisplayPreset preset;
        double preferred;
        Spec spec;
        Modes modes;
    } cases[] = {
        {VirtualDisplayPreset::hd900,
         89,
         {1600, 900, 1600, 900, false, 60, kFirstSerial},
         {{1600, 900, 120}, {1600, 900, 60}}},
        {VirtualDisplayPreset::fhd1080,
         90,
         {1920, 1080, 1920, 1080, false, 120, kFirstSerial + 1},
         {{1920, 1080, 120}, {1920, 1080, 60}}},
        {VirtualDisplayPreset::fhd1080HiDPI,
         30,
         {1920, 1080, 3840, 2160, true, 60, kFirstSerial + 2},
         {{3840, 2160, 120}, {1920, 1080, 120}, {3840, 2160, 60}, {1920, 1080, 60}}},
        {VirtualDisplayPreset::qhd1440,
         144,
         {2560, 1440, 2560, 1440, false, 120, kFirstSerial + 3},
         {{2560, 1440, 120}, {2560, 1440, 60}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(model::rawValue(c.preset).toStdString());
        // A new fixture hides the inherited state, so displays[0] is this case's display and
        // nothing is left from the case before.
        Fixture f;
        ASSERT_TRUE(f.manager.enable(c.preset, c.preferred));
        EXPECT_EQ(f.manager.activeSpec(), c.spec);
        EXPECT_EQ(f.manager.activeRefreshRate(), c.spec.refreshRate);
        EXPECT_EQ(f.manager.activePreset(), c.preset);
        EXPECT_EQ(f.system->displays[0]->applied[0].hiDPI, c.spec.isHiDPI);
        EXPECT_EQ(sizes(f.system->displays[0]->applied[0].modes), c.modes);
    }
}

// The height is fixed at 336 mm and the width follows the aspect, rounded and held within 200 to
// 900. For 1600x900 that is 336 * 16 / 9 = 597; 4000x1000 would be 1344 and is cut to 900;
// 500x1000 would be 168 and is raised to 200; 2560x1600 gives 537.6, so 538. The pixel maximum is
// at least 3840x2400, and each side grows by itself when the spec needs more.
TEST_F(VirtualDisplayManagerTest, PhysicalSizeKeepsTheAspectWithin200To900MmAndMaxPixelsAFloor) {
    const struct {
        Spec spec;
        double widthMillimeters;
        uint32_t maxWide, maxHigh;
    } cases[] = {
        {{1600, 900, 1600, 900, false, 60, 1}, 597, 3840, 2400},
        {{4000, 1000, 4000, 1000, false, 60, 1}, 900, 4000, 2400},
        {{500, 1000, 500, 1000, false, 60, 1}, 200, 3840, 2400},
        {{2560, 1600, 5120, 3200, true, 60, 1}, 538, 5120, 3200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.spec));
        Fixture f;
        ASSERT_TRUE(f.manager.enableWithSpec(c.spec, std::nullopt));
        const auto& descriptor = f.system->displays[0]->descriptor;
        EXPECT_EQ(descriptor.widthMillimeters, c.widthMillimeters);
        EXPECT_EQ(descriptor.heightMillimeters, 336);
        EXPECT_EQ(descriptor.maxPixelsWide, c.maxWide);
        EXPECT_EQ(descriptor.maxPixelsHigh, c.maxHigh);
        EXPECT_EQ(f.manager.activePreset(), std::nullopt);
    }
}

// One spec has a height of zero. The other has a width of 2^33, which does not fit a mode's 32-bit
// width and would become 0 if it were cut down. Both must be refused before a display or an id
// exists.
TEST_F(VirtualDisplayManagerTest, ASizeNoModeCanCarryIsRefused) {
    EXPECT_FALSE(manager.enableWithSpec({1920, 0, 1920, 0, false, 60, 1}, std::nullopt));
    EXPECT_FALSE(
        manager.enableWithSpec({uint64_t{1} << 33, 1080, 1920, 1080, false, 60, 1}, std::nullopt));
    EXPECT_EQ(system->liveCount(), 0u);
    EXPECT_EQ(ids.id(), 0u);
}

TEST_F(VirtualDisplayManagerTest,
       AskingForTheLiveSizeAndRateAgainKeepsTheDisplayAndReappliesItsMode) {
    ASSERT_TRUE(manager.enable(VirtualDisplayPreset::fhd1080, 120));
    const uint32_t id = manager.activeDisplayID();
    // The fake counts how often the current mode is asked for, which happens once per activation.
    // The count shows that a mode was applied again even when no mode call was needed.
    const int queries = system->displays[0]->currentModeQueries;

    ASSERT_TRUE(manager.enable(VirtualDisplayPreset::fhd1080, 120));
    // The spec matches the live display, so it is kept and the preset passed here is ignored: the
    // active one stays fhd1080.
    ASSERT_TRUE(manager.enableWithSpec(*manager.activeSpec(), VirtualDisplayPreset::qhd1440));

    EXPECT_EQ(system->displays.size(), 1u);
    EXPECT_FALSE(system->displays[0]->removed);
    EXPECT_EQ(manager.activeDisplayID(), id);
    EXPECT_EQ(ids.id(), id);
    EXPECT_EQ(system->displays[0]->currentModeQueries, queries + 2);
    EXPECT_EQ(manager.activePreset(), VirtualDisplayPreset::fhd1080);
}

// The first attempt carries all four modes and is refused because of the 120 Hz ones. The second
// carries just the two 60 Hz modes, still as HiDPI, on the same display object. The spec must then
// report the rate reached, 60, not the rate asked for.
TEST_F(VirtualDisplayManagerTest, RefusedHighRateModesFallBackToSixtyHertzOnTheSameDisplay) {
    system->refusedRate = 120;
    ASSERT_TRUE(manager.enable(VirtualDisplayPreset::fhd1080HiDPI, 120));

    ASSERT_EQ(system->displays.size(), 1u);
    const auto& applied = system->displays[0]->applied;
    ASSERT_EQ(applied.size(), 2u);
    EXPECT_EQ(applied[0].modes.size(), 4u);
    EXPECT_TRUE(applied[1].hiDPI);
    EXPECT_EQ(sizes(applied[1].modes), (Modes{{3840, 2160, 60}, {1920, 1080, 60}}));
    EXPECT_EQ(manager.activeSpec()->refreshRate, 60);
    EXPECT_EQ(manager.activeRefreshRate(), 60);
    EXPECT_EQ(ids.id(), system->displays[0]->id);
}

TEST_F(VirtualDisplayManagerTest, AFailedEnableLeavesThePreviousDisplayLive) {
    const struct {
        const char* what;
        std::function<void(FakeVirtualDisplaySystem&)> fail;
    } cases[] = {
        {"unsupported", [](auto& s) { s.supported = false; }},
        {"no display object", [](auto& s) { s.refuseMakeDisplay = true; }},
        {"settings refused at every rate", [](auto& s) { s.refuseAllSettings = true; }},
        {"no display id", [](auto& s) { s.reportZeroID = true; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f;
        ASSERT_TRUE(f.manager.enable(VirtualDisplayPreset::fhd1080, 60));
        const uint32_t id = f.manager.activeDisplayID();
        const Spec spec = *f.manager.activeSpec();
        // The fault is switched on only now, so the first display came up normally and there is
        // something to preserve.
        c.fail(*f.system);

        EXPECT_FALSE(f.manager.enable(VirtualDisplayPreset::qhd1440, 120));
        EXPECT_EQ(f.manager.activeDisplayID(), id);
        EXPECT_EQ(f.ids.id(), id);
        EXPECT_EQ(f.manager.activeSpec(), spec);
        EXPECT_EQ(f.manager.activePreset(), VirtualDisplayPreset::fhd1080);
        EXPECT_FALSE(f.system->displays[0]->removed);
        EXPECT_EQ(f.system->liveCount(), 1u);

        // With no display left to fall back on, the same fault must leave the manager empty,
        // including the id store.
        f.manager.disable();
        EXPECT_FALSE(f.manager.enable(VirtualDisplayPreset::fhd1080, 60));
        EXPECT_EQ(f.manager.activeDisplayID(), 0u);
        EXPECT_EQ(f.ids.id(), 0u);
        EXPECT_EQ(f.manager.activeSpec(), std::nullopt);
    }
}

TEST_F(VirtualDisplayManagerTest, ANewSizeReplacesTheDisplayOnlyOnceTheNewOneIsLive) {
    ASSERT_TRUE(manager.enable(VirtualDisplayPreset::fhd1080, 60));
    const uint32_t first = manager.activeDisplayID();
    ASSERT_TRUE(manager.enable(VirtualDisplayPreset::qhd1440, 60));

    ASSERT_EQ(system->displays.size(), 2u);
    // When the new display had its settings applied, one other was still live: the old one goes
    // only after the new one has succeeded.
    EXPECT_EQ(system->displays[1]->othersLiveAtApply, 1u);
    EXPECT_TRUE(system->displays[0]->removed);
    EXPECT_NE(manager.activeDisplayID(), first);
    EXPECT_EQ(ids.id(), manager.activeDisplayID());
    EXPECT_EQ(manager.activePreset(), VirtualDisplayPreset::qhd1440);
    EXPECT_EQ(manager.activeSpec()->logicalWidth, 2560u);
}

TEST_F(VirtualDisplayManagerTest, UpdateRefreshRateNeedsALiveDisplay) {
    EXPECT_FALSE(manager.updateRefreshRate(120));
    // The refused call must not create a display as a side effect.
    EXPECT_TRUE(system->displays.empty());
}

TEST_F(VirtualDisplayManagerTest, UpdateRefreshRateWithin1HzOfTheTargetKeepsEverything) {
    // A display that lists no mode at all: only the 1 Hz rule keeps it.
    system->offeredModes = std::vector<DisplayMode>{};
    // A request for 90 becomes a target of 120, and 119.5 is 0.5 Hz away from it, so the display
    // counts as already right. The spec keeps its 119.5 and is not rounded to 120.
    const Spec spec{1920, 1080, 1920, 1080, false, 119.5, 1};
    ASSERT_TRUE(manager.enableWithSpec(spec, std::nullopt));
    const uint32_t id = manager.activeDisplayID();
    const int queries = system->displays[0]->currentModeQueries;

    EXPECT_TRUE(manager.updateRefreshRate(90));
    EXPECT_EQ(system->displays.size(), 1u);
    EXPECT_EQ(manager.activeDisplayID(), id);
    EXPECT_EQ(manager.activeSpec(), spec);
    // Although nothing changes, the mode is activated once more.
    EXPECT_EQ(system->displays[0]->currentModeQueries, queries + 1);
}

TEST_F(VirtualDisplayManagerTest, UpdateRefreshRateSwitchesToAnOfferedModeOnTheSameDisplay) {
    ASSERT_TRUE(manager.enable(VirtualDisplayPreset::fhd1080, 120));
    const uint32_t id = manager.activeDisplayID();

    // 89 is below 90 and so means 60 Hz. The display was made with modes for both rates, so a mode
    // switch is enough and the id stays the same.
    EXPECT_TRUE(manager.updateRefreshRate(89));
    EXPECT_EQ(system->displays.size(), 1u);
    EXPECT_EQ(manager.activeDisplayID(), id);
    EXPECT_EQ(manager.activeSpec()->refreshRate, 60);
    EXPECT_EQ(manager.activeRefreshRate(), 60);
    EXPECT_EQ(system->modeCalls.back().mode, (DisplayMode{1920, 1080, 1920, 1080, 60}));
}

TEST_F(VirtualDisplayManagerTest, UpdateRefreshRateRemakesADisplayWithoutTheRate) {
    // Leaves a display with 60 Hz modes only, so a later change to 120 Hz cannot be a mode switch
    // and needs a new display.
    system->refusedRate = 120;
    ASSERT_TRUE(manager.enable(VirtualDisplayPreset::qhd1440, 120));
    const uint32_t sixtyOnly = manager.activeDisplayID();

    // Remaking fails too: the display at 60 Hz stays.
    system->refuseAllSettings = true;
    EXPECT_FALSE(manager.updateRefreshRate(120));
    EXPECT_EQ(manager.activeDisplayID(), sixtyOnly);
    EXPECT_EQ(manager.activeSpec()->refreshRate, 60);

    // Once settings are accepted again and 120 Hz is allowed, the same request succeeds: a new id
    // is stored, the old display is removed, and size, serial and preset carry over.
    system->refuseAllSettings = false;
    system->refusedRate.reset();
    EXPECT_TRUE(manager.updateRefreshRate(120));
    EXPECT_NE(manager.activeDisplayID(), sixtyOnly);
    EXPECT_EQ(ids.id(), manager.activeDisplayID());
    EXPECT_TRUE(system->displays[0]->removed);
    EXPECT_EQ(manager.activeSpec(), (Spec{2560, 1440, 2560, 1440, false, 120, kFirstSerial + 3}));
    EXPECT_EQ(manager.activePreset(), VirtualDisplayPreset::qhd1440);
}

TEST_F(VirtualDisplayManagerTest, DelayedActivationsRepeatTheModeForTheLiveDisplayOnly) {
    ASSERT_TRUE(manager.enable(VirtualDisplayPreset::fhd1080, 60));
    const auto replaced = system->displays[0];
    ASSERT_TRUE(manager.enable(VirtualDisplayPreset::qhd1440, 120));
    const auto live = system->displays[1];
    // The same display at a new rate: its old delayed activations must not bring 120 Hz back.
    ASSERT_TRUE(manager.updateRefreshRate(60));
    // Taken before the main queue runs, so any further call would have to come from a delayed
    // activation.
    const auto callsBefore = system->modeCalls.size();

    runMainQueueFor(kPastDelayedActivations);

    // Just the activation made at once; its later ones found that the display had been replaced.
    EXPECT_EQ(replaced->currentModeQueries, 1);
    // Each rate's activation at once, and the 60 Hz one twice more later.
    EXPECT_EQ(live->currentModeQueries, 4);
    // The repeats ask for the current mode, find the 60 Hz one already set and change nothing.
    EXPECT_EQ(system->modeCalls.size(), callsBefore);
    EXPECT_EQ(live->current, (DisplayMode{2560, 1440, 2560, 1440, 60}));
    EXPECT_EQ(manager.activeRefreshRate(), 60);
}

// Covers two ways for a delayed activation to lose its target: the display is disabled while its
// manager lives on, and the manager itself is destroyed. In both cases the current mode has been
// asked for once, by the activation made at once, and must not be asked for again.
TEST_F(VirtualDisplayManagerTest, DelayedActivationsDoNothingOnceTheManagerOrDisplayIsGone) {
    ASSERT_TRUE(manager.enable(VirtualDisplayPreset::fhd1080, 60));
    manager.disable();
    {
        VirtualDisplayManager gone(system, ids);
        ASSERT_TRUE(gone.enable(VirtualDisplayPreset::hd900, 60));
    }
    EXPECT_EQ(ids.id(), 0u);
    runMainQueueFor(kPastDelayedActivations);
    EXPECT_EQ(system->displays[0]->currentModeQueries, 1);
    EXPECT_EQ(system->displays[1]->currentModeQueries, 1);
    EXPECT_TRUE(system->displays[1]->removed);
}

// Each case gives the modes the system offers and the current one, and expects the exact mode
// calls. A current mode stays if its size, pixels and rate fit. Otherwise modes with the same
// points and pixels are preferred, then those with the same points. Among them the first within 2
// Hz wins, or else the nearest: 118.5 beats 121 for 120 Hz because it is listed first, and 140
// beats 100, both 20 Hz away, for the same reason.
TEST_F(VirtualDisplayManagerTest, ActivationPicksTheModeClosestToTheOneAskedFor) {
    using Kind = ModeCall::Kind;
    const DisplayMode at60{1920, 1080, 1920, 1080, 60};
    const DisplayMode at120{1920, 1080, 1920, 1080, 120};
    const DisplayMode hiDPI60{1920, 1080, 3840, 2160, 60};
    const auto rate = [](double hz) { return DisplayMode{1920, 1080, 1920, 1080, hz}; };
    const struct {
        const char* what;
        // The rate asked for. With no mode of the right size, nothing is set and activeRefreshRate
        // falls back to this value, 120 in the last case.
        double specRate;
        std::vector<DisplayMode> modes;
        std::optional<DisplayMode> current;
        // Makes configuring fail, after which the same mode is tried again by the direct way; both
        // calls are recorded in that order.
        bool failConfigure;
        std::vector<std::pair<Kind, DisplayMode>> calls;
        // The rate of the mode in effect, which may differ from the one asked for: 59 for 60, or
        // 118.5 for 120. A mode that reports 0 counts as 60, both when choosing and here.
        double activeRefreshRate;
    } cases[] = {
        {"a current mode within 2 Hz stays", 60, {at60}, rate(59), false, {}, 59},
        {"a current mode at another rate is left",
         120,
         {at60, at120},
         at60,
         false,
         {{Kind::configure, at120}},
         120},
        {"a current mode of other pixels is left",
         60,
         {hiDPI60, at60},
         hiDPI60,
         false,
         {{Kind::configure, at60}},
         60},
        {"the points alone when no mode has the pixels",
         60,
         {DisplayMode{1920, 1080, 3840, 2160, 75}, hiDPI60},
         std::nullopt,
         false,
         {{Kind::configure, hiDPI60}},
         60},
        {"the first within 2 Hz in the system's order",
         120,
         {rate(100), rate(118.5), rate(121)},
         std::nullopt,
         false,
         {{Kind::configure, rate(118.5)}},
         118.5},
        {"else the nearest, ties in the system's order",
         120,
         {rate(140), rate(100), rate(75)},
         std::nullopt,
         false,
         {{Kind::configure, rate(140)}},
         140},
        {"an unreported rate counts as 60 Hz",
         60,
         {rate(50), rate(0)},
         std::nullopt,
         false,
         {{Kind::configure, rate(0)}},
         60},
        {"set directly when configuring fails",
         60,
         {at60},
         std::nullopt,
         true,
         {{Kind::configure, at60}, {Kind::direct, at60}},
         60},
        {"no mode of the size", 120, {{1600, 900, 1600, 900, 60}}, std::nullopt, false, {}, 120},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f;
        // The offers must be in place before enableWithSpec, because the first activation happens
        // within that call.
        f.system->offeredModes = c.modes;
        f.system->offeredCurrent = c.current;
        f.system->failConfigure = c.failConfigure;
        ASSERT_TRUE(
            f.manager.enableWithSpec({1920, 1080, 1920, 1080, false, c.specRate, 1}, std::nullopt));
        std::vector<std::pair<Kind, DisplayMode>> calls;
        for (const ModeCall& call : f.system->modeCalls) {
            EXPECT_EQ(call.displayID, f.manager.activeDisplayID());
            calls.emplace_back(call.kind, call.mode);
        }
        EXPECT_EQ(calls, c.calls);
        EXPECT_EQ(f.manager.activeRefreshRate(), c.activeRefreshRate);
    }
}

TEST_F(VirtualDisplayManagerTest, DisableRemovesTheDisplayAndIsHarmlessTwice) {
    // Disabling before anything was enabled must do no harm either.
    manager.disable();
    ASSERT_TRUE(manager.enable(VirtualDisplayPreset::fhd1080HiDPI, 120));
    manager.disable();
    manager.disable();

    EXPECT_TRUE(system->displays[0]->removed);
    EXPECT_EQ(manager.activeDisplayID(), 0u);
    EXPECT_EQ(ids.id(), 0u);
    EXPECT_EQ(manager.activePreset(), std::nullopt);
    EXPECT_EQ(manager.activeSpec(), std::nullopt);
    // Without a display the manager reports 60 Hz. That is only a default: asking for 60 below is
    // still refused, as there is no display to update.
    EXPECT_EQ(manager.activeRefreshRate(), 60);
    EXPECT_FALSE(manager.updateRefreshRate(60));
}

TEST_F(VirtualDisplayManagerTest, AManagerThatGoesTakesItsDisplayFromCapture) {
    {
        VirtualDisplayManager gone(system, ids);
        ASSERT_TRUE(gone.enable(VirtualDisplayPreset::fhd1080, 60));
        // Makes sure an id was stored, so that the zero after the block shows that the destructor
        // cleared it.
        ASSERT_NE(ids.id(), 0u);
    }
    EXPECT_TRUE(system->displays[0]->removed);
    EXPECT_EQ(ids.id(), 0u);
}

}  // namespace
