/*
 * Writes STUN attributes and binding answers byte by byte, so tests can play the server, and
 * prints endpoints in failure messages. The address helpers build a value, stunAttribute wraps it,
 * and bindingResponse puts the finished attributes behind a header.
 */
#pragma once

// STUN answers as a server would write them, for tests that play the server themselves.

#include <arpa/inet.h>

#include <cstdint>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "base/Bytes.h"
#include "transport/StunHelper.h"

namespace transport {

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// StunEndpoint.
inline void PrintTo(const StunEndpoint& endpoint, std::ostream* os) {
    *os << endpoint.ip.toStdString() << ':' << endpoint.port;
}

namespace test {

inline std::vector<uint8_t> stunAttribute(uint16_t type, std::vector<uint8_t> value) {
    std::vector<uint8_t> attribute;
    base::appendU16BE(attribute, type);
    base::appendU16BE(attribute, static_cast<uint16_t>(value.size()));
    base::appendBytes(attribute, value);
    // The length field above keeps the unpadded size. A 3-byte value gets one zero byte, and the
    // outer % 4 keeps a 4-byte value from getting four.
    attribute.resize(attribute.size() + (4 - value.size() % 4) % 4, 0);
    return attribute;
}

inline std::vector<uint8_t> ipv4AddressValue(const std::string& ip, uint16_t port, bool xored) {
    in_addr address{};
    inet_pton(AF_INET, ip.c_str(), &address);
    std::vector<uint8_t> value = {0, 0x01};
    // The port is combined with the upper half of the cookie: 4000 is 0x0fa0 and becomes 0x2eb2. A
    // mask of 0 leaves both fields plain.
    const uint32_t mask = xored ? StunHelper::kMagicCookie : 0;
    base::appendU16BE(value, static_cast<uint16_t>(port ^ (mask >> 16)));
    base::appendU32BE(value, ntohl(address.s_addr) ^ mask);
    return value;
}

inline std::vector<uint8_t> mappedAddress(const std::string& ip, uint16_t port) {
    return stunAttribute(0x0001, ipv4AddressValue(ip, port, false));
}

inline std::vector<uint8_t> xorMappedAddress(const std::string& ip, uint16_t port) {
    return stunAttribute(0x0020, ipv4AddressValue(ip, port, true));
}

// A binding success response to `request` (whose transaction id it copies) with these attributes.
inline std::vector<uint8_t> bindingResponse(std::span<const uint8_t> request,
                                            const std::vector<std::vector<uint8_t>>& attributes) {
    std::vector<uint8_t> body;
    for (const auto& attribute : attributes)
        base::appendBytes(body, attribute);
    std::vector<uint8_t> message;
    base::appendU16BE(message, 0x0101);
    base::appendU16BE(message, static_cast<uint16_t>(body.size()));
    base::appendU32BE(message, StunHelper::kMagicCookie);
    // `request` must hold at least 20 bytes, or this reads past its end.
    base::appendBytes(message, request.subspan(8, 12));
    base::appendBytes(message, body);
    return message;
}

}  // namespace test
}  // namespace transport
