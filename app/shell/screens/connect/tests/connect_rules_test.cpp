// The CONNECT tab's rules without a window: status texts and colours, the header and list
// geometry, the switch action, the statistics formats and grades, the panel's grid, the chips.
#include "shell/screens/connect/connect_rules.hpp"

#include <gtest/gtest.h>

#include "testing/qt_gtest.hpp"

namespace brenlow::shell::screens::connect {
namespace {

using foundation::AppLanguage;
using foundation::ConnectionState;
// The flag is true for Chinese, false for English.
constexpr AppLanguage kEn{false}, kZh{true};

// One row for each status. The switch is on only when connected and locked during the two
// transitions, so a second tap cannot cross a running connect or disconnect. An error leaves it
// off but enabled, which lets the user try again. Colours are 0xAARRGGBB, all of them opaque.
TEST(ConnectRules, StatusTextsColoursSwitchAndProgressPerStatus) {
    struct Row {
        ConnectionStatus status;
        const char* en;
        const char* zh;
        QRgb colour;
        bool on, enabled;
        ProgressLine line;
    };
    const Row rows[] = {
        {ConnectionStatus::disconnected, "Disconnected", "未连接", 0xFF62666D, false, true,
         ProgressLine::empty},
        {ConnectionStatus::connecting, "Connecting", "连接中", 0xFFE8A317, false, false,
         ProgressLine::indeterminate},
        {ConnectionStatus::connected, "Connected", "已连接", 0xFF34C759, true, true, ProgressLine::full},
        {ConnectionStatus::disconnecting, "Disconnecting", "断开中", 0xFFE8A317, false, false,
         ProgressLine::indeterminate},
        {ConnectionStatus::error, "Error", "错误", 0xFFE5484D, false, true, ProgressLine::empty},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.en);
        EXPECT_EQ(statusLabel(r.status, kEn), QString::fromUtf8(r.en));
        EXPECT_EQ(statusLabel(r.status, kZh), QString::fromUtf8(r.zh));
        EXPECT_EQ(statusColour(r.status), r.colour);
        EXPECT_EQ(switchStateFor(r.status).on, r.on);
        EXPECT_EQ(switchStateFor(r.status).enabled, r.enabled);
        EXPECT_EQ(progressLineFor(r.status), r.line);
    }
}

// The header is 174 high, or 232 when there is something more to show, and the inset is added on
// top. Connected with an inset of 28 gives 232 + 28 = 260; an error without text and an inset of
// 10 gives 174 + 10 = 184.
TEST(ConnectRules, HeaderGrowsOnlyWhenConnectedOrShowingAnError) {
    struct Row {
        ConnectionState state;
        int inset, height;
        bool error;
    };
    const Row rows[] = {
        {{ConnectionStatus::disconnected, {}, std::nullopt}, 0, 174, false},
        {{ConnectionStatus::connecting, "Connecting...", std::nullopt}, 0, 174, false},
        {{ConnectionStatus::connected, "Connected", std::nullopt}, 0, 232, false},
        {{ConnectionStatus::connected, "Connected", std::nullopt}, 28, 260, false},
        {{ConnectionStatus::error, "failed", QString("connection refused")}, 0, 232, true},
        // An error without a text shows no banner and keeps the low header.
        {{ConnectionStatus::error, "failed", QString()}, 0, 174, false},
        {{ConnectionStatus::error, "failed", std::nullopt}, 10, 184, false},
        // A kept error text outside the error state is no error.
        {{ConnectionStatus::disconnecting, "Disconnecting...", QString("old")}, 0, 174, false},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(headerHeight(r.state, r.inset), r.height) << r.state.message;
        EXPECT_EQ(hasError(r.state), r.error) << r.state.message;
    }
    // The inset is not simply added to the value for zero: an inset of 20 gives 70 + 3.2 + 7 =
    // 80.2, a little less than the 81 used without one.
    EXPECT_DOUBLE_EQ(nodeListBottomClearance(0), 81);
    EXPECT_DOUBLE_EQ(nodeListBottomClearance(20), 70 + 3.2 + 7);
}

// The first argument says whether the switch is being turned on. Turning it off disconnects
// whatever the account's state, so a user whose subscription ran out meanwhile can still stop the
// connection.
TEST(ConnectRules, SwitchActionAsksForLoginOrRenewalBeforeConnecting) {
    // The current time is in milliseconds but the expiry is in seconds, hence the division by
    // 1000. The active account expires an hour ahead, at 1,700,003,600, and the expired one ran
    // out a minute ago.
    const qint64 now = 1'700'000'000'000;
    account::AccountState signedOut;
    account::AccountState active;
    active.signedIn = true;
    active.initialized = true;
    active.status = account::AccountStatus::ready;
    active.expiredAt = now / 1000 + 3600;
    account::AccountState expired = active;
    expired.expiredAt = now / 1000 - 60;
    // A trial is signed in and not expired, yet is still sent to the login; the account's kind has
    // to be looked at as well.
    account::AccountState trial = active;
    trial.kind = foundation::AccountKind::trial;
    // A missing expiry means there is no end date, so the account may connect.
    account::AccountState noExpiry = active;
    noExpiry.expiredAt = std::nullopt;

    EXPECT_EQ(switchActionFor(false, signedOut, now), SwitchAction::disconnect);
    EXPECT_EQ(switchActionFor(false, expired, now), SwitchAction::disconnect);
    EXPECT_EQ(switchActionFor(true, signedOut, now), SwitchAction::askLogin);
    EXPECT_EQ(switchActionFor(true, trial, now), SwitchAction::askLogin);
    EXPECT_EQ(switchActionFor(true, expired, now), SwitchAction::renewSubscription);
    EXPECT_EQ(switchActionFor(true, active, now), SwitchAction::connect);
    EXPECT_EQ(switchActionFor(true, noExpiry, now), SwitchAction::connect);

    EXPECT_EQ(switchSnack(SwitchAction::askLogin, kEn).text, QString("Please log in first"));
    EXPECT_EQ(switchSnack(SwitchAction::askLogin, kZh).text, QString("请先登录"));
    EXPECT_EQ(switchSnack(SwitchAction::askLogin, kEn).durationMs, 2000);
    EXPECT_EQ(switchSnack(SwitchAction::renewSubscription, kEn).text,
              QString("Subscription expired. Renew to continue."));
    EXPECT_EQ(switchSnack(SwitchAction::renewSubscription, kZh).text, QString("订阅已过期，续费后继续使用"));
    EXPECT_EQ(switchSnack(SwitchAction::renewSubscription, kZh).durationMs, 3000);
    // Connecting needs no message, and an empty text stands for that.
    EXPECT_TRUE(switchSnack(SwitchAction::connect, kEn).text.isEmpty());
}

// Values keep three significant digits: two decimals below 10, one below 100, none from there on.
// Below 1 Mbps the speed is multiplied by 1000 and shown in Kbps, so 0.0123 becomes "12.3 Kbps",
// while exactly 1 is already "1.00 Mbps". Zero and negative speeds both read "0 Kbps".
TEST(ConnectRules, SpeedAndMegabyteFormats) {
    const std::pair<double, const char*> speeds[] = {
        {0, "0 Kbps"},     {-1, "0 Kbps"},        {0.0123, "12.3 Kbps"}, {0.005, "5.00 Kbps"},
        {0.5, "500 Kbps"}, {1.234, "1.23 Mbps"},  {12.34, "12.3 Mbps"},  {123.4, "123 Mbps"},
        {1, "1.00 Mbps"},  {0.0999, "99.9 Kbps"}, {99.94, "99.9 Mbps"},  {0.0001, "0.10 Kbps"},
    };
    for (const auto& [mbps, text] : speeds)
        EXPECT_EQ(formatSpeed(mbps), QString(text)) << mbps;
    // Sizes follow the same digits, with 10 itself already down to one decimal, but zero or less
    // gives a dash instead of a number.
    const std::pair<double, const char*> sizes[] = {
        {0, "-"}, {-3, "-"}, {8.5, "8.50 MB"}, {45.67, "45.7 MB"}, {150.2, "150 MB"}, {10, "10.0 MB"},
    };
    for (const auto& [mb, text] : sizes)
        EXPECT_EQ(formatMegabytes(mb), QString(text)) << mb;
}

// Standby needs both no connections and a total below 0.01: three idle connections already count
// as low speed. The totals 0.2 and 2 belong to the higher grade. Standby has to be tested first,
// because a total of 0 would pass as low speed too.
TEST(ConnectRules, SpeedGradesFirstMatchWins) {
    struct Row {
        qint64 conns;
        double total;
        GradeKind kind;
        const char* en;
        const char* zh;
        QRgb colour;
    };
    const Row rows[] = {
        {0, 0, GradeKind::standby, "Standby", "待机省电", 0xFF34C759},
        {3, 0, GradeKind::lowSpeed, "Low speed", "低速省电", 0xFF34C759},
        {0, 0.0099, GradeKind::standby, "Standby", "待机省电", 0xFF34C759},
        {0, 0.01, GradeKind::lowSpeed, "Low speed", "低速省电", 0xFF34C759},
        {5, 0.15, GradeKind::lowSpeed, "Low speed", "低速省电", 0xFF34C759},
        {5, 0.2, GradeKind::normal, "Normal", "正常使用", 0xFF4EA3FF},
        {5, 1.5, GradeKind::normal, "Normal", "正常使用", 0xFF4EA3FF},
        {5, 2, GradeKind::highSpeed, "High speed", "高速传输", 0xFFE8A317},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.total);
        const SpeedGrade en = speedGradeFor(r.conns, r.total, kEn);
        EXPECT_EQ(en.kind, r.kind);
        EXPECT_EQ(en.label, QString(r.en));
        EXPECT_EQ(en.colour, r.colour);
        EXPECT_EQ(speedGradeFor(r.conns, r.total, kZh).label, QString::fromUtf8(r.zh));
    }
}

// The rate card adds both directions, 1.5 + 0.7 = 2.20, and that same sum grades the power card as
// high speed, which neither direction would reach alone. The peak card takes the larger value, 30,
// and not the sum of 34.
TEST(ConnectRules, StatCardsSumTheRatesAndTakeTheLargerPeak) {
    connection::TrafficStats t;
    t.dlMbps = 1.5;
    t.ulMbps = 0.7;
    t.peakDlMbps = 30;
    t.peakUlMbps = 4;
    t.conns = 12;
    auto cards = statCards(t, {}, kEn);
    EXPECT_EQ(cards[0].caption, QString("Power"));
    EXPECT_EQ(cards[0].value, QString("High speed"));
    EXPECT_EQ(cards[0].colour, 0xFFE8A317u);
    EXPECT_EQ(cards[1].caption, QString("Memory"));
    EXPECT_EQ(cards[1].value, QString("-")) << "before the first full analysis";
    EXPECT_EQ(cards[1].colour, 0xFF4EA3FFu);
    EXPECT_EQ(cards[2].value, QString("2.20 Mbps"));
    EXPECT_EQ(cards[2].colour, 0xFF34C759u);
    EXPECT_EQ(cards[3].value, QString("30.0 Mbps"));
    EXPECT_EQ(cards[3].colour, 0xFF3390ECu);
    // Now the upload peak is the larger one, which shows that the card does not simply take the
    // download figure.
    t.peakUlMbps = 45;
    connection::MemoryFigures m;
    m.footprintMb = 45.67;
    cards = statCards(t, m, kZh);
    EXPECT_EQ(cards[3].value, QString("45.0 Mbps"));
    EXPECT_EQ(cards[1].value, QString("45.7 MB"));
    // Comparing the captions as a list also fixes the order of the cards: power, memory, speed,
    // peak.
    const QStringList zh{cards[0].caption, cards[1].caption, cards[2].caption, cards[3].caption};
    EXPECT_EQ(zh, (QStringList{"功耗", "内存", "速率", "峰值"}));
}

// The limit itself, 360, already gets the single row. The height follows the layout, 106 for the
// grid and 56 for the row, so whoever places the panel must ask with the same width.
TEST(ConnectRules, StatsPanelIsAGridBelow360Wide) {
    EXPECT_TRUE(statsLayoutFor(359).grid);
    EXPECT_EQ(statsLayoutFor(359).height, 106);
    EXPECT_TRUE(statsLayoutFor(250).grid);
    EXPECT_FALSE(statsLayoutFor(360).grid);
    EXPECT_EQ(statsLayoutFor(360).height, 56);
    EXPECT_FALSE(statsLayoutFor(372).grid);  // a 420 window
}

// Until the routing mode is loaded, Smart is shown as selected but both chips are disabled, so no
// tap can act on a mode that is not known yet.
TEST(ConnectRules, ChipStates) {
    connection::RoutingState loading;
    auto chips = routingChips(loading, kEn);
    EXPECT_EQ(chips[0].label, QString("Smart"));
    EXPECT_EQ(chips[1].label, QString("Global"));
    EXPECT_TRUE(chips[0].selected);
    EXPECT_TRUE(chips[0].disabled && chips[1].disabled);
    // The first field marks the state as loaded. An error text beside it does not lock the chips,
    // so the user can still choose a mode after a failed read.
    connection::RoutingState global{true, foundation::RoutingMode::global, QString("read failed")};
    chips = routingChips(global, kZh);
    EXPECT_EQ(chips[0].label, QString("智能模式"));
    EXPECT_EQ(chips[1].label, QString("全局模式"));
    EXPECT_FALSE(chips[0].selected);
    EXPECT_TRUE(chips[1].selected);
    EXPECT_FALSE(chips[0].disabled || chips[1].disabled) << "a failed read counts as loaded";

    // Engine chips depend on the mode alone and have no loading state, so both stay enabled.
    // System proxy is the first chip and TUN the second, whichever is selected.
    auto engine = engineChips(foundation::EngineMode::systemProxy, kZh);
    EXPECT_EQ(engine[0].label, QString("系统代理"));
    EXPECT_EQ(engine[1].label, QString("TUN"));
    EXPECT_TRUE(engine[0].selected);
    engine = engineChips(foundation::EngineMode::tun, kEn);
    EXPECT_EQ(engine[0].label, QString("System Proxy"));
    EXPECT_TRUE(engine[1].selected);
    EXPECT_FALSE(engine[0].disabled || engine[1].disabled);
}

}  // namespace
}  // namespace brenlow::shell::screens::connect
