#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <optional>

#include <QCoreApplication>

#include <gtest/gtest.h>

#include "NetworkNamespaces.h"
#include "OwnNetwork.h"

namespace controlcentretest {
bool theOwnNetwork = false;
}

// The control-centre tests use fixed ports (the local proxy's 7890, the pinned 443), so the
// program runs in a network namespace of its own, entered while it has one thread only: every
// thread and child after inherits it. The address kRoutedAddress on its loopback is one that Qt
// does not take for loopback, so requests to it do go through a local proxy.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (::testing::GTEST_FLAG(list_tests))
        return RUN_ALL_TESTS();
    std::optional<e2e::NetworkNamespaces> network;
    if (e2e::namespacesAvailable()) {
        network.emplace();
        controlcentretest::theOwnNetwork = e2e::NetworkNamespaces::enter(network->add("control"));
        if (controlcentretest::theOwnNetwork)
            e2e::mustRun({"ip", "addr", "add",
                          QString::fromLatin1(controlcentretest::kRoutedAddress) + "/32", "dev",
                          "lo"});
    }
    QCoreApplication app(argc, argv);
    const int result = RUN_ALL_TESTS();
    const ::testing::UnitTest& run = *::testing::UnitTest::GetInstance();
    if (result == 0 && run.test_to_run_count() > 0 &&
        run.skipped_test_count() == run.test_to_run_count())
        return 77;
    return result;
}
