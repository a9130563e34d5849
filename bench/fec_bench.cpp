// Throughput of the erasure code at full-size shards (1140 bytes): encoding, rebuilding frames
// that lost as many data shards as they have parity, and Intel ISA-L's encoder with the same
// Cauchy rows as the reference. Bytes are payload bytes.

#include <isa-l.h>

#include <map>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "transport/GF256Kernels.h"
#include "transport/ReedSolomonFEC.h"

namespace {

namespace RS = transport::ReedSolomonFEC;
namespace K = transport::GF256Kernels;

constexpr int kShardLen = 1140;

std::vector<uint8_t> randomBytes(size_t n) {
    std::mt19937 rng(1);
    std::vector<uint8_t> bytes(n);
    for (auto& b : bytes)
        b = static_cast<uint8_t>(rng());
    return bytes;
}

// A payload of k full shards and the ratio that asks for exactly m parity shards.
struct Frame {
    int k, m;
    std::vector<uint8_t> payload;
    double ratio;

    explicit Frame(const benchmark::State& state)
        : k(static_cast<int>(state.range(0))),
          m(static_cast<int>(state.range(1))),
          payload(randomBytes(static_cast<size_t>(k) * kShardLen)),
          ratio((m - 0.5) / k) {}
};

// The whole frame as the sender encodes it: the payload sealed straight into the buffer of a
// frame that left the retransmission ring, padded in place. Each round here takes the buffer of
// the round before, whose data shards still hold the payload (encoding writes only the padding
// and the parity), cut back to the payload's length; one buffer, as the kernels have below.
void BM_Encode(benchmark::State& state) {
    const Frame f(state);
    RS::EncodedFrame frame = RS::encode(f.payload, f.ratio, 0);
    if (frame.parityShards != f.m)
        state.SkipWithError("geometry");
    for (auto _ : state) {
        RS::ShardBuffer buffer = std::move(frame.flatBuffer);
        buffer.resize(f.payload.size());
        frame = RS::encode(std::move(buffer), f.ratio, 0);
        benchmark::DoNotOptimize(frame.flatBuffer.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(f.payload.size()));
}

// The payload copied into a buffer of the frame's own each time.
void BM_EncodeCopying(benchmark::State& state) {
    const Frame f(state);
    for (auto _ : state)
        benchmark::DoNotOptimize(RS::encode(f.payload, f.ratio, 0));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(f.payload.size()));
}

void BM_Decode(benchmark::State& state) {
    const Frame f(state);
    const RS::EncodedFrame encoded = RS::encode(f.payload, f.ratio, 0);
    std::map<int, std::vector<uint8_t>> received;
    for (int i = f.m; i < f.k + f.m; ++i) {
        const auto shard = encoded.shard(i);
        received[i].assign(shard.begin(), shard.end());
    }
    const auto decoded = RS::decode(f.k, f.m, kShardLen, encoded.totalLen, received);
    if (!decoded || decoded->data != f.payload)
        state.SkipWithError("not rebuilt");
    for (auto _ : state)
        benchmark::DoNotOptimize(RS::decode(f.k, f.m, kShardLen, encoded.totalLen, received));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(f.payload.size()));
}

// Parity shards of a frame in buffers of their own, for the kernels alone.
struct ParityJob {
    std::vector<uint8_t> matrix;
    std::vector<uint8_t> data;
    std::vector<uint8_t> parity;
    std::vector<uint8_t*> in, out;

    explicit ParityJob(const Frame& f)
        : matrix(static_cast<size_t>(f.k) * f.m),
          data(f.payload),
          parity(static_cast<size_t>(f.m) * kShardLen) {
        for (int i = 0; i < f.m; ++i)
            for (int j = 0; j < f.k; ++j)
                matrix[i * f.k + j] = RS::cauchyCoefficient(i, j);
        for (int j = 0; j < f.k; ++j)
            in.push_back(data.data() + j * kShardLen);
        for (int i = 0; i < f.m; ++i)
            out.push_back(parity.data() + i * kShardLen);
    }
};

// The parity kernel alone, each instruction set in turn (range 2).
void BM_EncodeKernel(benchmark::State& state) {
    const auto isa = static_cast<K::Isa>(state.range(2));
    if (!K::supported(isa)) {
        state.SkipWithError("processor lacks this kernel");
        return;
    }
    const Frame f(state);
    ParityJob job(f);
    const std::vector<const uint8_t*> in(job.in.begin(), job.in.end());
    for (auto _ : state) {
        K::mulAddRows(isa, job.matrix, in, job.out, kShardLen);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(f.payload.size()));
}

// ISA-L's encoder with its tables built once; range 2 picks the AVX2 kernel (0) or the one ISA-L
// dispatches to on this processor (1).
void BM_IsaLEncode(benchmark::State& state) {
    const Frame f(state);
    ParityJob job(f);
    std::vector<uint8_t> tables(32 * job.matrix.size());
    ec_init_tables(f.k, f.m, job.matrix.data(), tables.data());
    const bool dispatched = state.range(2) != 0;
    for (auto _ : state) {
        if (dispatched)
            ec_encode_data(kShardLen, f.k, f.m, tables.data(), job.in.data(), job.out.data());
        else
            ec_encode_data_avx2(kShardLen, f.k, f.m, tables.data(), job.in.data(), job.out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(f.payload.size()));
}

void geometries(benchmark::internal::Benchmark* b) {
    for (auto [k, m] : {std::pair{10, 4}, {37, 19}, {120, 96}})
        b->Args({k, m});
}

void geometriesByIsa(benchmark::internal::Benchmark* b, std::initializer_list<int> variants) {
    for (auto [k, m] : {std::pair{10, 4}, {37, 19}, {120, 96}})
        for (int v : variants)
            b->Args({k, m, v});
}

BENCHMARK(BM_Encode)->Apply(geometries);
BENCHMARK(BM_EncodeCopying)->Apply(geometries);
BENCHMARK(BM_Decode)->Apply(geometries);
BENCHMARK(BM_EncodeKernel)->Apply([](auto* b) { geometriesByIsa(b, {0, 1, 2, 3}); });
BENCHMARK(BM_IsaLEncode)->Apply([](auto* b) { geometriesByIsa(b, {0, 1}); });

}  // namespace

BENCHMARK_MAIN();
