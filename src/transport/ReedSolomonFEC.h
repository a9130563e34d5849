#pragma once

// The erasure code of the media datagrams: a frame is cut into k equal data shards and m parity
// shards of a systematic Reed-Solomon code over GF(2^8) with a Cauchy matrix, so that any k of
// the k + m shards rebuild it. Frames that fit one shard get plain copies as parity.
// Both operations are pure and run on any thread.

#include <cstdint>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <vector>

namespace transport::ReedSolomonFEC {

// An allocator whose elements start undefined unless given a value: a buffer grown to hold the
// parity shards is not first zeroed just to be written over.
template <class T>
struct UninitializedAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = UninitializedAllocator<U>;
    };
    UninitializedAllocator() = default;
    template <class U>
    UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}

    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

// The bytes of a frame's shards; a frame hands its buffer on to a later one.
using ShardBuffer = std::vector<uint8_t, UninitializedAllocator<uint8_t>>;

struct EncodedFrame {
    int dataShards = 0;
    int parityShards = 0;
    int shardLen = 0;
    int totalLen = 0;
    // All shards back to back: the payload padded with zeros to dataShards·shardLen bytes,
    // then the parity shards.
    ShardBuffer flatBuffer;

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
// The same with the payload as the whole of `buffer`: the frame takes the buffer over and pads it
// in place, so a buffer with room left from an earlier frame costs neither an allocation nor a
// copy of the payload.
EncodedFrame encode(ShardBuffer&& buffer, double redundancyRatio, int minParity);

// `received` maps shard indices to their bytes. Nothing when the shards cannot rebuild a frame
// of that geometry; totalLen beyond dataShards·shardLen is refused as a forged header.
std::optional<DecodeResult> decode(int dataShards, int parityShards, int shardLen, int totalLen,
                                   const std::map<int, std::vector<uint8_t>>& received);

// The coding matrix: parity shard `row` (row < 128) adds this multiple of data shard `column`
// (column < 128).
uint8_t cauchyCoefficient(int row, int column);

}  // namespace transport::ReedSolomonFEC
