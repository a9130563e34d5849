/*
 * Runs the client's connections to devices: cloudflared access tunnels, SOCKS forwarders into the
 * mesh, and the VNC viewers and SSH terminals that use them. Tunnels, forwarders and two
 * generation counters are kept per slug and changed on the main thread; blocking probes run on
 * background_ with copied inputs, and their answers return through the main queue. A delayed step
 * first checks that lifetime_ still exists and that its generation or process is still the current
 * one, and otherwise gives up silently. A VNC launch goes from LAN to mesh address to mesh
 * forwarder to access tunnel, and every route ends in launchScreenSharing. attach has to come
 * first, because connections are not started without manager_.
 */
#include "app/ClientTunnels.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QStringDecoder>
#include <QTimer>

#include <arpa/inet.h>
#include <netdb.h>

#include "app/LaunchCommands.h"
#include "app/QuorManager.h"
#include "app/VncPasswordFile.h"
#include "base/ExternalProgram.h"
#include "base/L10n.h"
#include "base/MainQueue.h"
#include "base/UserAccount.h"

namespace app {

using base::L10n;
using model::TunnelStatus;

namespace {

constexpr int kVncPort = 5900;
// Probe limits in milliseconds. They bound blocking calls made on background_, so a dead route
// delays the next one by about this long without holding up the main thread.
constexpr int kMeshProbeMs = 400;
constexpr int kForwarderCheckMs = 200;
constexpr int kMeshSocksTestMs = 1400;
constexpr int kMeshSocksPort = 16089;
// Both waits use these rounds: 25 sleeps of 200 ms make 5 s. waitForTunnelPort also probes for up
// to 200 ms per round, so it can take about 10 s.
constexpr int kPortWaitRounds = 25;
constexpr auto kPortWaitSleep = std::chrono::milliseconds(200);
constexpr int kPortWaitProbeMs = 200;
constexpr int kLastTunnelProbeMs = 250;
// A tunnel or viewer that ignores SIGTERM this long gets SIGKILL.
constexpr int kKillGraceMs = 3000;

// Both spellings: programs read one or the other, and a direct connection needs both gone.
const char* const kProxyVariables[] = {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY",
                                       "http_proxy",  "ALL_PROXY",   "all_proxy"};

bool resolvesToLoopback(const QString& name) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(name.toUtf8().constData(), nullptr, &hints, &found) != 0)
        return false;
    bool loopback = false;
    for (addrinfo* entry = found; entry; entry = entry->ai_next) {
        const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
        // s_addr is in network byte order and INADDR_LOOPBACK in host order, hence the conversion.
        // One matching entry among several is enough.
        if (ntohl(address->sin_addr.s_addr) == INADDR_LOOPBACK)
            loopback = true;
    }
    freeaddrinfo(found);
    return loopback;
}

}  // namespace

// Fills in the resolver and the launcher when the environment leaves them empty. A missing
// meshRunning or loadDeviceCredential is handled where it is used; the port test, SOCKS connect,
// forwarder factory and address mapping are called unchecked and must be supplied.
ClientTunnels::ClientTunnels(Environment environment)
    : env_(std::move(environment)), background_(QStringLiteral("com.quorix.app.tunnels")) {
    if (!env_.resolvesToLoopback)
        env_.resolvesToLoopback = resolvesToLoopback;
    if (!env_.launch)
        env_.launch = [](LaunchRequest request) { launchProgram(std::move(request)); };
}

ClientTunnels::~ClientTunnels() {
    for (auto& [slug, tunnel] : tunnelProcesses_) {
        // Disconnecting first keeps the finished handler from calling tunnelEnded on an object
        // being destroyed. The processes have no parent, so they are killed, given up to a second
        // to end, and deleted here.
        tunnel.process->disconnect();
        tunnel.process->kill();
        tunnel.process->waitForFinished(1000);
        delete tunnel.process;
    }
    for (auto& [slug, forwarder] : vncP2PForwarders_)
        forwarder->stop();
}

void ClientTunnels::attach(QuorManager& manager) {
    manager_ = &manager;
}

// An entry is made just before the process starts and removed when it ends, fails to start or is
// stopped, so the map itself is the answer.
bool ClientTunnels::hasTunnelProcess(const QString& slug) const {
    return tunnelProcesses_.count(slug) != 0;
}

// An empty result has two meanings: no tunnel runs, or one runs with a direct connection. Use
// hasTunnelProcess to tell them apart.
std::optional<int> ClientTunnels::tunnelProxyUsed(const QString& slug) const {
    const auto found = tunnelProcesses_.find(slug);
    return found == tunnelProcesses_.end() ? std::nullopt : found->second.proxyUsed;
}

// Returns 0 when the device has no forwarder, which callers can compare with a real port without a
// separate check.
int ClientTunnels::forwarderPort(const QString& slug) const {
    const auto found = vncP2PForwarders_.find(slug);
    return found == vncP2PForwarders_.end() ? 0 : found->second->localPort();
}

void ClientTunnels::setStatus(const QString& slug, const TunnelStatus& status) {
    if (manager_)
        manager_->setTunnelStatus(slug, status);
}

void ClientTunnels::log(const QString& slug, const QString& line) {
    if (manager_)
        manager_->appendLog(slug, line);
}

// An empty string means the program was not found; callers test for that to choose a fallback.
QString ClientTunnels::program(const QString& name) const {
    return base::locateProgram(env_.programFolders, name).value_or(QString());
}

// Access tunnels.

void ClientTunnels::startTunnel(const model::DeviceInfo& device, int localPort) {
    if (!manager_)
        return;
    const QString slug = device.slug;
    // Has to come before the generation is read, since stopTunnel raises it. It also raises the
    // launch generation, which cancels a viewer or SSH launch still pending for this device.
    stopTunnel(slug);
    const uint64_t generation = tunnelGeneration_[slug];
    const QString cloudflared = manager_->cloudflaredPath();
    // Checked after the stop, so a missing program leaves the device with no tunnel and an error
    // status instead of the old tunnel.
    if (!base::isExecutableFile(cloudflared)) {
        setStatus(slug, TunnelStatus::error(L10n::pick("Missing cloudflared", "缺少 cloudflared")));
        return;
    }
    manager_->desiredProxyPort([this, alive = std::weak_ptr<int>(lifetime_), device, localPort,
                                generation, cloudflared](std::optional<int> proxy) {
        // The answer may arrive after another start or stop. If this call took generation 5 and a
        // second start raised it to 6, the first answer finds 6 and returns, so one device does
        // not get two processes.
        if (alive.expired() || !manager_ || tunnelGeneration_.value(device.slug) != generation)
            return;
        const QString slug = device.slug;
        setStatus(slug, TunnelStatus::starting());
        log(slug, QStringLiteral("Starting tunnel: ") + device.vncHost +
                      QStringLiteral(" -> 127.0.0.1:") + QString::number(localPort));
        log(slug,
            proxy ? QStringLiteral("Using local proxy: http://127.0.0.1:") + QString::number(*proxy)
                  : QStringLiteral("Using direct connection"));

        // Starts from the application's own environment, then sets or removes all six proxy
        // variables, so an inherited proxy cannot contradict the choice recorded in proxyUsed.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        for (const char* name : kProxyVariables) {
            if (proxy)
                environment.insert(QString::fromLatin1(name),
                                   QStringLiteral("http://127.0.0.1:") + QString::number(*proxy));
            else
                environment.remove(QString::fromLatin1(name));
        }
        // Has no parent: the finished and failure handlers delete it later, endProcess does so
        // after a stop, and the destructor deletes those still in the map.
        auto* process = new QProcess;
        process->setProgram(cloudflared);
        process->setArguments({QStringLiteral("access"), QStringLiteral("tcp"),
                               QStringLiteral("--hostname"), device.vncHost,
                               QStringLiteral("--url"),
                               QStringLiteral("127.0.0.1:") + QString::number(localPort)});
        process->setProcessEnvironment(environment);
        // Merged so that lines written to standard error also arrive through readyRead and reach
        // the device's log.
        process->setProcessChannelMode(QProcess::MergedChannels);
        process->setStandardInputFile(QProcess::nullDevice());
        QObject::connect(process, &QProcess::readyRead, process,
                         [this, slug, process] { tunnelOutput(slug, process); });
        QObject::connect(process, &QProcess::finished, process,
                         [this, slug, process](int exitCode, QProcess::ExitStatus) {
                             tunnelEnded(slug, process, exitCode);
                         });
        QObject::connect(
            process, &QProcess::errorOccurred, process,
            [this, slug, process](QProcess::ProcessError error) {
                // Other errors, such as a crash, are followed by finished and handled in
                // tunnelEnded. A failed start emits no finished, so its cleanup has to happen
                // here.
                if (error != QProcess::FailedToStart)
                    return;
                const auto found = tunnelProcesses_.find(slug);
                // The pointer is compared because the slug may already belong to a newer process,
                // whose entry must stay.
                if (found != tunnelProcesses_.end() && found->second.process == process)
                    tunnelProcesses_.erase(found);
                setStatus(slug, TunnelStatus::error(process->errorString()));
                process->deleteLater();
            });
        // Stored before start(), because a failure can be reported from inside start() and its
        // handler looks for this entry.
        tunnelProcesses_[slug] = Tunnel{process, proxy};
        process->start();
        if (process->state() == QProcess::NotRunning)
            return;  // errorOccurred has reported it
        waitForTunnelPort(slug, process, localPort, 0);
    });
}

// Polls the local port until the tunnel listens: sleep on the main queue, probe on background_,
// then decide back on the main thread. Each unsuccessful round schedules the next, so nothing
// blocks between rounds.
void ClientTunnels::waitForTunnelPort(const QString& slug, QProcess* process, int port, int round) {
    base::mainQueue().asyncAfter(
        kPortWaitSleep, [this, alive = std::weak_ptr<int>(lifetime_), slug, process, port, round] {
            if (alive.expired())
                return;
            // Tells whether this process is still the slug's tunnel. The pointer is only compared,
            // not dereferenced, so it may refer to a process already deleted.
            const auto current = [this, slug, process] {
                const auto found = tunnelProcesses_.find(slug);
                return found != tunnelProcesses_.end() && found->second.process == process;
            };
            if (!current())
                return;
            // The port test is copied out of env_, so the worker uses nothing of this object while
            // it blocks.
            background_.async([this, alive, slug, process, port, round, current,
                               test = env_.isHostPortOpen] {
                const bool open = test(QStringLiteral("127.0.0.1"), port, kPortWaitProbeMs);
                base::mainQueue().async([this, alive, slug, process, port, round, current, open] {
                    // Checked again because the tunnel may have been stopped or replaced during
                    // the probe; without this, an old probe could mark the new tunnel ready.
                    if (alive.expired() || !current() || !manager_)
                        return;
                    if (open) {
                        setStatus(slug, TunnelStatus::ready());
                        return;
                    }
                    // Rounds count from 0, so with 25 rounds the one numbered 24 is the last.
                    if (round + 1 < kPortWaitRounds) {
                        waitForTunnelPort(slug, process, port, round + 1);
                        return;
                    }
                    // Just a status still at starting becomes the timeout error, so one set
                    // meanwhile by something else is kept. The process itself is not ended here.
                    if (manager_->statuses().value(slug).kind() == TunnelStatus::Kind::starting)
                        setStatus(slug, TunnelStatus::error(QStringLiteral("端口监听超时")));
                });
            });
        });
}

void ClientTunnels::tunnelOutput(const QString& slug, QProcess* process) {
    const QByteArray chunk = process->readAll();
    if (chunk.isEmpty())
        return;
    // Each chunk is decoded by itself. The conversion to QString is what runs the decoder, so
    // hasError means something only after that line; a chunk with invalid UTF-8 is dropped whole.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder.decode(chunk);
    if (decoder.hasError())
        return;
    // Output ending in a newline gives an empty last piece: "a\nb\n" is passed on as "a", "b" and
    // "".
    for (const QString& line : text.split(QLatin1Char('\n')))
        log(slug, line);
}

// Handles a process that ended by itself. A stopped tunnel does not come here, because endProcess
// disconnects this handler.
void ClientTunnels::tunnelEnded(const QString& slug, QProcess* process, int exitCode) {
    const auto found = tunnelProcesses_.find(slug);
    const bool current = found != tunnelProcesses_.end() && found->second.process == process;
    // Deletion waits for the event loop, so process can still be asked for its exit status below.
    // It is requested before the early return so that a replaced process is freed too.
    process->deleteLater();
    if (!current || !manager_)
        return;
    tunnelProcesses_.erase(found);
    // A status already at stopped is left alone, so the exit code of a tunnel that was meant to
    // end does not show as an error.
    const bool stopped = manager_->statuses().value(slug) == TunnelStatus::stopped();
    // A crash counts as an error even with exit code 0; a normal exit with code 0 shows as
    // stopped.
    const bool clean = process->exitStatus() == QProcess::NormalExit && exitCode == 0;
    if (stopped)
        return;
    setStatus(slug, clean ? TunnelStatus::stopped()
                          : TunnelStatus::error(QStringLiteral("已退出 (") +
                                                QString::number(exitCode) + QLatin1Char(')')));
}

// Ends the process without blocking and hands its deletion to the event loop. Callers remove it
// from tunnelProcesses_ first, since after this call the pointer may not be kept.
void ClientTunnels::endProcess(QProcess* process) {
    // Drops the output, finished and error handlers, so the dying process can no longer log or
    // change the status of a tunnel started in its place.
    process->disconnect();
    if (process->state() == QProcess::NotRunning) {
        process->deleteLater();
        return;
    }
    QObject::connect(process, &QProcess::finished, process, &QObject::deleteLater);
    process->terminate();
    // The process is the timer's context: if it exits within the grace time and is deleted, the
    // kill is dropped with it.
    QTimer::singleShot(kKillGraceMs, process, [process] { process->kill(); });
}

// Also works when nothing runs: the status still becomes stopped, and the raised counters cancel a
// start waiting for its proxy answer as well as a pending launch.
void ClientTunnels::stopTunnel(const QString& slug) {
    ++tunnelGeneration_[slug];
    ++launchGeneration_[slug];
    setStatus(slug, TunnelStatus::stopped());
    if (const auto found = tunnelProcesses_.find(slug); found != tunnelProcesses_.end()) {
        QProcess* process = found->second.process;
        // Removed from the map before it is ended, so hasTunnelProcess is already false while the
        // process still takes its time to exit.
        tunnelProcesses_.erase(found);
        endProcess(process);
    }
    if (const auto found = vncP2PForwarders_.find(slug); found != vncP2PForwarders_.end()) {
        found->second->stop();
        vncP2PForwarders_.erase(found);
    }
}

void ClientTunnels::stopAllClientTunnels() {
    // The slugs are copied first because stopTunnel erases from the map, which would invalidate
    // the loop's iterator.
    QStringList slugs;
    for (const auto& [slug, tunnel] : tunnelProcesses_)
        slugs << slug;
    for (const QString& slug : slugs)
        stopTunnel(slug);
    // What remains are forwarders of devices without a tunnel process; stopTunnel has removed the
    // others. Raising the launch generation keeps a pending launch from opening a viewer on a
    // closed forwarder.
    for (auto& [slug, forwarder] : vncP2PForwarders_) {
        ++launchGeneration_[slug];
        forwarder->stop();
    }
    vncP2PForwarders_.clear();
}

void ClientTunnels::reconcileRunningTunnelProxies() {
    if (!manager_)
        return;
    // An empty value means a direct connection, both when detection is switched off and when no
    // proxy is found.
    const std::optional<int> wanted =
        manager_->settings().autoDetectProxy ? manager_->detectedProxyPort() : std::nullopt;
    const QList<model::DeviceInfo> devices = manager_->devices();
    for (const model::DeviceInfo& device : devices) {
        const auto found = tunnelProcesses_.find(device.slug);
        // A tunnel started directly (empty) while 7890 is now wanted is restarted; if both are
        // empty or the same port, it is left running.
        if (found == tunnelProcesses_.end() || found->second.proxyUsed == wanted)
            continue;
        log(device.slug, QStringLiteral("检测到代理环境变化，自动热切换隧道..."));
        manager_->startTunnel(device);
    }
}

// Launchers.

bool ClientTunnels::launchCurrent(const QString& slug, uint64_t generation) const {
    // A launch holds the number it was given, and a newer launch or a stop raises the counter. An
    // unknown slug reads as 0, which no launch holds, because the counter is raised before it is
    // used.
    return manager_ && launchGeneration_.value(slug) == generation;
}

// Runs test on background_ and next on the main thread with its answer. When the launch has been
// replaced meanwhile, next is not called at all, so cleanup must not depend on it. test has to
// work on captured copies, since it runs beside the main thread.
void ClientTunnels::probeThen(const QString& slug, uint64_t generation, std::function<bool()> test,
                              std::function<void(bool)> next) {
    background_.async([this, alive = std::weak_ptr<int>(lifetime_), slug, generation,
                       test = std::move(test), next = std::move(next)]() mutable {
        const bool answer = test();
        base::mainQueue().async([this, alive, slug, generation, answer, next = std::move(next)] {
            if (!alive.expired() && launchCurrent(slug, generation))
                next(answer);
        });
    });
}

void ClientTunnels::connectVNC(const model::DeviceInfo& device) {
    if (!manager_)
        return;
    const QString slug = device.slug;
    // Raising the counter makes this the device's current launch; a second click drops the first
    // one's remaining steps, so they do not both open a viewer.
    const uint64_t generation = ++launchGeneration_[slug];
    const model::AppSettings& settings = manager_->settings();
    if (settings.preferLanDirect && !device.lanIp.isEmpty() &&
        manager_->lanReachable().contains(slug)) {
        log(slug, QStringLiteral("LAN direct: ") + device.lanIp + QStringLiteral(":5900"));
        launchScreenSharing(device.lanIp, kVncPort, device, generation);
        return;
    }
    // An address already found reachable is preferred to the one configured for the device. Either
    // is still probed below, as reachability of the host does not show that its VNC port is open.
    QString address = manager_->meshReachable().value(slug);
    if (address.isEmpty())
        address = device.meshIp.value_or(QString());
    if (address.isEmpty()) {
        connectVNCFromBuiltInMesh(device, generation);
        return;
    }
    probeThen(
        slug, generation,
        [test = env_.isHostPortOpen, address] { return test(address, kVncPort, kMeshProbeMs); },
        [this, device, address, generation](bool open) {
            if (!open) {
                connectVNCFromBuiltInMesh(device, generation);
                return;
            }
            log(device.slug,
                QStringLiteral("Mesh direct VNC: ") + address + QStringLiteral(":5900"));
            launchScreenSharing(address, kVncPort, device, generation);
        });
}

// Takes the built-in mesh when it is enabled, running and has a team secret; otherwise the access
// tunnel if the device has a VNC host name, and an error status if not.
void ClientTunnels::connectVNCFromBuiltInMesh(const model::DeviceInfo& device,
                                              uint64_t generation) {
    const QString slug = device.slug;
    const int localPort = manager_->effectiveLocalPort(device);
    // For the slug "studio" the viewer gets "studio.localhost", so the device's name shows in the
    // address; launchScreenSharing replaces it when it does not resolve to loopback.
    const QString alias = slug + QStringLiteral(".localhost");
    const bool meshUsable = manager_->settings().builtInEasyTierEnabled && env_.meshRunning &&
                            env_.meshRunning() && !manager_->teamSecret().isEmpty();
    if (!meshUsable) {
        if (!device.vncHost.isEmpty()) {
            connectVNCViaCloudflare(device, localPort, alias, generation);
            return;
        }
        setStatus(slug, TunnelStatus::error(L10n::pick(
                            "No reachable VNC route (enable Screen Sharing or Cloudflare)",
                            "无可用 VNC 通路（请确认对方已开启屏幕共享或配置 Cloudflare）")));
        return;
    }
    const QString proxyAddress = env_.mappedProxyIP(slug);
    const auto makeNew = [this, device, localPort, alias, proxyAddress, generation] {
        // Carries the forwarder from the worker to the main thread. The shared pointer is needed
        // because std::function requires copyable captures and a unique_ptr is not copyable. If
        // the launch is replaced, the forwarder is released with the last lambda and does not
        // enter the map.
        auto made = std::make_shared<std::unique_ptr<network::Socks5LocalForwarder>>();
        probeThen(
            device.slug, generation,
            [connect = env_.connectViaSocks5, factory = env_.makeForwarder, proxyAddress, localPort,
             made] {
                // Tries the device's VNC port through the mesh's SOCKS port first. Without this a
                // forwarder could listen locally and the launch would report ready although
                // nothing answers at the far end.
                network::UniqueFd socket =
                    connect(kMeshSocksPort, proxyAddress, kVncPort, kMeshSocksTestMs);
                if (!socket)
                    return false;
                socket = {};
                *made = factory(kMeshSocksPort, proxyAddress, kVncPort, localPort);
                return static_cast<bool>(*made);
            },
            [this, device, localPort, alias, proxyAddress, generation, made](bool) {
                const QString slug = device.slug;
                // The probe's boolean is ignored, since an empty pointer covers both a failed test
                // connection and a factory that returned nothing.
                if (!*made) {
                    if (!device.vncHost.isEmpty()) {
                        connectVNCViaCloudflare(device, localPort, alias, generation);
                        return;
                    }
                    setStatus(slug,
                              TunnelStatus::error(L10n::pick("VNC port 5900 unreachable via P2P",
                                                             "P2P 无法连到对方 5900 端口")));
                    log(slug, QStringLiteral("Built-in EasyTier P2P VNC failed (check Screen "
                                             "Sharing on remote Mac)"));
                    return;
                }
                // Another forwarder may still be stored for this device; it is stopped before its
                // entry is overwritten.
                if (const auto old = vncP2PForwarders_.find(slug); old != vncP2PForwarders_.end())
                    old->second->stop();
                // Read back from the forwarder instead of assuming localPort, and before the move,
                // after which *made is empty.
                const int port = (*made)->localPort();
                vncP2PForwarders_[slug] = std::move(*made);
                setStatus(slug, TunnelStatus::ready());
                log(slug, QStringLiteral("EasyTier P2P VNC: ") + proxyAddress +
                              QStringLiteral(":5900 -> 127.0.0.1:") + QString::number(port));
                launchScreenSharing(alias, port, device, generation);
            });
    };
    const auto existing = vncP2PForwarders_.find(slug);
    if (existing == vncP2PForwarders_.end()) {
        makeNew();
        return;
    }
    // A stored forwarder is reused only if its local port still answers, so repeated launches
    // share one.
    const int port = existing->second->localPort();
    probeThen(
        slug, generation,
        [test = env_.isHostPortOpen, port] {
            return test(QStringLiteral("127.0.0.1"), port, kForwarderCheckMs);
        },
        [this, device, alias, proxyAddress, port, generation, makeNew](bool open) {
            // The probe tested a port, not an object: the forwarder may have been removed or
            // replaced during it. A different port, or 0 for none, leads to a new one.
            if (!open || forwarderPort(device.slug) != port) {
                makeNew();
                return;
            }
            log(device.slug, QStringLiteral("EasyTier P2P VNC: ") + proxyAddress +
                                 QStringLiteral(":5900 -> 127.0.0.1:") + QString::number(port));
            launchScreenSharing(alias, port, device, generation);
        });
}

void ClientTunnels::connectVNCViaCloudflare(const model::DeviceInfo& device, int localPort,
                                            const QString& alias, uint64_t generation) {
    manager_->desiredProxyPort([this, alive = std::weak_ptr<int>(lifetime_), device, localPort,
                                alias, generation](std::optional<int> wanted) {
        if (alive.expired() || !launchCurrent(device.slug, generation))
            return;
        const auto running = tunnelProcesses_.find(device.slug);
        // The running tunnel is reused only when all three hold: status ready, a process exists,
        // and it uses the proxy wanted now. Ready alone is not enough, because a mesh forwarder
        // sets that status too.
        if (manager_->statuses().value(device.slug) == TunnelStatus::ready() &&
            running != tunnelProcesses_.end() && running->second.proxyUsed == wanted) {
            launchScreenSharing(alias, localPort, device, generation);
            return;
        }
        // The tunnel's start is the tunnel's own; the launch keeps its generation.
        const uint64_t launch = launchGeneration_.value(device.slug);
        manager_->startTunnel(device);
        // Starting a tunnel goes through stopTunnel, which raises the launch generation, say from
        // 3 to 4. Setting it back to 3 keeps this launch current; otherwise the wait below would
        // drop it at its first check.
        launchGeneration_[device.slug] = launch;
        waitForReadyTunnel(device, localPort, alias, generation, 0);
    });
}

// Watches the status that waitForTunnelPort sets instead of probing the port in every round. It
// sleeps for 25 rounds, about 5 s, then probes once itself.
void ClientTunnels::waitForReadyTunnel(const model::DeviceInfo& device, int localPort,
                                       const QString& alias, uint64_t generation, int round) {
    base::mainQueue().asyncAfter(kPortWaitSleep, [this, alive = std::weak_ptr<int>(lifetime_),
                                                  device, localPort, alias, generation, round] {
        if (alive.expired() || !launchCurrent(device.slug, generation))
            return;
        if (manager_->statuses().value(device.slug) == TunnelStatus::ready()) {
            launchScreenSharing(alias, localPort, device, generation);
            return;
        }
        if (round + 1 < kPortWaitRounds) {
            waitForReadyTunnel(device, localPort, alias, generation, round + 1);
            return;
        }
        // The tunnel's own polling adds probe time to each sleep and can outlast this wait, so the
        // port is asked directly before giving up. If it is closed, no viewer opens and the status
        // is left to waitForTunnelPort.
        probeThen(
            device.slug, generation,
            [test = env_.isHostPortOpen, localPort] {
                return test(QStringLiteral("127.0.0.1"), localPort, kLastTunnelProbeMs);
            },
            [this, device, localPort, alias, generation](bool open) {
                if (open)
                    launchScreenSharing(alias, localPort, device, generation);
            });
    });
}

void ClientTunnels::launchScreenSharing(const QString& host, int port,
                                        const model::DeviceInfo& device, uint64_t generation) {
    // The alias and the saved login are asked off the main thread; the viewer starts after.
    auto target = std::make_shared<QString>(host);
    auto credential = std::make_shared<std::optional<model::DeviceCredential>>();
    probeThen(
        device.slug, generation,
        [resolves = env_.resolvesToLoopback, load = env_.loadDeviceCredential, target, credential,
         slug = device.slug] {
            // Not every resolver maps names under .localhost to loopback; the plain address then
            // replaces the alias. LAN and mesh addresses lack the suffix and pass unchanged.
            if (target->endsWith(QStringLiteral(".localhost")) && !resolves(*target))
                *target = QStringLiteral("127.0.0.1");
            if (load)
                *credential = load(slug);
            // The worker only prepares target and credential, so the launch goes on whatever they
            // hold. Both are written before the hand-over to the main queue and read after it, so
            // they need no lock.
            return true;
        },
        [this, target, port, device, credential](bool) {
            launchViewer(*target, port, device, std::move(*credential));
        });
}

void ClientTunnels::launchViewer(const QString& host, int port, const model::DeviceInfo& device,
                                 std::optional<model::DeviceCredential> credential) {
    // The host ends up in a program's arguments or in a URL, so one that is not a plain host name
    // starts nothing.
    if (!isSafeHostName(host))
        return;
    const model::ScreenQualityPreference quality = manager_->settings().screenQuality;
    const QString viewer = program(QStringLiteral("vncviewer"));
    // Without vncviewer the desktop's handler for the VNC address is used. The saved login is not
    // passed on this way.
    if (viewer.isEmpty()) {
        const QString opener = program(QStringLiteral("xdg-open"));
        if (!opener.isEmpty())
            env_.launch({opener, {vncUrl(host, port, quality)}, {}});
        return;
    }
    std::shared_ptr<VncPasswordFile> passwordFile;
    // Both parts of the login must be present, though only the password goes into the file. If the
    // file cannot be made, the viewer still starts, with an empty path.
    if (credential && !credential->username.isEmpty() && !credential->password.isEmpty()) {
        QString folder = env_.runtimeDir;
        if (folder.isEmpty())
            folder = qEnvironmentVariable("XDG_RUNTIME_DIR");
        if (folder.isEmpty())
            folder = QStringLiteral("/tmp");
        if (auto made = VncPasswordFile::create(folder, credential->password))
            passwordFile = std::make_shared<VncPasswordFile>(std::move(*made));
        else
            log(device.slug, QStringLiteral("Cannot write the VNC password file"));
    }
    // The ended callback holds the password file's last reference, so the file object lives as
    // long as the viewer. A launcher put into env_ has to call it when the program ends.
    env_.launch(
        {viewer,
         vncViewerArguments(host, port, quality, passwordFile ? passwordFile->path() : QString()),
         [passwordFile]() mutable { passwordFile.reset(); }});
}

void ClientTunnels::connectVNCHighPerformance(const model::DeviceInfo& device) {
    if (!manager_)
        return;
    // Without a LAN address this becomes an ordinary launch, and connectVNC raises the generation
    // itself. With one, neither the LAN preference nor the reachability list is consulted.
    if (device.lanIp.isEmpty()) {
        connectVNC(device);
        return;
    }
    const uint64_t generation = ++launchGeneration_[device.slug];
    log(device.slug, QStringLiteral("LAN High Performance: vnc://") + device.lanIp);
    launchScreenSharing(device.lanIp, kVncPort, device, generation);
}

// Chooses a route from what the manager already knows, without probing: LAN seen reachable, mesh
// seen reachable, built-in mesh, the device's SSH host, and last the LAN or mesh address not seen
// reachable. A device with none of these gets no session.
void ClientTunnels::openSSH(const model::DeviceInfo& device) {
    if (!manager_)
        return;
    const QString slug = device.slug;
    const uint64_t generation = ++launchGeneration_[slug];
    const model::AppSettings& settings = manager_->settings();
    QString user = device.sshUser;
    if (user.isEmpty())
        user = base::currentLoginName();
    using Proxy = SshCommand::Proxy;
    const QString mesh = manager_->meshReachable().value(slug);
    const bool nodeRunning = env_.meshRunning && env_.meshRunning();
    if (settings.preferLanDirect && !device.lanIp.isEmpty() &&
        manager_->lanReachable().contains(slug)) {
        openSSHWith(device, user, device.lanIp, int(Proxy::none), std::nullopt, generation);
    } else if (!mesh.isEmpty()) {
        openSSHWith(device, user, mesh, int(Proxy::none), std::nullopt, generation);
    } else if (settings.builtInEasyTierEnabled && nodeRunning &&
               (manager_->builtInP2PReachable().contains(slug) || device.sshHost.isEmpty())) {
        // Taken when the device was seen over P2P, or when it has no SSH host and so no edge route
        // to fall back on.
        openSSHWith(device, user, env_.mappedProxyIP(slug), int(Proxy::meshSocks), std::nullopt,
                    generation);
    } else if (!device.sshHost.isEmpty()) {
        // Checked before the proxy is looked up, so a refused name is logged at once and no lookup
        // is started for it.
        if (!isSafeUserName(user) || !isSafeHostName(device.sshHost)) {
            log(slug, QStringLiteral("SSH refused: the user or host name is not a plain name"));
            return;
        }
        manager_->desiredProxyPort([this, alive = std::weak_ptr<int>(lifetime_), device, user,
                                    generation](std::optional<int> proxy) {
            if (!alive.expired() && launchCurrent(device.slug, generation))
                openSSHWith(device, user, device.sshHost, int(Proxy::edge), proxy, generation);
        });
    } else if (!device.lanIp.isEmpty()) {
        openSSHWith(device, user, device.lanIp, int(Proxy::none), std::nullopt, generation);
    } else if (device.meshIp && !device.meshIp->isEmpty()) {
        openSSHWith(device, user, *device.meshIp, int(Proxy::none), std::nullopt, generation);
    }
}

void ClientTunnels::openSSHWith(const model::DeviceInfo& device, const QString& user,
                                const QString& host, int proxy, std::optional<int> edgeProxyPort,
                                uint64_t generation) {
    if (!launchCurrent(device.slug, generation))
        return;
    SshCommand command;
    command.user = user;
    command.host = host;
    command.proxy = static_cast<SshCommand::Proxy>(proxy);
    const QString ssh = program(QStringLiteral("ssh"));
    // When ssh is not found in the program folders, the command keeps SshCommand's own default.
    if (!ssh.isEmpty())
        command.sshProgram = ssh;
    command.cloudflaredPath = manager_->cloudflaredPath();
    command.edgeProxyPort = edgeProxyPort;
    // An empty result means the names were refused; no terminal opens, and the reason goes to the
    // device's log.
    const std::optional<QStringList> arguments = sshArguments(command);
    if (!arguments) {
        log(device.slug, QStringLiteral("SSH refused: the user or host name is not a plain name"));
        return;
    }
    QString terminal = program(QStringLiteral("x-terminal-emulator"));
    if (terminal.isEmpty())
        terminal = program(QStringLiteral("xterm"));
    if (terminal.isEmpty()) {
        log(device.slug, QStringLiteral("SSH: no terminal program found"));
        return;
    }
    // The terminal takes everything after -e as the command to run, so -e comes last of its own
    // options. The arguments stay separate list entries and need no shell quoting here.
    env_.launch({terminal, QStringList{QStringLiteral("-e")} + *arguments, {}});
}

// Starts a program that outlives this call and returns its process id, or 0 if it did not start.
// The QProcess deletes itself once the program has ended, and request.ended runs in both cases.
qint64 launchProgram(LaunchRequest request) {
    auto* process = new QProcess;
    process->setProgram(request.program);
    process->setArguments(request.arguments);
    process->setStandardInputFile(QProcess::nullDevice());
    process->setStandardOutputFile(QProcess::nullDevice());
    process->setStandardErrorFile(QProcess::nullDevice());
    // finish is copied into two connections; sharing the callback and emptying it before the call
    // makes it run once, whichever signal comes first.
    auto ended = std::make_shared<std::function<void()>>(std::move(request.ended));
    const auto finish = [process, ended] {
        if (*ended)
            std::exchange(*ended, {})();
        process->deleteLater();
    };
    QObject::connect(process, &QProcess::finished, process, finish);
    QObject::connect(process, &QProcess::errorOccurred, process,
                     [finish](QProcess::ProcessError error) {
                         // A crash is also followed by finished, so just a failed start, which has
                         // no finished, is completed here.
                         if (error == QProcess::FailedToStart)
                             finish();
                     });
    process->start();
    return process->state() == QProcess::NotRunning ? 0 : process->processId();
}

}  // namespace app
