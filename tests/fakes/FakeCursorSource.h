#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/CursorSource.h"

// A cursor in memory: the test shows cursors and names the pictures of standard cursors; the
// code under test sees them on its own thread, and the test counts how often it looked.
class FakeCursorSource final : public platform::CursorSource {
public:
    // A picture of one colour; `argb` is premultiplied 0xAARRGGBB.
    static platform::CursorImage solid(int width, int height, uint32_t argb, int hotX = 0,
                                       int hotY = 0, QString name = {}) {
        return platform::CursorImage{
            .width = width,
            .height = height,
            .hotX = hotX,
            .hotY = hotY,
            .pixels = std::vector<uint32_t>(static_cast<size_t>(width) * height, argb),
            .name = std::move(name)};
    }

    // Shows a cursor, or none; the seed changes with every call, as a window system's does
    // when another cursor object is shown, even one that looks the same.
    void show(std::optional<platform::CursorImage> cursor) {
        std::lock_guard guard(mutex_);
        current_ = std::move(cursor);
        ++seed_;
    }
    // Without a seed, every poll has to look at the picture.
    void offerSeed(bool offer) {
        std::lock_guard guard(mutex_);
        offersSeed_ = offer;
    }
    void setNamed(const QString& name, std::vector<platform::CursorImage> images) {
        std::lock_guard guard(mutex_);
        named_[name] = std::move(images);
    }

    int pictureLooks() const {
        std::lock_guard guard(mutex_);
        return pictureLooks_;
    }
    int namedLooks() const {
        std::lock_guard guard(mutex_);
        return namedLooks_;
    }

    std::optional<uint32_t> seed() override {
        std::lock_guard guard(mutex_);
        if (!offersSeed_)
            return std::nullopt;
        return seed_;
    }
    std::optional<platform::CursorImage> currentCursor() override {
        std::lock_guard guard(mutex_);
        ++pictureLooks_;
        return current_;
    }
    std::vector<platform::CursorImage> namedCursorImages(const QString& name) override {
        std::lock_guard guard(mutex_);
        ++namedLooks_;
        const auto found = named_.find(name);
        return found == named_.end() ? std::vector<platform::CursorImage>{} : found->second;
    }

private:
    mutable std::mutex mutex_;
    std::optional<platform::CursorImage> current_;
    uint32_t seed_ = 0;
    bool offersSeed_ = true;
    std::map<QString, std::vector<platform::CursorImage>> named_;
    int pictureLooks_ = 0;
    int namedLooks_ = 0;
};
