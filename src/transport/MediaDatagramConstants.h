#pragma once

// The fixed texts of the media datagram protocol. Every build that is to talk to another must
// use these very bytes: never change them.

#include <string_view>

namespace transport {

// Prefixed to the team passphrase before hashing it into the session key (15 ASCII bytes).
inline constexpr std::string_view kDatagramKeyLabel = "QuorixMediaKey1";
static_assert(kDatagramKeyLabel.size() == 15);

// Prefixed to "<slug>:<session id>" in the check value of hello and bye (4 ASCII bytes).
inline constexpr std::string_view kHelloCheckPrefix = "QXH1";
static_assert(kHelloCheckPrefix.size() == 4);

}  // namespace transport
