#pragma once
// The end of an app test program. What the last cases left to the event loop (a network manager's
// deferred delete, which ends its HTTP thread) and the pool's threads end here, while OpenSSL is
// still up: a thread that outlives its clean-up at exit leaves its per-thread state behind, and
// LeakSanitizer reports it.
#include <QCoreApplication>
#include <QEvent>
#include <QThreadPool>

namespace brenlow::testing {

inline int endTestRun(int status) {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QThreadPool::globalInstance()->waitForDone();
    return status;
}

}  // namespace brenlow::testing
