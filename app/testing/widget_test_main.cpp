// Test programs of the screens run inside a widget application with the app's theme, offscreen
// unless a display is asked for.
#include <QApplication>
#include <QEvent>
#include <QThreadPool>

#include <gtest/gtest.h>

#include "shell/kit/app_theme.hpp"

// What the last cases left to the event loop (a network manager's deferred delete, which ends
// its HTTP thread) and the pool's threads end here, while OpenSSL is still up: a thread that
// outlives its cleanup at exit leaves its per-thread state behind, and LeakSanitizer reports it.
static int finish(int status) {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QThreadPool::globalInstance()->waitForDone();
    return status;
}

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    brenlow::shell::kit::applyAppTheme(app);
    testing::InitGoogleTest(&argc, argv);
    return finish(RUN_ALL_TESTS());
}
