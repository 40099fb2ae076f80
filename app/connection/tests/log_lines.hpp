#pragma once
// The lines a test's log service kept, for checks on what was logged.
#include <QString>
#include <QStringList>

#include "foundation/log_service.hpp"

namespace brenlow::connection::corekit {

struct TestLog {
    foundation::LogService log;
    explicit TestLog(foundation::Clock& clock)
        : log(clock, [](const QString&) {}, foundation::LogService::Settings{}) {}

    // "<level> <tag> <message>" of every entry, folded repeats once.
    QStringList lines() const {
        static const char* const names[] = {"debug", "info", "warn", "error"};
        QStringList out;
        for (const auto& e : log.snapshot())
            out << QString::fromLatin1(names[static_cast<int>(e.level)]) + QLatin1Char(' ') + e.tag +
                       QLatin1Char(' ') + e.message;
        return out;
    }
    // The entries that contain `needle`.
    int count(const QString& needle) const {
        int n = 0;
        for (const auto& l : lines())
            n += l.contains(needle) ? 1 : 0;
        return n;
    }
    bool has(const QString& needle) const { return count(needle) > 0; }
};

}  // namespace brenlow::connection::corekit
