/*
 * Moves the core to another engine in three stages: checks that change nothing, an apply stage
 * that posts the new configuration and moves the system proxy, and, when that fails, an undo stage
 * that posts the old configuration. hotSwitchEngine drives them; applySwitch and rollBack work on
 * the same port object, and a flag passed by address tells the driver whether the system proxy was
 * already taken down. The recorded running engine is set after a stage has fully succeeded and
 * cleared when the undo fails. The caller gets the error of the apply stage, while errors of the
 * undo go to the log.
 */
#include "connection/modes/engine_switch.hpp"

#include <boost/json/parse.hpp>

#include "foundation/language.hpp"

namespace brenlow::connection {

namespace json = boost::json;
using foundation::EngineMode;
using foundation::engineModeText;
using foundation::Task;

namespace {

const QString kSwitchTag = QStringLiteral("Core");

// Gives nothing both for text that does not parse and for valid JSON of another kind, so `[1]` is
// rejected as well.
std::optional<json::object> decodeConfig(const QString& text) {
    std::error_code ec;
    json::value v = json::parse(text.toStdString(), ec);
    if (ec || !v.is_object()) return std::nullopt;
    return std::move(v.as_object());
}

ConnError fail(const QString& text) {
    return ConnError::other(text);
}

// Steps 6 to 9 of the switch; `proxyTurnedOff` tells the rollback what to undo.
Task<ConnResult<void>> applySwitch(EngineSwitchPort& core, json::object config,
                                   std::optional<EngineMode> current, EngineMode target, bool* proxyTurnedOff) {
    // Leaving the proxy engine, the system proxy goes off before the post, so that it does not
    // point at a port the new configuration may stop serving.
    if (current == EngineMode::systemProxy && target == EngineMode::tun) {
        Task<ConnResult<void>> off = core.turnSystemProxyOffSerialized();
        auto r = co_await off;
        // The flag is still false here, so the caller skips its separate step of turning the proxy
        // back on.
        if (!r) co_return r;
        *proxyTurnedOff = true;
    }
    Task<ConnResult<void>> post = core.postServiceSwitch(std::move(config));
    auto posted = co_await post;
    if (!posted) co_return posted;
    if (target == EngineMode::systemProxy) {
        // The proxy is enabled after the port answers, within 8 s of the post; sooner, programs
        // would be sent to a port that is not open yet.
        Task<bool> wait = core.waitLocalPort(7890, 8000);
        const bool open = co_await wait;
        if (!open) co_return std::unexpected(fail(QStringLiteral("HTTP proxy port 7890 is not ready")));
        Task<ConnResult<void>> on = core.enableSystemProxySerialized();
        auto r = co_await on;
        if (!r) co_return r;
    } else if (!*proxyTurnedOff) {
        // Reached when the target is tun but the current engine was unknown, so the step before
        // the post was skipped.
        Task<ConnResult<void>> off = core.turnSystemProxyOffSerialized();
        auto r = co_await off;
        if (!r) co_return r;
    }
    co_return ConnResult<void>{};
}

// Records the engine as the last step, so a failure at an earlier one leaves it to the caller to
// clear the record.
Task<ConnResult<void>> rollBack(EngineSwitchPort& core, json::object old, EngineMode previous) {
    Task<ConnResult<void>> post = core.postServiceSwitch(std::move(old));
    auto posted = co_await post;
    if (!posted) co_return posted;
    // Back on the proxy engine the system proxy points at it again once its port answers; in every
    // other case it must not point at a port that nobody serves.
    bool open = false;
    if (previous == EngineMode::systemProxy) {
        Task<bool> wait = core.waitLocalPort(7890, 5000);
        // A port that stays closed is no error here: the proxy is turned off instead and the
        // rollback still succeeds.
        open = co_await wait;
    }
    Task<ConnResult<void>> proxy =
        open ? core.enableSystemProxySerialized() : core.turnSystemProxyOffSerialized();
    auto r = co_await proxy;
    if (!r) co_return r;
    core.setRunningEngineMode(previous);
    co_return ConnResult<void>{};
}

}  // namespace

QString tunDriverMissingText(bool chinese) {
    return chinese ? QStringLiteral("TUN 驱动缺失 (wintun.dll)，请重新安装或切换到系统代理模式")
                   : QStringLiteral(
                         "TUN driver missing (wintun.dll). Please reinstall or switch to System Proxy mode");
}

QString elevationRequiredText(bool chinese) {
    return chinese ? QStringLiteral("需要管理员权限，请授权后重试")
                   : QStringLiteral("Administrator permission required, please authorize and retry");
}

Task<ConnResult<void>> hotSwitchEngine(EngineSwitchPort& core, foundation::LogService& log,
                                       EngineSwitchRequest request) {
    if (!core.coreRunning() || !core.hasApiBase())
        co_return std::unexpected(fail(QStringLiteral("core is not running")));
    const EngineMode target = request.targetEngine;
    const std::optional<EngineMode> current = core.runningEngineMode();
    // Success without a post, so the new configuration is not even parsed. An unknown engine
    // compares unequal to both targets and goes on.
    if (current == target) co_return ConnResult<void>{};
    const bool chinese = foundation::AppLanguage::system().chinese;
    if (target == EngineMode::tun) {
        if (!core.tunDriverPresent()) co_return std::unexpected(fail(tunDriverMissingText(chinese)));
        // Stands before the child test, so for tun a child without rights reports
        // elevationRequired and one with rights restartRequired.
        if (!core.serviceMode() && !core.isElevated())
            co_return std::unexpected(
                ConnError{ConnError::Kind::elevationRequired, elevationRequiredText(chinese)});
    }
    // A child tessel neither starts nor stops TUN on "/switch": a success here would leave the
    // traffic on the old engine (or going direct), so it takes a new start.
    if (!core.serviceMode())
        co_return std::unexpected(
            ConnError{ConnError::Kind::restartRequired,
                      QStringLiteral("engine switch of a child core needs a new start")});
    // Parsed before the proxy is touched, so a bad text fails with nothing to undo.
    auto config = decodeConfig(request.newConfig);
    if (!config) co_return std::unexpected(fail(QStringLiteral("engine switch: invalid configuration")));
    log.logInfo(kSwitchTag,
                QStringLiteral("Windows engine hot-switch: ") + (current ? engineModeText(*current) : QString()) +
                    QStringLiteral(" -> ") + engineModeText(target));

    // Lives in this coroutine's frame, so the pointer stays valid while applySwitch is suspended.
    bool proxyTurnedOff = false;
    Task<ConnResult<void>> apply = applySwitch(core, std::move(*config), current, target, &proxyTurnedOff);
    const ConnResult<void> applied = co_await apply;
    if (applied) {
        core.setRunningEngineMode(target);
        log.logInfo(kSwitchTag, QStringLiteral("Windows engine hot-switch complete: ") + engineModeText(target));
        co_return applied;
    }
    const ConnError error = applied.error();
    log.logError(kSwitchTag, QStringLiteral("Windows engine hot-switch side-effect failed: ") + error.text);
    // Done even when there is no old configuration to return to. A rollback to the proxy engine
    // then enables the proxy a second time, after its port answers.
    if (proxyTurnedOff) {
        Task<ConnResult<void>> on = core.enableSystemProxySerialized();
        const auto restored = co_await on;
        if (!restored)
            log.logError(kSwitchTag,
                         QStringLiteral("Windows proxy restore failed: ") + restored.error().text);
    }
    if (!request.oldConfig.isEmpty() && request.previousEngine) {
        const EngineMode previous = *request.previousEngine;
        auto old = decodeConfig(request.oldConfig);
        // Stands as the outcome unless the old text decodes, so an unreadable one takes the same
        // path as a refused post.
        ConnResult<void> back = std::unexpected(fail(QStringLiteral("invalid previous configuration")));
        if (old) {
            Task<ConnResult<void>> rb = rollBack(core, std::move(*old), previous);
            back = co_await rb;
        }
        if (back) {
            log.logWarn(kSwitchTag, QStringLiteral("Windows engine hot-switch rolled back to ") + engineModeText(previous));
        } else {
            // Neither engine can be assumed now; with none recorded, the next switch does not
            // return early at the `current == target` test.
            core.setRunningEngineMode(std::nullopt);
            log.logError(kSwitchTag,
                         QStringLiteral("Windows engine hot-switch rollback failed: ") + back.error().text);
        }
    }
    co_return std::unexpected(error);
}

}  // namespace brenlow::connection
