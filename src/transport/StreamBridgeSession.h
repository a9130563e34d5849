#pragma once

#include <QByteArray>
#include <QString>
#include <QUuid>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "base/Clock.h"
#include "base/DispatchQueue.h"
#include "host/HostStreamEngineInterface.h"
#include "transport/BridgeUpgradedSession.h"
#include "transport/PongQueue.h"
#include "transport/StreamBackPressure.h"
#include "transport/TcpConnection.h"

namespace transport {

// A viewer's "/stream" or "/control" WebSocket: one stream packet per message in both
// directions. Viewer packets go to the engine (runs of pointer moves coalesced to the last);
// engine packets go out through back-pressure that drops what can be spared on a lagging
// connection, asks for a key frame when a needed video frame had to go, and ends the session
// when too much waits unsent.
class StreamBridgeSession final : public BridgeUpgradedSession,
                                  public std::enable_shared_from_this<StreamBridgeSession> {
public:
    struct Params {
        std::shared_ptr<TcpConnection> connection;  // started, upgraded
        QByteArray initialData;                     // bytes read after the request head
        bool controlOnly = false;                   // "/control"
        QString remotePublicIP;                     // from "cf-connecting-ip", may be empty
        std::function<void()> onClose;
    };

    // `engine` and `clock` must outlive the session.
    static std::shared_ptr<StreamBridgeSession> create(host::HostStreamEngineInterface& engine,
                                                       base::Clock& clock, Params params);
    ~StreamBridgeSession() override;

    // Registers with the engine, then reads the viewer's frames.
    void start() override;
    void shutdown() override;

    // The engine's send callback and the path of every reply.
    void sendVideoPacket(std::span<const uint8_t> packet);

    const QUuid& subscriberId() const { return subId_; }

private:
    StreamBridgeSession(host::HostStreamEngineInterface& engine, base::Clock& clock, Params params);

    void sendWSFrame(uint8_t opcode, std::span<const uint8_t> payload, bool isPong = false);
    void answerPing(QByteArray payload);
    void pongSent();
    void pump();
    void received(const QByteArray& data, bool isComplete, int error);
    void drainFrames();
    void dispatchCommandPayload(const QByteArray& packet);
    bool isClosed() const;

    host::HostStreamEngineInterface& engine_;
    base::Clock& clock_;
    const std::shared_ptr<TcpConnection> wsConn_;
    const bool isControlOnly_;
    const QString remotePublicIP_;
    const std::function<void()> onClose_;
    const QUuid subId_ = QUuid::createUuid();

    // Receive side, touched only on the session queue.
    QByteArray wsBuf_;
    qsizetype wsReadPos_ = 0;
    std::optional<QByteArray> pendingPointerMove_;

    mutable std::mutex lock_;
    bool closed_ = false;
    StreamBackPressure backPressure_;
    PongQueue pongs_;

    // Last, so that it is destroyed first and no task outlives the fields it uses.
    base::DispatchQueue sessionQueue_;
};

}  // namespace transport
