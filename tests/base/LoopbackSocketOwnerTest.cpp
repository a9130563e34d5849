/*
 * Opens real TCP connections over loopback and checks which user the lookup names for a socket,
 * given its own port first and the peer's port second. Most checks run within this process, where
 * both ends belong to the effective user. The last test needs root, because there the server end
 * must belong to a different user than the client.
 */
#include "base/LoopbackSocketOwner.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "NobodyServer.h"

namespace {

// The storage is large enough for either address family. The family the kernel fills in then tells
// which layout holds the port, which arrives in network byte order.
uint16_t localPort(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return address.ss_family == AF_INET6
               ? ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port)
               : ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
}

// The client is IPv4 whatever the listener is, so on a dual-stack listener the accepted end has
// IPv4-mapped addresses. The caller owns the returned descriptor.
int connectTo(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    return fd;
}

// A listener on the loopback address, IPv4 or dual-stack IPv6, and one connection to it.
struct LoopbackConnection {
    int listener = -1;
    int client = -1;
    int server = -1;

    explicit LoopbackConnection(bool dualStack) {
        if (dualStack) {
            listener = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
            // Turning this off lets the IPv6 socket take IPv4 clients as well. It has to happen
            // before bind.
            const int no = 0;
            ::setsockopt(listener, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
            sockaddr_in6 address{};
            address.sin6_family = AF_INET6;
            address.sin6_addr = in6addr_any;
            EXPECT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address),
                      0);
        } else {
            listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            // The port stays zero, so the kernel picks a free one and localPort() reads it back
            // after listen.
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            EXPECT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address),
                      0);
        }
        ::listen(listener, 1);
        // The kernel completes the connection in the listener's backlog, so connect returns before
        // accept is called and one thread can play both sides.
        client = connectTo(localPort(listener));
        server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    }
    ~LoopbackConnection() {
        for (const int fd : {listener, client, server}) {
            if (fd >= 0)
                ::close(fd);
        }
    }
};

}  // namespace

TEST(LoopbackSocketOwner, FindsTheOwnerOfEitherEndOfAnOpenConnection) {
    for (const bool dualStack : {false, true}) {
        SCOPED_TRACE(dualStack ? "IPv4-mapped ends on an IPv6 socket" : "IPv4");
        LoopbackConnection connection(dualStack);
        const uint16_t serverPort = localPort(connection.server);
        const uint16_t clientPort = localPort(connection.client);
        EXPECT_EQ(base::loopbackSocketOwner(serverPort, clientPort), geteuid());
        EXPECT_EQ(base::loopbackSocketOwner(clientPort, serverPort), geteuid());
        // The listener is no end of the connection, nor is a port pair nobody uses.
        EXPECT_EQ(base::loopbackSocketOwner(serverPort, 0), std::nullopt);
        // The port belongs to a real end, but no connection has it on both sides, so a match on
        // the local port alone is not enough.
        EXPECT_EQ(base::loopbackSocketOwner(serverPort, serverPort), std::nullopt);

        // A closed end lingers as a socket of no one (the kernel says root): it is not found.
        ::close(connection.server);
        // Marks the descriptor as closed. The destructor would otherwise close the same number
        // again, which may by then belong to another open file.
        connection.server = -1;
        ::close(connection.client);
        connection.client = -1;
        EXPECT_EQ(base::loopbackSocketOwner(serverPort, clientPort), std::nullopt);
    }
}

TEST(LoopbackSocketOwner, FindsAnotherUsersServer) {
    if (geteuid() != 0)
        GTEST_SKIP() << "only root can run a server as another user";
    support::NobodyServer server("hello");
    ASSERT_NE(server.port(), 0);
    const int client = connectTo(server.port());
    // Once the server has spoken it has taken the connection, and owns its end.
    char greeting[5];
    // Waits for all five bytes of the greeting, since a plain recv may return with fewer.
    ASSERT_EQ(::recv(client, greeting, sizeof greeting, MSG_WAITALL), 5);
    EXPECT_EQ(base::loopbackSocketOwner(server.port(), localPort(client)),
              support::NobodyServer::kNobody);
    ::close(client);
    EXPECT_EQ(server.received(), QByteArray());
}
