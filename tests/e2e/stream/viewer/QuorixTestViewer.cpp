// The viewer side of the end-to-end stream tests: one stream window (1280 × 720) of the real
// session, video view and sound on $DISPLAY and the PulseAudio server of PULSE_SERVER, connected
// at start to the device the arguments name. The team passphrase comes from QUORIX_TEST_SECRET,
// never from the command line.
//
//   quorix-test-viewer --host-ip A --slug S --name N --route ws|udp|punch [--receive-buffer B]
//
// --route shapes the route the resolver finds: `udp` takes it as it is; `ws` keeps the session
// on its WebSockets, as a route whose datagram port did not answer; `punch` starts it on the
// WebSocket with the secret of the datagram path, so that the hole punch upgrades it.
// --receive-buffer is what its datagram sockets ask of the kernel for received datagrams.
//
// It reads one JSON object a line on standard input and answers each with one line:
//   {"cmd":"status"}                      the session's state
//   {"cmd":"grab","path":P}               saves the window as a PNG at P
//   {"cmd":"pointer","x":fx,"y":fy}       moves the host's pointer (fractions of the picture)
//   {"cmd":"key","code":macKeyCode,"down":bool}
//   {"cmd":"text","text":T}
// It ends when its standard input does.

#include <unistd.h>

#include <QCommandLineParser>
#include <QGuiApplication>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QSocketNotifier>

#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>

#include "network/RouteResolver.h"
#include "platform/AudioSystem.h"
#include "platform/linux/QtClipboard.h"
#include "stream/StreamPacketsFromViewer.h"
#include "viewer/OpenGLVideoRenderer.h"
#include "viewer/StreamVideoItem.h"
#include "viewer/StreamViewerController.h"

namespace {

constexpr int kUsageError = 2;

void say(const QString& text) {
    std::fprintf(stderr, "quorix-test-viewer: %s\n", text.toLocal8Bit().constData());
}

enum class RouteShape { ws, udp, punch };

std::optional<RouteShape> routeShape(const QString& name) {
    if (name == QLatin1String("ws"))
        return RouteShape::ws;
    if (name == QLatin1String("udp"))
        return RouteShape::udp;
    if (name == QLatin1String("punch"))
        return RouteShape::punch;
    return std::nullopt;
}

// A route on which the datagram port answered, turned into the one the test asks for.
network::ResolvedStreamRoute shaped(network::ResolvedStreamRoute route, RouteShape shape) {
    if (shape == RouteShape::udp || !route.udpHost)
        return route;
    // What the resolver names a LAN host whose datagram port stays silent.
    route.routeLabel = QStringLiteral("LAN");
    route.udpHost.reset();
    if (shape == RouteShape::ws)
        route.udpSecret.reset();
    return route;
}

uint16_t normalised(double fraction) {
    return static_cast<uint16_t>(std::lround(std::clamp(fraction, 0.0, 1.0) * 65535));
}

class TestViewer {
public:
    // receiveBufferBytes: 0 keeps the session's own.
    TestViewer(model::DeviceInfo device, QString passphrase, RouteShape shape,
               int receiveBufferBytes)
        : renderer_(std::make_shared<viewer::OpenGLVideoRenderer>()),
          controller_(
              device, model::StreamTransportMode::lan,
              [device, passphrase, shape, this](
                  model::StreamTransportMode mode,
                  std::function<void(network::ResolvedStreamRoute)> done) {
                  network::RouteResolver::Inputs inputs;
                  inputs.passphrase = passphrase;
                  resolver_.resolveStreamRoute(device, mode, inputs,
                                               [shape, done](network::ResolvedStreamRoute route) {
                                                   done(shaped(std::move(route), shape));
                                               });
              },
              nullptr, [] {}, [] {}, [] {},
              environment(clipboard_, renderer_, receiveBufferBytes)) {
        window_.resize(1280, 720);
        item_->setParentItem(window_.contentItem());
        fitItem();
        QObject::connect(&window_, &QWindow::widthChanged, &window_, [this] { fitItem(); });
        QObject::connect(&window_, &QWindow::heightChanged, &window_, [this] { fitItem(); });
        renderer_->attachItem(item_.get());
        controller_.setDisplayView(item_.get());
        window_.show();
        controller_.connect(false);
    }

    QJsonObject answer(const QJsonObject& request) {
        const QString command = request.value(QStringLiteral("cmd")).toString();
        if (command == QLatin1String("status"))
            return status();
        if (command == QLatin1String("grab")) {
            const QString path = request.value(QStringLiteral("path")).toString();
            if (path.isEmpty() || !window_.grabWindow().save(path, "PNG"))
                return error(QStringLiteral("cannot save the window's picture"));
            return {{QStringLiteral("saved"), path}};
        }
        if (command == QLatin1String("pointer")) {
            const QJsonValue x = request.value(QStringLiteral("x"));
            const QJsonValue y = request.value(QStringLiteral("y"));
            if (!x.isDouble() || !y.isDouble())
                return error(QStringLiteral("pointer takes x and y as fractions"));
            return sent(stream::buildPointerMove(
                {.x = normalised(x.toDouble()), .y = normalised(y.toDouble())}));
        }
        if (command == QLatin1String("key")) {
            const QJsonValue code = request.value(QStringLiteral("code"));
            const QJsonValue down = request.value(QStringLiteral("down"));
            if (!code.isDouble() || code.toInt(-1) < 0 || code.toInt(-1) > 0xFFFF || !down.isBool())
                return error(QStringLiteral("key takes a key code and down"));
            return sent(stream::buildKeyEvent(
                {.keyCode = static_cast<uint16_t>(code.toInt()), .down = down.toBool()}));
        }
        if (command == QLatin1String("text")) {
            const QString text = request.value(QStringLiteral("text")).toString();
            if (text.isEmpty())
                return error(QStringLiteral("text takes a text"));
            return sent(stream::buildTextInput(text));
        }
        return error(QStringLiteral("unknown command"));
    }

private:
    static viewer::StreamViewerController::Environment environment(
        platform::Clipboard& clipboard, std::shared_ptr<viewer::OpenGLVideoRenderer> renderer,
        int receiveBufferBytes) {
        viewer::StreamViewerController::Environment environment;
        environment.audio = platform::makeSystemAudio();
        environment.clipboard = &clipboard;
        environment.renderer = std::move(renderer);
        if (receiveBufferBytes > 0)
            environment.datagramReceiveBufferBytes = receiveBufferBytes;
        return environment;
    }

    static QJsonObject error(const QString& text) { return {{QStringLiteral("error"), text}}; }

    QJsonObject sent(const std::vector<uint8_t>& packet) {
        controller_.sendBinary(packet);
        return {{QStringLiteral("sent"), static_cast<int>(packet.size())}};
    }

    QJsonObject status() {
        return {
            {QStringLiteral("connectionState"), controller_.connectionState()},
            {QStringLiteral("isConnected"), controller_.isConnected()},
            {QStringLiteral("routeLabel"), controller_.routeLabel()},
            {QStringLiteral("udpActive"), controller_.udpActive()},
            {QStringLiteral("rttMs"), controller_.perfStats()->rttMs()},
            {QStringLiteral("udpUnrecoverable"), controller_.perfStats()->udpUnrecoverable()},
            {QStringLiteral("presented"), static_cast<qint64>(renderer_->presentedPictureCount())},
            {QStringLiteral("autoReconnectAttempt"), controller_.autoReconnectAttempt()},
            {QStringLiteral("streamResolution"), controller_.streamResolutionLabel()}};
    }

    void fitItem() { item_->setSize(window_.size()); }

    network::RouteResolver resolver_;
    platform::QtClipboard clipboard_;
    std::shared_ptr<viewer::OpenGLVideoRenderer> renderer_;
    QQuickWindow window_;
    // Shown by the window, which does not delete it.
    std::unique_ptr<viewer::StreamVideoItem> item_ = std::make_unique<viewer::StreamVideoItem>();
    viewer::StreamViewerController controller_;
};

}  // namespace

int main(int argc, char** argv) {
    const QString passphrase = qEnvironmentVariable("QUORIX_TEST_SECRET");
    // Nothing this program starts needs it.
    qunsetenv("QUORIX_TEST_SECRET");
    if (passphrase.isEmpty()) {
        say(QStringLiteral("QUORIX_TEST_SECRET (the team passphrase) must be set"));
        return kUsageError;
    }
    if (qEnvironmentVariableIsEmpty("DISPLAY")) {
        say(QStringLiteral("DISPLAY is not set: the viewer shows its window on an X server"));
        return kUsageError;
    }

    // Read before the application exists, which takes --name for its own.
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments.append(QString::fromLocal8Bit(argv[i]));
    QCommandLineParser parser;
    const QCommandLineOption hostIp(QStringLiteral("host-ip"), QStringLiteral("host address"),
                                    QStringLiteral("A"));
    const QCommandLineOption slug(QStringLiteral("slug"), QStringLiteral("host slug"),
                                  QStringLiteral("S"));
    const QCommandLineOption name(QStringLiteral("name"), QStringLiteral("host name"),
                                  QStringLiteral("N"));
    const QCommandLineOption route(QStringLiteral("route"), QStringLiteral("ws, udp or punch"),
                                   QStringLiteral("R"));
    const QCommandLineOption receiveBuffer(QStringLiteral("receive-buffer"),
                                           QStringLiteral("bytes asked for received datagrams"),
                                           QStringLiteral("B"));
    parser.addOptions({hostIp, slug, name, route, receiveBuffer});
    if (!parser.parse(arguments)) {
        say(parser.errorText());
        return kUsageError;
    }
    const std::optional<RouteShape> shape = routeShape(parser.value(route));
    bool bufferIsNumber = true;
    const int receiveBufferBytes =
        parser.isSet(receiveBuffer) ? parser.value(receiveBuffer).toInt(&bufferIsNumber) : 0;
    if (QHostAddress(parser.value(hostIp)).protocol() != QAbstractSocket::IPv4Protocol ||
        parser.value(slug).isEmpty() || parser.value(name).isEmpty() || !shape || !bufferIsNumber) {
        say(
            QStringLiteral("usage: quorix-test-viewer --host-ip IPv4 --slug S --name N "
                           "--route ws|udp|punch [--receive-buffer BYTES]"));
        return kUsageError;
    }

    qputenv("QT_QPA_PLATFORM", "xcb");
    QQuickWindow::setGraphicsApi(QSGRendererInterface::OpenGL);
    QGuiApplication app(argc, argv);

    model::DeviceInfo device;
    device.slug = parser.value(slug);
    device.name = parser.value(name);
    device.lanIp = parser.value(hostIp);
    TestViewer viewer(device, passphrase, *shape, receiveBufferBytes);

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QByteArray pending;
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char chunk[4096];
        const ssize_t n = read(STDIN_FILENO, chunk, sizeof chunk);
        if (n <= 0) {
            input.setEnabled(false);
            QCoreApplication::quit();
            return;
        }
        pending.append(chunk, n);
        for (qsizetype end = pending.indexOf('\n'); end >= 0; end = pending.indexOf('\n')) {
            const QByteArray line = pending.left(end);
            pending.remove(0, end + 1);
            QJsonParseError parseError;
            const QJsonDocument request = QJsonDocument::fromJson(line, &parseError);
            const QJsonObject reply =
                request.isObject()
                    ? viewer.answer(request.object())
                    : QJsonObject{{QStringLiteral("error"), QStringLiteral("not a JSON object")}};
            std::fputs(QJsonDocument(reply).toJson(QJsonDocument::Compact).append('\n').constData(),
                       stdout);
            std::fflush(stdout);
        }
    });
    return app.exec();
}
