#include "transport/ReedSolomonFEC.h"

#include <algorithm>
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

// Gauss-Jordan on the k × 2k matrix [chosen rows of the generator | identity]; afterwards the
// right half holds the inverse of the chosen rows. False when they are singular.
bool invertInPlace(std::vector<uint8_t>& a, size_t k) {
    const size_t width = 2 * k;
    const auto& inv = GF256::invTable();
    const auto& mul = GF256::mulTable();
    std::vector<uint8_t> factors;
    std::vector<uint8_t*> rows;
    for (size_t c = 0; c < k; ++c) {
        size_t p = c;
        while (p < k && a[p * width + c] == 0)
            ++p;
        if (p == k)
            return false;
        if (p != c)
            std::swap_ranges(a.begin() + p * width, a.begin() + (p + 1) * width,
                             a.begin() + c * width);
        uint8_t* pivotRow = &a[c * width];
        if (const uint8_t pivot = pivotRow[c]; pivot != 1) {
            const uint8_t* byInverse = &mul[inv[pivot] * 256u];
            for (size_t col = c; col < width; ++col)
                pivotRow[col] = byInverse[pivotRow[col]];
        }
        factors.clear();
        rows.clear();
        for (size_t r = 0; r < k; ++r) {
            if (r == c || a[r * width + c] == 0)
                continue;
            factors.push_back(a[r * width + c]);
            rows.push_back(&a[r * width + c]);
        }
        const uint8_t* source = pivotRow + c;
        GF256Kernels::mulAddRows(factors, std::span(&source, 1), rows, width - c);
    }
    return true;
}

std::optional<DecodeResult> rebuild(int k, int m, size_t shardLen, size_t totalLen,
                                    const std::map<int, std::vector<uint8_t>>& received) {
    const size_t n = static_cast<size_t>(k);
    // Ascending indices: data shards win over parity, lower parity over higher.
    std::vector<const std::vector<uint8_t>*> chosen;
    std::vector<uint8_t> a(n * 2 * n);
    for (const auto& [index, bytes] : received) {
        if (chosen.size() == n)
            break;
        const size_t r = chosen.size();
        uint8_t* row = &a[r * 2 * n];
        if (index < 0)
            return std::nullopt;
        if (index < k) {
            row[index] = 1;
        } else {
            const int q = index - k;
            if (q >= m || q >= kMaxParity)
                return std::nullopt;
            for (int j = 0; j < k; ++j)
                row[j] = cauchyCoefficient(q, j);
        }
        row[n + r] = 1;
        if (bytes.size() < shardLen)
            return std::nullopt;
        chosen.push_back(&bytes);
    }
    if (!invertInPlace(a, n))
        return std::nullopt;

    DecodeResult result{std::vector<uint8_t>(n * shardLen), true};
    std::vector<uint8_t> coefficients;
    std::vector<const uint8_t*> sources;
    std::vector<uint8_t*> missing;
    for (const auto* shard : chosen)
        sources.push_back(shard->data());
    for (int i = 0; i < k; ++i) {
        uint8_t* slice = result.data.data() + static_cast<size_t>(i) * shardLen;
        if (auto it = received.find(i); it != received.end()) {
            std::copy_n(it->second.begin(), shardLen, slice);
            continue;
        }
        const uint8_t* inverseRow = &a[static_cast<size_t>(i) * 2 * n + n];
        coefficients.insert(coefficients.end(), inverseRow, inverseRow + n);
        missing.push_back(slice);
    }
    GF256Kernels::mulAddRows(coefficients, sources, missing, shardLen);
    result.data.resize(totalLen);
    return result;
}

}  // namespace

uint8_t cauchyCoefficient(int row, int column) {
    return GF256::invTable()[row ^ (128 + column)];
}

EncodedFrame encode(std::span<const uint8_t> payload, double redundancyRatio, int minParity) {
    const size_t len = payload.size();
    if (len == 0)
        return {1, 0, 0, 0, {}};
    const int k = static_cast<int>(
        std::min<size_t>((len + kShardPayload - 1) / kShardPayload, kMaxDataShards));
    const int m = parityCount(len, k, redundancyRatio, minParity);
    const size_t shardLen = (len + k - 1) / k;

    EncodedFrame frame{k, m, static_cast<int>(shardLen), static_cast<int>(len), {}};
    frame.flatBuffer.reserve((k + m) * shardLen);
    frame.flatBuffer.assign(payload.begin(), payload.end());
    frame.flatBuffer.resize((k + m) * shardLen);
    if (m == 0)
        return frame;

    uint8_t* base = frame.flatBuffer.data();
    if (len <= kShardPayload) {
        for (int s = 1; s <= m; ++s)
            std::copy_n(base, shardLen, base + s * shardLen);
        return frame;
    }
    std::vector<uint8_t> coefficients(static_cast<size_t>(m) * k);
    for (int i = 0; i < m; ++i)
        for (int j = 0; j < k; ++j)
            coefficients[i * k + j] = cauchyCoefficient(i, j);
    std::vector<const uint8_t*> data(k);
    std::vector<uint8_t*> parity(m);
    for (int j = 0; j < k; ++j)
        data[j] = base + j * shardLen;
    for (int i = 0; i < m; ++i)
        parity[i] = base + (k + i) * shardLen;
    GF256Kernels::mulAddRows(coefficients, data, parity, shardLen);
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
