#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>

#include <QMap>
#include <QPointer>
#include <QString>
#include <QStringList>

#include "app/ClientConnections.h"
#include "base/ConcurrentQueue.h"
#include "model/DeviceCredential.h"
#include "model/TunnelStatus.h"
#include "network/PortTest.h"
#include "network/Socks5LocalForwarder.h"

class QProcess;

namespace app {

class VncPasswordFile;

// A program the launchers start and do not wait for: a VNC viewer, a terminal, xdg-open.
struct LaunchRequest {
    QString program;
    QStringList arguments;
    // Runs on the main thread once the program has ended (or failed to start).
    std::function<void()> ended;
};

// Starts the program as a child of this process, its output dropped; its process id, or 0 when
// it could not start (`ended` has then run).
qint64 launchProgram(LaunchRequest request);

// The client's access tunnels (`cloudflared access tcp` per device on its local port, through
// the local proxy when one is wanted, restarted when that changes), the built-in mesh's VNC
// forwarders, and the VNC viewer and SSH launchers that pick the first route that answers.
//
// Main thread only. Every blocking probe runs on a worker; what goes on after it runs on the
// main thread, and only while the device's generation is still the one it started in, so that
// a stop or a newer start of the device meanwhile wins.
class ClientTunnels final : public ClientConnections {
public:
    struct Environment {
        // Where vncviewer, xdg-open, x-terminal-emulator, xterm and ssh are looked for.
        QStringList programFolders;
        network::HostPortTest isHostPortOpen = network::isHostPortOpen;
        network::Socks5LocalForwarder::Connect connectViaSocks5 =
            network::Socks5LocalForwarder::connectViaSocks5;
        network::Socks5LocalForwarder::Factory makeForwarder =
            network::Socks5LocalForwarder::create;
        std::function<bool()> meshRunning;
        std::function<QString(const QString& slug)> mappedProxyIP;
        // Blocking; asked on a worker.
        std::function<std::optional<model::DeviceCredential>(const QString& slug)>
            loadDeviceCredential;
        // Whether a name resolves to 127.0.0.1; blocking, asked on a worker.
        std::function<bool(const QString& name)> resolvesToLoopback;
        // Where the viewer's password folder is made ($XDG_RUNTIME_DIR).
        QString runtimeDir;
        // Starts a program; none: the real start as a child of this process.
        std::function<void(LaunchRequest)> launch;
    };

    explicit ClientTunnels(Environment environment);
    ~ClientTunnels() override;
    ClientTunnels(const ClientTunnels&) = delete;
    ClientTunnels& operator=(const ClientTunnels&) = delete;

    void attach(QuorManager& manager) override;
    bool hasTunnelProcess(const QString& slug) const override;
    void reconcileRunningTunnelProxies() override;
    void stopAllClientTunnels() override;
    void connectVNC(const model::DeviceInfo& device) override;
    void connectVNCHighPerformance(const model::DeviceInfo& device) override;
    void openSSH(const model::DeviceInfo& device) override;
    void startTunnel(const model::DeviceInfo& device, int localPort) override;
    void stopTunnel(const QString& slug) override;

    // The proxy port the slug's running tunnel was started with (none: direct); none as well
    // when no tunnel runs.
    std::optional<int> tunnelProxyUsed(const QString& slug) const;
    bool hasForwarder(const QString& slug) const { return vncP2PForwarders_.count(slug) != 0; }
    int forwarderPort(const QString& slug) const;

private:
    struct Tunnel {
        QProcess* process = nullptr;
        std::optional<int> proxyUsed;
    };

    // Runs `test` on a worker; `next` runs on the main thread with its answer while the slug's
    // launch generation is still `generation` and the state object lives.
    void probeThen(const QString& slug, uint64_t generation, std::function<bool()> test,
                   std::function<void(bool)> next);
    bool launchCurrent(const QString& slug, uint64_t generation) const;
    void connectVNCFromBuiltInMesh(const model::DeviceInfo& device, uint64_t generation);
    void connectVNCViaCloudflare(const model::DeviceInfo& device, int localPort,
                                 const QString& alias, uint64_t generation);
    void waitForReadyTunnel(const model::DeviceInfo& device, int localPort, const QString& alias,
                            uint64_t generation, int round);
    void launchScreenSharing(const QString& host, int port, const model::DeviceInfo& device,
                             uint64_t generation);
    void launchViewer(const QString& host, int port, const model::DeviceInfo& device,
                      std::optional<model::DeviceCredential> credential);
    void openSSHWith(const model::DeviceInfo& device, const QString& user, const QString& host,
                     int proxy, std::optional<int> edgeProxyPort, uint64_t generation);
    void waitForTunnelPort(const QString& slug, QProcess* process, int port, int round);
    void tunnelOutput(const QString& slug, QProcess* process);
    void tunnelEnded(const QString& slug, QProcess* process, int exitCode);
    void endProcess(QProcess* process);
    QString program(const QString& name) const;
    void setStatus(const QString& slug, const model::TunnelStatus& status);
    void log(const QString& slug, const QString& line);

    Environment env_;
    QPointer<QuorManager> manager_;
    std::map<QString, Tunnel> tunnelProcesses_;
    std::map<QString, std::unique_ptr<network::Socks5LocalForwarder>> vncP2PForwarders_;
    // Per slug: the tunnel's starts and stops, and the launches and stops.
    QMap<QString, uint64_t> tunnelGeneration_;
    QMap<QString, uint64_t> launchGeneration_;
    // Work handed back to the main thread checks that this object still lives.
    std::shared_ptr<int> lifetime_ = std::make_shared<int>(0);
    // Last, so that it drains while what its work reports to is still there.
    base::ConcurrentQueue background_;
};

}  // namespace app
