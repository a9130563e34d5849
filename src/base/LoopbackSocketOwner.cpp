#include "base/LoopbackSocketOwner.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstring>
#include <memory>

namespace base {
namespace {

// The state column's value for an established connection. Sockets in other states may have no
// owner left (a closed end waiting out its time), which the lists show as root.
constexpr unsigned kEstablished = 1;

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

// Each list prints an address as the words of its network-order bytes in hexadecimal, so a
// word read back equals the word of the address in memory, and a port as a number.
std::optional<uid_t> findIn(const char* path, uint16_t localPort, uint16_t remotePort,
                            bool isIPv6) {
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path, "re"));
    if (!file)
        return std::nullopt;
    in6_addr mapped{};
    mapped.s6_addr[10] = 0xff;
    mapped.s6_addr[11] = 0xff;
    const uint32_t loopback = htonl(INADDR_LOOPBACK);
    std::memcpy(&mapped.s6_addr[12], &loopback, sizeof loopback);
    uint32_t mappedWords[4];
    std::memcpy(mappedWords, &mapped, sizeof mappedWords);

    char line[512];
    while (std::fgets(line, sizeof line, file.get())) {
        unsigned local[4] = {};
        unsigned remote[4] = {};
        unsigned lport = 0;
        unsigned rport = 0;
        unsigned state = 0;
        unsigned uid = 0;
        bool matches = false;
        if (isIPv6) {
            matches =
                std::sscanf(line, " %*u: %8x%8x%8x%8x:%x %8x%8x%8x%8x:%x %x %*x:%*x %*x:%*x %*x %u",
                            &local[0], &local[1], &local[2], &local[3], &lport, &remote[0],
                            &remote[1], &remote[2], &remote[3], &rport, &state, &uid) == 12;
            for (int i = 0; i < 4 && matches; ++i)
                matches = local[i] == mappedWords[i] && remote[i] == mappedWords[i];
        } else {
            matches = std::sscanf(line, " %*u: %x:%x %x:%x %x %*x:%*x %*x:%*x %*x %u", &local[0],
                                  &lport, &remote[0], &rport, &state, &uid) == 6 &&
                      local[0] == loopback && remote[0] == loopback;
        }
        if (matches && lport == localPort && rport == remotePort && state == kEstablished)
            return static_cast<uid_t>(uid);
    }
    return std::nullopt;
}

}  // namespace

std::optional<uid_t> loopbackSocketOwner(uint16_t localPort, uint16_t remotePort) {
    if (auto owner = findIn("/proc/net/tcp", localPort, remotePort, false))
        return owner;
    return findIn("/proc/net/tcp6", localPort, remotePort, true);
}

}  // namespace base
