// The stream window's views under openbox, driven with real X input against a recording bridge:
// which controls show and react in each connection state, the toolbar's hover tip, the menus
// and what their entries send, the lock and status panels, the band's drag and double click,
// and a few pixels of the drawn window.

#include <gtest/gtest.h>

#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScreen>
#include <QStyleHints>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <functional>
#include <memory>

#include "EncodedTestStream.h"
#include "LoopbackBridge.h"
#include "MainLoop.h"
#include "TestDesktop.h"
#include "app/PlainStreamWindow.h"
#include "base/L10n.h"
#include "platform/AudioSystem.h"
#include "stream/StreamPacketType.h"
#include "stream/StreamPacketsFromHost.h"
#include "stream/StreamPacketsFromViewer.h"
#include "viewer/StreamViewerWindow/StreamWindowColors.h"
#include "viewer/StreamViewerWindow/StreamWindowState.h"
#include "viewer/StreamViewerWindow/ToolbarTipState.h"
#include "viewer/StreamViewerWindow/WindowPlacement.h"

namespace shelltest {

// Drives a real stream window with pointer and key events sent through xdotool, then checks what
// the window shows and which packets reached a bridge on loopback. Each test starts with open() or
// openLive(), because the other helpers use the window; openLive() also sends an encoded picture
// and waits until the controller is connected. Controls are found by object name in the scene and
// clicked at their mapped centre, and the main queue then runs until the expected state appears or
// a timeout ends the wait. Packets are counted from the last clearReceived().
TestDesktop& desktop();

namespace {

using namespace std::chrono_literals;
using viewer::StreamWindowColors;

// The bridge tells its two sockets apart by these paths. The tests send the video configuration
// and frames on the stream socket, and display lists, lock states and pongs on the control socket.
const QString kControl = QStringLiteral("/control");
const QString kStream = QStringLiteral("/stream");

// The bridge filters what it recorded by a packet's raw byte, so the enumerator is converted in
// this one place.
uint8_t type(stream::StreamPacketType packet) {
    return stream::rawValue(packet);
}

class StreamWindowViews : public testing::Test {
protected:
    // The timer stops first, so that no pong is sent while the queue runs below. A test that
    // failed early may have no window, hence the check. The queue runs between close() and reset()
    // so that work posted by the close still finds the window object alive.
    void TearDown() override {
        keepAlive.stop();
        if (window && window->window())
            window->window()->close();
        support::runMainQueueFor(100ms);
        window.reset();
    }

    // A window whose every connect takes `route` (the bridge's unless given), counting the
    // modes it resolves and the fall-backs to VNC.
    void open(std::optional<network::ResolvedStreamRoute> given = std::nullopt) {
        network::ResolvedStreamRoute route;
        if (given) {
            route = *given;
        } else {
            route.wsURL = bridge.streamURL();
            route.routeLabel = QStringLiteral("LAN");
        }
        app::StreamViewerRequest request;
        request.device.slug = QStringLiteral("views-host");
        request.device.name = deviceName;
        request.initialTransport = model::StreamTransportMode::lan;
        // `route` is captured by value because the request outlives open(): reconnects and
        // transport switches come back here and get the same route whatever mode they ask for.
        // Only `resolved` tells the modes apart.
        request.resolveRoute = [this, route](
                                   model::StreamTransportMode mode,
                                   std::function<void(network::ResolvedStreamRoute)> done) {
            resolved.push_back(mode);
            done(route);
        };
        // The fixture owns the window and resets it in TearDown, so its closing needs no action
        // here.
        request.onClosed = [] {};
        request.onFallbackVNC = [this] { ++fallbacks; };
        viewer::StreamViewerController::Environment environment;
        environment.audio = platform::makeSystemAudio();
        window = std::make_unique<app::PlainStreamWindow>(
            std::move(request), std::move(environment),
            model::ConfigPaths(QString::fromStdString(folder.file("home"))));
        window->show();
        // gtest's ASSERT_ macros work only in functions that return void. That is why the opening
        // helpers return nothing and openMenu(), which has a result, reports failure as null.
        ASSERT_NE(window->rootView(), nullptr) << "the views did not load";
        ASSERT_TRUE(support::runMainQueueUntil(10s, [&] { return window->window()->isExposed(); }));
        activate();
    }

    // The bridge's window, live once its first picture shows.
    void openLive() {
        // Both sockets have to be open before anything is sent. The configuration then goes ahead
        // of the frame, since an H.264 decoder needs its parameter sets before it can decode a
        // picture.
        open();
        ASSERT_TRUE(support::runMainQueueUntil(
            20s, [&] { return bridge.isOpen(kStream) && bridge.isOpen(kControl); }));
        viewer::test::TestStreamEncoder encoder(platform::VideoCodec::h264, 320, 240);
        ASSERT_TRUE(encoder.ready());
        const std::optional<platform::EncodedSample> sample = encoder.encode(0, true);
        ASSERT_TRUE(sample);
        bridge.send(kStream, viewer::test::configPacketOf(*sample));
        bridge.send(kStream, viewer::test::framePacketOf(*sample, 0));
        ASSERT_TRUE(support::runMainQueueUntil(20s, [&] { return controller().isConnected(); }));
        // A host that says nothing for 6 s is taken for gone: this one answers every second.
        QObject::connect(&keepAlive, &QTimer::timeout, [this] {
            // The timer keeps firing through a reconnect, when the control socket may be closed
            // for a moment.
            if (bridge.isOpen(kControl))
                bridge.send(kControl, stream::buildPong(0, 0, 0));
        });
        keepAlive.start(1000);
        // Drops what the viewer sent while connecting, so that a test can expect a count of
        // exactly one for its first action.
        bridge.clearReceived();
    }

    // Keys sent by xdotool go to whichever window has the focus, so the window must be active
    // before a test types. xdotool's own wait covers the window manager; the second wait lets Qt
    // handle the focus event too.
    void activate() {
        desktop().xdotool({QStringLiteral("windowactivate"), QStringLiteral("--sync"),
                           QString::number(window->window()->winId())});
        ASSERT_TRUE(support::runMainQueueUntil(5s, [&] { return window->window()->isActive(); }));
    }

    viewer::StreamViewerController& controller() { return window->controller(); }
    viewer::StreamWindowState& state() { return *window->viewState(); }

    // The item of that name in the window, shown or not; popups' items too.
    QQuickItem* item(const QString& name) {
        // Walks the visual tree depth first, because an item's visual parent can differ from its
        // QObject parent: an open popup's items hang under the window's overlay, which this walk
        // reaches. The first match wins, and each pending call returns as soon as `found` is set,
        // so a name used twice gives the earlier item.
        QQuickItem* found = nullptr;
        std::function<void(QQuickItem*)> walk = [&](QQuickItem* at) {
            if (found)
                return;
            if (at->objectName() == name) {
                found = at;
                return;
            }
            for (QQuickItem* child : at->childItems())
                walk(child);
        };
        walk(window->window()->contentItem());
        return found;
    }
    // A function that returns a reference cannot use ASSERT_, so a missing item throws. gtest
    // reports the exception as a failure of this test and still runs TearDown.
    QQuickItem& must(const QString& name) {
        QQuickItem* found = item(name);
        if (!found)
            throw std::runtime_error("no item " + name.toStdString());
        return *found;
    }
    // An item that does not exist counts as hidden, so a false result does not prove that the name
    // is right. isVisible() takes the ancestors into account, while opacity() is the item's own;
    // an item that is fading in counts as shown from its first step.
    bool shown(const QString& name) {
        QQuickItem* found = item(name);
        return found && found->isVisible() && found->opacity() > 0;
    }
    // A toolbar control that dims and ignores clicks while inactive.
    bool active(const QString& name) { return must(name).property("active").toBool(); }
    // A Qt Quick Controls menu is a QObject but not an item, so item() cannot find it and the
    // object tree is searched instead.
    QObject* menu(const QString& name) { return window->rootView()->findChild<QObject*>(name); }

    // Scene coordinates start at the window's client corner, the same origin xdotool uses with
    // --window. They are passed on as X pixels, so this relies on a scale factor of 1.
    QPoint centreOf(QQuickItem& target) {
        return target.mapToScene(QPointF(target.width() / 2, target.height() / 2)).toPoint();
    }
    // Qt sees the move only when the main queue runs next, so callers wait for its effect
    // themselves.
    void pointAt(QPoint local) {
        desktop().xdotool({QStringLiteral("mousemove"), QStringLiteral("--window"),
                           QString::number(window->window()->winId()), QString::number(local.x()),
                           QString::number(local.y())});
    }
    void click(QQuickItem& target) {
        // Where a layout that just changed has put it.
        support::runMainQueueFor(50ms);
        pointAt(centreOf(target));
        // The click carries no position: X delivers it where the pointer is, so the move has to
        // come first. The result is left for the caller to wait for.
        desktop().xdotool({QStringLiteral("click"), QStringLiteral("1")});
    }
    void click(const QString& name) { click(must(name)); }

    // The rows of an open menu, as its items show them.
    QStringList rowsOf(QObject& popup) {
        // Works only while the menu is open, since the rows of a closed popup are not visible and
        // the list would be empty. Rows collapsed to no height are left out as well. The menu is
        // known here only as a QObject, so itemAt is called by name.
        QStringList rows;
        const int count = popup.property("count").toInt();
        for (int i = 0; i < count; ++i) {
            QQuickItem* row = nullptr;
            QMetaObject::invokeMethod(&popup, "itemAt", Q_RETURN_ARG(QQuickItem*, row),
                                      Q_ARG(int, i));
            if (row && row->isVisible() && row->height() > 0)
                rows << row->property("text").toString();
        }
        return rows;
    }
    // Opens the menu behind `button` by a click, once its rows are laid out.
    QObject* openMenu(const QString& button, const QString& menuName) {
        // Gives null both when no menu has that name and when it does not open within 5 s, so
        // callers check the result before using it. `opened` turns true only once the enter
        // transition is over; `visible` would turn true at its start.
        click(button);
        QObject* popup = menu(menuName);
        if (!popup ||
            !support::runMainQueueUntil(5s, [&] { return popup->property("opened").toBool(); }))
            return nullptr;
        support::runMainQueueFor(150ms);
        return popup;
    }
    void closeMenu(QObject& popup) {
        QMetaObject::invokeMethod(&popup, "close");
        // Waits for `visible` and not `opened`, which already falls when the exit transition
        // begins. Until the popup is gone it could take the click meant for the next button.
        support::runMainQueueUntil(5s, [&] { return !popup.property("visible").toBool(); });
    }
    // Opens the menu behind `button` and picks the row showing `text`.
    void choose(const QString& button, const QString& menuName, const QString& text) {
        // The menu must be closed when this is called, as it starts with a click on the button.
        // The row is clicked at its mapped centre, so it also has to lie inside the window; a row
        // that needs scrolling is beyond this helper.
        QObject* popup = openMenu(button, menuName);
        ASSERT_NE(popup, nullptr) << menuName.toStdString() << " did not open";
        const int count = popup->property("count").toInt();
        for (int i = 0; i < count; ++i) {
            QQuickItem* row = nullptr;
            QMetaObject::invokeMethod(popup, "itemAt", Q_RETURN_ARG(QQuickItem*, row),
                                      Q_ARG(int, i));
            if (row && row->property("text").toString() == text) {
                click(*row);
                ASSERT_TRUE(support::runMainQueueUntil(
                    5s, [&] { return !popup->property("opened").toBool(); }))
                    << text.toStdString() << " did not close its menu";
                return;
            }
        }
        // Reached only when the loop ends without a match. The rows on show are listed so that a
        // changed text can be told from a missing entry.
        FAIL() << "no row " << text.toStdString() << " in "
               << rowsOf(*popup).join(" | ").toStdString();
    }

    // Adds up both sockets, so a test does not depend on which of them the viewer uses for a
    // packet type.
    size_t receivedOfType(stream::StreamPacketType packet) {
        return bridge.receivedOfType(kControl, type(packet)).size() +
               bridge.receivedOfType(kStream, type(packet)).size();
    }
    // Packets that cannot be read as a request are left out, so waiting for a size of 1 waits for
    // one that parses. The control socket's requests come before the stream's, so an index gives
    // the order of sending only within one socket.
    std::vector<stream::UnlockRequest> unlocks() {
        std::vector<stream::UnlockRequest> found;
        for (const QString& path : {kControl, kStream})
            for (const auto& packet :
                 bridge.receivedOfType(path, type(stream::StreamPacketType::unlockRequest)))
                if (auto request = stream::readUnlockRequest(packet))
                    found.push_back(*request);
        return found;
    }

    // Members are destroyed from last to first. `resolved` is declared after the window, whose
    // route resolver writes to it, so TearDown resets the window explicitly while `resolved` is
    // still there.
    support::ScratchFolder folder;
    support::LoopbackBridge bridge;
    std::unique_ptr<app::PlainStreamWindow> window;
    // One entry for each time the window asks for a route, in order. A connect, a reconnect and a
    // change of transport all show up here.
    std::vector<model::StreamTransportMode> resolved;
    int fallbacks = 0;
    QTimer keepAlive;
    // Read once, in open(), so a test that wants another name sets it before opening the window.
    QString deviceName = QStringLiteral("Views Host");
};

// Opens the window without a picture, because openLive() would be past the connecting state before
// it could be checked. The picture is sent by hand halfway through. keepAlive does not run here,
// so a long wait added after the picture would need it.
TEST_F(StreamWindowViews, ControlsFollowTheConnectionState) {
    open();
    // Connecting: the state's text in the band and a spinner on the stage, nothing to press.
    ASSERT_TRUE(support::runMainQueueUntil(5s, [&] { return shown("statusPanel"); }));
    EXPECT_TRUE(shown("statusSpinner"));
    EXPECT_TRUE(shown("statusState"));
    EXPECT_FALSE(shown("status_retry"));
    EXPECT_FALSE(shown("lockPanel"));
    EXPECT_TRUE(shown("connectionStateText"));
    EXPECT_EQ(must("statusDot").property("color").value<QColor>(),
              StreamWindowColors::systemOrange());
    EXPECT_FALSE(active("displayMenuButton"));
    for (const char* name : {"shortcutCaptureButton", "audioButton", "fileTransferButton",
                             "reconnectButton", "moreMenuButton", "telemetryMenuButton"})
        EXPECT_TRUE(active(QString::fromLatin1(name))) << name;
    EXPECT_FALSE(shown("cycleDisplayButton"));
    EXPECT_FALSE(shown("micPill"));
    EXPECT_FALSE(shown("relativeLockPill"));
    // A click on the dimmed display menu opens nothing.
    click("displayMenuButton");
    // Nothing signals that a menu stayed closed, so a fixed wait gives a wrong opening time to
    // happen. The other checks for something absent work the same way.
    support::runMainQueueFor(200ms);
    EXPECT_FALSE(menu(QStringLiteral("displayMenu"))->property("visible").toBool());

    ASSERT_TRUE(support::runMainQueueUntil(
        20s, [&] { return bridge.isOpen(kStream) && bridge.isOpen(kControl); }));
    viewer::test::TestStreamEncoder encoder(platform::VideoCodec::h264, 320, 240);
    ASSERT_TRUE(encoder.ready());
    const std::optional<platform::EncodedSample> sample = encoder.encode(0, true);
    bridge.send(kStream, viewer::test::configPacketOf(*sample));
    bridge.send(kStream, viewer::test::framePacketOf(*sample, 0));
    ASSERT_TRUE(support::runMainQueueUntil(20s, [&] { return controller().isConnected(); }));
    // Gives the views a moment to take over the new state after the controller reports it.
    support::runMainQueueFor(50ms);
    EXPECT_FALSE(shown("statusPanel"));
    EXPECT_FALSE(shown("connectionStateText"));
    EXPECT_EQ(must("statusDot").property("color").value<QColor>(),
              StreamWindowColors::activeGreen());
    EXPECT_TRUE(active("displayMenuButton"));
    // The label carries the target frame rate, which is 60 until another is chosen.
    EXPECT_EQ(must("displayMenuLabel").property("text").toString(), QStringLiteral("Display·60"));

    // Two displays, the second selected: the cycle button goes on to the first.
    bridge.send(kControl,
                stream::buildDisplayList(2, {{1, QStringLiteral("Studio"), 2560, 1440, true},
                                             {2, QStringLiteral("Side"), 1920, 1080, false}}));
    ASSERT_TRUE(support::runMainQueueUntil(5s, [&] { return shown("cycleDisplayButton"); }));
    EXPECT_TRUE(active("cycleDisplayButton"));
    // The selected display's place in the list and the number of displays: id 2 is the second of
    // two. Going on from there wraps round to the first entry, id 1.
    EXPECT_EQ(state().cycleDisplayText(), QStringLiteral("2/2"));
    bridge.clearReceived();
    click("cycleDisplayButton");
    ASSERT_TRUE(support::runMainQueueUntil(
        5s, [&] { return receivedOfType(stream::StreamPacketType::selectDisplay) == 1; }));
    // The test sends no new list in answer, so this is the selection the viewer made itself when
    // it sent the request.
    EXPECT_EQ(controller().selectedRemoteDisplayID(), 1u);

    // The lock's pill shows while the lock holds and lets it go with one click.
    controller().setRelativeMouseLock(true);
    ASSERT_TRUE(support::runMainQueueUntil(5s, [&] { return shown("relativeLockPill"); }));
    click("relativeLockPill");
    EXPECT_TRUE(
        support::runMainQueueUntil(5s, [&] { return !controller().relativeMouseLocked(); }));
    EXPECT_TRUE(support::runMainQueueUntil(5s, [&] { return !shown("relativeLockPill"); }));

    // Reconnect works whatever the state.
    const size_t before = resolved.size();
    click("reconnectButton");
    EXPECT_TRUE(support::runMainQueueUntil(5s, [&] { return resolved.size() == before + 1; }));
}

TEST_F(StreamWindowViews, ATipShowsAfterThePointerRestsAndSitsUnderItsControlInsideTheWindow) {
    openLive();
    QQuickItem& tip = must(QStringLiteral("toolbarTip"));
    const viewer::ToolbarTipState& tips = *controller().tipState();
    // Off the band first, so that the move onto a control is one entry.
    pointAt({400, 300});
    // The pointer may have been resting on a control when the test began. 200 ms outlasts the
    // tip's delay of 140 ms, so having no tip now is a settled result.
    support::runMainQueueFor(200ms);
    ASSERT_FALSE(tips.hasTip());

    QQuickItem& reconnect = must(QStringLiteral("reconnectButton"));
    pointAt(centreOf(reconnect));
    // showPending() marks the start of the delay, so the 60 ms are counted from there and not from
    // the xdotool call. That leaves about 80 ms before the tip is due.
    ASSERT_TRUE(support::runMainQueueUntil(2s, [&] { return tips.showPending(); }));
    support::runMainQueueFor(60ms);
    EXPECT_FALSE(tips.hasTip()) << "shown before 140 ms";
    // Waits for full opacity as well, so that the position is read after the fade.
    ASSERT_TRUE(
        support::runMainQueueUntil(2s, [&] { return tips.hasTip() && tip.opacity() == 1; }));
    EXPECT_EQ(must("tipTitle").property("text").toString(), QStringLiteral("Reconnect Stream"));
    EXPECT_EQ(must("tipSubtitle").property("text").toString(),
              QStringLiteral("Reconnect and reset the remote video & input session"));
    // Under the control, 8 below it but never above the band's edge, and 10 inside the window's
    // right edge: the control sits near it.
    const QRectF anchor =
        reconnect.mapRectToScene(QRectF(0, 0, reconnect.width(), reconnect.height()));
    // For example, a control that ends at y 28 would put the tip at 36, so 38 applies; one that
    // ends at 32 puts it at 40. The two rules meet at 30.
    EXPECT_EQ(tip.y(), std::max(anchor.bottom() + 8, 38.0));
    // The half unit allows for a position that is not a whole pixel.
    EXPECT_LE(tip.x() + tip.width(), window->window()->width() - 10 + 0.5);
    EXPECT_GE(tip.x(), 10);

    // The neighbour's tip replaces it at once; leaving the band hides it.
    QQuickItem& files = must(QStringLiteral("fileTransferButton"));
    pointAt(centreOf(files));
    ASSERT_TRUE(support::runMainQueueUntil(1s, [&] {
        return tips.activeTip() && tips.activeTip()->id == QStringLiteral("fileTransfer");
    }));
    // No delay is running, so the second tip replaced the first directly and did not wait its own
    // 140 ms.
    EXPECT_FALSE(tips.showPending());
    pointAt({400, 300});
    EXPECT_TRUE(support::runMainQueueUntil(1s, [&] { return !tips.hasTip(); }));
    // Waited for apart from the state, since the item may still be fading when the state has
    // already let go of its tip.
    EXPECT_TRUE(support::runMainQueueUntil(1s, [&] { return !tip.isVisible(); }));

    // Leaving within 140 ms shows nothing.
    pointAt(centreOf(reconnect));
    ASSERT_TRUE(support::runMainQueueUntil(2s, [&] { return tips.showPending(); }));
    pointAt({400, 300});
    // More than twice the delay, so a timer that was not cancelled would have shown its tip by
    // now.
    support::runMainQueueFor(300ms);
    EXPECT_FALSE(tips.hasTip());
}

TEST_F(StreamWindowViews, EveryMenuShowsItsRowsAndSendsWhatItsEntryDoes) {
    openLive();
    // Takes the texts in the state's order. Comparing them with rowsOf() therefore checks order
    // and number too: an entry without a visible row, or an extra row, fails.
    const auto texts = [](const QVariantList& entries) {
        QStringList list;
        for (const QVariant& entry : entries)
            list << entry.value<viewer::StreamMenuEntry>().text;
        return list;
    };

    // The display menu: its rows are the state's, and another frame rate sends one quality packet.
    QObject* display = openMenu(QStringLiteral("displayMenuButton"), QStringLiteral("displayMenu"));
    ASSERT_NE(display, nullptr);
    EXPECT_EQ(rowsOf(*display), texts(state().displayMenu()));
    // choose() opens the menu with its own click, so this one has to be closed first.
    closeMenu(*display);
    choose(QStringLiteral("displayMenuButton"), QStringLiteral("displayMenu"),
           QStringLiteral("120 fps · Ultra-Smooth"));
    EXPECT_TRUE(support::runMainQueueUntil(
        5s, [&] { return receivedOfType(stream::StreamPacketType::qualitySettings) == 1; }));
    EXPECT_EQ(controller().targetFps(), 120);
    EXPECT_EQ(must("displayMenuLabel").property("text").toString(), QStringLiteral("Display·120"));
    choose(QStringLiteral("displayMenuButton"), QStringLiteral("displayMenu"),
           QStringLiteral("120 fps · Ultra-Smooth"));
    // The count is not cleared between the two picks, so it stays at 1 only if the second pick
    // sent nothing.
    support::runMainQueueFor(200ms);
    EXPECT_EQ(receivedOfType(stream::StreamPacketType::qualitySettings), 1u)
        << "the same rate sent";

    // The more menu: the overlay on and off again.
    QObject* more = openMenu(QStringLiteral("moreMenuButton"), QStringLiteral("moreMenu"));
    ASSERT_NE(more, nullptr);
    EXPECT_EQ(rowsOf(*more), texts(state().moreMenu()));
    closeMenu(*more);
    // choose() compares the whole text, so the shortcut belongs to it. The same row turns the
    // overlay on and off.
    const QString hud = QStringLiteral("Toggle Performance HUD (⌃⌥⌘I)");
    choose(QStringLiteral("moreMenuButton"), QStringLiteral("moreMenu"), hud);
    EXPECT_TRUE(support::runMainQueueUntil(2s, [&] { return shown("perfHudPanel"); }));
    EXPECT_TRUE(
        must("hudRouteLine").property("text").toString().startsWith(QStringLiteral("LAN · ")));
    EXPECT_FALSE(shown("hudDatagramLine")) << "a WebSocket stream has no datagram line";
    choose(QStringLiteral("moreMenuButton"), QStringLiteral("moreMenu"), hud);
    EXPECT_TRUE(support::runMainQueueUntil(2s, [&] { return !shown("perfHudPanel"); }));

    // The telemetry menu: the live row, every transport, and a pick reconnects on it.
    QObject* telemetry =
        openMenu(QStringLiteral("telemetryMenuButton"), QStringLiteral("telemetryMenu"));
    ASSERT_NE(telemetry, nullptr);
    const QStringList rows = rowsOf(*telemetry);
    ASSERT_FALSE(rows.isEmpty());
    // The menu puts two rows of its own ahead of the state's entries, hence mid(2). The first is
    // the live summary, compared on the next line.
    EXPECT_EQ(rows.mid(2), texts(state().telemetryMenu()));
    EXPECT_EQ(rows.first(), state().telemetrySummary());
    closeMenu(*telemetry);
    const size_t before = resolved.size();
    choose(QStringLiteral("telemetryMenuButton"), QStringLiteral("telemetryMenu"),
           QStringLiteral("Cloudflare 443 Tunnel"));
    // The resolver hands out the bridge's route for each mode, so the picked transport shows only
    // in the mode that was asked for.
    ASSERT_TRUE(support::runMainQueueUntil(5s, [&] { return resolved.size() == before + 1; }));
    EXPECT_EQ(resolved.back(), model::StreamTransportMode::cloudflare);

    // Last, as the session stops for the system's client.
    choose(QStringLiteral("moreMenuButton"), QStringLiteral("moreMenu"),
           QStringLiteral("Apple Screen Sharing (VNC)"));
    // Read without a wait: choose() returns once the menu starts to close, and the test counts on
    // the entry's action having run by then.
    EXPECT_EQ(fallbacks, 1);
}

TEST_F(StreamWindowViews, TheLockPanelUnlocksOnReturnAndKeepsTheTypingFromTheHost) {
    openLive();
    // The three values are whether the host is locked, whether it keeps a login of its own, and
    // how the last attempt to unlock ended. The second one decides whether the one-click button
    // shows.
    bridge.send(kControl, stream::buildLockState({true, false, stream::UnlockStatus::none}));
    ASSERT_TRUE(support::runMainQueueUntil(5s, [&] { return shown("lockPanel"); }));
    EXPECT_FALSE(shown("statusPanel")) << "the lock panel goes before the status panel";
    EXPECT_EQ(must("lockTitle").property("text").toString(),
              QStringLiteral("Views Host is Locked"));
    EXPECT_FALSE(shown("oneClickUnlockButton"));
    EXPECT_FALSE(shown("unlockError"));
    EXPECT_FALSE(must("unlockButton").isEnabled());

    QQuickItem& field = must(QStringLiteral("unlockPasswordField"));
    click(field);
    // Typing starts only once the field has the focus, as the keys would otherwise go to another
    // item in the window.
    ASSERT_TRUE(support::runMainQueueUntil(2s, [&] { return field.hasActiveFocus(); }));
    bridge.clearReceived();
    desktop().xdotool({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("20"),
                       QStringLiteral("pw1")});
    // Return submits what the field holds at that moment, so all three characters have to arrive
    // first.
    ASSERT_TRUE(support::runMainQueueUntil(
        2s, [&] { return field.property("text").toString() == QStringLiteral("pw1"); }));
    EXPECT_TRUE(must("unlockButton").isEnabled());
    desktop().xdotool({QStringLiteral("key"), QStringLiteral("Return")});
    ASSERT_TRUE(support::runMainQueueUntil(5s, [&] { return unlocks().size() == 1; }));
    EXPECT_EQ(unlocks()[0].password, QStringLiteral("pw1"));
    // Submitting empties the field. The next Return relies on this to send a request without a
    // password.
    EXPECT_EQ(field.property("text").toString(), QString());
    EXPECT_EQ(receivedOfType(stream::StreamPacketType::keyEvent), 0u)
        << "keys typed into the password field reached the host";

    // A wrong password: the host's message, and the host keeps a login of its own, so the
    // one-click unlock shows; Return in the empty field asks the host to use it.
    bridge.send(kControl,
                stream::buildLockState({true, true, stream::UnlockStatus::wrongPassword}));
    ASSERT_TRUE(support::runMainQueueUntil(5s, [&] { return shown("unlockError"); }));
    EXPECT_TRUE(shown("oneClickUnlockButton"));
    EXPECT_FALSE(must("unlockButton").isEnabled());
    // No click comes before this Return, so the field has to keep the focus through the refused
    // attempt.
    desktop().xdotool({QStringLiteral("key"), QStringLiteral("Return")});
    ASSERT_TRUE(support::runMainQueueUntil(5s, [&] { return unlocks().size() == 2; }));
    // nullopt and not an empty string: a missing password is what asks for the host's own login.
    EXPECT_EQ(unlocks()[1].password, std::nullopt);

    click("lockVncLink");
    EXPECT_TRUE(support::runMainQueueUntil(2s, [&] { return fallbacks == 1; }));
    bridge.send(kControl, stream::buildLockState({false, false, stream::UnlockStatus::none}));
    EXPECT_TRUE(support::runMainQueueUntil(5s, [&] { return !shown("lockPanel"); }));
}

TEST_F(StreamWindowViews, TheStatusPanelOffersTheOtherTransportsAndTheFallBack) {
    // A route that cannot be reached on the first connect: the message and its buttons.
    network::ResolvedStreamRoute unreachable;
    // Only the label is set. Without a wsURL the connect fails, which brings up the message and
    // its buttons.
    unreachable.routeLabel = QStringLiteral("LAN");
    open(unreachable);
    ASSERT_TRUE(support::runMainQueueUntil(5s, [&] { return shown("status_retry"); }));
    EXPECT_FALSE(shown("statusSpinner"));
    EXPECT_TRUE(shown("statusMessage"));
    for (const char* name : {"status_tryEasyTier", "status_tryCloudflare", "status_systemVnc"})
        EXPECT_TRUE(shown(QString::fromLatin1(name))) << name;

    click("status_systemVnc");
    EXPECT_TRUE(support::runMainQueueUntil(2s, [&] { return fallbacks == 1; }));
    click("status_tryCloudflare");
    // The new request is waited for before the panel, because status_retry may still be showing
    // from the first failure and would satisfy the next wait too early. back() is valid here, as
    // that failure came after a first resolve.
    ASSERT_TRUE(support::runMainQueueUntil(
        5s, [&] { return resolved.back() == model::StreamTransportMode::cloudflare; }));
    ASSERT_TRUE(support::runMainQueueUntil(5s, [&] { return shown("status_retry"); }));
    EXPECT_FALSE(shown("status_tryCloudflare")) << "the current transport's switch shows";
    EXPECT_TRUE(shown("status_tryEasyTier"));
    const size_t before = resolved.size();
    click("status_retry");
    ASSERT_TRUE(support::runMainQueueUntil(5s, [&] { return resolved.size() == before + 1; }));
    // A retry stays on the transport picked last and does not return to the LAN mode the window
    // started with.
    EXPECT_EQ(resolved.back(), model::StreamTransportMode::cloudflare);
}

TEST_F(StreamWindowViews, TheBandMovesTheWindowAndADoubleClickFillsTheScreen) {
    openLive();
    QQuickWindow& w = *window->window();
    w.setGeometry(QRect(100, 120, 760, 480));
    ASSERT_TRUE(support::runMainQueueUntil(5s, [&] {
        return w.geometry() == QRect(100, 120, 760, 480);
    })) << testing::PrintToString(w.geometry());
    support::runMainQueueFor(200ms);
    // A press in the band's empty middle that moves: the window manager moves the window.
    const QPoint grip(int(w.width() * 0.45), 17);
    pointAt(grip);
    desktop().xdotool({QStringLiteral("mousedown"), QStringLiteral("1")});
    // Lets the press arrive before the pointer moves, so that the two are seen as a drag.
    support::runMainQueueFor(100ms);
    // The window follows once the first step has started the move.
    for (int step = 1; step <= 8; ++step) {
        desktop().xdotool({QStringLiteral("mousemove_relative"), QStringLiteral("--"),
                           QStringLiteral("10"), QStringLiteral("5")});
        support::runMainQueueFor(60ms);
    }
    desktop().xdotool({QStringLiteral("mouseup"), QStringLiteral("1")});
    // Eight steps of 10 and 5 add up to 80 and 40. Only 50 and 25 are required, which leaves three
    // steps for starting the move.
    EXPECT_TRUE(support::runMainQueueUntil(5s, [&] {
        return w.x() >= 100 + 50 && w.y() >= 120 + 25;
    })) << testing::PrintToString(w.geometry());
    EXPECT_EQ(w.size(), QSize(760, 480));

    // A double click there: the frame becomes the screen's available area. The test program
    // takes two clicks for one double click only within 1 ms; a person's interval here.
    const int interval = QGuiApplication::styleHints()->mouseDoubleClickInterval();
    QGuiApplication::styleHints()->setMouseDoubleClickInterval(400);
    pointAt(grip);
    // Longer than the 400 ms interval, so the press that ended the drag cannot pair with the first
    // of the two clicks.
    support::runMainQueueFor(450ms);
    // Both clicks come from one xdotool call, so that starting a second process does not come
    // between them.
    desktop().xdotool({QStringLiteral("click"), QStringLiteral("--repeat"), QStringLiteral("2"),
                       QStringLiteral("--delay"), QStringLiteral("0"), QStringLiteral("1")});
    const QRect area = w.screen()->availableGeometry();
    EXPECT_TRUE(support::runMainQueueUntil(5s, [&] { return w.frameGeometry() == area; }))
        << testing::PrintToString(w.frameGeometry()) << " not " << testing::PrintToString(area);
    // The style hints belong to the whole application, so the old interval is put back for later
    // tests. The check above is an EXPECT, which lets the test reach this line even when it fails.
    QGuiApplication::styleHints()->setMouseDoubleClickInterval(interval);
    // Remembered as the window is now, the client without its decorations.
    const QString frames =
        model::ConfigPaths(QString::fromStdString(folder.file("home"))).configDir() +
        QStringLiteral("/window-frames.json");
    // The file may be written after the resize, so it is read again on each try. A missing file,
    // or one without the device's entry, does not match and the wait goes on: an absent width
    // reads as 0.
    EXPECT_TRUE(support::runMainQueueUntil(2s, [&] {
        QFile file(frames);
        if (!file.open(QIODevice::ReadOnly))
            return false;
        const QJsonObject saved = QJsonDocument::fromJson(file.readAll())
                                      .object()
                                      .value(QStringLiteral("views-host"))
                                      .toObject();
        return saved.value(QStringLiteral("width")).toDouble() == w.width();
    }));
}

// Chinese at the window's smallest size: the display menu with three displays is the longest,
// and it scrolls within the window to its last frame rate, which still works.
TEST_F(StreamWindowViews, TheLongestMenuReachesItsLastEntryAtTheSmallestSizeInChinese) {
    base::L10n::overrideForTesting(true);
    // The language override lasts beyond this test, so a destructor undoes it even when an ASSERT_
    // returns early. It is set before the window is made, so that the views have Chinese texts
    // from the start.
    struct English {
        ~English() { base::L10n::overrideForTesting(false); }
    } english;
    openLive();
    window->window()->resize(int(viewer::kMinimumWindowWidth), int(viewer::kMinimumWindowHeight));
    ASSERT_TRUE(support::runMainQueueUntil(
        5s, [&] { return window->window()->height() == int(viewer::kMinimumWindowHeight); }));
    bridge.send(kControl, stream::buildDisplayList(
                              1, {{1, QStringLiteral("Studio Display"), 2560, 1440, true},
                                  {2, QStringLiteral("Side"), 1920, 1080, false},
                                  {3, QStringLiteral("Projector"), 1280, 720, false}}));
    // The button's appearance shows that the display list has reached the views, so the menu
    // opened next holds all three displays.
    ASSERT_TRUE(support::runMainQueueUntil(5s, [&] { return shown("cycleDisplayButton"); }));
    QObject* display = openMenu(QStringLiteral("displayMenuButton"), QStringLiteral("displayMenu"));
    ASSERT_NE(display, nullptr);
    const auto& popupHeight = [&] { return display->property("height").toDouble(); };
    // The popup itself has to fit in the window; its rows may need more height than that and are
    // scrolled.
    EXPECT_LE(popupHeight(), window->window()->height());
    const QString last = QStringLiteral("120 fps · 极速丝滑");
    QQuickItem* row = nullptr;
    const int count = display->property("count").toInt();
    // Finds the row without choose(), which would click its centre even while that lies outside
    // the window.
    for (int i = 0; i < count; ++i) {
        QQuickItem* at = nullptr;
        QMetaObject::invokeMethod(display, "itemAt", Q_RETURN_ARG(QQuickItem*, at), Q_ARG(int, i));
        if (at && at->property("text").toString() == last)
            row = at;
    }
    ASSERT_NE(row, nullptr);
    // The wheel over the menu until the row is inside the window.
    const auto inside = [&] {
        // Mapped anew on each call, since scrolling moves the row. Its bottom has to stay 8 above
        // the window's edge, so that its centre can be clicked.
        const QRectF frame = row->mapRectToScene(QRectF(0, 0, row->width(), row->height()));
        return frame.bottom() <= window->window()->height() - 8 && frame.top() >= 0;
    };
    pointAt({int(window->window()->width()) - 100, 200});
    for (int turn = 0; turn < 20 && !inside(); ++turn) {
        // Button 5 is the wheel turned down in X. It acts on what lies under the pointer, so the
        // pointer was put over the menu first. Twenty turns bound the loop if the menu does not
        // scroll.
        desktop().xdotool({QStringLiteral("click"), QStringLiteral("5")});
        support::runMainQueueFor(60ms);
    }
    ASSERT_TRUE(inside()) << "the last entry is out of reach";
    click(*row);
    EXPECT_TRUE(support::runMainQueueUntil(2s, [&] { return controller().targetFps() == 120; }));
}

TEST_F(StreamWindowViews, ANameThatLooksLikeAnImageShowsAsTypedAndFetchesNothing) {
    QTcpServer listener;
    ASSERT_TRUE(listener.listen(QHostAddress::LocalHost));
    int connections = 0;
    QObject::connect(&listener, &QTcpServer::newConnection, [&] {
        // One newConnection signal can stand for several waiting sockets, so all of them are taken
        // and counted.
        while (QTcpSocket* peer = listener.nextPendingConnection()) {
            ++connections;
            peer->deleteLater();
        }
    });
    // Qt Quick's Text treats a string that looks like markup as rich text unless told otherwise,
    // and would then load this image. The address points at the listener above, on the free port
    // it was given. The name is set before openLive(), which reads it.
    deviceName = QStringLiteral("<img src=\"http://127.0.0.1:%1/x\">").arg(listener.serverPort());
    openLive();
    bridge.send(kControl, stream::buildLockState({true, false, stream::UnlockStatus::none}));
    ASSERT_TRUE(support::runMainQueueUntil(5s, [&] { return shown("lockPanel"); }));
    EXPECT_EQ(must("deviceName").property("text").toString(), deviceName);
    EXPECT_EQ(must("lockTitle").property("text").toString(),
              deviceName + QStringLiteral(" is Locked"));
    // The text property would hold the same string even if it were drawn as markup, so the
    // connection count is what tells the two apart. The wait gives a load time to reach the
    // listener.
    support::runMainQueueFor(1500ms);
    EXPECT_EQ(connections, 0) << "the view fetched the name's image";
}

// A few places of the drawn window, so that a broken layout fails: the band's height and
// gradient, the hairline, the black stage and the live dot.
TEST_F(StreamWindowViews, TheDrawnBandAndStage) {
    openLive();
    // A fixed size, so that the pixel positions below hold.
    window->window()->resize(900, 560);
    ASSERT_TRUE(support::runMainQueueUntil(
        5s, [&] { return window->window()->size() == QSize(900, 560); }));
    support::runMainQueueFor(300ms);
    EXPECT_EQ(window->videoRect().top(), 35) << "the band is 34 high with a hairline below";
    const QImage shot = window->window()->grabWindow();
    ASSERT_EQ(shot.size(), QSize(900, 560));
    // Allows 4 levels in each channel, as a drawn gradient need not reach its end colours exactly
    // in its first and last rows.
    const auto near = [](QColor a, QColor b) {
        return std::abs(a.red() - b.red()) <= 4 && std::abs(a.green() - b.green()) <= 4 &&
               std::abs(a.blue() - b.blue()) <= 4;
    };
    const auto at = [&](int x, int y) { return shot.pixelColor(x, y); };
    // An empty spot of the band, at its top and bottom rows.
    const int x = int(900 * 0.45);
    EXPECT_TRUE(near(at(x, 0), StreamWindowColors::barTopColor())) << at(x, 0).name().toStdString();
    EXPECT_TRUE(near(at(x, 33), StreamWindowColors::barBottomColor()))
        << at(x, 33).name().toStdString();
    // The hairline lightens the band's last colour a little; the stage is black beside the picture.
    EXPECT_GT(at(x, 34).lightness(), at(x, 33).lightness());
    // The picture is 320 × 240. Fitted whole into the 900 × 525 stage it is 525 × 4 / 3 = 700
    // wide, which leaves 100 on each side, so column 2 lies well outside it.
    EXPECT_EQ(at(2, 36), QColor(Qt::black));
    EXPECT_EQ(at(2, 559), QColor(Qt::black));
    QQuickItem& dot = must(QStringLiteral("statusDot"));
    // The centre is sampled because the dot's edge may be blended with the band behind it.
    const QPoint centre = centreOf(dot);
    EXPECT_TRUE(near(at(centre.x(), centre.y()), StreamWindowColors::activeGreen()))
        << at(centre.x(), centre.y()).name().toStdString();
    // The stage takes everything below the hairline: 560 - 35 = 525 high, over the full width.
    EXPECT_EQ(window->videoRect(), QRectF(0, 35, 900, 525));
}

}  // namespace
}  // namespace shelltest
