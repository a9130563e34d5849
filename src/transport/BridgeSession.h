#pragma once

#include <QByteArray>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <span>

#include "base/DispatchQueue.h"
#include "model/DeviceCredential.h"
#include "transport/BridgeUpgradedSession.h"
#include "transport/PongQueue.h"
#include "transport/TcpConnection.h"

namespace transport {

// A browser VNC viewer's WebSocket relayed to the screen-sharing server on the loopback
// address. With a saved host credential, and a server that runs as this process's user or as
// root, the relay logs in to the server itself and plays a server without security towards the
// browser, so the browser never needs the password. Otherwise it copies bytes from the first on
// and the browser negotiates on its own.
//
// Each relay has two threads of its own: one connects, logs in and reads the server, the other
// handles the browser's frames and writes them to the server. Both block on the server, so they
// are not the front's, and a bridge runs only so many relays at once.
class BridgeSession final : public BridgeUpgradedSession,
                            public std::enable_shared_from_this<BridgeSession> {
public:
    enum class ClientHandshakeState { awaitClientVersion, awaitClientSecType, relay };

    struct Params {
        std::shared_ptr<TcpConnection> wsConn;  // started, upgraded
        QByteArray initialWsData;
        std::function<void()> onClose;
        // Shared by a bridge's relays, one for each that may run at once: a relay holds one from
        // its start until its threads are gone, and one that finds none free is closed at once.
        std::shared_ptr<std::counting_semaphore<>> relaySlots;
        // Bounds the connect and the login to the server.
        std::shared_ptr<base::DispatchQueue> timerQueue;
        uint16_t vncPort = 5900;
        std::function<std::optional<model::DeviceCredential>()> loadHostCredential;
    };

    static constexpr std::ptrdiff_t kMaxRunning = 32;
    // The close code a relay beyond kMaxRunning gets: try again later.
    static constexpr uint16_t kCloseTryAgainLater = 1013;
    // Neither the server nor the browser is read while more than this waits to go to the
    // browser: the server sends faster than a slow browser reads, and the browser's pings are
    // answered.
    static constexpr std::size_t kMaxUnsentToBrowser = 8 * 1024 * 1024;
    static constexpr auto kConnectTimeout = std::chrono::seconds(5);
    static constexpr auto kLoginTimeout = std::chrono::seconds(10);

    static std::shared_ptr<BridgeSession> create(Params params);
    ~BridgeSession() override;

    void start() override;
    void shutdown() override;

private:
    // The server socket; closed when the last user lets go, so a thread blocked on it never
    // reads from a descriptor number that was reused.
    class VncSocket;
    // Gives the slot back as the session goes, after its queues have let their threads go.
    struct Slot {
        std::shared_ptr<std::counting_semaphore<>> relaySlots;
        ~Slot();
    };

    explicit BridgeSession(Params params);

    void run();
    void sendWSFrame(uint8_t opcode, std::span<const uint8_t> payload, bool isPong = false);
    void answerPing(QByteArray payload);
    void pongSent();
    void noteSentToBrowser(std::size_t bytes);
    // Blocks while too much waits to go to the browser; false once the session has ended.
    bool waitForBrowserToCatchUp();
    void startWebSocketReadLoop(ClientHandshakeState state, QByteArray buffer);
    void receiveWebSocket();
    void received(const QByteArray& data, bool isComplete, int error);
    // False when the session ended during the drain.
    bool drain();
    void handleDecodedPayload(QByteArray payload);
    void startVncReadLoop(std::shared_ptr<VncSocket> socket);
    std::shared_ptr<VncSocket> currentSocket() const;
    bool isClosed() const;

    const Params params_;

    // Browser side, touched only on the browser queue.
    ClientHandshakeState state_ = ClientHandshakeState::relay;
    QByteArray wsBuffer_;
    QByteArray pendingHandshake_;

    mutable std::mutex closeLock_;
    std::shared_ptr<VncSocket> vncSocket_;
    bool closed_ = false;
    // Frame bytes handed to the browser's connection that the kernel has not taken yet.
    std::size_t unsentToBrowser_ = 0;
    PongQueue pongs_;
    std::condition_variable browserCaughtUp_;

    // Filled by start() once a slot is taken. The queues come last, so that no task outlives
    // the fields it uses, and the slot before them, so that it is given back once their threads
    // are gone.
    Slot slot_;
    // The connect, the login and the reads from the server.
    std::optional<base::DispatchQueue> serverQueue_;
    // The browser's frames and the writes to the server.
    std::optional<base::DispatchQueue> browserQueue_;
};

}  // namespace transport
