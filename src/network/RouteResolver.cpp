/*
 * Turns a device and a transport mode into one stream route, or into an error text, by testing the
 * ways to the device's bridge. Each call creates a Resolution that the closures it posts keep
 * alive. Blocking probes run on a shared queue and their results return on the main queue, where
 * the next step is chosen and finally the completion is posted. The two mesh probes differ: they
 * run at the same time and meet in a locked RaceState, and the one that settles the race posts its
 * answer.
 */
#include "network/RouteResolver.h"

#include <mutex>
#include <utility>

#include <QUrl>

#include "base/ConcurrentQueue.h"
#include "base/L10n.h"
#include "base/MainQueue.h"
#include "network/BuiltInEasyTierManager.h"
#include "transport/WebVncBridge.h"

namespace network {

namespace {

using base::L10n;
using model::StreamTransportMode;

constexpr int kTicketTtlSeconds = 600;
constexpr int kBridgePort = 6088;
constexpr uint16_t kMediaPort = 6089;
constexpr int kNodeSocksPort = 16089;

constexpr int kLanTcpMs = 600;
// In automatic mode the direct LAN try delays the race by at most about 250 + 280 = 530 ms; when
// the port does not answer, by 250 ms.
constexpr int kLanFirstTcpMs = 250;
constexpr int kLanDatagramMs = 280;
// Without a Cloudflare fallback behind it (strict) the race waits longer for each way.
constexpr int kMeshTcpStrictMs = 1000;
constexpr int kMeshTcpMs = 450;
constexpr int kMeshDatagramStrictMs = 800;
constexpr int kMeshDatagramMs = 550;
// The external probe spends its two times one after the other, 1000 + 800 = 1800 ms strict and 450
// + 550 = 1000 ms otherwise. The built-in probe runs beside it, so these larger values bound the
// race, apart from the time to open the forwarder.
constexpr int kBuiltInStrictMs = 2200;
constexpr int kBuiltInMs = 1100;

// Shared by every resolution and never torn down, so a resolution outlives its resolver.
base::ConcurrentQueue& probeQueue() {
    // A static object instead of a pointer would be destroyed at process exit, when probes may
    // still be running on it.
    static auto* queue = new base::ConcurrentQueue(QStringLiteral("com.quorix.route-probes"));
    return *queue;
}

QString queryEncoded(const QString& value) {
    // The strict URL parsing in bridgeRoute() refuses characters that do not belong in a URL, so
    // the ticket is escaped first. This must happen once: "%" becomes "%25", and a second pass
    // would change the ticket.
    return QString::fromLatin1(QUrl::toPercentEncoding(value, "!$&'()*+,;=:@/?"));
}

// What the external mesh probe found: a datagram route, a TCP-only route, or neither.
struct ExternalMeshResult {
    // At most one of the two is set. race() relies on this when it stores `tcp` before it looks at
    // `udp`.
    std::optional<ResolvedStreamRoute> udp;
    std::optional<ResolvedStreamRoute> tcp;
};

// The two race probes report here; the first to settle the race answers, once.
struct RaceState {
    std::mutex lock;
    // Set once, under the lock. A probe that finds it set must not answer and has to stop its own
    // forwarder.
    bool resumed = false;
    int remaining = 2;  // probes not yet finished
    // A datagram result is not kept: it answers the moment it comes.
    std::optional<ResolvedStreamRoute> extTcp;
    // Holds a running forwarder, so whoever takes the route out must pass it on or stop it.
    std::optional<ResolvedStreamRoute> kcpRoute;
};

// Under the state's lock. None while the race is not settled by this call; else its answer, which
// is none when no way answered.
std::optional<std::optional<ResolvedStreamRoute>> decide(RaceState& state) {
    // The probe that finishes first leaves `remaining` at 1 and gets nothing here; the second
    // brings it to 0 and takes the answer. If the built-in probe fails first and the external one
    // then finds TCP, the answer is extTcp.
    if (state.resumed || state.remaining > 0)
        return std::nullopt;
    state.resumed = true;
    // Moved out, not copied, so that the state keeps no share in the forwarder.
    if (state.kcpRoute)
        return std::exchange(state.kcpRoute, std::nullopt);
    return state.extTcp;
}

// One resolution, from start() to the completion. It must be owned by a shared_ptr before start()
// runs, because shared_from_this() throws otherwise. After construction just completion_ changes,
// and finish() does that, so both mesh probes can read the other members at the same time without
// a lock. start() is good for one call.
class Resolution : public std::enable_shared_from_this<Resolution> {
public:
    using Route = ResolvedStreamRoute;
    using MaybeRoute = std::optional<ResolvedStreamRoute>;

    Resolution(std::shared_ptr<const RouteResolver::Probes> probes, model::DeviceInfo device,
               RouteResolver::Inputs inputs, RouteResolver::Completion completion)
        : probes_(std::move(probes)),
          device_(std::move(device)),
          inputs_(std::move(inputs)),
          completion_(std::move(completion)),
          ticket_(queryEncoded(transport::WebVncBridge::mintLocalTicket(
              inputs_.passphrase, device_.slug, kTicketTtlSeconds))),
          proxyIP_(BuiltInEasyTierManager::mappedProxyIP(device_.slug)) {
        // The caller's meshReachable wins over the meshIp the device reports. With neither, the
        // address stays empty and the external probe ends at once.
        if (!inputs_.meshReachable.isEmpty()) {
            meshAddress_ = inputs_.meshReachable;
        } else if (device_.meshIp && !device_.meshIp->isEmpty()) {
            meshAddress_ = *device_.meshIp;
        }
    }

    void start(StreamTransportMode mode) {
        auto self = shared_from_this();
        switch (mode) {
            case StreamTransportMode::lan:
                runBlockingProbe([self] { return self->lanProbe(); },
                                 [self](Route route) { self->finish(std::move(route)); });
                return;
            case StreamTransportMode::cloudflare:
                // No probe runs in this mode. The URL is built but not contacted, so an
                // unreachable host does not show up here.
                finish(makeCloudflareRoute());
                return;
            case StreamTransportMode::easyTier:
                // The strict times apply even when a Cloudflare route may follow. The fallback
                // calls cloudflareRoute(), not makeCloudflareRoute(), so that a device without a
                // Cloudflare host gets the EasyTier error and not the Cloudflare one.
                race(true, [self](MaybeRoute route) {
                    if (!route)
                        route = self->cloudflareRoute();
                    self->finish(route ? std::move(*route) : self->easyTierError());
                });
                return;
            case StreamTransportMode::auto_:
                // Without preferLanDirect the device's LAN address is not tried at all in this
                // mode.
                if (!inputs_.preferLanDirect) {
                    raceThenCloudflare();
                    return;
                }
                runBlockingProbe([self] { return self->lanFirstProbe(); },
                                 [self](MaybeRoute route) {
                                     if (route) {
                                         self->finish(std::move(*route));
                                     } else {
                                         self->raceThenCloudflare();
                                     }
                                 });
                return;
        }
    }

private:
    // `probe` blocks on the pool; `then` gets its result on the main thread.
    template <typename Probe, typename Then>
    void runBlockingProbe(Probe probe, Then then) {
        // `then` merely passes through the pool thread and is called on the main one. The closures
        // are mutable because captures are const otherwise, and moving from them would make
        // copies.
        probeQueue().async([probe = std::move(probe), then = std::move(then)]() mutable {
            auto result = probe();
            base::mainQueue().async([then = std::move(then), result = std::move(result)]() mutable {
                then(std::move(result));
            });
        });
    }

    // Moves completion_ out of the object, so every path through a resolution may come here just
    // once. The answer is posted even from the main thread, which keeps Cloudflare mode from
    // calling back inside resolveStreamRoute().
    void finish(Route route) {
        base::mainQueue().async(
            [completion = std::move(completion_), route = std::move(route)] { completion(route); });
    }

    void raceThenCloudflare() {
        auto self = shared_from_this();
        // Strict when no Cloudflare host is set: the built-in probe then gets 2200 ms instead of
        // 1100 ms, since a failure ends in an error.
        race(device_.webVncHost.isEmpty(), [self](MaybeRoute route) {
            if (route) {
                self->finish(std::move(*route));
            } else if (!self->device_.webVncHost.isEmpty()) {
                // This can still yield an error route, when the host text does not form a valid
                // URL.
                self->finish(self->makeCloudflareRoute());
            } else {
                self->finish(self->errorRoute(
                    QStringLiteral("P2P"),
                    L10n::pick("Unable to reach " + self->device_.name +
                                   " via LAN, Mesh, or Built-in EasyTier P2P. Confirm Quorix Host "
                                   "Sharing is on and both Macs use the same passphrase.",
                               "暂未通过局域网 / Mesh / 内置 EasyTier 连上 " + self->device_.name +
                                   "。请确认对方已开启「本机共享」且两端使用相同口令。")));
            }
        });
    }

    // Both mesh probes side by side. The external one answers at once when its datagrams get
    // through; otherwise the answer waits for both, preferring the built-in mesh to TCP alone.
    // Every built-in forwarder that is not handed out is stopped, also one that comes late.
    void race(bool strict, std::function<void(MaybeRoute)> then) {
        auto state = std::make_shared<RaceState>();
        // Called on a probe thread, so it posts: `then` starts the next step or finishes, and that
        // belongs on the main thread. Each probe closure has its own copy.
        auto answer = [then = std::move(then)](MaybeRoute route) {
            base::mainQueue().async(
                [then, route = std::move(route)]() mutable { then(std::move(route)); });
        };
        auto self = shared_from_this();
        probeQueue().async([self, state, strict, answer] {
            ExternalMeshResult found = self->externalMeshProbe(strict);
            // What to do is decided under the lock and carried out after it, so that stopping a
            // forwarder or posting the answer does not hold up the other probe.
            std::optional<MaybeRoute> reply;
            std::shared_ptr<Socks5LocalForwarder> unused;
            {
                std::lock_guard guard(state->lock);
                state->extTcp = std::move(found.tcp);
                --state->remaining;
                // Datagrams got through, so the race ends without waiting. If the built-in probe
                // was faster, its route lies in the state and its forwarder is taken out to be
                // stopped. If it is slower, it will find `resumed` set and stop its own.
                if (found.udp && !state->resumed) {
                    state->resumed = true;
                    if (state->kcpRoute)
                        unused = std::exchange(state->kcpRoute, std::nullopt)->forwarder;
                    reply = std::move(found.udp);
                } else {
                    reply = decide(*state);
                }
            }
            if (unused)
                unused->stop();
            if (reply)
                answer(std::move(*reply));
        });
        probeQueue().async([self, state, strict, answer] {
            MaybeRoute route = self->builtInMeshProbe(strict);
            std::optional<MaybeRoute> reply;
            std::shared_ptr<Socks5LocalForwarder> late;
            {
                std::lock_guard guard(state->lock);
                --state->remaining;
                // Just a datagram answer from the external probe can have settled the race by now,
                // because decide() needs both probes to be finished.
                if (state->resumed) {
                    if (route)
                        late = route->forwarder;
                } else {
                    // Stored even while the external probe is still running. Should that one bring
                    // TCP or nothing, its call to decide() picks this route.
                    state->kcpRoute = std::move(route);
                    reply = decide(*state);
                }
            }
            if (late)
                late->stop();
            if (reply)
                answer(std::move(*reply));
        });
    }

    // Mode lan: any address the device reports is tried, whatever its subnet.
    Route lanProbe() const {
        const QString& address = device_.lanIp;
        if (address.isEmpty())
            return errorRoute(QStringLiteral("LAN"),
                              L10n::pick("No LAN IP reported for " + device_.name + ".",
                                         device_.name + " 尚未上报局域网 IP。"));
        if (!probes_->isHostPortOpen(address, kBridgePort, kLanTcpMs))
            return errorRoute(
                QStringLiteral("LAN"),
                L10n::pick("Cannot reach " + address + ":6088 on local network.",
                           "局域网无法直连 " + address + ":6088，请确认两台 Mac 在同一局域网。"));
        // The TCP test alone decides whether there is a route. A silent datagram port is no error;
        // it changes the label and leaves udpHost and udpSecret unset.
        return lanRoute(probes_->datagramProbe(address, kMediaPort, inputs_.passphrase,
                                               device_.slug, kLanDatagramMs));
    }

    // Mode auto: only a device on this machine's /24 network is worth a direct try first.
    MaybeRoute lanFirstProbe() const {
        const QString& address = device_.lanIp;
        if (address.isEmpty())
            return std::nullopt;
        const QString ownPrefix = lanPrefix24(probes_->primaryLanIPv4());
        if (ownPrefix.isEmpty() || ownPrefix != lanPrefix24(address))
            return std::nullopt;
        if (!probes_->isHostPortOpen(address, kBridgePort, kLanFirstTcpMs))
            return std::nullopt;
        return lanRoute(probes_->datagramProbe(address, kMediaPort, inputs_.passphrase,
                                               device_.slug, kLanDatagramMs));
    }

    ExternalMeshResult externalMeshProbe(bool strict) const {
        if (meshAddress_.isEmpty())
            return {};
        // The device's address being ours means the device is this machine on that mesh.
        if (meshAddress_ == probes_->meshIPv4(inputs_.customMeshIp))
            return {};
        // The bridge's TCP port comes first because the stream itself runs over it; without it a
        // datagram answer would be of no use.
        if (!probes_->isHostPortOpen(meshAddress_, kBridgePort,
                                     strict ? kMeshTcpStrictMs : kMeshTcpMs))
            return {};
        Route route = bridgeRoute(QStringLiteral("ws://") + meshAddress_ + QStringLiteral(":6088"));
        route.udpSecret = inputs_.passphrase;
        if (probes_->datagramProbe(meshAddress_, kMediaPort, inputs_.passphrase, device_.slug,
                                   strict ? kMeshDatagramStrictMs : kMeshDatagramMs)) {
            route.routeLabel = QStringLiteral("P2P·UDP");
            route.udpHost = meshAddress_;
            return {std::move(route), std::nullopt};
        }
        route.routeLabel = QStringLiteral("P2P·TCP");
        // No direct datagram path was found, so udpHost stays unset and the route offers the proxy
        // port instead, when one is given.
        route.socks5UdpProxyPort = inputs_.desiredProxyPort;
        return {std::nullopt, std::move(route)};
    }

    MaybeRoute builtInMeshProbe(bool strict) const {
        if (!inputs_.builtInMeshRunning)
            return std::nullopt;
        // This connection just tests the way through the node. The stream gets its own local port
        // from the forwarder opened next, and a failure of either step means no route.
        if (!probes_->connectViaSocks5(kNodeSocksPort, proxyIP_, kBridgePort,
                                       strict ? kBuiltInStrictMs : kBuiltInMs))
            return std::nullopt;
        std::shared_ptr<Socks5LocalForwarder> forwarder =
            probes_->makeForwarder(kNodeSocksPort, proxyIP_, kBridgePort, 0);
        if (!forwarder)
            return std::nullopt;
        Route route = bridgeRoute(QStringLiteral("ws://127.0.0.1:") +
                                  QString::number(forwarder->localPort()));
        route.routeLabel = QStringLiteral("P2P·KCP");
        // The local port has to be read before this move, which leaves `forwarder` empty. From
        // here the route carries the relay, and race() stops it if the route is not used.
        route.forwarder = std::move(forwarder);
        route.udpSecret = inputs_.passphrase;
        route.socks5UdpProxyPort = inputs_.desiredProxyPort;
        return route;
    }

    // A valid Cloudflare URL for the device, else none.
    MaybeRoute cloudflareRoute() const {
        if (device_.webVncHost.isEmpty())
            return std::nullopt;
        Route route = bridgeRoute(QStringLiteral("wss://") + device_.webVncHost);
        // webVncHost comes from the device's record and may not form a URL. Such a host is treated
        // like a missing one.
        if (!route.wsURL)
            return std::nullopt;
        route.proxyPort = inputs_.desiredProxyPort;
        route.routeLabel =
            inputs_.desiredProxyPort ? QStringLiteral("CF+Proxy") : QStringLiteral("CF");
        route.udpSecret = inputs_.passphrase;
        route.socks5UdpProxyPort = inputs_.desiredProxyPort;
        return route;
    }

    Route makeCloudflareRoute() const {
        if (MaybeRoute route = cloudflareRoute())
            return std::move(*route);
        return errorRoute(
            QStringLiteral("CF"),
            L10n::pick("Cloudflare stream host is not configured for " + device_.name + ".",
                       device_.name + " 未配置 Cloudflare 443 视频流域名。"));
    }

    Route easyTierError() const {
        // Two different causes: the node runs but the device was not reached, or the node is off
        // and there was no built-in attempt.
        if (inputs_.builtInMeshRunning)
            return errorRoute(
                QStringLiteral("EasyTier"),
                L10n::pick("Built-in EasyTier P2P could not reach " + device_.name + " (" +
                               proxyIP_ +
                               ":6088). Wait a few seconds for NAT hole-punching, or switch to "
                               "Cloudflare 443.",
                           "内置 EasyTier P2P 暂未连通 " + device_.name + "（" + proxyIP_ +
                               ":6088）。请稍等几秒打洞，或切换 Cloudflare 443。"));
        return errorRoute(QStringLiteral("EasyTier"),
                          L10n::pick("Built-in EasyTier P2P is off. Enable it in Settings → "
                                     "Network or switch to Cloudflare 443.",
                                     "内置 EasyTier P2P 未开启。请在「设置」中开启内置 "
                                     "EasyTier，或切换 Cloudflare 443。"));
    }

    // Builds the URL from device_.lanIp, the address both callers have just tested.
    // `datagramsAnswered` is the result of their datagram probe.
    Route lanRoute(bool datagramsAnswered) const {
        Route route =
            bridgeRoute(QStringLiteral("ws://") + device_.lanIp + QStringLiteral(":6088"));
        if (!datagramsAnswered) {
            route.routeLabel = QStringLiteral("LAN");
            return route;
        }
        route.routeLabel = QStringLiteral("LAN·UDP");
        route.udpHost = device_.lanIp;
        route.udpSecret = inputs_.passphrase;
        return route;
    }

    // The bridge's stream path with the ticket at `origin`; no URL when it does not form one.
    Route bridgeRoute(const QString& origin) const {
        Route route;
        // The ticket is already escaped. Label, secret and proxy fields are left for the caller to
        // fill in.
        const QUrl url(origin + QStringLiteral("/stream?ticket=") + ticket_, QUrl::StrictMode);
        if (url.isValid() && !url.host().isEmpty())
            route.wsURL = url;
        return route;
    }

    static Route errorRoute(const QString& label, const QString& message) {
        // wsURL stays unset, which is how the receiver tells an error from a route.
        Route route;
        route.routeLabel = label;
        route.errorMessage = message;
        return route;
    }

    // The order of these members matters. The initialisers of ticket_ and proxyIP_ read inputs_
    // and device_, which must be built before them; the constructor's parameters are already moved
    // from by then.
    const std::shared_ptr<const RouteResolver::Probes> probes_;
    const model::DeviceInfo device_;
    const RouteResolver::Inputs inputs_;
    RouteResolver::Completion completion_;
    const QString ticket_;
    const QString proxyIP_;  // the device's address on the built-in mesh node's proxy
    QString meshAddress_;    // the device's external mesh address; empty when none
};

}  // namespace

// Each resolution shares these probes, so the resolver may be destroyed while one is under way.
// The functions in them are called from several threads at once and must allow that.
RouteResolver::RouteResolver(Probes probes)
    : probes_(std::make_shared<const Probes>(std::move(probes))) {}

void RouteResolver::resolveStreamRoute(const model::DeviceInfo& device,
                                       model::StreamTransportMode mode, Inputs inputs,
                                       Completion completion) const {
    // The pointer made here ends with this statement; the copies that start() puts into its
    // closures keep the object alive. In Cloudflare mode there are none, because finish() has
    // already moved out all that the completion needs.
    std::make_shared<Resolution>(probes_, device, std::move(inputs), std::move(completion))
        ->start(mode);
}

}  // namespace network
