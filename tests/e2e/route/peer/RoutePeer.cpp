// One machine of the route-resolution tests, run inside a network namespace; the test talks to
// it over standard input and output, one JSON object a line.
//
//   quorix_route_peer host --secret S --slug X --name N --log FILE
//       the bridge on TCP 6088 (with the datagram server on UDP 6089) for that passphrase and
//       slug, its "/info" naming the host N
//   quorix_route_peer viewer --secret S
//       answers {"resolve": device, "mode": m, "builtInMeshRunning": b, "meshReachable": ip}
//       with {"route": …} and keeps the route's forwarder until {"release": true};
//       {"info": true} fetches "/info" at the last route's address with that route's ticket and
//       answers {"info": body or null}

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>
#include <QUrl>
#include <QUrlQuery>

#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "FakeHostStreamEngine.h"
#include "base/MainQueue.h"
#include "model/DeviceInfo.h"
#include "network/RouteResolver.h"
#include "transport/UdpVideoHostServer.h"
#include "transport/WebVncBridge.h"

using namespace std::chrono_literals;

namespace {

std::mutex outputMutex;

void print(const QJsonObject& object) {
    std::lock_guard lock(outputMutex);
    std::cout << QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString() << std::endl;
}

std::map<QString, QString> options(const QStringList& args) {
    std::map<QString, QString> values;
    for (qsizetype i = 0; i + 1 < args.size(); ++i)
        if (args[i].startsWith("--"))
            values[args[i].mid(2)] = args[i + 1];
    return values;
}

// Standard input on a thread of its own, each line handed to the main thread; its end quits.
void readCommands(std::function<void(QJsonObject)> handle) {
    std::thread([handle = std::move(handle)] {
        std::string line;
        while (std::getline(std::cin, line)) {
            QJsonObject command = QJsonDocument::fromJson(QByteArray::fromStdString(line)).object();
            base::mainQueue().async([handle, command] { handle(command); });
        }
        base::mainQueue().async([] { QCoreApplication::quit(); });
    }).detach();
}

// A plain HTTP/1.1 GET, blocking, on a thread that is not the main thread: the body of a 200
// answer, or none.
std::optional<QByteArray> httpGet(const QUrl& url) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return std::nullopt;
    timeval limit{3, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(url.port(80)));
    inet_pton(AF_INET, url.host().toLatin1().constData(), &address.sin_addr);
    QByteArray answer;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        const QByteArray request = "GET " + url.path(QUrl::FullyEncoded).toLatin1() + "?" +
                                   url.query(QUrl::FullyEncoded).toLatin1() +
                                   " HTTP/1.1\r\nHost: peer\r\nConnection: close\r\n\r\n";
        if (send(fd, request.constData(), static_cast<size_t>(request.size()), MSG_NOSIGNAL) ==
            request.size()) {
            char buffer[4096];
            ssize_t got;
            while ((got = recv(fd, buffer, sizeof buffer, 0)) > 0)
                answer.append(buffer, got);
        }
    }
    close(fd);
    if (!answer.startsWith("HTTP/1.1 200"))
        return std::nullopt;
    const qsizetype bodyAt = answer.indexOf("\r\n\r\n");
    return bodyAt < 0 ? std::nullopt : std::optional(answer.mid(bodyAt + 4));
}

int runHost(const std::map<QString, QString>& opts) {
    FakeHostStreamEngine engine;
    auto datagrams = transport::UdpVideoHostServer::create(engine, {6089, opts.at("log")});
    auto bridge = transport::WebVncBridge::create(6088, engine, datagrams);
    bridge->setHostMetadata({{"name", opts.at("name")}, {"slug", opts.at("slug")}});
    bridge->start(opts.at("secret"), opts.at("slug"));
    // The listener reports that it is ready a moment later.
    QElapsedTimer waited;
    waited.start();
    while (!bridge->isRunning() && waited.elapsed() < 5000) {
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(20ms);
    }
    if (!bridge->isRunning()) {
        std::cerr << "cannot listen on 6088\n";
        return 1;
    }
    print({{"event", "ready"}});
    readCommands([](const QJsonObject&) {});
    const int status = QCoreApplication::exec();
    bridge->stop();
    return status;
}

model::StreamTransportMode modeFrom(const QString& text) {
    return model::streamTransportModeFromRawValue(text).value_or(model::StreamTransportMode::auto_);
}

QJsonObject routeJson(const network::ResolvedStreamRoute& route, qint64 elapsedMs) {
    QJsonObject object{{"label", route.routeLabel}, {"ms", elapsedMs}};
    if (route.wsURL)
        object["url"] = route.wsURL->toString(QUrl::FullyEncoded);
    if (route.errorMessage)
        object["error"] = *route.errorMessage;
    if (route.udpHost)
        object["udpHost"] = *route.udpHost;
    if (route.forwarder)
        object["forwarderPort"] = route.forwarder->localPort();
    return object;
}

int runViewer(const std::map<QString, QString>& opts) {
    const QString secret = opts.at("secret");
    network::RouteResolver resolver;
    std::shared_ptr<network::Socks5LocalForwarder> held;
    std::optional<QUrl> lastUrl;
    readCommands([&](const QJsonObject& command) {
        if (command.contains("resolve")) {
            const auto device = model::DeviceInfo::fromJson(command["resolve"]);
            if (!device) {
                print({{"error", "not a device"}});
                return;
            }
            network::RouteResolver::Inputs inputs;
            inputs.passphrase = secret;
            inputs.preferLanDirect = command["preferLanDirect"].toBool(true);
            inputs.meshReachable = command["meshReachable"].toString();
            inputs.builtInMeshRunning = command["builtInMeshRunning"].toBool();
            auto timer = std::make_shared<QElapsedTimer>();
            timer->start();
            resolver.resolveStreamRoute(*device, modeFrom(command["mode"].toString()), inputs,
                                        [&, timer](network::ResolvedStreamRoute route) {
                                            held = route.forwarder;
                                            lastUrl = route.wsURL;
                                            print({{"route", routeJson(route, timer->elapsed())}});
                                        });
        } else if (command.contains("release")) {
            if (held)
                held->stop();
            held.reset();
            print({{"released", true}});
        } else if (command.contains("info")) {
            if (!lastUrl) {
                print({{"info", QJsonValue::Null}});
                return;
            }
            // The route's own ticket, on the route's own way to the host.
            QUrl url = *lastUrl;
            url.setScheme("http");
            url.setPath("/info");
            std::thread([url] {
                const auto body = httpGet(url);
                base::mainQueue().async([body] {
                    print({{"info", body ? QJsonValue(QJsonDocument::fromJson(*body).object())
                                         : QJsonValue(QJsonValue::Null)}});
                });
            }).detach();
        }
    });
    const int status = QCoreApplication::exec();
    if (held)
        held->stop();
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    if (args.isEmpty())
        return 2;
    const auto opts = options(args);
    if (!opts.count("secret"))
        return 2;
    if (args[0] == "host" && opts.count("slug") && opts.count("name") && opts.count("log"))
        return runHost(opts);
    if (args[0] == "viewer")
        return runViewer(opts);
    return 2;
}
