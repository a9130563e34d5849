#include "transport/UdpSocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace transport {
namespace {

using Bytes = std::vector<uint8_t>;

// A datagram's head and body, filled so that each byte tells which datagram and part it is.
struct Parts {
    Bytes head, body;
};

Parts partsOf(size_t number, size_t headLength, size_t bodyLength) {
    Parts p{Bytes(headLength), Bytes(bodyLength)};
    for (size_t i = 0; i < headLength; ++i)
        p.head[i] = static_cast<uint8_t>(number * 7 + i);
    for (size_t i = 0; i < bodyLength; ++i)
        p.body[i] = static_cast<uint8_t>(number * 13 + i * 3 + 1);
    return p;
}

// Every datagram the socket has within `limit` of the previous one.
std::vector<Bytes> drain(int fd, int limitMs = 200) {
    std::vector<Bytes> received;
    Bytes buffer(65536);
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, limitMs) == 1) {
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n < 0)
            break;
        received.emplace_back(buffer.begin(), buffer.begin() + n);
    }
    return received;
}

// Batches against a plain receiving socket on loopback: whatever calls the sender makes, the
// receiver sees each datagram whole, once, in order, at its own length.
TEST(UdpSocketTest, BatchesArriveAsTheDatagramsTheyHold) {
    struct Case {
        std::string name;
        std::vector<std::pair<size_t, size_t>> sizes;  // head and body length of each datagram
    };
    std::vector<Case> cases;
    // More equal datagrams than one segmented send may carry, the last one shorter.
    Case run{"equal, beyond one call", {}};
    for (int i = 0; i < 150; ++i)
        run.sizes.push_back({16, 400});
    run.sizes.push_back({16, 120});
    cases.push_back(run);
    // Large segments: the byte limit, not the count, ends each call.
    Case large{"large segments", {}};
    for (int i = 0; i < 120; ++i)
        large.sizes.push_back({16, 1140});
    cases.push_back(large);
    // Sizes that change, a longer one after shorter ones, and datagrams of a head alone.
    cases.push_back({"mixed",
                     {{16, 100},
                      {16, 100},
                      {16, 300},
                      {16, 50},
                      {16, 300},
                      {16, 0},
                      {16, 0},
                      {4, 0},
                      {16, 100}}});
    cases.push_back({"one", {{16, 1140}}});

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto sender = UdpSocket::bindAny(0);
        auto receiver = UdpSocket::bindAny(0);
        ASSERT_TRUE(sender && receiver);
        receiver->setBuffers(1 << 20, 4 << 20);
        const auto to = ipv4Endpoint(QStringLiteral("127.0.0.1"), receiver->localPort());
        ASSERT_TRUE(to);

        std::vector<Parts> parts;
        for (size_t i = 0; i < c.sizes.size(); ++i)
            parts.push_back(partsOf(i, c.sizes[i].first, c.sizes[i].second));
        std::vector<UdpSocket::Datagram> datagrams;
        std::vector<Bytes> expected;
        for (const Parts& p : parts) {
            datagrams.push_back({p.head, p.body});
            Bytes whole = p.head;
            whole.insert(whole.end(), p.body.begin(), p.body.end());
            expected.push_back(whole);
        }
        // Read while the batch goes out, so that a stock system's receive buffer is enough.
        std::vector<Bytes> received;
        std::thread reader([&] { received = drain(receiver->fd()); });
        sender->sendBatch(*to, datagrams);
        reader.join();
        EXPECT_EQ(received, expected);
    }
}

}  // namespace
}  // namespace transport
