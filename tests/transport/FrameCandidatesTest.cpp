#include <gtest/gtest.h>

#include "base/Clock.h"
#include "transport/FrameCandidates.h"

namespace transport {
namespace {

using Time = base::Clock::TimePoint;
using namespace std::chrono_literals;

struct Entry {
    Time firstArrival;
    int count = 0;
    int held() const { return count; }
};

const Time t0 = Time{} + 1h;

TEST(FrameCandidates, ADatagramOfAnotherSignatureStartsARivalUnderTheSameId) {
    FrameCandidates<char, Entry> table(4, 16);
    table.findOrAdd(7, 'a', {t0}).count = 2;
    EXPECT_EQ(table.findOrAdd(7, 'a', {t0 + 1ms}).count, 2);
    table.findOrAdd(7, 'b', {t0}).count = 1;
    table.findOrAdd(8, 'a', {t0});
    EXPECT_EQ(table.size(), 3u);
    EXPECT_EQ(table.take(7, 'b').count, 1);
    EXPECT_EQ(table.find(7, 'b'), nullptr);
    // One of the id has opened: its rivals go with it.
    table.eraseId(7);
    EXPECT_EQ(table.find(7, 'a'), nullptr);
    EXPECT_NE(table.find(8, 'a'), nullptr);
    EXPECT_EQ(table.size(), 1u);
}

TEST(FrameCandidates, AFullIdOrTableGivesWayAtTheCandidateHoldingTheFewestOldestFirst) {
    FrameCandidates<char, Entry> table(2, 3);
    table.findOrAdd(1, 'a', {t0}).count = 5;
    table.findOrAdd(1, 'b', {t0 + 1ms}).count = 1;
    // The id is full: its weakest gives way, however old the strong one is.
    table.findOrAdd(1, 'c', {t0 + 2ms}).count = 1;
    EXPECT_EQ(table.find(1, 'b'), nullptr);
    EXPECT_NE(table.find(1, 'a'), nullptr);
    table.findOrAdd(2, 'a', {t0 + 3ms}).count = 1;
    // The table is full: of the two holding one, the older gives way.
    table.findOrAdd(3, 'a', {t0 + 4ms});
    EXPECT_EQ(table.find(1, 'c'), nullptr);
    EXPECT_NE(table.find(2, 'a'), nullptr);
    EXPECT_NE(table.find(1, 'a'), nullptr);
    EXPECT_EQ(table.size(), 3u);
}

}  // namespace
}  // namespace transport
