/*
 * Checks how the manager keeps stream windows, the single file-transfer window and the file
 * sessions behind them in step. Fake windows and sessions record each show, connect and
 * disconnect, and the tests act as the user by calling close() or the callbacks in a window's
 * request. A device has at most one stream window, and its file session is shared between that
 * window and the file window. Whether the session may be disconnected therefore depends on both
 * windows and on running transfers. The last test takes the manager down with everything still
 * open.
 */
#include <gtest/gtest.h>

#include "AppFakes.h"
#include "MainLoop.h"
#include "QtPrinters.h"

namespace {

using namespace std::chrono_literals;
using appfakes::FileTransferRecorder;
using appfakes::TestHome;
using model::StreamTransportMode;

const QString kPassphrase = QStringLiteral("blue team");

model::DeviceInfo device(const QString& slug) {
    model::DeviceInfo info;
    info.slug = slug;
    info.name = slug + QStringLiteral(" Linux");
    return info;
}

const model::DeviceInfo kDesk = device(QStringLiteral("desk"));
const model::DeviceInfo kAttic = device(QStringLiteral("attic"));

// A home with a passphrase and the file-transfer window and sessions recorded.
struct Registry {
    // Passphrase and settings are written here, before a test builds its manager, so that the
    // manager starts with them. Without the passphrase no window would open.
    explicit Registry(StreamTransportMode defaultTransport = StreamTransportMode::auto_) {
        home.setPassphrase(kPassphrase);
        model::AppSettings saved;
        saved.defaultTransport = defaultTransport;
        home.writeSettings(saved.toJson());
    }
    // Wires the recorder into a fresh environment. The tests declare the registry before the
    // manager, so the home and the recorder outlive the manager that uses them.
    app::QuorManagerEnvironment environment() {
        app::QuorManagerEnvironment made = home.environment();
        files.wireInto(made);
        return made;
    }

    TestHome home;
    FileTransferRecorder files;
};

TEST(QuorManagerWindows, AnOpenWindowIsRaisedAndSwitchesOnlyToADifferentGivenTransport) {
    Registry registry(StreamTransportMode::lan);
    app::QuorManager manager(registry.environment());

    manager.openStreamViewer(kDesk);
    ASSERT_EQ(registry.home.viewers.made.size(), 1u);
    appfakes::FakeStreamViewer& viewer = *registry.home.viewers.made.front();
    EXPECT_EQ(viewer.request.device, kDesk);
    EXPECT_EQ(viewer.request.initialTransport, StreamTransportMode::lan);
    // The window is given the very session that the manager registered for the device, not one of
    // its own.
    EXPECT_EQ(viewer.request.fileTransferSession, registry.files.sessionOf(kDesk.slug));
    EXPECT_EQ(registry.files.sessions.front().transport, StreamTransportMode::lan);
    EXPECT_TRUE(manager.hasStreamViewer(kDesk.slug));
    EXPECT_EQ(viewer.shows, 1);

    struct Reopen {
        std::optional<StreamTransportMode> transport;
        StreamTransportMode selected;
        size_t connects;
    };
    // The rows run in order against the same window, so each starts from the transport the one
    // before it left. The last column is a running total of connects: naming no transport or the
    // current one adds none, the switch to Cloudflare adds one, and asking for Cloudflare again
    // leaves it at one.
    const Reopen reopens[] = {
        {std::nullopt, StreamTransportMode::lan, 0},
        {StreamTransportMode::lan, StreamTransportMode::lan, 0},
        {StreamTransportMode::cloudflare, StreamTransportMode::cloudflare, 1},
        {StreamTransportMode::cloudflare, StreamTransportMode::cloudflare, 1},
    };
    // Starts at 1 because opening the window has already shown it once. Each reopening raises it
    // again, whether or not the transport changes.
    int shows = 1;
    for (const Reopen& reopen : reopens) {
        manager.openStreamViewer(kDesk, reopen.transport);
        EXPECT_EQ(viewer.shows, ++shows);
        EXPECT_EQ(viewer.transport, reopen.selected);
        EXPECT_EQ(viewer.connects, std::vector<bool>(reopen.connects, false));
    }
    EXPECT_EQ(registry.home.viewers.made.size(), 1u);

    // Another device gets its own window, and the transport given here wins over the saved
    // default, which is LAN.
    manager.openStreamViewer(kAttic, StreamTransportMode::easyTier);
    ASSERT_EQ(registry.home.viewers.made.size(), 2u);
    EXPECT_EQ(registry.home.viewers.made.back()->request.initialTransport,
              StreamTransportMode::easyTier);
}

TEST(QuorManagerWindows, AWindowsLogLinesGoToItsDevicesLog) {
    Registry registry(StreamTransportMode::lan);
    app::QuorManager manager(registry.environment());
    manager.openStreamViewer(kDesk);
    manager.openStreamViewer(kAttic);
    ASSERT_EQ(registry.home.viewers.made.size(), 2u);
    // The desk was opened first, so the front window is its own. The attic's window is open as
    // well, so that a line sent to the wrong device, or to both, would be noticed.
    const auto& log = registry.home.viewers.made.front()->request.log;
    ASSERT_TRUE(log);
    log(QStringLiteral("Cannot show the video (the shaders do not build)."));
    EXPECT_EQ(manager.logs().value(kDesk.slug),
              QStringList{QStringLiteral("Cannot show the video (the shaders do not build).")});
    EXPECT_TRUE(manager.logs().value(kAttic.slug).isEmpty());
}

TEST(QuorManagerWindows, WithoutPassphraseNoWindowOpensAndTheWizardShows) {
    TestHome home;
    FileTransferRecorder files;
    app::QuorManagerEnvironment environment = home.environment();
    files.wireInto(environment);
    app::QuorManager manager(std::move(environment));

    manager.setShowingOnboarding(false);
    manager.openStreamViewer(kDesk);
    EXPECT_TRUE(manager.showingOnboarding());
    // Cleared again so that the check after the file-transfer call cannot pass on the flag raised
    // by the stream call.
    manager.setShowingOnboarding(false);
    manager.openFileTransfer(kDesk, {QUrl::fromLocalFile("/tmp/a.txt")});
    EXPECT_TRUE(manager.showingOnboarding());

    // The refusal has to come before anything is created: neither call leaves behind a window, a
    // registration or a file session.
    EXPECT_TRUE(home.viewers.made.empty());
    EXPECT_FALSE(manager.hasStreamViewer(kDesk.slug));
    EXPECT_EQ(files.windowsMade, 0);
    EXPECT_TRUE(files.sessions.empty());
}

TEST(QuorManagerWindows, ClosingAWindowDisconnectsItsIdleFileSessionWhileTheFileWindowIsClosed) {
    struct Case {
        const char* what;
        bool fileWindowOpen;
        int activeTransfers;
        bool disconnects;
    };
    // Either reason alone is enough to keep the session connected. Only when the file window is
    // closed and no transfer is active does closing the stream window disconnect it.
    const Case cases[] = {
        {"idle", false, 0, true},
        {"file window open", true, 0, false},
        {"transfers under way", false, 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Registry registry;
        app::QuorManager manager(registry.environment());
        manager.openStreamViewer(kDesk);
        manager.openStreamViewer(kAttic);
        // The file window is opened on the attic, not on the desk whose stream window closes. An
        // open file window thus protects the sessions of other devices too, as it can be turned to
        // any of them without being reopened.
        if (c.fileWindowOpen)
            manager.openFileTransfer(kAttic, {});
        // Opening the stream window already created this session, so it exists even when the file
        // window was never opened.
        appfakes::FakeFileTransferSession& deskFiles = *registry.files.sessionOf(kDesk.slug);
        deskFiles.active = c.activeTransfers;

        registry.home.viewers.made.front()->close();
        EXPECT_FALSE(manager.hasStreamViewer(kDesk.slug));
        EXPECT_TRUE(manager.hasStreamViewer(kAttic.slug));
        // The expected list holds one entry, false, for a single disconnect, or none at all. A
        // second disconnect would fail the check just as a missing one would.
        EXPECT_EQ(deskFiles.disconnects,
                  c.disconnects ? std::vector<bool>{false} : std::vector<bool>{});
        // A session with its stream window still open stays connected.
        EXPECT_TRUE(registry.files.sessionOf(kAttic.slug)->disconnects.empty());
        // Sessions stay registered.
        EXPECT_EQ(manager.fileTransferSession(kDesk), &deskFiles);
    }
}

TEST(QuorManagerWindows, TheFileWindowFollowsTheDeviceAndClosingItDisconnectsIdleSessions) {
    Registry registry;
    app::QuorManager manager(registry.environment());
    const QList<QUrl> uploads{QUrl::fromLocalFile("/tmp/a.txt"), QUrl::fromLocalFile("/tmp/b")};

    manager.openFileTransfer(kDesk, uploads);
    ASSERT_NE(registry.files.window, nullptr);
    EXPECT_EQ(registry.files.window->device, kDesk);
    EXPECT_EQ(registry.files.window->shows, 1);
    EXPECT_TRUE(manager.isFileTransferWindowOpen());
    using Upload = std::pair<QList<QUrl>, QString>;
    // Both files arrive as one upload on the desk's session, with an empty string as the second
    // part of the pair.
    EXPECT_EQ(registry.files.sessionOf(kDesk.slug)->uploads,
              (std::vector<Upload>{{uploads, QString()}}));

    // A stream window's file button opens the one window on its device.
    manager.openStreamViewer(kAttic);
    // The existing window is turned to the attic and shown again, so the number of windows made
    // stays at 1 while its shows go from 1 to 2. Nothing is uploaded, since the button names no
    // files.
    registry.home.viewers.made.front()->request.onOpenFileTransfer();
    EXPECT_EQ(registry.files.windowsMade, 1);
    EXPECT_EQ(registry.files.window->device, kAttic);
    EXPECT_EQ(registry.files.window->shows, 2);
    EXPECT_TRUE(registry.files.sessionOf(kAttic.slug)->uploads.empty());
    registry.home.viewers.made.front()->request.onFallbackVNC();
    EXPECT_EQ(registry.home.connections.vncSlugs, std::vector<QString>{kAttic.slug});

    // Raises the stream window, shown once so far, and the file window, shown twice, so the counts
    // become 2 and 3.
    manager.bringActiveStreamWindowsToFront();
    EXPECT_EQ(registry.home.viewers.made.front()->shows, 2);
    EXPECT_EQ(registry.files.window->shows, 3);

    // The desk has no stream window and no transfers, so nothing needs its session any longer and
    // it is disconnected. The attic's stream window is still open, which keeps that session
    // connected.
    manager.noteFileTransferWindowClosed();
    EXPECT_FALSE(manager.isFileTransferWindowOpen());
    EXPECT_EQ(registry.files.sessionOf(kDesk.slug)->disconnects, std::vector<bool>{false});
    EXPECT_TRUE(registry.files.sessionOf(kAttic.slug)->disconnects.empty());
    // A closed file window must not be brought back by raising the others, so its count stays at
    // 3.
    manager.bringActiveStreamWindowsToFront();
    EXPECT_EQ(registry.files.window->shows, 3);
}

TEST(QuorManagerWindows, WithoutFileChannelThereIsNoFileSessionOrWindow) {
    TestHome home;
    home.setPassphrase(kPassphrase);
    // The environment is used without the recorder wired in, so the manager has no means of making
    // file sessions.
    app::QuorManager manager(home.environment());

    EXPECT_EQ(manager.fileTransferSession(kDesk), nullptr);
    manager.openFileTransfer(kDesk, {QUrl::fromLocalFile("/tmp/a.txt")});
    EXPECT_FALSE(manager.isFileTransferWindowOpen());
    manager.openStreamViewer(kDesk);
    ASSERT_EQ(home.viewers.made.size(), 1u);
    // Streaming does not depend on file transfer: the window opens with a null session, and
    // closing it below has to cope with there being none to disconnect.
    EXPECT_EQ(home.viewers.made.front()->request.fileTransferSession, nullptr);
    home.viewers.made.front()->close();
    EXPECT_FALSE(manager.hasStreamViewer(kDesk.slug));
}

TEST(QuorManagerWindows, TheStateGoesWithItsWindowsBeforeTheFileSessionsTheyUse) {
    Registry registry;
    // An optional lets the manager be destroyed while the registry that records its windows and
    // sessions still exists.
    std::optional<app::QuorManager> manager(std::in_place, registry.environment());
    manager->openStreamViewer(kDesk);
    // The file window is on another device than the stream window, so two sessions are alive when
    // the manager goes, each used by a different kind of window.
    manager->openFileTransfer(kAttic, {});
    ASSERT_EQ(registry.files.sessions.size(), 2u);
    manager.reset();
    // The registry is still in place here, so the sessions must have been released by the
    // manager's own teardown and not by the end of the test.
    EXPECT_TRUE(appfakes::FakeFileTransferSession::live().empty());
}

}  // namespace
