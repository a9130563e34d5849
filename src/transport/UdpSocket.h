#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include <QString>

namespace transport {

// An IPv4 datagram socket shared by the loops and queued sends that use it. The descriptor is
// closed only when the last holder lets go, so work still queued after a stop sends into a
// shut-down socket instead of into whatever file a reused descriptor number now names.
class UdpSocket {
public:
    // Bound to 0.0.0.0:port (0: any free port); none when the socket cannot be made or bound,
    // with errno telling why.
    // Never SO_REUSEADDR: on Linux that would let a second process share the port.
    static std::shared_ptr<UdpSocket> bindAny(uint16_t port);

    ~UdpSocket();
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    int fd() const { return fd_; }
    uint16_t localPort() const;

    // One send; errors are ignored (the protocol repairs losses).
    void sendTo(const sockaddr_in& to, std::span<const uint8_t> data) const;

    // A datagram of two parts sent as one, a header and a body.
    struct Datagram {
        std::span<const uint8_t> head;
        std::span<const uint8_t> body;
    };
    // The datagrams in order, in as few system calls as the kernel allows: equal-sized ones
    // (the last may be shorter) as segments of one send where it segments UDP itself, up to
    // kMaxSegments and kMaxSegmentedBytes a call, else batches of kMaxSegments messages.
    // Errors are ignored as in sendTo.
    void sendBatch(const sockaddr_in& to, std::span<const Datagram> datagrams) const;
    static constexpr size_t kMaxSegments = 64;
    // The largest UDP payload over IPv4.
    static constexpr size_t kMaxSegmentedBytes = 65507;

    // Wakes a receive blocked on this socket and makes every later call fail.
    void shutdown() const;

    // Asks for buffer sizes and a type-of-service byte; the kernel may grant less.
    void setBuffers(int sendBytes, int receiveBytes) const;
    void setTypeOfService(int tos) const;
    int sendBufferBytes() const;
    int receiveBufferBytes() const;

private:
    explicit UdpSocket(int fd);
    // The datagrams as one segmented send; false when the kernel refuses to segment (and
    // sends go one message each from then on).
    bool sendSegmented(const sockaddr_in& to, std::span<const Datagram> datagrams) const;
    void sendMessages(const sockaddr_in& to, std::span<const Datagram> datagrams) const;

    const int fd_;
    // Sends still ask the kernel to segment them: it knows the option and has not refused it.
    mutable std::atomic<bool> segmenting_{false};
};

// The socket address of an IPv4 literal and a port; none for any other text or port 0. Peers'
// address texts go through this, never through a name lookup.
std::optional<sockaddr_in> ipv4Endpoint(const QString& ip, uint16_t port);

}  // namespace transport
