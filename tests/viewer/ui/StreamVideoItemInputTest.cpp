// The video item's input in a real window on the test's Xvfb, bound to a live session whose host
// is a loopback bridge: synthesised Qt events become the packets the bridge reads.

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QKeyEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QQuickWindow>

#include <optional>
#include <vector>

#include "EncodedTestStream.h"
#include "FakeAudioSystem.h"
#include "FakeClipboard.h"
#include "LoopbackBridge.h"
#include "MainLoop.h"
#include "files/FileTransferSession.h"
#include "files/StreamFileDropState.h"
#include "platform/MacKeyCodes.h"
#include "stream/StreamPacketsFromHost.h"
#include "stream/StreamPacketsFromViewer.h"
#include "viewer/StreamInputTranslator.h"
#include "viewer/StreamVideoItem.h"
#include "viewer/StreamViewerController.h"

using namespace std::chrono_literals;

namespace viewer {
namespace {

using Packet = std::vector<uint8_t>;
const QString kStream = QStringLiteral("/stream");
const QString kControl = QStringLiteral("/control");

// Stands in for real transfers: nothing is sent, and one entry is kept for each call, so a test
// can tell one call with two files from two calls.
struct RecordingFileTransfers : files::FileTransferSession {
    int activeTransferCount() const override { return 0; }
    void setOnTransferActivity(std::function<void()>) override {}
    void enqueueUploads(const QList<QUrl>& urls, const QString&) override {
        uploads.push_back(urls);
    }
    void disconnectInternal(bool) override {}
    std::vector<QList<QUrl>> uploads;
};

// Takes the keys the video item passes on.
class KeyRecorder : public QQuickItem {
public:
    using QQuickItem::QQuickItem;
    int keys = 0;

protected:
    // Does not call ignore() as QQuickItem's own handler does, so the key stops here and is
    // counted once.
    void keyPressEvent(QKeyEvent*) override { ++keys; }
};

class StreamVideoItemInputTest : public ::testing::Test {
protected:
    // A 400 × 400 view: the session's 320 × 240 picture fills the rectangle from (0, 50) to
    // (400, 350), with bars above and below.
    StreamVideoItemInputTest() {
        StreamViewerController::Environment environment;
        environment.audio = std::make_shared<FakeAudioSystem>();
        environment.clipboard = &clipboard;
        environment.screenMaxFps = [] { return std::optional<double>(60); };
        environment.meshIsRunning = [] { return false; };
        controller = std::make_unique<StreamViewerController>(
            model::DeviceInfo{}, model::StreamTransportMode::lan,
            [this](model::StreamTransportMode,
                   std::function<void(network::ResolvedStreamRoute)> done) {
                // The route is handed back at once, inside the call, and leads to the bridge, so
                // no address lookup takes part in the test.
                network::ResolvedStreamRoute route;
                route.wsURL = bridge.streamURL();
                route.routeLabel = QStringLiteral("LAN");
                done(route);
            },
            &transfers, [] {}, [] {}, [] {}, environment);

        window.resize(400, 400);
        parent->setSize({400, 400});
        // The picture scales by 400 / 320 = 1.25 to 400 x 300, which leaves (400 - 300) / 2 = 50
        // above and below. The positions and expected packets in the tests depend on this size.
        item->setSize({400, 400});
        item->setController(controller.get());
        window.show();
        window.requestActivate();
        EXPECT_TRUE(support::runMainQueueUntil(5000ms, [&] { return window.isExposed(); }));
    }

    // The session is closed while the window, item and fakes still exist. Objects waiting in
    // deleteLater() are then deleted here, before the members they may use are destroyed.
    ~StreamVideoItemInputTest() override {
        controller->closeSession();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // Brings the session to the point where input can be tested. Both sockets must be open before
    // the bridge sends, and the configuration goes before the frame because an H.264 decoder needs
    // it first. The ASSERTs end this helper alone, not the test that called it.
    void goLive() {
        controller->connect(false);
        ASSERT_TRUE(support::runMainQueueUntil(
            8000ms, [&] { return bridge.isOpen(kStream) && bridge.isOpen(kControl); }));
        test::TestStreamEncoder encoder(platform::VideoCodec::h264, 320, 240);
        ASSERT_TRUE(encoder.ready());
        const std::optional<platform::EncodedSample> sample = encoder.encode(0, true);
        ASSERT_TRUE(sample);
        bridge.send(kStream, test::configPacketOf(*sample));
        bridge.send(kStream, test::framePacketOf(*sample, 0));
        ASSERT_TRUE(support::runMainQueueUntil(8000ms, [&] { return controller->isConnected(); }));
        ASSERT_EQ(controller->videoSize(), QSize(320, 240));
        // Drops what was sent while connecting, so that the tests count from zero.
        bridge.clearReceived();
    }

    // The input packets of one type the host has, on either socket.
    std::vector<Packet> received(uint8_t type) {
        // Packets from the control socket come first whatever their time of arrival, so an index
        // into the result gives the order of sending just for a type that stays on one socket.
        std::vector<Packet> packets = bridge.receivedOfType(kControl, type);
        for (Packet& packet : bridge.receivedOfType(kStream, type))
            packets.push_back(std::move(packet));
        return packets;
    }
    // Waits for at least this many and does not notice extra ones. Tests that need an exact number
    // run the loop a little longer and then compare the size.
    bool waitForCount(uint8_t type, size_t count) {
        return support::runMainQueueUntil(3000ms, [&] { return received(type).size() >= count; });
    }

    // Sent to the window, so the event takes Qt Quick's own way to the item. held is the state
    // after the event: a press includes its button, a release no longer does, and a move has
    // NoButton as its button.
    void mouse(QEvent::Type type, QPointF at, Qt::MouseButton button, Qt::MouseButtons held) {
        QMouseEvent event(type, at, at, window.mapToGlobal(at), button, held, Qt::NoModifier);
        QCoreApplication::sendEvent(&window, &event);
        // Longer than the longest gap between two coalesced moves.
        support::runMainQueueFor(15ms);
    }
    void hover(QPointF at) { mouse(QEvent::MouseMove, at, Qt::NoButton, Qt::NoButton); }

    FakeClipboard clipboard;
    RecordingFileTransfers transfers;
    support::LoopbackBridge bridge;
    std::unique_ptr<StreamViewerController> controller;
    // Members are destroyed in reverse order: the window goes first and takes both items with it
    // while the controller they use is alive, and the controller goes before the bridge, transfers
    // and clipboard.
    QQuickWindow window;
    KeyRecorder* parent = new KeyRecorder(window.contentItem());  // owned by the window
    StreamVideoItem* item = new StreamVideoItem(parent);
};

TEST_F(StreamVideoItemInputTest, PointerAndButtonsOverAFittedPictureGiveTheExactPackets) {
    goLive();
    hover({0, 50});     // the picture's top-left corner
    hover({200, 200});  // its centre
    hover({200, 20});   // a bar: not sent without a button held
    ASSERT_TRUE(waitForCount(16, 2));
    // Gives a move wrongly sent from the bar time to arrive before the exact count is checked.
    support::runMainQueueFor(30ms);
    std::vector<Packet> moves = received(16);
    ASSERT_EQ(moves.size(), 2u);
    const std::optional<stream::PointerMove> corner = stream::readPointerMove(moves[0]);
    EXPECT_EQ(corner->x, 0);
    EXPECT_EQ(corner->y, 0);
    EXPECT_EQ(corner->buttons, 0);
    EXPECT_EQ(corner->buttonEpoch, 0);
    // Positions are fractions of the picture, not of the view, scaled to 0 to 65535. The centre is
    // 200 / 400 and (200 - 50) / 300, both 0.5, and 32767.5 rounds to 32768.
    EXPECT_EQ(stream::readPointerMove(moves[1])->x, 32768);
    EXPECT_EQ(stream::readPointerMove(moves[1])->y, 32768);

    // A drag past the picture's bottom-right corner is sent, clamped to it.
    mouse(QEvent::MouseButtonPress, {200, 200}, Qt::LeftButton, Qt::LeftButton);
    // Here x is 420 / 400 and y is (380 - 50) / 300 = 1.1, both past the end, so both become
    // 65535.
    mouse(QEvent::MouseMove, {420, 380}, Qt::NoButton, Qt::LeftButton);
    ASSERT_TRUE(waitForCount(16, 3));
    mouse(QEvent::MouseButtonRelease, {420, 380}, Qt::LeftButton, Qt::NoButton);
    mouse(QEvent::MouseButtonPress, {10, 60}, Qt::RightButton, Qt::RightButton);
    ASSERT_TRUE(waitForCount(17, 3));
    const std::vector<Packet> buttons = received(17);
    // The button mask shows the state after the change, 0b01 for left and 0b10 for right, and the
    // epoch rises by one with each press or release: 1, 2, 3.
    EXPECT_EQ(stream::readMouseButton(buttons[0]),
              (stream::MouseButton{0, true, 1, 32768, 32768, 0, 0b01, 1}));
    EXPECT_EQ(stream::readMouseButton(buttons[1]),
              (stream::MouseButton{0, false, 1, 65535, 65535, 0, 0b00, 2}));
    EXPECT_EQ(stream::readMouseButton(buttons[2])->buttons, 0b10);
    EXPECT_EQ(stream::readMouseButton(buttons[2])->buttonEpoch, 3);
    // The drag came between the press and the release, so it carries the press's epoch, 1.
    const std::optional<stream::PointerMove> drag = stream::readPointerMove(received(16)[2]);
    EXPECT_EQ(drag->x, 65535);
    EXPECT_EQ(drag->y, 65535);
    EXPECT_EQ(drag->buttons, 0b01);
    EXPECT_EQ(drag->buttonEpoch, 1);
    // Nothing in this test asked for focus, so it came from pressing a button over the item.
    EXPECT_TRUE(item->hasActiveFocus());

    // The session's teardown ends the held buttons and the epoch.
    controller->disconnectSocket();
    // The right button was pressed and never released, so the mask was not zero before the
    // disconnect.
    EXPECT_EQ(item->inputTranslator().heldButtonsMask(), 0);
}

TEST_F(StreamVideoItemInputTest, KeysReachTheHostOnlyThroughTheWindowsFilter) {
    // Activation was requested in the constructor, which waits just for exposure; the item can
    // have active focus once the window is active.
    ASSERT_TRUE(support::runMainQueueUntil(5000ms, [&] { return window.isActive(); }));
    item->forceActiveFocus();
    constexpr quint32 xKeycodeA = 38;
    const auto pressA = [&] {
        QKeyEvent event(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, xKeycodeA, 'a', 0);
        QCoreApplication::sendEvent(&window, &event);
    };
    // Not connected, a key goes on the inherited way, to the item's parent.
    pressA();
    EXPECT_EQ(parent->keys, 1);

    goLive();
    pressA();
    // Once live, the item keeps a plain key press instead of passing it to its parent.
    EXPECT_EQ(parent->keys, 1);
    QKeyEvent forwarded(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, xKeycodeA, 'a', 0);
    item->forwardKeyEvent(forwarded);
    ASSERT_TRUE(waitForCount(19, 1));
    support::runMainQueueFor(30ms);
    const std::vector<Packet> keys = received(19);
    // One packet for two presses: the one sent to the window was swallowed and the one given to
    // forwardKeyEvent went out. A second packet would mean that keys reach the host by both ways.
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(stream::readKeyEvent(keys[0]),
              (stream::KeyEvent{*platform::macKeyForXKeycode(xKeycodeA), true, 0}));
}

TEST_F(StreamVideoItemInputTest, TheHostsCursorShowsOnlyOverThePictureAndNoneUnderTheLock) {
    goLive();
    hover({200, 20});
    // Given straight to the controller and not through the bridge, so the cursor can be checked
    // without waiting.
    controller->handleIncomingPacket(stream::buildStandardCursor(1, 2));  // the I-beam
    EXPECT_EQ(item->cursor().shape(), Qt::ArrowCursor);
    hover({200, 200});
    EXPECT_EQ(item->cursor().shape(), Qt::IBeamCursor);
    hover({200, 380});
    EXPECT_EQ(item->cursor().shape(), Qt::ArrowCursor);
    hover({100, 300});
    EXPECT_EQ(item->cursor().shape(), Qt::IBeamCursor);

    controller->setWindowKey(true);
    controller->setRelativeMouseLock(true);
    ASSERT_TRUE(controller->relativeMouseLocked());
    EXPECT_EQ(item->cursor().shape(), Qt::BlankCursor);
    // A shape that arrives during the lock is remembered but not shown; releasing the lock brings
    // up this one and not the earlier I-beam.
    controller->handleIncomingPacket(stream::buildStandardCursor(2, 3));  // the pointing hand
    EXPECT_EQ(item->cursor().shape(), Qt::BlankCursor);
    controller->setRelativeMouseLock(false);
    EXPECT_EQ(item->cursor().shape(), Qt::PointingHandCursor);

    // Leaving the view shows the arrow again.
    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(&window, &leave);
    EXPECT_EQ(item->cursor().shape(), Qt::ArrowCursor);
}

TEST_F(StreamVideoItemInputTest, DroppedFilesReachTheUploadsAndOtherDragsAreRefused) {
    files::StreamFileDropState& drop = *controller->fileDropState();
    const QPointF at(200, 200);

    QMimeData text;
    text.setText(QStringLiteral("not a file"));
    QDragEnterEvent refused(at.toPoint(), Qt::CopyAction, &text, Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&window, &refused);
    EXPECT_FALSE(refused.isAccepted());
    EXPECT_FALSE(drop.isHoveringFiles());
    // Ends the refused drag, so that the next enter event begins a new one.
    QDragLeaveEvent leave;
    QCoreApplication::sendEvent(&window, &leave);

    QMimeData files;
    const QList<QUrl> urls{QUrl::fromLocalFile(QStringLiteral("/tmp/a.txt")),
                           QUrl::fromLocalFile(QStringLiteral("/tmp/b folder"))};
    files.setUrls({urls[0], QUrl(QStringLiteral("https://example.invalid/c")), urls[1]});
    QDragEnterEvent enter(at.toPoint(), Qt::CopyAction | Qt::MoveAction, &files, Qt::NoButton,
                          Qt::NoModifier);
    QCoreApplication::sendEvent(&window, &enter);
    EXPECT_TRUE(enter.isAccepted());
    // The source offers both actions. Copy has to be chosen, because after a move the source may
    // delete its files.
    EXPECT_EQ(enter.dropAction(), Qt::CopyAction);
    EXPECT_TRUE(drop.isHoveringFiles());
    EXPECT_EQ(drop.hoveredFileCount(), 2);

    QDropEvent dropped(at, Qt::CopyAction | Qt::MoveAction, &files, Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&window, &dropped);
    EXPECT_TRUE(dropped.isAccepted());
    EXPECT_FALSE(drop.isHoveringFiles());
    EXPECT_EQ(drop.hoveredFileCount(), 0);
    // The local files of the drop are handed over on a later turn of the main loop.
    ASSERT_TRUE(support::runMainQueueUntil(2s, [&] { return !transfers.uploads.empty(); }));
    ASSERT_EQ(transfers.uploads.size(), 1u);
    // The web address between the two files is left out, and the order of the files is kept.
    EXPECT_EQ(transfers.uploads[0], urls);
}

}  // namespace
}  // namespace viewer
