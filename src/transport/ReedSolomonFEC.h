#pragma once

// The erasure code of the media datagrams: a frame is cut into k equal data shards and m parity
// shards of a systematic Reed-Solomon code over GF(2^8) with a Cauchy matrix, so that any k of
// the k + m shards rebuild it. Frames that fit one shard get plain copies as parity.
// Both operations are pure and run on any thread.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

namespace transport::ReedSolomonFEC {

struct EncodedFrame {
    int dataShards = 0;
    int parityShards = 0;
    int shardLen = 0;
    int totalLen = 0;
    // All shards back to back: the payload padded with zeros to dataShards·shardLen bytes,
    // then the parity shards.
    std::vector<uint8_t> flatBuffer;

    std::span<const uint8_t> shard(int index) const {
        return std::span(flatBuffer).subspan(static_cast<size_t>(index) * shardLen, shardLen);
    }
};

struct DecodeResult {
    std::vector<uint8_t> data;
    bool usedFec = false;  // parity stood in for a missing data shard
};

// redundancyRatio: parity shards wanted per data shard; minParity: the fewest the caller wants.
EncodedFrame encode(std::span<const uint8_t> payload, double redundancyRatio, int minParity);

// `received` maps shard indices to their bytes. Nothing when the shards cannot rebuild a frame
// of that geometry; totalLen beyond dataShards·shardLen is refused as a forged header.
std::optional<DecodeResult> decode(int dataShards, int parityShards, int shardLen, int totalLen,
                                   const std::map<int, std::vector<uint8_t>>& received);

// The coding matrix: parity shard `row` (row < 128) adds this multiple of data shard `column`
// (column < 128).
uint8_t cauchyCoefficient(int row, int column);

}  // namespace transport::ReedSolomonFEC
