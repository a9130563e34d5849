#pragma once

#include <chrono>
#include <cstdint>

namespace base {

// Where single video frames are on their way from the host's screen to the viewer's, for the
// latency benchmark: the sink that a benchmark (or the test host it runs) installs receives
// every noted stage with the frame it belongs to and its time; without a sink, noting a stage
// costs one atomic load. Nothing of it travels between host and viewer.
//
// `frame` is what the stage knows its frame by (the capture time in microseconds on the host's
// capture side, the stream's presentation time in milliseconds from the encoder on); `micros`
// is CLOCK_MONOTONIC (std::chrono::steady_clock) in microseconds. The sink runs on the noting
// thread, which may be any thread.
using FrameStageSink = void (*)(const char* stage, uint64_t frame, int64_t micros);

// Before the frames begin; nullptr removes the sink.
void setFrameStageSink(FrameStageSink sink);
bool frameStagesWanted();

int64_t frameStageMicros(std::chrono::steady_clock::time_point at);
// The same for a time in seconds of that clock (platform::hostSeconds), rounded.
int64_t frameStageMicros(double steadySeconds);
// Now, at `at`, at `micros`.
void noteFrameStage(const char* stage, uint64_t frame);
void noteFrameStage(const char* stage, uint64_t frame, std::chrono::steady_clock::time_point at);
void noteFrameStage(const char* stage, uint64_t frame, int64_t micros);

}  // namespace base
