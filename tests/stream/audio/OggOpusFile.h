#pragma once

#include <cstdint>
#include <vector>

#include <QByteArray>

namespace stream::test {

// An Ogg Opus file (RFC 7845) of 48 kHz stereo packets of 20 ms each, so that other programs
// can decode what the encoder made.
QByteArray oggOpusFile(const std::vector<std::vector<uint8_t>>& packets);

}  // namespace stream::test
