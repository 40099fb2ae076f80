/*
 * Turns connection, account, traffic and mode state into the texts, colours, sizes and decisions
 * that the CONNECT widgets show. The functions are free and keep no state of their own between
 * calls; the time for the subscription check is passed in. ConnectTab asks switchActionFor about a
 * flip, hands a refused one to switchSnack for its message, and sizes the header through
 * headerHeight. statCards combines speedGradeFor with the two formatters, and the chip functions
 * return pairs whose order the selectors rely on when they map a tapped index to a mode.
 */
#include "shell/screens/connect/connect_rules.hpp"

#include <algorithm>
#include <cmath>

#include "shell/kit/app_palette.hpp"
#include "shell/screens/account_predicates.hpp"

namespace brenlow::shell::screens::connect {

using foundation::AppLanguage;

QString statusLabel(ConnectionStatus status, AppLanguage language) {
    switch (status) {
        case ConnectionStatus::disconnected:
            return language.pick(QStringLiteral("未连接"), QStringLiteral("Disconnected"));
        case ConnectionStatus::connecting:
            return language.pick(QStringLiteral("连接中"), QStringLiteral("Connecting"));
        case ConnectionStatus::connected:
            return language.pick(QStringLiteral("已连接"), QStringLiteral("Connected"));
        case ConnectionStatus::disconnecting:
            return language.pick(QStringLiteral("断开中"), QStringLiteral("Disconnecting"));
        case ConnectionStatus::error:
            return language.pick(QStringLiteral("错误"), QStringLiteral("Error"));
    }
    // Reached only by a value outside the enumerators. With no default label in the switch, the
    // compiler can warn when a status is added but not handled here.
    return {};
}

QRgb statusColour(ConnectionStatus status) {
    switch (status) {
        case ConnectionStatus::connecting:
        case ConnectionStatus::disconnecting:
            return kit::AppPalette::warning;
        case ConnectionStatus::connected:
            return kit::AppPalette::success;
        case ConnectionStatus::error:
            return kit::AppPalette::error;
        case ConnectionStatus::disconnected:
            break;
    }
    return kit::AppPalette::textFaint;
}

// An error status with a missing or empty text counts as no error, so the header stays low and no
// empty banner appears. Callers may dereference the error text once this returns true.
bool hasError(const foundation::ConnectionState& state) {
    return state.status == ConnectionStatus::error && state.error && !state.error->isEmpty();
}

ProgressLine progressLineFor(ConnectionStatus status) {
    switch (status) {
        case ConnectionStatus::connecting:
        case ConnectionStatus::disconnecting:
            return ProgressLine::indeterminate;
        case ConnectionStatus::connected:
            return ProgressLine::full;
        default:
            return ProgressLine::empty;
    }
}

SwitchState switchStateFor(ConnectionStatus status) {
    // Both transitions show the switch off and locked, so a second flip cannot be made halfway.
    // The error status leaves it off but enabled, which lets the user try again.
    return {status == ConnectionStatus::connected,
            status != ConnectionStatus::connecting && status != ConnectionStatus::disconnecting};
}

int headerHeight(const foundation::ConnectionState& state, int topInset) {
    const bool tall = state.status == ConnectionStatus::connected || hasError(state);
    // With a top inset of 20, a connected header is 252 high and an idle one 194. An error without
    // text also gives 194, because hasError rejects it.
    return (tall ? 232 : 174) + topInset;
}

double nodeListBottomClearance(double bottomInset) {
    // The inset counts only in part: 0 gives 70 + 11 = 81, and 34 gives 70 + 5.44 + 7 = 82.44.
    return 70 + (bottomInset > 0 ? 0.16 * bottomInset + 7 : 11);
}

SwitchAction switchActionFor(bool newValue, const account::AccountState& account, qint64 nowMs) {
    // Switching off is decided before the account is looked at, so a user who is logged out or
    // whose subscription has expired can still disconnect. The login check comes before the expiry
    // check, so someone who needs both is asked to log in first.
    if (!newValue) return SwitchAction::disconnect;
    if (needsLogin(account)) return SwitchAction::askLogin;
    if (isSubscriptionExpired(account, nowMs)) return SwitchAction::renewSubscription;
    return SwitchAction::connect;
}

SnackText switchSnack(SwitchAction action, AppLanguage language) {
    switch (action) {
        case SwitchAction::askLogin:
            return {language.pick(QStringLiteral("请先登录"), QStringLiteral("Please log in first")), 2000};
        case SwitchAction::renewSubscription:
            return {language.pick(QStringLiteral("订阅已过期，续费后继续使用"),
                                  QStringLiteral("Subscription expired. Renew to continue.")),
                    3000};
        default:
            return {};
    }
}

SpeedGrade speedGradeFor(qint64 connections, double totalMbps, AppLanguage language) {
    // The tests run from slow to fast and the first match wins, so each limit belongs to the grade
    // above it: 0.2 is normal and 2 is high speed. The connection count matters only here: 0.005
    // Mbps is standby with no connections but low speed with three.
    if (totalMbps < 0.01 && connections <= 0)
        return {GradeKind::standby, language.pick(QStringLiteral("待机省电"), QStringLiteral("Standby")),
                kit::AppPalette::success};
    if (totalMbps < 0.2)
        return {GradeKind::lowSpeed, language.pick(QStringLiteral("低速省电"), QStringLiteral("Low speed")),
                kit::AppPalette::success};
    if (totalMbps < 2)
        return {GradeKind::normal, language.pick(QStringLiteral("正常使用"), QStringLiteral("Normal")),
                kit::AppPalette::accentBright};
    return {GradeKind::highSpeed, language.pick(QStringLiteral("高速传输"), QStringLiteral("High speed")),
            kit::AppPalette::warning};
}

namespace {
QString withDecimalsRule(double n) {
    // Keeps about three significant digits: 1.234 gives "1.23", 12.34 gives "12.3" and 123.4 gives
    // "123". The decimals are chosen before rounding, so 9.996 becomes "10.00".
    const int decimals = n >= 100 ? 0 : n >= 10 ? 1 : 2;
    return QString::number(n, 'f', decimals);
}
}  // namespace

QString formatSpeed(double mbps) {
    // Written as a negated comparison so that NaN is caught along with zero and negative values.
    if (!(mbps > 0)) return QStringLiteral("0 Kbps");
    if (mbps >= 1) return withDecimalsRule(mbps) + QStringLiteral(" Mbps");
    // Decimal units: 0.25 Mbps is 250 Kbps, and 0.0123 Mbps is shown as "12.3 Kbps".
    return withDecimalsRule(mbps * 1000) + QStringLiteral(" Kbps");
}

QString formatMegabytes(double mb) {
    if (!(mb > 0)) return QStringLiteral("-");
    return withDecimalsRule(mb) + QStringLiteral(" MB");
}

std::array<StatCardText, 4> statCards(const connection::TrafficStats& traffic,
                                      const connection::MemoryFigures& memory, AppLanguage language) {
    // The sum of both directions feeds the grade as well as the Speed card, so the two cannot
    // disagree. With 1.5 down and 0.7 up the total is 2.2: high speed, shown as "2.20 Mbps". Peak
    // takes the larger of the two directional peaks, not their sum.
    const double total = traffic.dlMbps + traffic.ulMbps;
    const SpeedGrade grade = speedGradeFor(traffic.conns, total, language);
    return {{
        {StatCardKind::power, language.pick(QStringLiteral("功耗"), QStringLiteral("Power")), grade.label,
         grade.colour},
        {StatCardKind::memory, language.pick(QStringLiteral("内存"), QStringLiteral("Memory")),
         formatMegabytes(memory.footprintMb), kit::AppPalette::accentBright},
        {StatCardKind::speed, language.pick(QStringLiteral("速率"), QStringLiteral("Speed")),
         formatSpeed(total), kit::AppPalette::success},
        {StatCardKind::peak, language.pick(QStringLiteral("峰值"), QStringLiteral("Peak")),
         formatSpeed(std::max(traffic.peakDlMbps, traffic.peakUlMbps)), kit::AppPalette::accent},
    }};
}

StatsLayout statsLayoutFor(int panelWidth) {
    // The limit itself still gets the single row: 360 gives a height of 56, 359 gives the grid
    // with 106.
    if (panelWidth < 360) return {true, 106};
    return {false, 56};
}

std::array<ChipState, 2> routingChips(const connection::RoutingState& state, AppLanguage language) {
    // Until the state is loaded both chips refuse taps, though the selected one still follows the
    // mode held in the state. The rule chip must stay first, since RoutingSelector turns index 0
    // into the rule mode.
    const bool disabled = !state.loaded;
    return {{
        {language.pick(QStringLiteral("智能模式"), QStringLiteral("Smart")),
         state.mode == foundation::RoutingMode::rule, disabled},
        {language.pick(QStringLiteral("全局模式"), QStringLiteral("Global")),
         state.mode == foundation::RoutingMode::global, disabled},
    }};
}

QString routingNote(const connection::RoutingState& state, AppLanguage language) {
    // A missing error and one made of blanks are treated alike, as nothing to report.
    const QString error = state.error.value_or(QString()).trimmed();
    if (error.isEmpty()) return {};
    // Of two modes, the one asked for is the one not kept.
    const QString wanted = state.mode == foundation::RoutingMode::global
                               ? language.pick(QStringLiteral("智能模式"), QStringLiteral("Smart"))
                               : language.pick(QStringLiteral("全局模式"), QStringLiteral("Global"));
    // Both values go in through one arg call, which replaces the markers in a single pass, so a
    // "%1" or "%2" inside the error text stays as it is. With global kept and the error "timeout"
    // the English note reads "Could not switch to Smart: timeout".
    return language.pick(QStringLiteral("无法切换到%1：%2"), QStringLiteral("Could not switch to %1: %2"))
        .arg(wanted, error);
}

// The system proxy must stay first to match the index mapping in EngineSelector. Neither chip is
// ever disabled here.
std::array<ChipState, 2> engineChips(foundation::EngineMode mode, AppLanguage language) {
    return {{
        {language.pick(QStringLiteral("系统代理"), QStringLiteral("System Proxy")),
         mode == foundation::EngineMode::systemProxy, false},
        {QStringLiteral("TUN"), mode == foundation::EngineMode::tun, false},
    }};
}

}  // namespace brenlow::shell::screens::connect
