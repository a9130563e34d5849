#include "transport/UdpSocket.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace transport {

std::shared_ptr<UdpSocket> UdpSocket::bindAny(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return nullptr;
    }
    return std::shared_ptr<UdpSocket>(new UdpSocket(fd));
}

UdpSocket::~UdpSocket() { ::close(fd_); }

uint16_t UdpSocket::localPort() const {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
    return ntohs(addr.sin_port);
}

void UdpSocket::sendTo(const sockaddr_in& to, std::span<const uint8_t> data) const {
    ::sendto(fd_, data.data(), data.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to),
             sizeof to);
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
    if (port == 0 || ::inet_pton(AF_INET, ip.toLatin1().constData(), &addr.sin_addr) != 1)
        return std::nullopt;
    return addr;
}

}  // namespace transport
