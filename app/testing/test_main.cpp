// Test programs of the app run their cases inside a Qt application object, so timers, sockets and
// queued calls work as in the program.
#include <QCoreApplication>
#include <QEvent>
#include <QThreadPool>

#include <gtest/gtest.h>

// What the last cases left to the event loop (a network manager's deferred delete, which ends
// its HTTP thread) and the pool's threads end here, while OpenSSL is still up: a thread that
// outlives its cleanup at exit leaves its per-thread state behind, and LeakSanitizer reports it.
static int finish(int status) {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QThreadPool::globalInstance()->waitForDone();
    return status;
}

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return finish(RUN_ALL_TESTS());
}
