#include <QCoreApplication>

#include <gtest/gtest.h>

// Every test program runs with a Qt application object on the main thread, so code that hops
// to the main thread has an event loop to hop to.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    QCoreApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
