#pragma once

#include <vector>

#include "base/Clock.h"
#include "viewer/VideoPicture.h"

namespace viewer::test {

// Keeps every picture it is handed. With a manual clock, each delivery also moves the clock on
// by `decodeCost`, which the pipeline then measures as the time the frame took.
class RecordingPictureSink : public VideoPictureSink {
public:
    explicit RecordingPictureSink(base::ManualClock* clock = nullptr) : clock_(clock) {}

    void deliver(SharedVideoPicture picture) override {
        if (clock_)
            clock_->advance(decodeCost);
        pictures.push_back(std::move(picture));
    }
    void reset() override { ++resets; }

    // Written by the media queue; read by the test once the queue has run dry.
    std::vector<SharedVideoPicture> pictures;
    int resets = 0;
    base::Clock::Duration decodeCost{};

private:
    base::ManualClock* clock_;
};

}  // namespace viewer::test
