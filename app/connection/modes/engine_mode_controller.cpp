/*
 * Changes the engine mode and brings a live connection along with it. Without a connection the new
 * mode is just stored; with one, the running engine is switched first, and the error kind of a
 * failed switch decides between a restart and a request for elevation. A single flag spans the
 * whole awaited sequence, so switches don't overlap.
 */
#include "connection/modes/engine_mode_controller.hpp"

namespace brenlow::connection {

using foundation::ConnectionStatus;
using foundation::EngineMode;
using foundation::engineModeText;
using foundation::Task;

namespace {
const QString kEngineTag = QStringLiteral("EngineMode");
}

EngineModeController::EngineModeController(SettingsStore& settings, foundation::LogService& log,
                                           ConnectionActions& connection, QObject* parent)
    : QObject(parent), settings_(settings), log_(log), connection_(connection) {
    // With nothing stored, the mode stays at the system proxy default.
    if (const auto stored = settings_.readEngineMode()) mode_ = *stored;
}

// The new mode is in place before the signal goes out, so a slot that calls mode() gets the new
// value.
void EngineModeController::adopt(EngineMode mode) {
    mode_ = mode;
    settings_.saveEngineMode(mode);
    emit modeChanged();
}

Task<void> EngineModeController::restart(QString failurePrefix) {
    Task<void> down = connection_.disconnect();
    co_await down;
    Task<void> up = connection_.connect(true);
    co_await up;
    // Neither awaited task returns a result, so failure is read from the connection's status once
    // connect has finished.
    if (connection_.connectionStatus() == ConnectionStatus::error)
        log_.logError(kEngineTag, failurePrefix + connection_.connectionErrorText());
}

Task<void> EngineModeController::setEngineMode(EngineMode mode) {
    // A request that arrives during a switch is dropped, not queued; the caller has to ask again
    // afterwards.
    if (mode == mode_ || switching_) co_return;
    const EngineMode old = mode_;
    const QString oldText = engineModeText(old), newText = engineModeText(mode);
    // Every status but connected takes this path, including error or a connection still being
    // made.
    if (connection_.connectionStatus() != ConnectionStatus::connected) {
        adopt(mode);
        log_.logInfo(kEngineTag, QStringLiteral("switch: ") + newText);
        co_return;
    }
    // Raised before the first co_await, because other calls can enter while this coroutine is
    // suspended.
    switching_ = true;
    log_.logInfo(kEngineTag, QStringLiteral("hot switch: ") + oldText + QStringLiteral(" -> ") + newText);
    Task<ConnResult<void>> hot = connection_.switchRunningEngine(mode, old);
    const ConnResult<void> result = co_await hot;
    if (result) {
        adopt(mode);
        log_.logInfo(kEngineTag, QStringLiteral("hot switch complete: ") + newText);
    } else if (result.error().is(ConnError::Kind::restartRequired)) {
        // A child tessel keeps the engine it was started with: only a new start runs the new one.
        adopt(mode);
        log_.logWarn(kEngineTag, QStringLiteral("hot switch needs a new core start: ") + oldText +
                                     QStringLiteral(" -> ") + newText);
        Task<void> again = restart(QStringLiteral("hot switch restart failed: "));
        co_await again;
    } else {
        log_.logError(kEngineTag, QStringLiteral("hot switch failed, kept ") + oldText +
                                      QStringLiteral(": ") + result.error().text);
        // Here the old mode is kept and nothing is restarted; the rest is up to the elevation
        // dialog.
        if (result.error().is(ConnError::Kind::elevationRequired)) {
            connection_.requestElevation();
        } else {
            log_.logWarn(kEngineTag, QStringLiteral("hot switch failed, falling back to full restart"));
            // The mode was not adopted, so this restart runs with the old engine. For a failed
            // change from system proxy to TUN, mode() still says system proxy.
            Task<void> again = restart(QStringLiteral("hot switch fallback restart failed: "));
            co_await again;
        }
    }
    switching_ = false;
}

}  // namespace brenlow::connection

#include "moc_engine_mode_controller.cpp"
