#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/VideoFrame.h"

namespace platform {

// Turns grabbed BGRX pictures into delivered I420 ones of the configured size, scaled first when
// the sizes differ. The rows are split among a few threads of its own: on one core the
// conversion of a large picture takes about as long as grabbing it. Used by one thread.
class X11FrameConverter {
public:
    X11FrameConverter() = default;
    ~X11FrameConverter();
    X11FrameConverter(const X11FrameConverter&) = delete;
    X11FrameConverter& operator=(const X11FrameConverter&) = delete;

    // `width` and `height` are the grabbed picture's, `outWidth` and `outHeight` (even) the
    // delivered one's.
    SharedImage convert(const uint8_t* bgrx, std::ptrdiff_t stride, int width, int height,
                        int outWidth, int outHeight);

private:
    // Runs `work` for every band in [0, bands), on this thread and the workers, and returns
    // when all are done.
    void forEachBand(int bands, const std::function<void(int band)>& work);
    void runWorker();

    std::vector<uint8_t> scaled_;

    std::mutex lock_;
    std::condition_variable workReady_;
    std::condition_variable workDone_;
    const std::function<void(int)>* work_ = nullptr;
    int nextBand_ = 0;
    int bandCount_ = 0;
    int bandsLeft_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

}  // namespace platform
