// What a STUN server and the local SOCKS5 proxy answer, from arbitrary bytes. The first byte
// picks the reader: a STUN answer to an open request (its transaction id set to the request's,
// so that the match is passed), a datagram from the proxy's relay with a STUN answer behind its
// header, or the proxy's replies on its control connection to a CONNECT or a UDP ASSOCIATE, which
// a real loopback listener sends. None may crash, read past what it was given or hang.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <thread>
#include <vector>

#include "network/Socks5LocalForwarder.h"
#include "transport/Socks5UdpRelay.h"
#include "transport/StunHelper.h"

namespace {

sockaddr_in loopback(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

void stunAnswer(std::span<const uint8_t> answer) {
    static transport::StunTransactions transactions;
    const sockaddr_in server = loopback(3478);
    std::vector<uint8_t> datagram(answer.begin(), answer.end());
    const std::vector<uint8_t> request = transactions.request(server);
    if (datagram.size() >= transport::StunHelper::kHeaderLength)
        std::copy(request.begin() + 8, request.begin() + 20, datagram.begin() + 8);
    if (transactions.accept(datagram, server) &&
        !transport::StunHelper::parseBindingResponse(datagram))
        std::abort();
    // A replayed answer finds its request closed.
    if (transactions.accept(datagram, server))
        std::abort();
}

void relayedDatagram(std::span<const uint8_t> datagram) {
    const auto header = transport::Socks5UdpRelay::unwrapHeader(datagram);
    if (!header)
        return;
    if (header->length > datagram.size())
        std::abort();
    (void)transport::StunHelper::parseBindingResponse(datagram.subspan(header->length));
}

// A proxy on a loopback port that answers one connection with `reply` and then says no more.
class OneReplyProxy {
public:
    explicit OneReplyProxy(std::span<const uint8_t> reply) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = loopback(0);
        socklen_t length = sizeof address;
        if (listener_ < 0 ||
            ::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 1) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            std::abort();
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this, bytes = std::vector<uint8_t>(reply.begin(), reply.end())] {
            const int connection = ::accept(listener_, nullptr, nullptr);
            if (connection < 0)
                return;
            if (!bytes.empty())
                (void)::send(connection, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            ::shutdown(connection, SHUT_WR);
            // Until the client lets go, so that nothing it sends meets a closed socket.
            char sink[256];
            while (::recv(connection, sink, sizeof sink, 0) > 0) {
            }
            ::close(connection);
        });
    }
    ~OneReplyProxy() {
        // A client that never connected leaves the accept waiting: a connection of our own ends it.
        const int wake = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in address = loopback(port_);
        if (wake >= 0) {
            (void)::connect(wake, reinterpret_cast<const sockaddr*>(&address), sizeof address);
            ::close(wake);
        }
        thread_.join();
        ::close(listener_);
    }

    int port() const { return port_; }

private:
    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    const std::span<const uint8_t> rest(data + 1, size - 1);
    switch (data[0] % 4) {
        case 0:
            stunAnswer(rest);
            break;
        case 1:
            relayedDatagram(rest);
            break;
        case 2: {
            OneReplyProxy proxy(rest);
            (void)network::Socks5LocalForwarder::connectViaSocks5(
                proxy.port(), QStringLiteral("10.145.3.7"), 6088, 2000);
            break;
        }
        case 3: {
            OneReplyProxy proxy(rest);
            if (const auto relay = transport::Socks5UdpRelay::establish(proxy.port(), 2000))
                relay->close();
            break;
        }
    }
    return 0;
}
