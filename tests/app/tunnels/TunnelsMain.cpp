#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <optional>

#include <QCoreApplication>

#include <gtest/gtest.h>

#include "NetworkNamespaces.h"
#include "TunnelsMain.h"

namespace tunnelstest {
namespace {
bool theOwnNetwork = false;
}  // namespace

bool inOwnNetwork() {
    return theOwnNetwork;
}

}  // namespace tunnelstest

// What a run returns when every test in it skipped (ctest's SKIP_RETURN_CODE).
constexpr int kEveryTestSkipped = 77;

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // The proxy ports, 5900, 16089 and 22 meet nothing else of this machine in a network
    // namespace of this program's own, entered while it has one thread only: every thread and
    // child after inherits it. Listing the tests needs none.
    std::optional<e2e::NetworkNamespaces> network;
    if (!::testing::GTEST_FLAG(list_tests) && e2e::namespacesAvailable()) {
        network.emplace();
        tunnelstest::theOwnNetwork = e2e::NetworkNamespaces::enter(network->add("tunnels"));
    }
    QCoreApplication app(argc, argv);
    const int result = RUN_ALL_TESTS();
    const ::testing::UnitTest& run = *::testing::UnitTest::GetInstance();
    if (result == 0 && run.test_to_run_count() > 0 &&
        run.skipped_test_count() == run.test_to_run_count())
        return kEveryTestSkipped;
    return result;
}
