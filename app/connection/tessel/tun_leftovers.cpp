/*
 * Undoes the system changes that a TUN run left in its record, in two steps that run in the
 * background and are awaited in turn. The first only looks at the record; if it is held elsewhere
 * or empty, the second, the engine's own undo, is not started. The record can change between the
 * two steps, so the outcome of the undo is examined afresh before anything is reported. Results go
 * to the log, not to the caller.
 */
#include "connection/tessel/tun_leftovers.hpp"

#include <cstddef>
#include <functional>
#include <utility>

#include "engine/tun/change_log.hpp"
#include "engine/tun/tun_cleanup.hpp"
#include "foundation/background.hpp"

namespace brenlow::connection {

namespace {

namespace etun = tessel::engine::tun;

const QString kCleanupLog = QStringLiteral("Core");

struct TunRecordOutcome {
    // When this is set by the look, `recorded` stays 0 without the record having been read, so it
    // has to be tested before the count.
    bool heldElsewhere = false;
    std::size_t recorded = 0;
    std::size_t undone = 0;
    QString error;
};

// What the record holds, without touching the system.
TunRecordOutcome lookAtTunRecord(const std::filesystem::path& record) {
    TunRecordOutcome out;
    // The hold is a local and ends with this function; the undo that follows can't count on it and
    // reports for itself whether the record is held.
    const auto hold = etun::TunRecordHold::try_take(record);
    out.heldElsewhere = !hold;
    if (hold) out.recorded = etun::TunChangeLog(record).entries().size();
    return out;
}

TunRecordOutcome undoTunRecordHere(const std::filesystem::path& record) {
    TunRecordOutcome out;
    auto r = etun::undo_tun_record(record);
    if (!r) {
        // The counts stay 0 on this path, so a caller must look at `error` before it takes 0 for
        // an empty record.
        out.error = QString::fromStdString(r.error().text);
        return out;
    }
    out.heldElsewhere = r->held_elsewhere;
    out.recorded = r->recorded;
    out.undone = r->undone;
    return out;
}

class SystemTunLeftovers final : public TunLeftovers {
  public:
    SystemTunLeftovers(foundation::LogService& log, std::filesystem::path record)
        : log_(log), record_(std::move(record)) {}

    foundation::Task<void> undo(Occasion occasion) override { return undoWith(log_, record_, occasion); }

  private:
    // Holds no `this`: the app may go while the work runs.
    static foundation::Task<void> undoWith(foundation::LogService& log, std::filesystem::path record,
                                           Occasion occasion) {
        // The work gets its own copy of the path, since it runs outside this coroutine.
        auto looking = offLoop([record] { return lookAtTunRecord(record); });
        const TunRecordOutcome found = co_await looking;
        if (found.heldElsewhere) {
            log.logInfo(kCleanupLog, QStringLiteral("TUN changes belong to a running core, left alone"));
            co_return;
        }
        if (found.recorded == 0) co_return;
        log.logWarn(kCleanupLog,
                    occasion == Occasion::appStart
                        ? QStringLiteral("Detected TUN changes left by an earlier run, cleaning up")
                        : QStringLiteral("Core ended during a TUN run, cleaning up its TUN changes"));
        auto undoing = offLoop([record] { return undoTunRecordHere(record); });
        const TunRecordOutcome o = co_await undoing;
        if (!o.error.isEmpty()) {
            log.logWarn(kCleanupLog, QStringLiteral("TUN cleanup failed: ") + o.error);
            co_return;
        }
        if (o.heldElsewhere) {
            log.logInfo(kCleanupLog, QStringLiteral("TUN changes belong to a running core, left alone"));
            co_return;
        }
        // The record had entries at the look but may have been emptied since; this avoids a report
        // of "0 of 0".
        if (o.recorded == 0) co_return;
        const QString counts =
            QString::number(o.undone) + QStringLiteral(" of ") + QString::number(o.recorded);
        // With 3 entries recorded and 2 undone this is a warning that reads "2 of 3", with the
        // note that the rest is kept.
        if (o.undone == o.recorded)
            log.logInfo(kCleanupLog, QStringLiteral("TUN changes undone: ") + counts);
        else
            log.logWarn(kCleanupLog, QStringLiteral("TUN changes undone: ") + counts +
                                         QStringLiteral("; the rest is kept for the next try"));
    }

    // The look and the undo read files and run commands: off the event loop.
    static foundation::Task<TunRecordOutcome> offLoop(std::function<TunRecordOutcome()> work) {
        // Bridges the background call to a coroutine: the resolver travels with the work, and its
        // call resumes the co_await below.
        foundation::Callback<TunRecordOutcome> call(
            [work = std::move(work)](foundation::Callback<TunRecordOutcome>::Resolve resolve) {
                foundation::runInBackground<TunRecordOutcome>(work, std::move(resolve));
            });
        co_return co_await call;
    }

    // A running undo uses this reference even after the object is gone, so the log service has to
    // outlive the undo as well as the object.
    foundation::LogService& log_;
    std::filesystem::path record_;
};

}  // namespace

std::unique_ptr<TunLeftovers> systemTunLeftovers(foundation::LogService& log) {
    return systemTunLeftovers(log, etun::tun_change_record_path());
}

std::unique_ptr<TunLeftovers> systemTunLeftovers(foundation::LogService& log, std::filesystem::path record) {
    return std::make_unique<SystemTunLeftovers>(log, std::move(record));
}

}  // namespace brenlow::connection
