// Test programs of the app run their cases inside a Qt application object, so timers, sockets and
// queued calls work as in the program.
#include <QCoreApplication>

#include <gtest/gtest.h>

#include "test_run_end.hpp"

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return brenlow::testing::endTestRun(RUN_ALL_TESTS());
}
