/*
 * Wraps one IPv4 datagram descriptor, from binding through sending to closing. A batch is cut into
 * runs of datagrams that the kernel can split out of a single large send; what cannot go that way
 * is sent as separate messages, many to a system call. The atomic segmenting_ links the two paths:
 * the constructor sets it from what the kernel answers, a refused segmented send clears it, and
 * nothing here sets it again. Send errors do not reach the caller.
 */
#include "transport/UdpSocket.h"

#include <arpa/inet.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace transport {

std::shared_ptr<UdpSocket> UdpSocket::bindAny(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        // close() may overwrite errno, which the caller reads to learn why the bind failed.
        const int error = errno;
        ::close(fd);
        errno = error;
        return nullptr;
    }
    // The constructor is private, so std::make_shared could not reach it.
    return std::shared_ptr<UdpSocket>(new UdpSocket(fd));
}

UdpSocket::UdpSocket(int fd) : fd_(fd) {
#ifdef UDP_SEGMENT
    // A kernel that knows the option answers for it; older ones refuse it.
    int size = 0;
    socklen_t length = sizeof size;
    // Only the success of the query counts; the size it returns is not used.
    segmenting_ = ::getsockopt(fd_, SOL_UDP, UDP_SEGMENT, &size, &length) == 0;
#endif
}

UdpSocket::~UdpSocket() { ::close(fd_); }

uint16_t UdpSocket::localPort() const {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    // 0 stands for failure, since a bound socket does not have port 0.
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
    return ntohs(addr.sin_port);
}

void UdpSocket::sendTo(const sockaddr_in& to, std::span<const uint8_t> data) const {
    ::sendto(fd_, data.data(), data.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to),
             sizeof to);
}

void UdpSocket::sendBatch(const sockaddr_in& to, std::span<const Datagram> datagrams) const {
    const auto sizeOf = [](const Datagram& d) { return d.head.size() + d.body.size(); };
    size_t done = 0;
    while (done < datagrams.size()) {
        const size_t segment = sizeOf(datagrams[done]);
        size_t count = 1;
        if (segmenting_.load(std::memory_order_relaxed) && segment > 0) {
            // Equal sizes only, the last of a run may be shorter: that is how the kernel cuts.
            const size_t most = std::min(kMaxSegments, kMaxSegmentedBytes / segment);
            while (done + count < datagrams.size() && count < most) {
                const size_t next = sizeOf(datagrams[done + count]);
                // The kernel cuts the joined bytes at one fixed size, so a larger datagram cannot
                // be part of the run, and an empty one would add no bytes and vanish. Sizes 1200,
                // 1200, 800, 1200 make a run of three; the fourth datagram starts the next run.
                if (next > segment || next == 0)
                    break;
                ++count;
                if (next < segment)
                    break;
            }
        }
        if (count > 1 && sendSegmented(to, datagrams.subspan(done, count))) {
            done += count;
            continue;
        }
        // One message per datagram: everything up to where segmenting could start again.
        size_t end = done + 1;
        if (!segmenting_.load(std::memory_order_relaxed))
            end = datagrams.size();
        else if (count > 1)
            end = done + count;
        sendMessages(to, datagrams.subspan(done, end - done));
        done = end;
    }
}

bool UdpSocket::sendSegmented(const sockaddr_in& to, std::span<const Datagram> datagrams) const {
#ifdef UDP_SEGMENT
    // Two pieces per datagram, enough for the longest run sendBatch passes. Empty parts take no
    // slot, so used may end below twice the count.
    std::array<iovec, 2 * kMaxSegments> parts;
    size_t used = 0;
    for (const Datagram& d : datagrams) {
        if (!d.head.empty())
            parts[used++] = {const_cast<uint8_t*>(d.head.data()), d.head.size()};
        if (!d.body.empty())
            parts[used++] = {const_cast<uint8_t*>(d.body.data()), d.body.size()};
    }
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(uint16_t))> control{};
    msghdr message{};
    message.msg_name = const_cast<sockaddr_in*>(&to);
    message.msg_namelen = sizeof to;
    message.msg_iov = parts.data();
    message.msg_iovlen = used;
    message.msg_control = control.data();
    message.msg_controllen = control.size();
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_UDP;
    header->cmsg_type = UDP_SEGMENT;
    header->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    // The first datagram sets the cut for the whole run. It fits 16 bits: a run has at least two
    // datagrams, so kMaxSegmentedBytes / segment was at least 2 and the segment is at most 32753
    // bytes.
    const auto size = static_cast<uint16_t>(datagrams[0].head.size() + datagrams[0].body.size());
    std::memcpy(CMSG_DATA(header), &size, sizeof size);
    if (::sendmsg(fd_, &message, MSG_NOSIGNAL) >= 0)
        return true;
    // The device or the route cannot segment (no checksum offload, say): one message each from
    // now on. Other errors lose these datagrams as a lost send would.
    if (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT || errno == EOPNOTSUPP) {
        // Returning false makes sendBatch send this same run again as single messages, so the
        // refusal itself loses nothing. The flag is shared by all senders on this socket.
        segmenting_.store(false, std::memory_order_relaxed);
        return false;
    }
    // Reported as done although the send failed: sendBatch moves past the run and does not repeat
    // it.
    return true;
#else
    (void)to;
    (void)datagrams;
    return false;
#endif
}

void UdpSocket::sendMessages(const sockaddr_in& to, std::span<const Datagram> datagrams) const {
    std::array<iovec, 2 * kMaxSegments> parts;
    std::array<mmsghdr, kMaxSegments> messages;
    // The arrays hold kMaxSegments messages, so 150 datagrams go in rounds of 64, 64 and 22.
    for (size_t first = 0; first < datagrams.size(); first += kMaxSegments) {
        const size_t count = std::min(kMaxSegments, datagrams.size() - first);
        for (size_t i = 0; i < count; ++i) {
            const Datagram& d = datagrams[first + i];
            parts[2 * i] = {const_cast<uint8_t*>(d.head.data()), d.head.size()};
            parts[2 * i + 1] = {const_cast<uint8_t*>(d.body.data()), d.body.size()};
            // The array starts uninitialised and is reused each round; without this the control
            // pointer, its length and the flags would hold garbage.
            messages[i] = {};
            messages[i].msg_hdr.msg_name = const_cast<sockaddr_in*>(&to);
            messages[i].msg_hdr.msg_namelen = sizeof to;
            messages[i].msg_hdr.msg_iov = &parts[2 * i];
            messages[i].msg_hdr.msg_iovlen = 2;
        }
        // A failed message stops the call; the rest go on without it, as single sends would.
        for (size_t sent = 0; sent < count;) {
            const int n =
                ::sendmmsg(fd_, &messages[sent], static_cast<unsigned>(count - sent), MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            // sendmmsg may accept only some of the messages: with 10 left and 4 sent, the next
            // call starts at the fifth. On an error the 1 skips the message that failed, so the
            // loop always advances.
            sent += n > 0 ? static_cast<size_t>(n) : 1;
        }
    }
}

void UdpSocket::shutdown() const { ::shutdown(fd_, SHUT_RDWR); }

void UdpSocket::setBuffers(int sendBytes, int receiveBytes) const {
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &sendBytes, sizeof sendBytes);
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBytes, sizeof receiveBytes);
}

void UdpSocket::setTypeOfService(int tos) const {
    ::setsockopt(fd_, IPPROTO_IP, IP_TOS, &tos, sizeof tos);
}

namespace {
int intOption(int fd, int name) {
    // Stays 0 when the query fails, which callers then see as a size of 0.
    int value = 0;
    socklen_t len = sizeof value;
    ::getsockopt(fd, SOL_SOCKET, name, &value, &len);
    return value;
}
}  // namespace

// Linux reports twice the size it books for the payload (the rest is its own overhead).
int UdpSocket::sendBufferBytes() const { return intOption(fd_, SO_SNDBUF); }
int UdpSocket::receiveBufferBytes() const { return intOption(fd_, SO_RCVBUF); }

std::optional<sockaddr_in> ipv4Endpoint(const QString& ip, uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    // inet_pton takes dotted IPv4 text only, so a host name fails here without a lookup.
    if (port == 0 || ::inet_pton(AF_INET, ip.toLatin1().constData(), &addr.sin_addr) != 1)
        return std::nullopt;
    return addr;
}

}  // namespace transport
