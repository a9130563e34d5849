#pragma once

// The STUN binding exchange (RFC 5389) that tells a datagram socket its address as the internet
// sees it. Every operation blocks its caller for up to its time-out, so none may run on the main
// thread.

#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include <QString>

namespace transport {

struct StunServer {
    QString host;  // an IPv4 literal or a host name
    uint16_t port = 0;
    bool operator==(const StunServer&) const = default;
};

// An address and port as a STUN server saw them.
struct StunEndpoint {
    QString ip;  // dotted decimal
    uint16_t port = 0;
    bool operator==(const StunEndpoint&) const = default;
};

using StunTransactionId = std::array<uint8_t, 12>;

struct StunBindingResponse {
    StunTransactionId transactionId{};
    StunEndpoint mapped;
};

// The binding requests one socket has sent, each with the server it went to. Anyone who can
// reach the socket can send it something that looks like an answer, so an answer counts only
// when it carries the id of a request still open and comes from the server that request went
// to. A socket whose receive loop also carries other traffic keeps one of these beside it: the
// sender records requests, the loop matches what arrives. Safe to share between the two.
class StunTransactions {
public:
    // Past this many open requests the oldest is forgotten, so a socket that keeps asking
    // servers that never answer keeps a bounded record.
    static constexpr size_t kMaxOpen = 64;

    // A fresh binding request for `server`, open from now on.
    std::vector<uint8_t> request(const sockaddr_in& server);
    // The mapped address of an answer from `source`. A matching answer closes its request, so
    // a repeated or replayed copy is refused.
    std::optional<StunEndpoint> accept(std::span<const uint8_t> datagram,
                                       const sockaddr_in& source);

private:
    struct Open {
        StunTransactionId id;
        sockaddr_in server;
    };

    std::mutex mutex_;
    std::vector<Open> open_;
};

namespace StunHelper {

inline constexpr size_t kHeaderLength = 20;
inline constexpr uint32_t kMagicCookie = 0x2112A442;

// The public servers asked for this machine's address: those given to setStunServers, else
// those of QUORIX_STUN_SERVERS (host:port entries separated by commas; set but empty means
// none), else the built-in table.
std::vector<StunServer> stunServers();
// Replaces the table for the whole process; none goes back to the environment or built-in one.
void setStunServers(std::optional<std::vector<StunServer>> servers);

// Whether a server's host text names one inside mainland China, whose answers are kept apart:
// they arrive late from abroad and say little about how the NAT maps towards the rest.
bool isChina(const QString& host);

// 20 bytes: a binding request without attributes under a fresh random transaction id.
std::vector<uint8_t> buildBindingRequest();

// The id and the first IPv4 (XOR-)MAPPED-ADDRESS of a binding success response; none for any
// other message, an attribute running past the end, or no usable address. The id is only read:
// callers match it against what they sent, through StunTransactions.
std::optional<StunBindingResponse> parseBindingResponse(std::span<const uint8_t> datagram);

// An IPv4 literal as given, else the first IPv4 answer of the system resolver. None when nothing
// resolves or the answer lies in 198.18.0.0/15, where fake-address DNS proxies put every name.
std::optional<sockaddr_in> resolveIPv4(const QString& host, uint16_t port);

// Asks up to five distinct servers from the bound IPv4 datagram socket `fd`, reading everything
// that arrives on it meanwhile (a socket shared with other traffic uses StunTransactions in its
// own receive loop instead), and returns what answered: the servers outside China first, then those
// inside, each in order of arrival. Ends once two servers outside China have answered, once one
// from each group has and 450 ms have passed, or at the time-out.
std::vector<StunEndpoint> queryEndpoints(int fd, const std::vector<StunServer>& servers,
                                         int timeoutMs);

}  // namespace StunHelper
}  // namespace transport
