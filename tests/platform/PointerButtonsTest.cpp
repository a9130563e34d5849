/*
 * Checks that pointer button numbers translate between the wire and X in both directions, and that
 * numbers without a counterpart give an empty optional.
 */
#include <gtest/gtest.h>

#include <optional>

#include "platform/PointerButtons.h"

namespace platform {
namespace {

TEST(PointerButtons, WireAndXButtonsMapBothWays) {
    struct Case {
        unsigned wire;
        unsigned x;
    };
    // From wire button 3 on, X is 5 higher, past wheel buttons 4 to 7; 250 reaches 255, the last
    // one.
    const Case cases[] = {{0, 1}, {1, 3}, {2, 2}, {3, 8}, {4, 9}, {5, 10}, {250, 255}};
    for (const Case& c : cases) {
        EXPECT_EQ(xButtonForWireButton(c.wire), c.x) << "wire " << c.wire;
        EXPECT_EQ(wireButtonForXButton(c.x), c.wire) << "X " << c.x;
    }
}

TEST(PointerButtons, WheelAndOutOfRangeButtonsHaveNoCounterpart) {
    for (const unsigned x : {0u, 4u, 5u, 6u, 7u, 256u})
        EXPECT_EQ(wireButtonForXButton(x), std::nullopt) << "X " << x;
    EXPECT_EQ(xButtonForWireButton(251), std::nullopt);
}

}  // namespace
}  // namespace platform
