// One side of a stream for the end-to-end tests, run inside a network namespace: the host (its
// datagram server on port 6089 with a stand-in engine) or the viewer (the hole puncher and the
// viewer's receiver on the socket it won). The test plays the stream's control channel between the
// two over standard input and output, one JSON object a line.
//
// {"pacing":{"kbps":K,"fps":F,"lan":true}} sets the host's pacing as the engine would;
// {"sendFrames":N,"size":BYTES,"intervalMs":MS} makes the host send N key frames whose bytes
// from the third on are the frame's number; the viewer reports {"frames":count,"numbers":[…]}
// of those its receiver delivered.
//
//   e2e_peer host --secret S --slug X --stun IP:PORT,… --log FILE
//   e2e_peer viewer --secret S --slug X --stun IP:PORT,… [--socks5 PORT]
//   e2e_peer stun-probe IP:PORT    exit status 0 once that STUN server answers

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

#include <condition_variable>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "../../transport/ShardFrames.h"
#include "FakeHostStreamEngine.h"
#include "base/Bytes.h"
#include "transport/UdpDirectPuncher.h"
#include "transport/UdpVideoClientReceiver.h"
#include "transport/UdpVideoHostServer.h"

using namespace std::chrono_literals;
using namespace transport;
using Bytes = std::vector<uint8_t>;

namespace {

std::mutex outputMutex;

void print(const QJsonObject& object) {
    std::lock_guard lock(outputMutex);
    std::cout << QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString() << std::endl;
}

std::optional<QJsonObject> nextCommand() {
    std::string line;
    if (!std::getline(std::cin, line))
        return std::nullopt;
    return QJsonDocument::fromJson(QByteArray::fromStdString(line)).object();
}

std::map<QString, QString> options(const QStringList& args) {
    std::map<QString, QString> values;
    for (qsizetype i = 0; i + 1 < args.size(); ++i)
        if (args[i].startsWith("--"))
            values[args[i].mid(2)] = args[i + 1];
    return values;
}

std::vector<StunServer> servers(const QString& list) {
    std::vector<StunServer> table;
    for (const QString& entry : list.split(u',', Qt::SkipEmptyParts))
        table.push_back({entry.section(u':', 0, 0), entry.section(u':', 1).toUShort()});
    return table;
}

QJsonArray endpointsJson(const std::vector<StunEndpoint>& endpoints) {
    QJsonArray array;
    for (const StunEndpoint& e : endpoints)
        array.append(QJsonObject{{"ip", e.ip}, {"port", e.port}});
    return array;
}

// What the host's engine does with a punch request packet.
UdpVideoHostServer::PunchRequest punchRequestFrom(const QJsonObject& r) {
    UdpVideoHostServer::PunchRequest request;
    request.sessionId = static_cast<uint32_t>(r["sessionId"].toDouble());
    request.clientPubIP = r["ip"].toString();
    request.clientPort1 = static_cast<uint16_t>(r["port1"].toInt());
    request.clientPort2 = static_cast<uint16_t>(r["port2"].toInt());
    for (const QJsonValue& e : r["endpoints"].toArray())
        request.extraEndpoints.push_back(
            {e["ip"].toString(), static_cast<uint16_t>(e["port"].toInt())});
    request.clientLanIP = r["lanIp"].toString();
    request.clientLanPort = static_cast<uint16_t>(r["lanPort"].toInt());
    return request;
}

int runHost(const std::map<QString, QString>& opts) {
    FakeHostStreamEngine engine;
    auto server = UdpVideoHostServer::create(engine, {6089, opts.at("log")});
    if (!server->start(opts.at("secret"), opts.at("slug"))) {
        std::cerr << "cannot bind port 6089\n";
        return 1;
    }
    print({{"event", "ready"}});
    while (auto command = nextCommand()) {
        if (command->contains("punchRequest")) {
            server->handlePunchRequest(
                punchRequestFrom((*command)["punchRequest"].toObject()),
                [](const UdpVideoHostServer::PunchReply& reply) {
                    print({{"punchReply", QJsonObject{{"ip", reply.ip},
                                                      {"port", reply.port},
                                                      {"lanIp", reply.lanIp},
                                                      {"lanPort", reply.lanPort}}}});
                });
        } else if (command->contains("pacing")) {
            // As the engine sets it: the stream's rate and whether the viewer is on the LAN.
            const QJsonObject pacing = (*command)["pacing"].toObject();
            server->setPacing(pacing["kbps"].toInt(), pacing["fps"].toInt(),
                              pacing["lan"].toBool());
        } else if (command->contains("sendFrames")) {
            const auto subscribers = engine.subscriberIds();
            if (subscribers.size() != 1) {
                print({{"error", QStringLiteral("%1 subscribers").arg(subscribers.size())}});
                continue;
            }
            const int count = (*command)["sendFrames"].toInt();
            const auto size = static_cast<size_t>((*command)["size"].toInt(6000));
            const auto interval = std::chrono::milliseconds((*command)["intervalMs"].toInt(20));
            for (int i = 0; i < count; ++i) {
                Bytes frame(size, static_cast<uint8_t>(i));
                frame[0] = 2;     // video
                frame[1] = 0x01;  // a key frame, which the viewer can use on its own
                engine.sendTo(subscribers[0], frame);
                std::this_thread::sleep_for(interval);
            }
            print({{"event", "sent"}});
        }
    }
    server->stop();
    return 0;
}

// The receiver's first act: a hello from the won socket until the host acks it, so that the
// host sends to this socket rather than to whichever of the punch's sockets spoke last.
bool greet(const UdpDirectPuncher::PunchResult& result, const QString& secret,
           const QString& slug) {
    Bytes hello = UdpFecProto::buildHello(result.sessionId, secret, slug);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(result.peerPort);
    inet_pton(AF_INET, result.peerIP.toLatin1().constData(), &to.sin_addr);
    if (result.socks5Relay) {
        hello = Socks5UdpRelay::wrap(
            *Socks5UdpRelay::makeIPv4Header(result.peerIP, result.peerPort), hello);
        to = result.socks5Relay->relayAddr();
    }
    for (int attempt = 0; attempt < 30; ++attempt) {
        result.socket->sendTo(to, hello);
        for (const Bytes& d : test::receiveDatagrams(result.socket->fd(), 100ms, 100ms,
                                                     result.socks5Relay != nullptr))
            if (d.size() >= 6 && d[0] == 0x51 && d[1] == UdpFecProto::kAck &&
                base::readU32BE(d, 2) == result.sessionId)
                return true;
    }
    return false;
}

int runViewer(const std::map<QString, QString>& opts) {
    const QString secret = opts.at("secret");
    const QString slug = opts.at("slug");
    std::optional<int> proxy;
    if (opts.count("socks5"))
        proxy = opts.at("socks5").toInt();
    UdpDirectPuncher puncher(secret, slug, proxy);
    const auto local = puncher.prepare();
    if (!local) {
        print({{"error", "prepare failed"}});
        return 1;
    }
    print({{"punchRequest", QJsonObject{{"sessionId", static_cast<double>(puncher.sessionId())},
                                        {"ip", local->pubIP},
                                        {"port1", local->port1},
                                        {"port2", local->port2},
                                        {"endpoints", endpointsJson(local->endpoints)},
                                        {"lanIp", local->lanIP},
                                        {"lanPort", local->lanPort}}}});
    const auto command = nextCommand();
    if (!command)
        return 1;
    const QJsonObject reply = (*command)["punchReply"].toObject();
    const auto result = puncher.punch(
        reply["ip"].toString(), static_cast<uint16_t>(reply["port"].toInt()),
        reply["lanIp"].toString(), static_cast<uint16_t>(reply["lanPort"].toInt()), 4500);
    if (!result) {
        print({{"punched", QJsonValue::Null}});
        return 0;
    }
    print({{"punched", QJsonObject{{"peerIP", result->peerIP},
                                   {"peerPort", result->peerPort},
                                   {"relay", result->socks5Relay != nullptr}}}});
    if (!greet(*result, secret, slug)) {
        print({{"error", "no ack to the greeting"}});
        return 1;
    }

    // The won socket and the session id go to the viewer's own receiver, which rebuilds,
    // opens, repairs and orders the frames as a stream session's does.
    std::mutex mutex;
    std::condition_variable arrived;
    int frames = 0;
    QJsonArray numbers;  // each frame's number, its third byte
    UdpVideoClientReceiver::Options receiverOptions;
    receiverOptions.host = result->peerIP;
    receiverOptions.port = result->peerPort;
    receiverOptions.secret = secret;
    receiverOptions.slug = slug;
    receiverOptions.existingSocket = result->socket;
    receiverOptions.existingSessionId = result->sessionId;
    receiverOptions.socks5Relay = result->socks5Relay;
    auto receiver = UdpVideoClientReceiver::create(
        receiverOptions, {.onPayload = [&](std::span<const uint8_t> packet) {
            if (packet.size() < 3 || packet[0] != 2)
                return;
            std::lock_guard lock(mutex);
            ++frames;
            numbers.append(packet[2]);
            arrived.notify_all();
        }});
    if (!receiver) {
        print({{"error", "no receiver"}});
        return 1;
    }
    receiver->start();
    print({{"event", "greeted"}});

    // Until no frame has come for 1.5 s, at most 15 s.
    {
        std::unique_lock lock(mutex);
        const auto deadline = std::chrono::steady_clock::now() + 15s;
        for (int seen = -1; seen != frames && std::chrono::steady_clock::now() < deadline;) {
            seen = frames;
            arrived.wait_for(lock, 1500ms, [&] { return frames != seen; });
        }
    }
    receiver->stop();
    std::lock_guard lock(mutex);
    print({{"frames", frames}, {"numbers", numbers}});
    return 0;
}

int runStunProbe(const QString& target) {
    const auto server = servers(target);
    const auto socket = UdpSocket::bindAny(0);
    return socket && !server.empty() &&
                   !StunHelper::queryEndpoints(socket->fd(), server, 300).empty()
               ? 0
               : 1;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    if (args.size() == 2 && args[0] == "stun-probe")
        return runStunProbe(args[1]);
    if (args.isEmpty())
        return 2;
    const auto opts = options(args);
    if (!opts.count("secret") || !opts.count("slug") || !opts.count("stun"))
        return 2;
    StunHelper::setStunServers(servers(opts.at("stun")));
    if (args[0] == "host" && opts.count("log"))
        return runHost(opts);
    if (args[0] == "viewer")
        return runViewer(opts);
    return 2;
}
