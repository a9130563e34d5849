#include <gtest/gtest.h>

#include "AppFakes.h"
#include "MainLoop.h"

namespace {

using namespace std::chrono_literals;
using appfakes::TestHome;

TEST(QuorManagerConstruction, WithoutFilesTakesThisMachinesNamesAndShowsTheWizard) {
    TestHome home;
    app::QuorManager manager(home.environment());
    EXPECT_EQ(manager.settings().hostName, QStringLiteral("Studio Linux"));
    EXPECT_EQ(manager.settings().hostSlug, QStringLiteral("studio-linux"));
    EXPECT_EQ(manager.settings().hostSshUser, QStringLiteral("alice"));
    EXPECT_TRUE(manager.showingOnboarding());
    EXPECT_FALSE(QFileInfo::exists(home.paths().settingsFile()));
    EXPECT_EQ(home.timers.intervals(),
              (std::vector<std::chrono::milliseconds>{120s, 25s, 5s, 300s}));
}

}  // namespace
