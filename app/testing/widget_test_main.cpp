// Test programs of the screens run inside a widget application with the app's theme, offscreen
// unless a display is asked for.
#include <QApplication>

#include <gtest/gtest.h>

#include "test_run_end.hpp"

#include "shell/kit/app_theme.hpp"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    brenlow::shell::kit::applyAppTheme(app);
    testing::InitGoogleTest(&argc, argv);
    return brenlow::testing::endTestRun(RUN_ALL_TESTS());
}
