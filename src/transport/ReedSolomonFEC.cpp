#include "transport/ReedSolomonFEC.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "transport/GF256.h"
#include "transport/GF256Kernels.h"

namespace transport::ReedSolomonFEC {

namespace {

constexpr size_t kShardPayload = 1140;  // payload bytes per shard until the shard count runs out
constexpr size_t kSmallFrameLimit = 6 * kShardPayload;
constexpr int kMaxDataShards = 120;
constexpr int kMaxRatioParity = 96;
// Rows 128 and beyond would meet the data shards' points {128, …} and lose the Cauchy property.
constexpr int kMaxParity = 127;

// Row q of the coding matrix over k data shards: C[q][j] = 1 / (q + (128 + j)).
void cauchyRow(int q, int k, uint8_t* out) {
    const auto& inv = GF256::invTable();
    for (int j = 0; j < k; ++j)
        out[j] = inv[q ^ (128 + j)];
}

int parityCount(size_t payloadLen, int k, double redundancyRatio, int minParity) {
    // Only a positive ratio asks for parity of its own; NaN counts as none.
    const double ratio = redundancyRatio > 0 ? redundancyRatio : 0;
    if (ratio == 0 && minParity < 1)
        return 0;
    if (payloadLen <= kShardPayload) {
        const int h = ratio >= 0.45 ? 3 : ratio >= 0.22 ? 2 : 1;
        return std::max(h, std::min(minParity, 3));
    }
    // Every count from 97 up is capped to 96 alike; the clamp only keeps the conversion defined.
    const double wanted = std::ceil(ratio * k);
    const int x = wanted < 97 ? static_cast<int>(wanted) : 97;
    if (payloadLen <= kSmallFrameLimit) {
        const int h = ratio < 0.15 ? std::max(x, 1) : std::max(x + 1, 2);
        return std::min({kMaxRatioParity, h, std::max(x, minParity)});
    }
    return std::max(std::min(x, kMaxRatioParity), std::min(minParity, kMaxParity));
}

struct Geometry {
    int k, m;
    size_t shardLen;
};

// The shards of a payload of `len` bytes (len > 0).
Geometry geometry(size_t len, double redundancyRatio, int minParity) {
    const int k = static_cast<int>(
        std::min<size_t>((len + kShardPayload - 1) / kShardPayload, kMaxDataShards));
    return {k, parityCount(len, k, redundancyRatio, minParity), (len + k - 1) / k};
}

DecodeResult allDataShards(int k, size_t shardLen, size_t totalLen,
                           const std::map<int, std::vector<uint8_t>>& received) {
    DecodeResult result;
    result.data.reserve(totalLen);
    for (int i = 0; i < k && result.data.size() < totalLen; ++i) {
        const auto& shard = received.at(i);
        const size_t n = std::min(shardLen, totalLen - result.data.size());
        result.data.insert(result.data.end(), shard.begin(), shard.begin() + n);
    }
    return result;
}

// The k × 2k matrix [chosen rows of the generator | identity], each row padded with zeros to
// whole 64-byte vectors.
struct Matrix {
    size_t k, stride;
    std::vector<uint8_t> bytes;

    explicit Matrix(size_t k) : k(k), stride((2 * k + 63) / 64 * 64), bytes(k * stride) {}
    uint8_t* row(size_t r) { return &bytes[r * stride]; }
};

// Gauss-Jordan elimination; afterwards the right half holds the inverse of the chosen rows.
// False when they are singular.
bool invertInPlace(Matrix& a) {
    const size_t k = a.k;
    const auto& inv = GF256::invTable();
    const auto& mul = GF256::mulTable();
    std::array<uint8_t, kMaxDataShards> factors;
    std::array<uint8_t*, kMaxDataShards> rows;
    for (size_t c = 0; c < k; ++c) {
        size_t p = c;
        while (p < k && a.row(p)[c] == 0)
            ++p;
        if (p == k)
            return false;
        if (p != c)
            std::swap_ranges(a.row(p), a.row(p) + a.stride, a.row(c));
        uint8_t* pivotRow = a.row(c);
        if (const uint8_t pivot = pivotRow[c]; pivot != 1) {
            const uint8_t* byInverse = &mul[inv[pivot] * 256u];
            for (size_t col = c; col < 2 * k; ++col)
                pivotRow[col] = byInverse[pivotRow[col]];
        }
        // The row operations start at the vector that holds column c: the pivot row is zero
        // before c, so the wider span changes nothing and leaves the kernels whole vectors.
        const size_t from = c / 64 * 64;
        size_t count = 0;
        for (size_t r = 0; r < k; ++r) {
            if (r == c || a.row(r)[c] == 0)
                continue;
            factors[count] = a.row(r)[c];
            rows[count++] = a.row(r) + from;
        }
        const uint8_t* source = pivotRow + from;
        GF256Kernels::mulAddRows(std::span(factors).first(count), std::span(&source, 1),
                                 std::span(rows).first(count), a.stride - from);
    }
    return true;
}

std::optional<DecodeResult> rebuild(int k, int m, size_t shardLen, size_t totalLen,
                                    const std::map<int, std::vector<uint8_t>>& received) {
    const size_t n = static_cast<size_t>(k);
    // Ascending indices: data shards win over parity, lower parity over higher.
    std::array<const uint8_t*, kMaxDataShards> chosen;
    Matrix a(n);
    size_t r = 0;
    for (auto it = received.begin(); r < n; ++it, ++r) {
        const auto& [index, bytes] = *it;
        uint8_t* row = a.row(r);
        if (index < 0)
            return std::nullopt;
        if (index < k) {
            row[index] = 1;
        } else {
            const int q = index - k;
            if (q >= m || q >= kMaxParity)
                return std::nullopt;
            cauchyRow(q, k, row);
        }
        row[n + r] = 1;
        if (bytes.size() < shardLen)
            return std::nullopt;
        chosen[r] = bytes.data();
    }
    if (!invertInPlace(a))
        return std::nullopt;

    // Each missing data shard is its row of the inverse applied to the chosen shards.
    DecodeResult result{std::vector<uint8_t>(n * shardLen), true};
    std::array<uint8_t, kMaxDataShards * kMaxDataShards> coefficients;
    std::array<uint8_t*, kMaxDataShards> missing;
    size_t missingCount = 0;
    for (size_t i = 0; i < n; ++i) {
        uint8_t* slice = result.data.data() + i * shardLen;
        if (auto it = received.find(static_cast<int>(i)); it != received.end()) {
            std::copy_n(it->second.begin(), shardLen, slice);
            continue;
        }
        std::copy_n(a.row(i) + n, n, &coefficients[missingCount * n]);
        missing[missingCount++] = slice;
    }
    GF256Kernels::mulAddRows(std::span(coefficients).first(missingCount * n),
                             std::span(chosen).first(n), std::span(missing).first(missingCount),
                             shardLen);
    result.data.resize(totalLen);
    return result;
}

}  // namespace

uint8_t cauchyCoefficient(int row, int column) {
    return GF256::invTable()[row ^ (128 + column)];
}

EncodedFrame encode(std::span<const uint8_t> payload, double redundancyRatio, int minParity) {
    ShardBuffer buffer;
    if (!payload.empty()) {
        const Geometry g = geometry(payload.size(), redundancyRatio, minParity);
        buffer.reserve(static_cast<size_t>(g.k + g.m) * g.shardLen);
    }
    // Grown without zeros and copied as one block: the allocator would construct byte by byte.
    buffer.resize(payload.size());
    std::copy(payload.begin(), payload.end(), buffer.begin());
    return encode(std::move(buffer), redundancyRatio, minParity);
}

EncodedFrame encode(ShardBuffer&& buffer, double redundancyRatio, int minParity) {
    const size_t len = buffer.size();
    if (len == 0)
        return {1, 0, 0, 0, std::move(buffer)};
    const auto [k, m, shardLen] = geometry(len, redundancyRatio, minParity);

    // Only the padding of the last data shard needs zeros: the parity shards are written whole.
    EncodedFrame frame{k, m, static_cast<int>(shardLen), static_cast<int>(len), std::move(buffer)};
    frame.flatBuffer.resize((k + m) * shardLen);
    uint8_t* base = frame.flatBuffer.data();
    std::fill(base + len, base + k * shardLen, uint8_t(0));
    if (m == 0)
        return frame;

    if (len <= kShardPayload) {
        for (int s = 1; s <= m; ++s)
            std::copy_n(base, shardLen, base + s * shardLen);
        return frame;
    }
    // Frames of one stream mostly repeat their geometry: each thread keeps the rows it built last.
    thread_local std::array<uint8_t, kMaxParity * kMaxDataShards> coefficients;
    thread_local int rowsOf = 0, rowsBuilt = 0;
    if (rowsOf != k || rowsBuilt < m) {
        for (int i = 0; i < m; ++i)
            cauchyRow(i, k, &coefficients[i * k]);
        rowsOf = k;
        rowsBuilt = m;
    }
    std::array<const uint8_t*, kMaxDataShards> data;
    std::array<uint8_t*, kMaxParity> parity;
    for (int j = 0; j < k; ++j)
        data[j] = base + j * shardLen;
    for (int i = 0; i < m; ++i)
        parity[i] = base + (k + i) * shardLen;
    GF256Kernels::mulRows(std::span(coefficients).first(m * k), std::span(data).first(k),
                          std::span(parity).first(m), shardLen);
    return frame;
}

std::optional<DecodeResult> decode(int dataShards, int parityShards, int shardLen, int totalLen,
                                   const std::map<int, std::vector<uint8_t>>& received) {
    const int k = dataShards;
    if (k < 1 || k > kMaxDataShards || received.size() < static_cast<size_t>(k) || shardLen < 0 ||
        totalLen < 0)
        return std::nullopt;
    // The header values come from the network: a frame never holds more bytes than its data
    // shards, and refusing more keeps a forged header from sizing the allocation.
    if (static_cast<int64_t>(totalLen) > static_cast<int64_t>(k) * shardLen)
        return std::nullopt;
    if (totalLen == 0)
        return DecodeResult{};
    const size_t total = static_cast<size_t>(totalLen);

    if (k == 1) {
        // Every parity shard of a one-shard frame is a copy of it.
        auto it = received.find(0);
        const bool copy = it == received.end();
        if (copy)
            it = received.begin();
        if (it->second.size() < total)
            return std::nullopt;
        return DecodeResult{{it->second.begin(), it->second.begin() + totalLen}, copy};
    }

    bool allData = true;
    for (int i = 0; i < k && allData; ++i) {
        auto it = received.find(i);
        // Shard i contributes up to shardLen of the bytes still missing before it.
        const int64_t need = std::min<int64_t>(shardLen, totalLen - int64_t(i) * shardLen);
        if (it == received.end())
            allData = false;
        else if (need > 0 && it->second.size() < static_cast<size_t>(need))
            return std::nullopt;
    }
    if (allData)
        return allDataShards(k, static_cast<size_t>(shardLen), total, received);
    return rebuild(k, parityShards, static_cast<size_t>(shardLen), total, received);
}

}  // namespace transport::ReedSolomonFEC
