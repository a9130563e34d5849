// The window state's device selection over real client sessions whose routes never resolve:
// a session asked to connect stays connecting, and each resolution asked for is counted.

#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "MainLoop.h"
#include "QtPrinters.h"
#include "app/FileTransferWindowState.h"
#include "files/FileTransferClientSession.h"

namespace app {
namespace {

using namespace std::chrono_literals;

// Sets just the slug and the name; the other fields keep their defaults.
model::DeviceInfo device(const char* slug, const char* name) {
    model::DeviceInfo made;
    made.slug = QString::fromLatin1(slug);
    made.name = QString::fromUtf8(name);
    return made;
}

class FileTransferWindowStateTest : public testing::Test {
protected:
    // The lambdas hold a pointer to the fixture, so a state built from them must go first. Each
    // test keeps its state as a local, which is destroyed before the fixture.
    FileTransferWindowState::Sources sources() {
        FileTransferWindowState::Sources made;
        made.sessionFor = [this](const model::DeviceInfo& of) {
            // The reference points at the map's own slot, empty on the first request for a slug.
            // Filling it stores the session, and later requests return the same pointer, which is
            // what lets the tests compare sessions by address.
            std::unique_ptr<files::FileTransferClientSession>& session = sessions[of.slug];
            if (!session)
                session = std::make_unique<files::FileTransferClientSession>(
                    of, model::StreamTransportMode::lan,
                    [this, slug = of.slug](model::StreamTransportMode, auto) {
                        // The second argument is left unused, so no route is ever handed back. The
                        // slug is captured by copy because the device reference may be gone when
                        // this runs.
                        ++resolutions[slug];
                    });
            return session.get();
        };
        made.remoteDevices = [] {
            return QList<model::DeviceInfo>{device("alpha", "Alpha"), device("beta", "Beta")};
        };
        return made;
    }

    std::map<QString, std::unique_ptr<files::FileTransferClientSession>> sessions;
    std::map<QString, int> resolutions;
};

// Covers selecting the device that is already selected: the stored record wins over the new one,
// onDeviceChanged stays silent, and the call serves only to start a connection if none is under
// way. Building the state does not connect by itself.
TEST_F(FileTransferWindowStateTest, TheSameSlugKeepsItsRecordAndConnectsOnlyAnIdleSession) {
    FileTransferWindowState state(sources(), device("alpha", "Alpha"));
    std::vector<QString> changes;
    state.onDeviceChanged = [&](const model::DeviceInfo& to) { changes.push_back(to.slug); };
    files::FileTransferClientSession* first = state.session();
    ASSERT_NE(first, nullptr);
    EXPECT_FALSE(first->isConnecting());

    state.selectDevice(device("alpha", "Alpha renamed"));
    EXPECT_EQ(state.selectedDevice().name, "Alpha");
    EXPECT_EQ(state.session(), first);
    EXPECT_TRUE(first->isConnecting());
    // The resolution is asked for through the main queue, so the count is read after running it.
    // The same wait further down gives an unwanted second request time to appear.
    support::runMainQueueFor(50ms);
    EXPECT_EQ(resolutions["alpha"], 1);

    // Connecting already: nothing starts again.
    state.selectDevice(device("alpha", "Alpha"));
    support::runMainQueueFor(50ms);
    EXPECT_EQ(resolutions["alpha"], 1);
    EXPECT_TRUE(changes.empty());
}

TEST_F(FileTransferWindowStateTest, AnotherSlugMovesToItsSessionAndLeavesTheFirstAsItWas) {
    FileTransferWindowState state(sources(), device("alpha", "Alpha"));
    std::vector<QString> changes;
    state.onDeviceChanged = [&](const model::DeviceInfo& to) { changes.push_back(to.name); };
    // Starts alpha connecting before the switch, so the test can tell that moving to beta neither
    // stops it nor starts it again.
    state.selectDevice(device("alpha", "Alpha"));
    files::FileTransferClientSession* first = state.session();
    int sessionChanges = 0;
    // Connected after the first selection, so the counter sees the switch alone.
    QObject::connect(&state, &FileTransferWindowState::sessionChanged, [&] { ++sessionChanges; });

    state.selectDeviceBySlug(QStringLiteral("beta"));
    EXPECT_EQ(state.selectedDevice().slug, "beta");
    EXPECT_TRUE(state.windowTitle().endsWith(QStringLiteral(" · Beta")));
    EXPECT_EQ(state.session(), sessions["beta"].get());
    EXPECT_NE(state.session(), first);
    EXPECT_EQ(sessionChanges, 1);
    EXPECT_TRUE(state.session()->isConnecting());
    support::runMainQueueFor(50ms);
    EXPECT_EQ(resolutions["beta"], 1);
    // Holds Beta alone, since selecting alpha at the start was no change of device.
    EXPECT_EQ(changes, std::vector<QString>{"Beta"});
    // The first device's session goes on as it was.
    EXPECT_TRUE(first->isConnecting());
    EXPECT_EQ(resolutions["alpha"], 1);

    // Rows follow the order of remoteDevices, alpha then beta, and the selected mark has moved
    // with the switch.
    const QVariantList rows = state.devices();
    ASSERT_EQ(rows.size(), 2);
    EXPECT_FALSE(rows[0].toMap()["selected"].toBool());
    EXPECT_TRUE(rows[1].toMap()["selected"].toBool());
    // A slug the device list does not have changes nothing.
    state.selectDeviceBySlug(QStringLiteral("gone"));
    EXPECT_EQ(state.selectedDevice().slug, "beta");
}

// The search text and the sheet belong to the window state, not to a session, so changing the
// session leaves them in place. The text keeps its spaces, as trimming is left to the matching.
TEST_F(FileTransferWindowStateTest, TheFilterAndTheSheetOutliveADeviceSwitch) {
    FileTransferWindowState state(sources(), device("alpha", "Alpha"));
    state.setSearchText(QStringLiteral("  rep "));
    state.openNewFolderSheet();
    state.setNewFolderName(QStringLiteral("   "));
    EXPECT_FALSE(state.canCreateFolder());
    state.selectDeviceBySlug(QStringLiteral("beta"));
    EXPECT_EQ(state.searchText(), "  rep ");
    EXPECT_TRUE(state.showingNewFolderSheet());
    // Not connected: the session answers at once and the sheet shows why.
    state.setNewFolderName(QStringLiteral(" new "));
    EXPECT_TRUE(state.canCreateFolder());
    // The failed attempt leaves the sheet open with its name and error, which gives the reopening
    // below something to clear.
    state.createFolder();
    EXPECT_TRUE(state.showingNewFolderSheet());
    EXPECT_EQ(state.newFolderError(), "Not connected");
    // Opening the sheet again starts it empty.
    state.openNewFolderSheet();
    EXPECT_EQ(state.newFolderName(), "");
    EXPECT_EQ(state.newFolderError(), "");
}

}  // namespace
}  // namespace app
