/*
 * Changes the routing mode by showing the new choice first and confirming it afterwards.
 * setRoutingMode publishes the mode, then awaits applyRoutingOnCore, which builds a configuration
 * from the active one, sends it to the core and decides between a change in place, a reconnect and
 * a refusal. Success persists the new mode; a failure writes the old one back to the store and the
 * state. `busy_` spans the whole operation, so two changes do not overlap.
 */
#include "connection/modes/routing_mode_controller.hpp"

#include "connection/modes/engine_mode_controller.hpp"
#include "foundation/language.hpp"

namespace brenlow::connection {

using foundation::ConnectionStatus;
using foundation::RoutingMode;
using foundation::Task;

namespace {
const QString kRoutingTag = QStringLiteral("Routing");
}

RoutingModeController::RoutingModeController(Deps deps, QObject* parent)
    : QObject(parent), d_(std::move(deps)) {
    const auto stored = d_.settings.readRoutingMode();
    setState({true, stored.value_or(RoutingMode::rule), std::nullopt});
}

void RoutingModeController::setState(RoutingState next) {
    state_ = std::move(next);
    emit stateChanged();
}

// Blank text counts as missing for both the configuration and the node tag, and either one ends
// the change before the core is asked.
ConnResult<QString> RoutingModeController::buildRoutingSwitchConfig(RoutingMode mode) const {
    const auto text = d_.connection.lastConfigText();
    if (!text || text->trimmed().isEmpty())
        return std::unexpected(
            ConnError::other(QStringLiteral("setRoutingMode failed: missing active config")));
    const QString tag = d_.connection.selectedNodeTag().trimmed();
    if (tag.isEmpty())
        return std::unexpected(
            ConnError::other(QStringLiteral("setRoutingMode failed: missing selected node")));
    auto config =
        d_.builder.buildCoreConfigFromJson(*text, tag, d_.workDir(), mode, d_.engine.mode());
    if (!config) return std::unexpected(ConnError::other(config.error()));
    return *config;
}

Task<ConnResult<bool>> RoutingModeController::applyRoutingOnCore(RoutingMode mode) {
    // True lets the caller persist the mode although nothing was sent.
    if (d_.connection.connectionStatus() != ConnectionStatus::connected) co_return true;
    auto config = buildRoutingSwitchConfig(mode);
    if (!config) co_return std::unexpected(config.error());
    Task<bool> request = d_.core.setRoutingMode(foundation::routingModeName(mode), *config);
    const bool ok = co_await request;
    if (ok) co_return true;
    // The answer false alone means refused. The mark belongs to the request just made, since the
    // client resets it at the start of each setRoutingMode.
    if (!d_.core.routingHotSwitchUnsupported()) co_return false;
    d_.log.logWarn(kRoutingTag,
                   QStringLiteral("current core does not support hot routing switch, falling back to "
                                  "reconnect path"));
    // `state_` already holds the new mode, so a connect that reads it through mode() starts with
    // that one.
    Task<void> down = d_.connection.disconnect();
    co_await down;
    Task<void> up = d_.connection.connect(true);
    co_await up;
    co_return true;
}

Task<void> RoutingModeController::setRoutingMode(RoutingMode mode) {
    // A choice made during a running change is dropped, not queued.
    if (busy_ || mode == state_.mode) co_return;
    const RoutingMode old = state_.mode;
    busy_ = true;
    setState({state_.loaded, mode, std::nullopt});
    d_.log.logInfo(kRoutingTag, QStringLiteral("switch: ") + foundation::routingModeName(mode));

    Task<ConnResult<bool>> apply = applyRoutingOnCore(mode);
    const ConnResult<bool> ok = co_await apply;
    if (ok && *ok) {
        d_.settings.persistRoutingMode(mode);
        busy_ = false;
        co_return;
    }
    // A refusal arrives as a result holding false and has no text of its own; an error brings its
    // reason along.
    const QString failure =
        ok ? QStringLiteral("setRoutingMode hot reload rejected by core") : ok.error().text;
    // The selector shows the error; the log keeps it for a ticket.
    d_.log.logError(kRoutingTag, QStringLiteral("switch failed, kept %1: %2")
                                     .arg(foundation::routingModeName(old), failure));
    // Written even if the store was empty: a failed change away from the default leaves "rule"
    // stored.
    d_.settings.persistRoutingMode(old);
    // After dispose() no further stateChanged is emitted, though the store has been put back.
    if (alive_) setState({state_.loaded, old, foundation::localizedErrorText(failure)});
    busy_ = false;
}

}  // namespace brenlow::connection

#include "moc_routing_mode_controller.cpp"
