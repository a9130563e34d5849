// The host's side of hole punching: the media socket's public endpoint, learnt from that very
// socket, and the spray of punch-acks that opens both address translators for a viewer's hellos.

#include <arpa/inet.h>

#include <algorithm>
#include <random>
#include <thread>

#include <QStringList>

#include "transport/UdpVideoHostServer.h"

namespace transport {

namespace P = UdpFecProto;

namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

constexpr auto kPublicEndpointLifetime = std::chrono::seconds(25);
constexpr int kFirstWaveWaitMs = 650;
constexpr int kMainlandWaitMs = 450;
constexpr int kRequestDiscoveryMs = 900;
// Rows of the server table: first two services abroad, and only when both stay silent the one
// in mainland China, whose answers take long from elsewhere but may be all a host there gets.
constexpr size_t kFirstWaveRows[] = {0, 2};
constexpr size_t kMainlandRow = 1;

// A translator that gives each new destination the next free port lands a little above the port
// it showed the STUN server, so the ports around each endpoint are tried too.
constexpr int kNeighbourhoodBelow = 4;
constexpr int kNeighbourhoodSize = 37;
constexpr int kLowestTargetPort = 1024;
constexpr int kHighestTargetPort = 65535;
constexpr int kRoundsSamePort = 18;
constexpr int kRoundsChangingPorts = 14;
constexpr int kProbingRounds = 10;
constexpr int kProbesPerRound = 240;
constexpr int kDatagramsPerBurst = 16;
constexpr auto kNeighbourhoodPause = microseconds(150);
constexpr auto kProbePause = microseconds(140);
constexpr auto kBeforeRounds = milliseconds(180);
constexpr auto kBetweenRounds = milliseconds(190);

struct ViewerEndpoint {
    QString ip;
    sockaddr_in addr;
};

// The request's endpoints in order, each once, only IPv4 literals with a port, and no more than
// kMaxPunchEndpoints: a request must not turn the host into a sprayer at any list of addresses.
std::vector<ViewerEndpoint> viewerEndpoints(const UdpVideoHostServer::PunchRequest& request) {
    std::vector<ViewerEndpoint> list;
    const auto add = [&](const QString& ip, uint16_t port) {
        if (list.size() == UdpVideoHostServer::kMaxPunchEndpoints)
            return;
        const auto addr = ipv4Endpoint(ip, port);
        if (!addr || std::any_of(list.begin(), list.end(), [&](const ViewerEndpoint& e) {
                return e.addr.sin_addr.s_addr == addr->sin_addr.s_addr &&
                       e.addr.sin_port == addr->sin_port;
            }))
            return;
        list.push_back({ip, *addr});
    };
    for (const StunEndpoint& extra : request.extraEndpoints)
        add(extra.ip, extra.port);
    add(request.clientPubIP, request.clientPort1);
    add(request.clientPubIP, request.clientPort2);
    return list;
}

std::vector<in_addr> distinctAddresses(const std::vector<ViewerEndpoint>& endpoints) {
    std::vector<in_addr> addresses;
    for (const ViewerEndpoint& endpoint : endpoints)
        if (std::none_of(addresses.begin(), addresses.end(), [&](const in_addr& a) {
                return a.s_addr == endpoint.addr.sin_addr.s_addr;
            }))
            addresses.push_back(endpoint.addr.sin_addr);
    return addresses;
}

QString requestLine(const UdpVideoHostServer::PunchRequest& request,
                    const std::vector<ViewerEndpoint>& endpoints,
                    const std::optional<StunEndpoint>& publicEndpoint, uint16_t mediaPort) {
    QStringList eps;
    for (const ViewerEndpoint& endpoint : endpoints)
        eps << QStringLiteral("%1:%2").arg(endpoint.ip).arg(ntohs(endpoint.addr.sin_port));
    // The LAN text comes from the peer: only a literal goes into the log.
    in_addr lan{};
    const bool lanIsLiteral =
        ::inet_pton(AF_INET, request.clientLanIP.toLatin1().constData(), &lan) == 1;
    return QStringLiteral("REQ sid=%1 eps=[%2] lan=%3:%4 -> host=%5:%6")
        .arg(request.sessionId)
        .arg(eps.join(u','), lanIsLiteral ? request.clientLanIP : QString())
        .arg(request.clientLanPort)
        .arg(publicEndpoint ? publicEndpoint->ip : QString())
        .arg(publicEndpoint ? publicEndpoint->port : mediaPort);
}

}  // namespace

std::optional<StunEndpoint> UdpVideoHostServer::discoverPublicEndpoint(int timeoutMs) {
    uint64_t generation = 0;
    uint64_t answersBefore = 0;
    {
        std::lock_guard guard(lock_);
        if (cachedPublic_ && clock_.now() - cachedPublicAt_ < kPublicEndpointLifetime)
            return cachedPublic_;
        if (!socket_)
            return std::nullopt;
        generation = generation_;
        answersBefore = stunAnswerCount_;
    }

    const std::vector<StunServer> servers = StunHelper::stunServers();
    // The socket is taken only for the send: a name lookup may take long, and a stop must not
    // wait for it.
    const auto ask = [&](size_t row) {
        if (row >= servers.size())
            return false;
        const auto addr = StunHelper::resolveIPv4(servers[row].host, servers[row].port);
        if (!addr)
            return false;
        std::shared_ptr<UdpSocket> socket;
        {
            std::lock_guard guard(lock_);
            if (running_ && generation_ == generation)
                socket = socket_;
        }
        if (!socket)
            return false;
        socket->sendTo(*addr, stunTransactions_.request(*addr));
        return true;
    };
    bool asked = false;
    for (size_t row : kFirstWaveRows)
        asked = ask(row) || asked;
    const bool answered = asked && waitForStunAnswer(answersBefore, generation,
                                                     std::min(timeoutMs, kFirstWaveWaitMs));
    if (!answered && ask(kMainlandRow))
        waitForStunAnswer(answersBefore, generation, kMainlandWaitMs);

    std::lock_guard guard(lock_);
    return cachedPublic_;
}

bool UdpVideoHostServer::waitForStunAnswer(uint64_t answersBefore, uint64_t generation,
                                           int timeoutMs) {
    std::unique_lock guard(lock_);
    const auto deadline = clock_.now() + milliseconds(timeoutMs);
    while (stunAnswerCount_ == answersBefore && running_ && generation_ == generation &&
           clock_.now() < deadline)
        clock_.waitUntil(stunAnswered_, guard, deadline);
    return stunAnswerCount_ != answersBefore;
}

void UdpVideoHostServer::handleStunAnswer(std::span<const uint8_t> d, const sockaddr_in& from) {
    // Only answers to requests this socket sent, from the servers they went to: anyone else
    // could otherwise tell viewers to punch towards an address of their choosing.
    const auto endpoint = stunTransactions_.accept(d, from);
    if (!endpoint || endpoint->ip.isEmpty() || endpoint->port == 0)
        return;
    {
        std::lock_guard guard(lock_);
        cachedPublic_ = *endpoint;
        cachedPublicAt_ = clock_.now();
        ++stunAnswerCount_;
    }
    stunAnswered_.notify_all();
}

void UdpVideoHostServer::handlePunchRequest(PunchRequest request, PunchCompletion completion) {
    std::weak_ptr<UdpVideoHostServer> weak = weak_from_this();
    punchQueue_.async([weak, request = std::move(request), completion = std::move(completion)] {
        if (auto self = weak.lock())
            self->runPunchRequest(request, completion);
    });
}

void UdpVideoHostServer::punch(const stream::PunchRequest& request,
                               std::function<void(const stream::PunchReply& reply)> completion) {
    PunchRequest own{request.sessionId, request.ip,     request.port1, request.port2, {},
                     request.lanIp,     request.lanPort};
    for (const stream::PunchEndpoint& endpoint : request.endpoints)
        own.extraEndpoints.push_back({endpoint.ip, endpoint.port});
    handlePunchRequest(
        std::move(own), [sessionId = request.sessionId,
                         completion = std::move(completion)](const PunchReply& reply) {
            completion({sessionId, reply.ip, reply.port, reply.lanIp, reply.lanPort});
        });
}

bool UdpVideoHostServer::punchStopped(uint32_t sessionId, uint64_t generation) const {
    std::lock_guard guard(lock_);
    return !running_ || generation_ != generation || clients_.count(sessionId) != 0;
}

void UdpVideoHostServer::runPunchRequest(const PunchRequest& request,
                                         const PunchCompletion& completion) {
    const auto publicEndpoint = discoverPublicEndpoint(kRequestDiscoveryMs);
    const QString lanAddress = options_.lanAddress ? options_.lanAddress() : QString();
    const std::vector<ViewerEndpoint> endpoints = viewerEndpoints(request);
    std::shared_ptr<UdpSocket> socket;
    uint64_t generation = 0;
    {
        std::lock_guard guard(lock_);
        socket = socket_;
        generation = generation_;
    }
    const uint16_t mediaPort = socket ? socket->localPort() : options_.port;

    punchLog_.append(requestLine(request, endpoints, publicEndpoint, mediaPort));
    if (completion)
        completion({publicEndpoint ? publicEndpoint->ip : QString(),
                    publicEndpoint ? publicEndpoint->port : mediaPort, lanAddress, mediaPort});
    if (!socket)
        return;

    const std::vector<uint8_t> punchAck = P::buildAck(request.sessionId, P::kPunchAck);
    if (const auto lan = ipv4Endpoint(request.clientLanIP, request.clientLanPort))
        socket->sendTo(*lan, punchAck);

    int sent = 0;
    for (const ViewerEndpoint& endpoint : endpoints) {
        for (int i = 0; i < kNeighbourhoodSize; ++i) {
            if (punchStopped(request.sessionId, generation))
                return;
            const int port = ntohs(endpoint.addr.sin_port) - kNeighbourhoodBelow + i;
            if (port < kLowestTargetPort || port > kHighestTargetPort)
                continue;
            sockaddr_in to = endpoint.addr;
            to.sin_port = htons(static_cast<uint16_t>(port));
            socket->sendTo(to, punchAck);
            if (++sent % kDatagramsPerBurst == 0)
                std::this_thread::sleep_for(kNeighbourhoodPause);
        }
    }

    // A translator that shows two servers two ports will show this host yet another one, which
    // only random probing can hit.
    const bool changingPorts =
        request.clientPort1 != 0 && request.clientPort1 != request.clientPort2;
    const int rounds = changingPorts ? kRoundsChangingPorts : kRoundsSamePort;
    const std::vector<in_addr> addresses = distinctAddresses(endpoints);
    std::random_device random;
    std::uniform_int_distribution<int> anyPort(kLowestTargetPort, kHighestTargetPort);
    if (!pauseUnlessStopped(kBeforeRounds, generation))
        return;
    for (int round = 0; round < rounds; ++round) {
        if (punchStopped(request.sessionId, generation))
            return;
        for (const ViewerEndpoint& endpoint : endpoints)
            socket->sendTo(endpoint.addr, punchAck);
        if (changingPorts && round < kProbingRounds && !addresses.empty()) {
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_addr = addresses[static_cast<size_t>(round) % addresses.size()];
            for (int probe = 1; probe <= kProbesPerRound; ++probe) {
                if (punchStopped(request.sessionId, generation))
                    return;
                to.sin_port = htons(static_cast<uint16_t>(anyPort(random)));
                socket->sendTo(to, punchAck);
                if (probe % kDatagramsPerBurst == 0)
                    std::this_thread::sleep_for(kProbePause);
            }
        }
        if (!pauseUnlessStopped(kBetweenRounds, generation))
            return;
    }
    punchLog_.append(QStringLiteral("END sid=%1 connected=%2 rounds=%3 isSym=%4")
                         .arg(request.sessionId)
                         .arg(punchStopped(request.sessionId, generation) ? "true" : "false")
                         .arg(rounds)
                         .arg(changingPorts ? "true" : "false"));
}

}  // namespace transport
