#pragma once

#include <QJsonObject>
#include <QString>
#include <QUuid>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>

#include "base/Clock.h"
#include "base/DispatchQueue.h"
#include "host/HostStreamEngineInterface.h"
#include "model/DeviceCredential.h"
#include "transport/BridgeUpgradedSession.h"
#include "transport/TcpConnection.h"
#include "transport/TcpListener.h"

namespace transport {

class UdpVideoHostServer;

struct WebVncBridgeOptions {
    base::Clock* clock = nullptr;  // request-head deadline and relay login; system if null
    uint16_t vncPort = 5900;       // the screen-sharing server on the loopback address
    // The saved host credential for the relay's login; KeychainStore's when not set.
    std::function<std::optional<model::DeviceCredential>()> loadHostCredential;
};

// The host's HTTP/1.1 front on TCP 6088: "/health" for anyone, "/info" and WebSocket upgrades
// for a valid ticket. Upgrades go to the stream and control sessions ("/stream", "/control"),
// the file service ("/files") or the VNC relay (every other path). Starting the bridge starts
// the datagram host server with the same passphrase and slug.
class WebVncBridge : public std::enable_shared_from_this<WebVncBridge> {
public:
    using Options = WebVncBridgeOptions;

    static constexpr auto kHeadTimeout = std::chrono::seconds(10);

    // `engine` must outlive the bridge; `datagramServer` may be null.
    static std::shared_ptr<WebVncBridge> create(uint16_t port,
                                                host::HostStreamEngineInterface& engine,
                                                std::shared_ptr<UdpVideoHostServer> datagramServer,
                                                Options options = {});
    ~WebVncBridge();
    WebVncBridge(const WebVncBridge&) = delete;
    WebVncBridge& operator=(const WebVncBridge&) = delete;

    // Replaces the pair that tickets are checked against. A change ends every open session:
    // a viewer let in under the old passphrase or slug does not keep its access.
    void updateConfig(const QString& authSecret, const QString& slug);
    void start(const QString& authSecret, const QString& slug);
    // Stops listening and ends every open session.
    void stop();

    bool isRunning() const;
    // The metadata "/info" serves, replaced whole.
    void setHostMetadata(QJsonObject metadata);
    QJsonObject hostMetadata() const;
    // The port listened on once running (useful when created with port 0).
    uint16_t listeningPort() const;
    std::size_t activeSessionCount() const;

    // A ticket for the host with this passphrase and slug, valid for ttlSeconds from now.
    static QString mintLocalTicket(const QString& secret, const QString& slug, int64_t ttlSeconds);

private:
    enum class SessionKind { stream, control, files, vncRelay };
    struct HeadRead;

    WebVncBridge(uint16_t port, host::HostStreamEngineInterface& engine,
                 std::shared_ptr<UdpVideoHostServer> datagramServer, Options options);

    void handleClient(std::shared_ptr<TcpConnection> conn);
    void readHTTPRequest(std::shared_ptr<TcpConnection> conn, std::shared_ptr<HeadRead> read);
    void processHTTPUpgrade(const std::shared_ptr<TcpConnection>& conn,
                            const QByteArray& headerData, const QByteArray& leftover);
    void sendHTTPAndClose(const std::shared_ptr<TcpConnection>& conn, const QString& status,
                          const QString& body, const QString& contentType);
    // The session epoch the ticket was accepted in, or none.
    std::optional<uint64_t> verifyTicket(const QString& ticket) const;
    void handOff(std::shared_ptr<TcpConnection> conn, SessionKind kind, QByteArray leftover,
                 QString remotePublicIP, uint64_t epoch);
    QByteArray servedMetadata() const;
    void endSessions(std::map<QUuid, std::shared_ptr<BridgeUpgradedSession>> sessions);

    const uint16_t port_;
    host::HostStreamEngineInterface& engine_;
    const std::shared_ptr<UdpVideoHostServer> datagramServer_;
    Options options_;
    base::Clock& clock_;
    // Deadlines: the head time-out and the relay's login watchdog.
    const std::shared_ptr<base::DispatchQueue> timerQueue_;
    // How many more relays may run now.
    const std::shared_ptr<std::counting_semaphore<>> relaySlots_;

    mutable std::mutex lock_;
    std::shared_ptr<TcpListener> listener_;
    QString authSecret_;
    QString expectedSlug_;
    bool isRunning_ = false;
    QJsonObject hostMetadata_;
    std::map<QUuid, std::shared_ptr<BridgeUpgradedSession>> activeSessions_;
    // Raised whenever open sessions are ended; a hand-off of an older epoch is refused.
    uint64_t sessionEpoch_ = 0;
};

}  // namespace transport
