#pragma once
// What the CONNECT tab decides without a window: the status block's texts, colours and switch
// state per connection status, the header's height and the node list's bottom clearance, the
// switch action, the statistics cards' texts and grade, their layout, and the mode chips' states.
#include <QColor>
#include <QString>
#include <array>

#include "account/account_state.hpp"
#include "connection/modes/routing_mode_controller.hpp"
#include "connection/ports/traffic_stats.hpp"
#include "foundation/language.hpp"
#include "foundation/node_model.hpp"

namespace brenlow::shell::screens::connect {

using foundation::ConnectionStatus;

// Status block.
QString statusLabel(ConnectionStatus status, foundation::AppLanguage language);
QRgb statusColour(ConnectionStatus status);
// The status is error and the error text is not empty.
bool hasError(const foundation::ConnectionState& state);
enum class ProgressLine { empty, indeterminate, full };
ProgressLine progressLineFor(ConnectionStatus status);
struct SwitchState {
    bool on = false;
    bool enabled = true;
};
SwitchState switchStateFor(ConnectionStatus status);

// Header: 174 while idle without an error, 232 once connected or showing an error (plus the top
// inset).
int headerHeight(const foundation::ConnectionState& state, int topInset = 0);
// Room below the last row so it scrolls clear of the floating bottom bar.
double nodeListBottomClearance(double bottomInset = 0);

// What a flip of the switch does.
enum class SwitchAction { disconnect, askLogin, renewSubscription, connect };
SwitchAction switchActionFor(bool newValue, const account::AccountState& account, qint64 nowMs);
struct SnackText {
    QString text;
    qint64 durationMs = 0;
};
// The snack bar of a refused flip (empty for disconnect and connect).
SnackText switchSnack(SwitchAction action, foundation::AppLanguage language);

// Statistics.
enum class GradeKind { standby, lowSpeed, normal, highSpeed };
struct SpeedGrade {
    GradeKind kind = GradeKind::standby;
    QString label;
    QRgb colour = 0;
};
SpeedGrade speedGradeFor(qint64 connections, double totalMbps, foundation::AppLanguage language);
// "0 Kbps" for nothing, "<n> Kbps" below 1 Mbps, "<n> Mbps" above, n with 2, 1 or 0 decimals.
QString formatSpeed(double mbps);
// "-" until known, else "<n> MB".
QString formatMegabytes(double mb);

enum class StatCardKind { power, memory, speed, peak };
struct StatCardText {
    StatCardKind kind = StatCardKind::power;
    QString caption;
    QString value;
    QRgb colour = 0;
};
// Power, Memory, Speed, Peak.
std::array<StatCardText, 4> statCards(const connection::TrafficStats& traffic,
                                      const connection::MemoryFigures& memory,
                                      foundation::AppLanguage language);
// The panel below 360 wide lays its cards out 2 x 2.
struct StatsLayout {
    bool grid = false;
    int height = 56;
};
StatsLayout statsLayoutFor(int panelWidth);

// Mode chips.
struct ChipState {
    QString label;
    bool selected = false;
    bool disabled = false;
};
std::array<ChipState, 2> routingChips(const connection::RoutingState& state,
                                      foundation::AppLanguage language);
// Under the routing selector: why the last change did not take (the mode shown is the one kept);
// empty when nothing failed.
QString routingNote(const connection::RoutingState& state, foundation::AppLanguage language);
std::array<ChipState, 2> engineChips(foundation::EngineMode mode, foundation::AppLanguage language);

}  // namespace brenlow::shell::screens::connect
