#include <gtest/gtest.h>

#include "FakeKeepAwake.h"
#include "app/SleepWhileWatched.h"

namespace {

using app::SleepWhileWatched;

TEST(SleepWhileWatched, HoldsAnInhibitorFromTheFirstViewerToTheLastAndGivesBackLateGrants) {
    const auto inhibitor = std::make_shared<FakeKeepAwake>();
    std::vector<QString> warnings;
    auto sleep = std::make_unique<SleepWhileWatched>(
        inhibitor, [&](const QString& line) { warnings.push_back(line); });

    sleep->setWatched(true);
    sleep->setWatched(true);  // told twice, asked once
    EXPECT_EQ(inhibitor->reasons(), std::vector<QString>{SleepWhileWatched::kReason});
    const uint32_t first = inhibitor->grantNext();
    sleep->setWatched(false);
    EXPECT_EQ(inhibitor->releases(), std::vector<uint32_t>{first});

    // Granted only after the watch ended: given back at once.
    sleep->setWatched(true);
    sleep->setWatched(false);
    const uint32_t late = inhibitor->grantNext();
    EXPECT_EQ(inhibitor->releases(), (std::vector<uint32_t>{first, late}));
    EXPECT_TRUE(inhibitor->held().empty());

    // Refused: the log says why, and the next watch asks again.
    sleep->setWatched(true);
    inhibitor->refuseNext();
    EXPECT_EQ(warnings.size(), 1u);
    sleep->setWatched(false);
    sleep->setWatched(true);
    EXPECT_EQ(inhibitor->reasons().size(), 4u);
    inhibitor->grantNext();
    // Going while watched gives back what it holds.
    sleep.reset();
    EXPECT_TRUE(inhibitor->held().empty());
}

}  // namespace
