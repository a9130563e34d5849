#pragma once

#include <memory>
#include <mutex>

#include "host/DatagramServerControl.h"
#include "transport/UdpVideoHostServer.h"

namespace transport {

// The engine takes its datagram server when it is made, and the server takes the engine: the
// engine gets this relay, which reaches the server once it exists and does nothing once it is
// gone.
class DatagramServerRelay final : public host::DatagramServerControl {
public:
    void setServer(const std::shared_ptr<UdpVideoHostServer>& server) {
        std::lock_guard guard(lock_);
        server_ = server;
    }

    void setPacing(int bitrateKbps, int fps, bool isLan) override {
        if (const auto server = current())
            server->setPacing(bitrateKbps, fps, isLan);
    }

    host::DatagramDiagSnapshot consumeDiagSnapshot() override {
        const auto server = current();
        return server ? server->consumeDiagSnapshot() : host::DatagramDiagSnapshot{};
    }

    void punch(const stream::PunchRequest& request,
               std::function<void(const stream::PunchReply& reply)> completion) override {
        if (const auto server = current())
            server->punch(request, std::move(completion));
    }

private:
    std::shared_ptr<UdpVideoHostServer> current() const {
        std::lock_guard guard(lock_);
        return server_.lock();
    }

    mutable std::mutex lock_;
    std::weak_ptr<UdpVideoHostServer> server_;
};

}  // namespace transport
