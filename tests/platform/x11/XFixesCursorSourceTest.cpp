#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <vector>

#include "HelperProcess.h"
#include "platform/linux/XFixesCursorSource.h"

// Last: it brings Xlib's macros.
#include "CursorDesktop.h"

namespace platform {
namespace {

using namespace std::chrono_literals;
using support::CursorDesktop;

bool samePicture(const CursorImage& a, const CursorImage& b) {
    return a.width == b.width && a.height == b.height && a.hotX == b.hotX && a.hotY == b.hotY &&
           a.pixels == b.pixels;
}

// Waits until the seed moves on from `previous`; none when it does not within the limit.
std::optional<uint32_t> nextSeed(CursorSource& source, std::optional<uint32_t> previous) {
    std::optional<uint32_t> seed;
    const bool moved = support::waitUntil(5s, [&] {
        seed = source.seed();
        return seed && seed != previous;
    });
    return moved ? seed : std::nullopt;
}

TEST(XFixesCursorSource, ACursorAskedForByNameIsOneOfThePicturesNamedForIt) {
    CursorDesktop desktop;
    const auto source = makeXFixesCursorSource(desktop.name());
    std::optional<uint32_t> seed = source->seed();
    ASSERT_TRUE(seed);
    for (const bool themed : {true, false})
        for (const QString cursorName : {"left_ptr", "xterm", "hand2", "sb_h_double_arrow"}) {
            SCOPED_TRACE(cursorName.toStdString() +
                         (themed ? " from the theme" : " from the font"));
            desktop.setRootCursorByName(cursorName, themed);
            seed = nextSeed(*source, seed);
            ASSERT_TRUE(seed) << "no cursor notification";
            EXPECT_EQ(source->seed(), seed);

            const auto cursor = source->currentCursor();
            ASSERT_TRUE(cursor);
            const auto named = source->namedCursorImages(cursorName);
            EXPECT_TRUE(
                std::any_of(named.begin(), named.end(),
                            [&](const CursorImage& image) { return samePicture(image, *cursor); }))
                << cursor->width << "x" << cursor->height << " not among " << named.size();
            // Only the theme's cursors carry their names.
            if (!themed) {
                EXPECT_EQ(cursor->name, QString());
            } else if (!cursor->name.isEmpty()) {
                EXPECT_EQ(cursor->name, cursorName);
            }
        }
}

TEST(XFixesCursorSource, ACursorMadeFromAPictureComesBackUnchangedAndUnnamed) {
    CursorDesktop desktop;
    const auto source = makeXFixesCursorSource(desktop.name());
    const auto seed = source->seed();
    const CursorImage drawn = support::gradientCursor(40, 30, 5, 6);
    desktop.setRootCursorFromPicture(drawn);
    ASSERT_TRUE(nextSeed(*source, seed));
    const auto cursor = source->currentCursor();
    ASSERT_TRUE(cursor);
    EXPECT_TRUE(samePicture(*cursor, drawn));
    EXPECT_EQ(cursor->name, QString());
}

// The server's security extension lets no client read a cursor whose maker has disconnected
// (unless a newer client took over the maker's slot), and xsetroot ends right after setting
// the cursor. Nothing is seen of it; the next cursor is read as usual.
TEST(XFixesCursorSource, ACursorWhoseMakerHasGoneCannotBeReadAndTheNextOneCan) {
    CursorDesktop desktop;
    const auto source = makeXFixesCursorSource(desktop.name());
    auto seed = source->seed();
    desktop.setRootCursorWithXsetroot("xterm");
    seed = nextSeed(*source, seed);
    ASSERT_TRUE(seed);
    EXPECT_EQ(source->currentCursor(), std::nullopt);

    const CursorImage drawn = support::gradientCursor(20, 20, 1, 1);
    desktop.setRootCursorFromPicture(drawn);
    ASSERT_TRUE(nextSeed(*source, seed));
    const auto cursor = source->currentCursor();
    ASSERT_TRUE(cursor);
    EXPECT_TRUE(samePicture(*cursor, drawn));
}

TEST(XFixesCursorSource, WithoutAServerThereIsNothingToSee) {
    const auto source = makeXFixesCursorSource(":9999");
    EXPECT_EQ(source->seed(), std::nullopt);
    EXPECT_EQ(source->currentCursor(), std::nullopt);
    EXPECT_TRUE(source->namedCursorImages("left_ptr").empty());
}

}  // namespace
}  // namespace platform
