#pragma once
// A failed step of connection control: the text that logs and error states show, and a kind for
// the failures that callers decide on (they never match texts).
#include <QString>
#include <expected>

namespace brenlow::connection {

struct ConnError {
    enum class Kind {
        other,
        timedOut,
        elevationRequired,  // TUN needs administrator rights and the app has none
        missingCore,        // the core executable is not where it should be
        restartRequired,    // the running core cannot do it in place; a new start can
    };
    Kind kind = Kind::other;
    QString text;

    static ConnError other(QString text) { return {Kind::other, std::move(text)}; }
    bool is(Kind k) const { return kind == k; }
};

template <class T = void>
using ConnResult = std::expected<T, ConnError>;

}  // namespace brenlow::connection
