/*
 * Logs in to a screen-sharing server over a connected socket, as the client. The version line goes
 * out first, then the offered security types are read and one is answered; type 30 continues with
 * a key exchange whose result encrypts the user name and password. Traffic passes through writeAll
 * and readExact, so a step either handles its full byte count or ends the login.
 */
#include "host/ArdLogin.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/Bytes.h"
#include "base/Crypto.h"
#include "base/LoopbackSocketOwner.h"
#include "host/BigIntMath.h"

namespace host {
namespace {

constexpr char kProtocolVersion[] = "RFB 003.008\n";
constexpr size_t kProtocolVersionSize = sizeof kProtocolVersion - 1;
static_assert(kProtocolVersionSize == kServerVersionSize);
constexpr uint8_t kSecurityNone = 1;
constexpr uint8_t kSecurityArd = 30;
constexpr size_t kMaxKeyLength = 512;
// Two halves of 64 bytes, user name then password, each a text of at most 63 bytes and a
// terminating zero byte.
constexpr size_t kCredentialsSize = 128;
constexpr size_t kCredentialHalf = kCredentialsSize / 2;
constexpr size_t kCredentialTextMax = kCredentialHalf - 1;

bool writeByte(int fd, uint8_t value) {
    return writeAll(fd, std::span<const uint8_t>(&value, 1));
}

bool securityResultOk(int fd) {
    // Four zero bytes mean success. An answer cut short counts as a failure too, and a reason text
    // after a nonzero result stays unread.
    const auto result = readExact(fd, 4);
    return result && std::all_of(result->begin(), result->end(), [](char c) { return c == 0; });
}

void placeCredentialText(std::vector<uint8_t>& block, size_t offset, const QString& text) {
    QByteArray utf8 = text.toUtf8();
    const base::ScopedWipe wipeUtf8(utf8);
    // A byte cut: a character split at the limit is what the server reads up to the zero.
    const size_t length = std::min(static_cast<size_t>(utf8.size()), kCredentialTextMax);
    // The cap leaves the last byte of the half free for the zero: a text of 70 bytes is cut to 63,
    // and the zero lands at offset + 63. The block must reach at least 64 bytes past offset.
    std::memcpy(block.data() + offset, utf8.constData(), length);
    block[offset + length] = 0;
}

ArdLoginResult performArdLogin(int fd, const model::DeviceCredential& cred) {
    constexpr auto refused = ArdLoginResult::refusedBeforeCredentials;
    const auto parameters = readExact(fd, 4);
    if (!parameters)
        return refused;
    const auto generator = base::asBytes(*parameters).first(2);
    // Two bytes of generator come first, then a big-endian key length that sizes the prime, both
    // public values and the private one. It is checked before anything of that size is read.
    const size_t keyLength = base::readU16BE(base::asBytes(*parameters), 2);
    if (keyLength == 0 || keyLength > kMaxKeyLength)
        return refused;
    const auto prime = readExact(fd, keyLength);
    if (!prime)
        return refused;
    const auto serverPublic = readExact(fd, keyLength);
    if (!serverPublic)
        return refused;

    // The secrets of the exchange are wiped as they go, so that no freed memory keeps them.
    std::vector<uint8_t> privateValue = base::randomBytes(keyLength);
    // Each guard is declared after its buffer, so it is destroyed first, while the buffer still
    // exists.
    const base::ScopedWipe wipePrivateValue(privateValue);
    const std::vector<uint8_t> clientPublic =
        BigIntMath::modPow(generator, privateValue, base::asBytes(*prime), keyLength);
    std::vector<uint8_t> shared = BigIntMath::modPow(base::asBytes(*serverPublic), privateValue,
                                                     base::asBytes(*prime), keyLength);
    const base::ScopedWipe wipeShared(shared);
    // modPow pads the secret with leading zeros to keyLength, so the digest covers a fixed number
    // of bytes; its 16 bytes are the AES-128 key.
    base::Md5Digest key = base::md5(shared);
    const base::ScopedWipe wipeKey(key);

    // The bytes after each text stay random, so the block tells nothing about their lengths.
    std::vector<uint8_t> block = base::randomBytes(kCredentialsSize);
    const base::ScopedWipe wipeBlock(block);
    placeCredentialText(block, 0, cred.username);
    placeCredentialText(block, kCredentialHalf, cred.password);
    const auto encrypted = base::aes128EcbEncrypt(key, block);
    if (!encrypted || encrypted->size() != kCredentialsSize)
        return refused;

    // The ciphertext precedes the public value in one message: with a key of 256 bytes that is 128
    // + 256 = 384. From this write on a failure is rejectedAfterCredentials, even if only part
    // went out.
    std::vector<uint8_t> response = *encrypted;
    base::appendBytes(response, clientPublic);
    return writeAll(fd, response) && securityResultOk(fd)
               ? ArdLoginResult::accepted
               : ArdLoginResult::rejectedAfterCredentials;
}

}  // namespace

bool writeAll(int fd, std::span<const uint8_t> data) {
    while (!data.empty()) {
        const ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        data = data.subspan(static_cast<size_t>(sent));
    }
    return true;
}

std::optional<QByteArray> readExact(int fd, size_t count) {
    QByteArray bytes(static_cast<qsizetype>(count), '\0');
    size_t offset = 0;
    while (offset < count) {
        const ssize_t received = ::recv(fd, bytes.data() + offset, count - offset, 0);
        if (received < 0 && errno == EINTR)
            continue;
        if (received <= 0)
            return std::nullopt;
        offset += static_cast<size_t>(received);
    }
    return bytes;
}

bool isTrustedLoopbackServer(int fd) {
    sockaddr_in own{};
    sockaddr_in server{};
    socklen_t ownLength = sizeof own;
    socklen_t serverLength = sizeof server;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &ownLength) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&server), &serverLength) != 0 ||
        own.sin_family != AF_INET || server.sin_family != AF_INET ||
        server.sin_addr.s_addr != htonl(INADDR_LOOPBACK))
        return false;
    // Seen from the server's end of the connection, its own port is the local one and ours the
    // remote one, hence this order.
    const auto owner = base::loopbackSocketOwner(ntohs(server.sin_port), ntohs(own.sin_port));
    return owner && (*owner == ::geteuid() || *owner == 0);
}

ArdLoginResult performUpstreamARDHandshake(int fd, const model::DeviceCredential& cred) {
    constexpr auto refused = ArdLoginResult::refusedBeforeCredentials;
    if (!writeAll(fd, std::span(reinterpret_cast<const uint8_t*>(kProtocolVersion),
                                kProtocolVersionSize)))
        return refused;

    const auto count = readExact(fd, 1);
    if (!count)
        return refused;
    // Through uint8_t because char may be signed: a count of 200 would otherwise turn negative and
    // become a huge size.
    const size_t typeCount = static_cast<uint8_t>(count->at(0));
    // No types means a failure reason follows; it is not read.
    if (typeCount == 0)
        return refused;
    const auto types = readExact(fd, typeCount);
    if (!types)
        return refused;
    const auto offered = [&](uint8_t type) { return types->contains(static_cast<char>(type)); };

    // None comes first, so the credentials stay unsent when the server asks for none. RFB 3.8
    // sends a security result after None too, and it must be read before the next message.
    if (offered(kSecurityNone))
        return writeByte(fd, kSecurityNone) && securityResultOk(fd) ? ArdLoginResult::accepted
                                                                    : refused;
    if (offered(kSecurityArd))
        return writeByte(fd, kSecurityArd) ? performArdLogin(fd, cred) : refused;
    return ArdLoginResult::noUsableType;
}

}  // namespace host
