#pragma once
// What a screen's operation needs of the shell it runs in: whether the shell is still there, its
// language and its snack bar.
#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>

#include "foundation/language.hpp"

namespace brenlow::shell::screens {

struct ShellContext {
    QPointer<QWidget> window;  // the shell is mounted while this lives
    foundation::AppLanguage language;
    std::function<void(const QString& message, qint64 durationMs)> showSnack;

    bool mounted() const { return !window.isNull(); }
    // Only while mounted: a message for a shell that is gone has nowhere to go.
    void snack(const QString& message, qint64 durationMs) const {
        if (mounted() && showSnack) showSnack(message, durationMs);
    }
};

}  // namespace brenlow::shell::screens
