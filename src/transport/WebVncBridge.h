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
namespace bridgehttp {
class HeadReader;
}

// What the bridge hands a file service for each "/files" connection it let in.
struct FileSessionParams {
    std::shared_ptr<TcpConnection> connection;  // started, upgraded
    QByteArray initialData;                     // bytes read after the request head
    std::function<void()> onClose;              // to be called once when the session ends
};

struct WebVncBridgeOptions {
    base::Clock* clock = nullptr;  // request-head deadline and relay login; system if null
    uint16_t vncPort = 5900;       // the screen-sharing server on the loopback address
    // The saved host credential for the relay's login; KeychainStore's when not set.
    std::function<std::optional<model::DeviceCredential>()> loadHostCredential;
    // Told once for each start() whose port cannot be had, with the port and why, in English.
    std::function<void(const QString& englishReason)> onListenFailed = nullptr;
    // Makes the session of a "/files" connection; without one such connections are closed.
    std::function<std::shared_ptr<BridgeUpgradedSession>(FileSessionParams)> makeFileSession;
};

// The host's HTTP/1.1 front on TCP 6088: "/health" for anyone, "/info" and WebSocket upgrades
// for a valid ticket. Upgrades go to the stream and control sessions ("/stream", "/control"),
// the file service ("/files") or the VNC relay (every other path). Starting the bridge starts
// the datagram host server with the same passphrase and slug.
//
// Connections without a session yet (the front) are held to kMaxFrontConnections, and to
// kMaxFrontConnectionsPerAddress from any one address but loopback: the tunnel connector and the
// mesh node bring every remote viewer from 127.0.0.1. At a limit the oldest connection still
// waiting for its head makes room for the newcomer.
class WebVncBridge : public std::enable_shared_from_this<WebVncBridge> {
public:
    using Options = WebVncBridgeOptions;

    static constexpr auto kHeadTimeout = std::chrono::seconds(10);
    static constexpr std::size_t kMaxFrontConnections = 256;
    static constexpr std::size_t kMaxFrontConnectionsPerAddress = 16;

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
    // Stops listening, closes every connection not yet handed to a session and ends every open
    // session.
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
    struct FrontConnection {
        std::weak_ptr<TcpConnection> connection;
        std::optional<IpAddress> limitedSource;  // none for loopback
        bool awaitingHead = true;                // false once its head is in and being answered
    };

    WebVncBridge(uint16_t port, host::HostStreamEngineInterface& engine,
                 std::shared_ptr<UdpVideoHostServer> datagramServer, Options options);

    void handleClient(std::shared_ptr<TcpConnection> conn);
    // Under lock_: whether a connection from `source` may enter the front. At a limit it makes
    // room by taking out the oldest connection in the way still waiting for its head, which
    // `evicted` then holds for closing.
    bool makeFrontRoom(const std::optional<IpAddress>& source,
                       std::shared_ptr<TcpConnection>& evicted);
    void readHTTPRequest(std::shared_ptr<TcpConnection> conn, uint64_t frontId,
                         std::shared_ptr<bridgehttp::HeadReader> reader);
    void headReceived(const std::shared_ptr<TcpConnection>& conn, uint64_t frontId,
                      const std::shared_ptr<bridgehttp::HeadReader>& reader, const QByteArray& data,
                      bool isComplete, int error);
    // False when the connection has left the front meanwhile.
    bool noteHeadFound(uint64_t frontId);
    void closeIfHeadUnfinished(uint64_t frontId);
    void processHTTPUpgrade(const std::shared_ptr<TcpConnection>& conn, uint64_t frontId,
                            const QByteArray& headerData, const QByteArray& leftover);
    void sendHTTPAndClose(const std::shared_ptr<TcpConnection>& conn, uint64_t frontId,
                          const QString& status, const QString& body, const QString& contentType);
    void closeFrontConnection(const std::shared_ptr<TcpConnection>& conn, uint64_t frontId);
    // The session epoch the ticket was accepted in, or none.
    std::optional<uint64_t> verifyTicket(const QString& ticket) const;
    void handOff(std::shared_ptr<TcpConnection> conn, uint64_t frontId, SessionKind kind,
                 QByteArray leftover, QString remotePublicIP, uint64_t epoch);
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
    // Connections from their accept to their hand-off or close, by arrival. Held weakly: the
    // pending receive or send keeps a connection, and its completion takes it out of here.
    std::map<uint64_t, FrontConnection> front_;
    uint64_t nextFrontId_ = 0;
    std::map<QUuid, std::shared_ptr<BridgeUpgradedSession>> activeSessions_;
    // Raised whenever open sessions are ended; a hand-off of an older epoch is refused.
    uint64_t sessionEpoch_ = 0;
};

}  // namespace transport
