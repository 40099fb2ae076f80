#pragma once
// Work off the event loop: `work` runs on a pool thread with copies of plain data, `done` runs on
// the event loop with its result.

#include <QCoreApplication>
#include <QMetaObject>
#include <QThreadPool>
#include <functional>
#include <memory>

namespace brenlow::foundation {

// Texts at least this long (characters) are parsed or decoded off the event loop.
inline constexpr qsizetype kBackgroundTextChars = 122880;

template <class T>
void runInBackground(std::function<T()> work, std::function<void(T)> done) {
    QThreadPool::globalInstance()->start([work = std::move(work), done = std::move(done)]() mutable {
        auto result = std::make_shared<T>(work());
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [result, done = std::move(done)]() mutable { done(std::move(*result)); }, Qt::QueuedConnection);
    });
}

}  // namespace brenlow::foundation
