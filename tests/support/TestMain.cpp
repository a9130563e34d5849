#include <QCoreApplication>

#include <gtest/gtest.h>

// What a run returns when every test in it skipped: ctest then counts the test as skipped rather
// than passed (tests/CMakeLists.txt gives every test this SKIP_RETURN_CODE).
constexpr int kEveryTestSkipped = 77;

// Every test program runs with a Qt application object on the main thread, so code that hops
// to the main thread has an event loop to hop to.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    QCoreApplication app(argc, argv);
    const int result = RUN_ALL_TESTS();
    const ::testing::UnitTest& run = *::testing::UnitTest::GetInstance();
    if (result == 0 && run.test_to_run_count() > 0 &&
        run.skipped_test_count() == run.test_to_run_count())
        return kEveryTestSkipped;
    return result;
}
