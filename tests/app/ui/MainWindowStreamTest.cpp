// A card's "Stream 60fps" end to end: the main window resolves the device's route with the real
// probes, the real stream window opens, and it shows the test host's screen. The host's bridge
// and media ports are the fixed ones, so this program runs in a network namespace of its own.

#include <QImage>
#include <QQuickWindow>

#include <cstdlib>
#include <string>

#include "NetworkNamespaces.h"
#include "ShellFixture.h"
#include "TestHostProcess.h"
#include "XvfbDisplay.h"
#include "app/PlainStreamWindow.h"
#include "platform/AudioSystem.h"

namespace shelltest {

// Whether main() moved this program into a network namespace of its own.
bool inOwnNetwork();

namespace {

const QString kSecret = QStringLiteral("card stream passphrase");
const QString kSlug = QStringLiteral("card-host");

// Whether `a` is `b` but for what the encoder's rounding changes.
bool near(QColor a, QColor b) {
    return std::abs(a.red() - b.red()) <= 12 && std::abs(a.green() - b.green()) <= 12 &&
           std::abs(a.blue() - b.blue()) <= 12;
}

class CardStream : public ShellTest {
protected:
    CardStream() : hostScreen_(folder_) {
        home.setPassphrase(kSecret);
        model::DeviceInfo device = lanDevice("card-host", "Card Host", "127.0.0.1");
        device.online = true;
        home.writeFile(kDevicesFile, deviceCache({device}));
        // The routes take the real probes; this machine's address is on the device's network.
        adjustEnvironment = [this](app::QuorManagerEnvironment& environment) {
            environment.routes = {};
            environment.routes.primaryLanIPv4 = [] { return QStringLiteral("127.0.0.10"); };
            environment.makeStreamViewer = [this](app::StreamViewerRequest request) {
                viewer::StreamViewerController::Environment viewerEnvironment;
                viewerEnvironment.audio = platform::makeSystemAudio();
                auto window = std::make_unique<app::PlainStreamWindow>(
                    std::move(request), std::move(viewerEnvironment), home.paths());
                window_ = window.get();
                return window;
            };
        };
    }
    ~CardStream() override {
        if (window_ && window_->window())
            window_->window()->close();
        support::runMainQueueFor(100ms);
        delegate.reset();
        if (host_) {
            host_->terminate();
            host_->waitForFinished(15000);
        }
    }

    support::ScratchFolder folder_;
    support::XvfbDisplay hostScreen_;
    std::unique_ptr<QProcess> host_;
    app::PlainStreamWindow* window_ = nullptr;
};

TEST_F(CardStream, Stream60fpsOnACardShowsTheHostsScreen) {
    if (!inOwnNetwork())
        QUORIX_E2E_SKIP("needs root and iproute2 for a network namespace of its own");
    const std::string log = folder_.file("host.log");
    host_ = support::startTestHost({{QStringLiteral("DISPLAY"),
                                     QString::fromStdString(hostScreen_.name())},
                                    {QStringLiteral("QUORIX_TEST_SECRET"), kSecret},
                                    {QStringLiteral("QUORIX_TEST_SLUG"), kSlug},
                                    {QStringLiteral("QUORIX_TEST_BRIDGE_PORT"), QStringLiteral("6088")},
                                    {QStringLiteral("QUORIX_TEST_DATAGRAM_PORT"), QStringLiteral("6089")}},
                                   log);
    ASSERT_TRUE(support::testHostReadyLine(*host_, 30s)) << support::fileContents(log);
    const QColor painted(0x30, 0x60, 0xc0);
    support::paintRoot(hostScreen_.name(), painted.name());

    launch();
    ASSERT_TRUE(waitExposed());
    QQuickItem* card = nullptr;
    QQuickItem* button = nullptr;
    ASSERT_TRUE(support::runMainQueueUntil(20s, [&] {
        card = findShown(mainWindow().contentItem(), QStringLiteral("deviceCard-card-host"));
        button = card ? findShown(card, QStringLiteral("streamButton")) : nullptr;
        return button != nullptr;
    })) << "no card with a stream button";
    clickItem(*button);

    ASSERT_TRUE(support::runMainQueueUntil(30s, [&] {
        return window_ && window_->controller().isConnected();
    })) << "not connected: "
        << (window_ ? window_->controller().connectionState().toStdString() : "no window")
        << "\n"
        << support::fileContents(log);
    // The LAN route, upgraded to datagrams by the real probe.
    EXPECT_TRUE(window_->controller().udpActive());
    QColor centre;
    EXPECT_TRUE(support::runMainQueueUntil(20s, [&] {
        const QImage shown = window_->window()->grabWindow();
        centre = shown.pixelColor(shown.width() / 2, shown.height() / 2);
        return near(centre, painted);
    })) << "the window's centre shows " << centre.name().toStdString();
}

}  // namespace
}  // namespace shelltest
