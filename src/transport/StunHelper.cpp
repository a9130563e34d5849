/*
 * Learns a socket's public IPv4 address and port by asking STUN servers over UDP. A query resolves
 * and thins out the server list, sends each target a request recorded under a random id, then
 * polls the socket and counts an answer when its id and source both match an open request. Answers
 * from servers marked as in China are gathered apart and returned last. The server list comes from
 * a process-wide table, the environment or a built-in default. Parsing and matching also work
 * alone, for sockets with their own receive loop.
 */
#include "transport/StunHelper.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include <QStringList>

#include "base/Bytes.h"
#include "base/Crypto.h"

namespace transport {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr uint16_t kBindingRequest = 0x0001;
constexpr uint16_t kBindingSuccess = 0x0101;
constexpr uint16_t kAttrMappedAddress = 0x0001;
constexpr uint16_t kAttrXorMappedAddress = 0x0020;
constexpr uint8_t kFamilyIPv4 = 0x01;
constexpr size_t kAttrHeaderLength = 4;
// One unused byte, the family, a two-byte port and four address bytes.
constexpr size_t kIPv4AddressValueLength = 8;

constexpr size_t kMaxTargets = 5;
constexpr size_t kReceiveBufferLength = 512;
// Both resend times count from the first sends, not from each other.
constexpr auto kFirstResend = milliseconds(200);
constexpr auto kSecondResend = milliseconds(480);
// How long a China answer alone may hold the query open waiting for a second one from abroad.
constexpr auto kMixedAnswersSettle = milliseconds(450);
// Bounds of one poll: the lower keeps the loop from spinning, the upper lets the resend times be
// noticed.
constexpr auto kMinWait = milliseconds(10);
constexpr auto kMaxWait = milliseconds(100);

// The first two octets of the mainland server's address, and a word of the other's name.
constexpr const char* kChinaAddressMarker = "111.206.";
constexpr const char* kChinaNameMarker = "miwifi";

// The tables below are never destroyed: a query on the process-wide pre-warm queue may still
// read them while the program exits and runs the destructors of its statics.
const std::vector<StunServer>& builtInServers() {
    static const auto* servers = new std::vector<StunServer>{
        {"162.159.207.0", 3478},    // the anycast service named in the fifth row
        {"111.206.174.2", 3478},    // mainland China
        {"74.125.250.129", 19302},  // a second global service
        {"64.233.163.127", 19302},  // another server of that service
        {"stun.cloudflare.com", 3478}, {"stun.miwifi.com", 3478},
    };
    return *servers;
}

// The table a caller set in place of the built-in one and the environment's.
struct ServerOverride {
    std::mutex mutex;
    std::optional<std::vector<StunServer>> servers;
};

ServerOverride& serverOverride() {
    static auto* table = new ServerOverride;
    return *table;
}

// Unusable entries are skipped without a report: from a:3478, :5, b:0 only the first is kept.
std::vector<StunServer> serversFromEnvironment(const QString& text) {
    std::vector<StunServer> servers;
    for (const QString& entry : text.split(u',', Qt::SkipEmptyParts)) {
        const QString trimmed = entry.trimmed();
        const qsizetype colon = trimmed.lastIndexOf(u':');
        // Covers both a missing colon (-1) and an empty host (0).
        if (colon <= 0)
            continue;
        bool ok = false;
        const uint port = trimmed.mid(colon + 1).toUInt(&ok);
        if (!ok || port == 0 || port > 0xFFFF)
            continue;
        servers.push_back({trimmed.left(colon), static_cast<uint16_t>(port)});
    }
    return servers;
}

bool sameEndpoint(const sockaddr_in& a, const sockaddr_in& b) {
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

QString dottedDecimal(std::span<const uint8_t, 4> octets) {
    return QStringLiteral("%1.%2.%3.%4")
        .arg(unsigned{octets[0]})
        .arg(unsigned{octets[1]})
        .arg(unsigned{octets[2]})
        .arg(unsigned{octets[3]});
}

std::optional<StunEndpoint> readIPv4Address(uint16_t type, std::span<const uint8_t> value) {
    if (value.size() < kIPv4AddressValueLength || value[1] != kFamilyIPv4)
        return std::nullopt;
    uint16_t port = base::readU16BE(value, 2);
    std::array<uint8_t, 4> octets{value[4], value[5], value[6], value[7]};
    // The XOR form masks the port with the cookie's upper half and the address with all of it: a
    // stored port 0x2C84 ^ 0x2112 is 0x0D96, or 3478, and a first octet 0xE1 ^ 0x21 is 0xC0, or
    // 192.
    if (type == kAttrXorMappedAddress) {
        port ^= static_cast<uint16_t>(StunHelper::kMagicCookie >> 16);
        for (size_t i = 0; i < 4; ++i)
            octets[i] ^= static_cast<uint8_t>(StunHelper::kMagicCookie >> (24 - 8 * i));
    }
    return StunEndpoint{dottedDecimal(octets), port};
}

}  // namespace

std::vector<uint8_t> StunTransactions::request(const sockaddr_in& server) {
    std::vector<uint8_t> request = StunHelper::buildBindingRequest();
    Open open{{}, server};
    // The id follows two bytes of type, two of length and four of cookie.
    std::copy_n(request.begin() + 8, open.id.size(), open.id.begin());
    std::lock_guard lock(mutex_);
    // Requests are appended in order of asking, so the front is the oldest.
    if (open_.size() == kMaxOpen)
        open_.erase(open_.begin());
    // Recorded before the caller has the bytes to send, so no answer can outrun its record.
    open_.push_back(open);
    return request;
}

std::optional<StunEndpoint> StunTransactions::accept(std::span<const uint8_t> datagram,
                                                     const sockaddr_in& source) {
    const auto response = StunHelper::parseBindingResponse(datagram);
    if (!response)
        return std::nullopt;
    std::lock_guard lock(mutex_);
    const auto match = std::find_if(open_.begin(), open_.end(), [&](const Open& open) {
        return open.id == response->transactionId && sameEndpoint(open.server, source);
    });
    if (match == open_.end())
        return std::nullopt;
    open_.erase(match);
    return response->mapped;
}

namespace StunHelper {

std::vector<StunServer> stunServers() {
    {
        ServerOverride& table = serverOverride();
        std::lock_guard lock(table.mutex);
        if (table.servers)
            return *table.servers;
    }
    // A set variable is final: if none of its entries is usable the list is empty, and the
    // built-in table is not tried.
    if (qEnvironmentVariableIsSet("QUORIX_STUN_SERVERS"))
        return serversFromEnvironment(qEnvironmentVariable("QUORIX_STUN_SERVERS"));
    return builtInServers();
}

void setStunServers(std::optional<std::vector<StunServer>> servers) {
    ServerOverride& table = serverOverride();
    std::lock_guard lock(table.mutex);
    table.servers = std::move(servers);
}

bool isChina(const QString& host) {
    return host.contains(QLatin1String(kChinaAddressMarker)) ||
           host.contains(QLatin1String(kChinaNameMarker));
}

std::vector<uint8_t> buildBindingRequest() {
    std::vector<uint8_t> request;
    request.reserve(kHeaderLength);
    base::appendU16BE(request, kBindingRequest);
    // The length field counts attributes alone, not the 20 header bytes, so it is zero.
    base::appendU16BE(request, 0);
    base::appendU32BE(request, kMagicCookie);
    base::appendBytes(request, base::randomBytes(sizeof(StunTransactionId)));
    return request;
}

std::optional<StunBindingResponse> parseBindingResponse(std::span<const uint8_t> datagram) {
    if (datagram.size() < kHeaderLength || base::readU16BE(datagram) != kBindingSuccess ||
        base::readU32BE(datagram, 4) != kMagicCookie)
        return std::nullopt;
    // The whole attribute list is walked first: one running past the end means the datagram
    // was cut short or forged, and nothing in it is trusted.
    std::optional<StunEndpoint> mapped;
    size_t at = kHeaderLength;
    while (at + kAttrHeaderLength <= datagram.size()) {
        const uint16_t type = base::readU16BE(datagram, at);
        const size_t length = base::readU16BE(datagram, at + 2);
        const size_t valueAt = at + kAttrHeaderLength;
        // The loop condition keeps valueAt within the datagram, so the subtraction cannot wrap.
        if (length > datagram.size() - valueAt)
            return std::nullopt;
        // An attribute of another family leaves mapped empty, so a later one may still fill it.
        if (!mapped && (type == kAttrMappedAddress || type == kAttrXorMappedAddress))
            mapped = readIPv4Address(type, datagram.subspan(valueAt, length));
        // Values are padded to four bytes: a length of 5 advances by 8, and so does a length of 8.
        at = valueAt + (length + 3) / 4 * 4;
    }
    if (!mapped)
        return std::nullopt;
    StunBindingResponse response;
    std::copy_n(datagram.begin() + 8, response.transactionId.size(),
                response.transactionId.begin());
    response.mapped = *mapped;
    return response;
}

std::optional<sockaddr_in> resolveIPv4(const QString& host, uint16_t port) {
    if (host.isEmpty())
        return std::nullopt;
    const QByteArray name = host.toUtf8();
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    // A literal needs no lookup and skips the range check below.
    if (::inet_pton(AF_INET, name.constData(), &addr.sin_addr) == 1)
        return addr;

    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* answers = nullptr;
    if (::getaddrinfo(name.constData(), QByteArray::number(port).constData(), &hints, &answers) !=
            0 ||
        answers == nullptr)
        return std::nullopt;
    // The AF_INET hint makes this cast valid; the address is copied out before the list is freed.
    addr = *reinterpret_cast<const sockaddr_in*>(answers->ai_addr);
    ::freeaddrinfo(answers);
    const uint32_t ip = ntohl(addr.sin_addr.s_addr);
    // The mask ignores the lowest bit of the second octet: upper halves 0xC612 and 0xC613 both
    // give 0xC612, while 0xC614 does not match.
    if ((ip & 0xFFFE0000u) == 0xC6120000u)
        return std::nullopt;  // 198.18.0.0/15
    return addr;
}

std::vector<StunEndpoint> queryEndpoints(int fd, const std::vector<StunServer>& servers,
                                         int timeoutMs) {
    struct Target {
        sockaddr_in addr;
        bool china;
    };
    std::vector<Target> targets;
    for (const StunServer& server : servers) {
        // Only accepted targets count towards the limit; once it is reached, later entries are not
        // even resolved.
        if (targets.size() == kMaxTargets)
            break;
        const auto addr = resolveIPv4(server.host, server.port);
        // Compared by address without the port, so a literal and a name that resolves to it are
        // asked once.
        if (!addr || std::any_of(targets.begin(), targets.end(), [&](const Target& t) {
                return t.addr.sin_addr.s_addr == addr->sin_addr.s_addr;
            }))
            continue;
        // The group comes from the configured text, not from the resolved address.
        targets.push_back({*addr, isChina(server.host)});
    }
    if (targets.empty())
        return {};

    StunTransactions transactions;
    const auto ask = [&](const Target& target) {
        // Each resend carries a new id while the older ones stay open, so a late answer to the
        // first request still counts. Five targets asked three times make 15 at most, well under
        // kMaxOpen.
        const std::vector<uint8_t> request = transactions.request(target.addr);
        ::sendto(fd, request.data(), request.size(), MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&target.addr), sizeof target.addr);
    };
    const auto askGlobal = [&] {
        for (const Target& target : targets)
            if (!target.china)
                ask(target);
    };
    for (const Target& target : targets)
        ask(target);

    std::vector<StunEndpoint> global;
    std::vector<StunEndpoint> china;
    std::vector<sockaddr_in> answered;
    // Taken after the lookups, so timeoutMs covers the wait for answers and not the resolving.
    const auto start = Clock::now();
    const auto deadline = start + milliseconds(timeoutMs);
    int resendStage = 0;
    // Answers from the China group alone do not end the loop early; it goes on waiting for a
    // global one until the deadline.
    while (global.size() < 2) {
        const auto now = Clock::now();
        const auto elapsed = now - start;
        // Only the global servers are asked again, and only while none of them has answered.
        if (global.empty() && resendStage == 0 && elapsed >= kFirstResend) {
            askGlobal();
            resendStage = 1;
        }
        if (global.empty() && resendStage == 1 && elapsed >= kSecondResend) {
            askGlobal();
            resendStage = 2;
        }
        if (!global.empty() && !china.empty() && elapsed >= kMixedAnswersSettle)
            break;

        // With 730 ms left the poll waits 100; with 3 ms left it waits 10 and may overrun the
        // deadline by that little.
        const auto wait =
            std::clamp(std::chrono::ceil<milliseconds>(deadline - now), kMinWait, kMaxWait);
        pollfd readable{fd, POLLIN, 0};
        const int ready = ::poll(&readable, 1, static_cast<int>(wait.count()));
        if (ready < 0 && errno != EINTR)
            break;
        if (ready > 0) {
            uint8_t buffer[kReceiveBufferLength];
            sockaddr_in source{};
            socklen_t sourceLength = sizeof source;
            // A socket reported readable may still have nothing to read, and a blocking call would
            // then ignore the deadline.
            const ssize_t received =
                ::recvfrom(fd, buffer, sizeof buffer, MSG_DONTWAIT,
                           reinterpret_cast<sockaddr*>(&source), &sourceLength);
            // The signed comparison also turns away the -1 of a failed read.
            if (received >= static_cast<ssize_t>(kHeaderLength) && source.sin_family == AF_INET &&
                std::none_of(answered.begin(), answered.end(),
                             [&](const sockaddr_in& a) { return sameEndpoint(a, source); })) {
                if (auto endpoint = transactions.accept(
                        std::span(buffer, static_cast<size_t>(received)), source)) {
                    // A resend can draw a second answer from the same server under another id;
                    // without this record it would pass for a second server and end the loop.
                    answered.push_back(source);
                    const bool fromChina = std::any_of(
                        targets.begin(), targets.end(),
                        [&](const Target& t) { return t.china && sameEndpoint(t.addr, source); });
                    (fromChina ? china : global).push_back(std::move(*endpoint));
                }
            }
        }
        // Checked after the read, so a time-out of zero still gets one poll.
        if (Clock::now() >= deadline)
            break;
    }
    global.insert(global.end(), china.begin(), china.end());
    return global;
}

}  // namespace StunHelper
}  // namespace transport
