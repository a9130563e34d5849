#pragma once

// The p50, p95 and p99 of a run's samples, by nearest rank, as the latency benches report them.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <optional>
#include <vector>

struct Percentiles {
    double p50 = 0, p95 = 0, p99 = 0;
};

// Nearest rank; none for no samples.
inline std::optional<Percentiles> percentiles(std::vector<double> samples) {
    if (samples.empty())
        return std::nullopt;
    std::sort(samples.begin(), samples.end());
    const auto at = [&](double share) {
        const size_t rank = size_t(std::ceil(share * double(samples.size())));
        return samples[std::clamp<size_t>(rank, 1, samples.size()) - 1];
    };
    return Percentiles{at(0.50), at(0.95), at(0.99)};
}
