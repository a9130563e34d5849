/*
 * Passes frame timings to one process-wide callback kept in an atomic pointer, after bringing each
 * time to whole steady-clock microseconds.
 */
#include "base/FrameStages.h"

#include <atomic>
#include <cmath>

namespace base {

namespace {

std::atomic<FrameStageSink> installedSink{nullptr};

}  // namespace

void setFrameStageSink(FrameStageSink sink) {
    // Pairs with the acquire loads, so a thread that sees the sink also sees what was set up
    // before it was installed.
    installedSink.store(sink, std::memory_order_release);
}

bool frameStagesWanted() {
    return installedSink.load(std::memory_order_acquire) != nullptr;
}

int64_t frameStageMicros(std::chrono::steady_clock::time_point at) {
    return std::chrono::duration_cast<std::chrono::microseconds>(at.time_since_epoch()).count();
}

int64_t frameStageMicros(double steadySeconds) {
    // Rounds where a cast would cut off: 0.0000026 s gives 3, not 2.
    return std::llround(steadySeconds * 1e6);
}

void noteFrameStage(const char* stage, uint64_t frame) {
    // Loaded once, so a removal after the test cannot make the call go through null; a removed
    // sink may therefore still get a late call.
    if (const FrameStageSink sink = installedSink.load(std::memory_order_acquire))
        sink(stage, frame, frameStageMicros(std::chrono::steady_clock::now()));
}

void noteFrameStage(const char* stage, uint64_t frame, std::chrono::steady_clock::time_point at) {
    noteFrameStage(stage, frame, frameStageMicros(at));
}

void noteFrameStage(const char* stage, uint64_t frame, int64_t micros) {
    if (const FrameStageSink sink = installedSink.load(std::memory_order_acquire))
        sink(stage, frame, micros);
}

}  // namespace base
