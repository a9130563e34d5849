#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <QString>

namespace platform {

// One cursor picture as the window system shows it.
struct CursorImage {
    int width = 0;  // pixels, which are points on a window system without display scaling
    int height = 0;
    int hotX = 0;
    int hotY = 0;
    // width x height pixels, rows from the top, each 0xAARRGGBB with the colour premultiplied
    // by the alpha.
    std::vector<uint32_t> pixels;
    // The name the cursor was loaded by from the cursor theme ("left_ptr", "text"); empty for a
    // cursor made from a picture or from the core cursor font.
    QString name = {};

    bool operator==(const CursorImage&) const = default;
};

// The pointer's current cursor and what the standard cursors look like. Used from one thread
// at a time; every call may ask the window system and wait for its answer.
class CursorSource {
public:
    virtual ~CursorSource() = default;

    // A number that stays the same while the displayed cursor does and changes when another
    // cursor is shown. None when the source cannot tell: callers then look at the picture.
    virtual std::optional<uint32_t> seed() = 0;
    // None when no cursor can be had (no window system, or none shown).
    virtual std::optional<CursorImage> currentCursor() = 0;
    // Every picture the window system may show for the cursor of that name (the cursor theme's
    // at the current size, the core cursor font's); empty when it knows none.
    virtual std::vector<CursorImage> namedCursorImages(const QString& name) = 0;
};

}  // namespace platform
