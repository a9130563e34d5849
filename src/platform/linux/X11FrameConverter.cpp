#include "platform/linux/X11FrameConverter.h"

#include <libyuv/scale_argb.h>

#include <algorithm>

#include "platform/linux/BgrxToI420.h"

namespace platform {

namespace {

// A band per half a million pixels, four at most: four bring a 1080p conversion from about
// 1.4 ms on one core to 0.6 ms, which with the grab keeps a frame within 4 ms; a small picture
// is not worth waking a thread for.
constexpr int kMaxBands = 4;
constexpr std::size_t kPixelsPerBand = 512 * 1024;

int bandsFor(std::size_t pixels) {
    const auto cores = static_cast<std::size_t>(std::max(1u, std::thread::hardware_concurrency()));
    const std::size_t wanted = (pixels + kPixelsPerBand - 1) / kPixelsPerBand;
    return static_cast<int>(
        std::clamp<std::size_t>(wanted, 1, std::min<std::size_t>(kMaxBands, cores)));
}

}  // namespace

X11FrameConverter::~X11FrameConverter() {
    {
        std::lock_guard guard(lock_);
        stopping_ = true;
    }
    workReady_.notify_all();
    for (std::thread& worker : workers_)
        worker.join();
}

SharedImage X11FrameConverter::convert(const uint8_t* bgrx, std::ptrdiff_t stride, int width,
                                       int height, int outWidth, int outHeight) {
    auto image = std::make_shared<I420Image>(outWidth, outHeight);
    const bool scaling = width != outWidth || height != outHeight;
    const std::ptrdiff_t scaledStride = std::ptrdiff_t{4} * outWidth;
    if (scaling)
        scaled_.resize(static_cast<std::size_t>(scaledStride) * outHeight);
    const int bands =
        bandsFor(std::max(std::size_t(width) * height, std::size_t(outWidth) * outHeight));
    // Even, so that no chroma row is split.
    const int bandRows = ((outHeight + bands - 1) / bands + 1) & ~1;
    forEachBand(bands, [&](int band) {
        const int first = band * bandRows;
        const int count = std::min(bandRows, outHeight - first);
        if (count <= 0)
            return;
        if (!scaling) {
            convertBgrxToI420Rows(bgrx, stride, *image, first, count);
            return;
        }
        // Each band scales the rows it then converts, so the bands never wait for each other.
        libyuv::ARGBScaleClip(bgrx, static_cast<int>(stride), width, height, scaled_.data(),
                              static_cast<int>(scaledStride), outWidth, outHeight, 0, first,
                              outWidth, count, libyuv::kFilterBox);
        convertBgrxToI420Rows(scaled_.data(), scaledStride, *image, first, count);
    });
    return image;
}

void X11FrameConverter::forEachBand(int bands, const std::function<void(int band)>& work) {
    std::unique_lock guard(lock_);
    while (static_cast<int>(workers_.size()) < bands - 1)
        workers_.emplace_back([this] { runWorker(); });
    work_ = &work;
    nextBand_ = 0;
    bandCount_ = bands;
    bandsLeft_ = bands;
    guard.unlock();
    workReady_.notify_all();
    guard.lock();
    while (nextBand_ < bandCount_) {
        const int band = nextBand_++;
        guard.unlock();
        work(band);
        guard.lock();
        --bandsLeft_;
    }
    workDone_.wait(guard, [&] { return bandsLeft_ == 0; });
    work_ = nullptr;
}

void X11FrameConverter::runWorker() {
    std::unique_lock guard(lock_);
    for (;;) {
        workReady_.wait(guard, [&] { return stopping_ || (work_ && nextBand_ < bandCount_); });
        if (stopping_)
            return;
        const int band = nextBand_++;
        const auto& work = *work_;
        guard.unlock();
        work(band);
        guard.lock();
        if (--bandsLeft_ == 0)
            workDone_.notify_all();
    }
}

}  // namespace platform
