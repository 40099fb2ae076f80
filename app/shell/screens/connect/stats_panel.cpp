/*
 * Shows the poller's traffic and memory figures as four small cards in a glass panel. The poller
 * reports the two kinds of figures through separate signals, so the panel stores the last of each
 * and rebuilds the card texts from both whenever one changes. The cards are placed by hand from a
 * layout computed from the width, as a grid of two by two or a single row, and the same
 * computation supplies the panel's height to the layout around it.
 */
#include "shell/screens/connect/stats_panel.hpp"

#include <QLayout>
#include <QPainter>
#include <QResizeEvent>
#include <algorithm>
#include <cmath>

#include "connection/stats/stats_poller.hpp"
#include "shell/kit/app_palette.hpp"
#include "shell/kit/panel_card.hpp"

namespace brenlow::shell::screens::connect {

using kit::AppPalette;

namespace {
constexpr int kStatsSide = 24;
constexpr int kStatsBelow = 8;
constexpr int kStatCardHeight = 42;
constexpr int kStatsRowGap = 8;
constexpr int kStatsColumnGap = 6;
constexpr double kStatValueSize = 13;
constexpr double kStatValueLine = 18;

// Used for both measuring and painting a value, so that the size valueSize works out fits the text
// as drawn.
QFont statValueFont(double size) {
    return kit::textStyle(size, 560).font();
}
}  // namespace

// The grade matters for the power card alone. A value outside the enumerators falls through to the
// speed glyph at the end.
ConnectGlyph glyphFor(StatCardKind kind, GradeKind grade) {
    switch (kind) {
        case StatCardKind::power:
            switch (grade) {
                case GradeKind::standby:
                    return ConnectGlyph::standby;
                case GradeKind::lowSpeed:
                    return ConnectGlyph::lowSpeed;
                case GradeKind::normal:
                    return ConnectGlyph::normal;
                case GradeKind::highSpeed:
                    return ConnectGlyph::highSpeed;
            }
            break;
        case StatCardKind::memory:
            return ConnectGlyph::memory;
        case StatCardKind::speed:
            return ConnectGlyph::speed;
        case StatCardKind::peak:
            return ConnectGlyph::peak;
    }
    return ConnectGlyph::speed;
}

StatCard::StatCard(ConnectGlyph icon, QString caption, QString value, QColor colour, QWidget* parent)
    : QWidget(parent), icon_(icon), value_(std::move(value)), colour_(colour) {
    caption_ = {std::move(caption), kit::textStyle(9.5, 590), 1, Qt::AlignLeft};
    setFixedHeight(kStatCardHeight);
}

// Called for all cards at each report from the poller; the comparison saves the repaint of those
// that look the same.
void StatCard::set(ConnectGlyph icon, const QString& caption, const QString& value, const QColor& colour) {
    if (icon == icon_ && caption == caption_.text && value == value_ && colour == colour_) return;
    icon_ = icon;
    caption_.text = caption;
    value_ = value;
    colour_ = colour;
    update();
}

// Shrinks the value to fit between margins of 8 on either side: a text 130 wide at size 13 with
// room for 100 is drawn at 13 * 100 / 130 = 10. It goes no lower than 6.
double StatCard::valueSize() const {
    const double room = std::max(1, width() - 16);
    const double natural = QFontMetricsF(statValueFont(kStatValueSize)).horizontalAdvance(value_);
    return natural <= room ? kStatValueSize : std::max(6.0, kStatValueSize * room / natural);
}

void StatCard::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Inset by half a pixel so that the outline, one pixel wide, falls on whole pixels and is not
    // cut off at the widget's edge.
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    p.setPen(QPen(kit::at(0xFFFFFFFF, 4.5), 1));
    p.setBrush(kit::at(0xFFFFFFFF, 1.6));
    p.drawRoundedRect(r, 14, 14);
    const double left = 8, top = 5;
    paintConnectGlyph(p, icon_, QRectF(left, top, 13, 13), colour_);
    caption_.paint(p, QRectF(left + 13 + 4, top, width() - left - 17 - 6, 13),
                   kit::color(AppPalette::textFaint));
    QFont f = statValueFont(valueSize());
    p.setFont(f);
    p.setPen(kit::color(AppPalette::textPrimary));
    // The line starts at 5 + 13 + 5 = 23 and ends at 41, just inside the card's fixed height of
    // 42; a taller icon or line needs a taller card.
    const QRectF line(left, top + 13 + 5, width() - 2 * left, kStatValueLine);
    p.drawText(line, Qt::AlignLeft | Qt::AlignVCenter, value_);
}

StatsPanel::StatsPanel(connection::StatsPoller& stats, foundation::AppLanguage language, QWidget* parent)
    : QWidget(parent), language_(language), traffic_(stats.traffic()), memory_(stats.memory()) {
    setObjectName(QStringLiteral("stats-panel"));
    kit::PanelCard::Look look;
    look.radii = {22, 22, 22, 22};
    look.tint = kit::at(0xFFFFFFFF, 0.12);
    look.border = kit::at(0xFFFFFFFF, 11.4);
    panel_ = new kit::PanelCard(look, this);
    inner_ = new QWidget;
    for (auto& c : cards_)
        c = new StatCard(ConnectGlyph::speed, QString(), QString(), Qt::white, inner_);
    panel_->setChild(inner_);
    QSizePolicy sp(QSizePolicy::Preferred, QSizePolicy::Fixed);
    sp.setHeightForWidth(true);
    setSizePolicy(sp);
    // Each signal brings one half of the figures, and the stored other half completes the call.
    connect(&stats, &connection::StatsPoller::trafficStatsChanged, this,
            [this](const connection::TrafficStats& t) { showFigures(t, memory_); });
    connect(&stats, &connection::StatsPoller::memoryFiguresChanged, this,
            [this](const connection::MemoryFigures& m) { showFigures(traffic_, m); });
    showFigures(traffic_, memory_);
}

void StatsPanel::showFigures(const connection::TrafficStats& traffic,
                             const connection::MemoryFigures& memory) {
    // One argument may be this panel's own stored member, as in both signal handlers, so one of
    // these assignments can be a self-assignment.
    traffic_ = traffic;
    memory_ = memory;
    const auto texts = statCards(traffic, memory, language_);
    // Graded by the open connections and by download and upload speed added together, so 3 down
    // and 2 up count as 5.
    const GradeKind grade = speedGradeFor(traffic.conns, traffic.dlMbps + traffic.ulMbps, language_).kind;
    for (std::size_t i = 0; i < texts.size(); ++i)
        cards_[i]->set(glyphFor(texts[i].kind, grade), texts[i].caption, texts[i].value,
                       QColor::fromRgba(texts[i].colour));
}

// A width of 420 leaves 420 - 2 * 24 = 372 for the panel; the space below it is added to the
// height. arrange has to use the same figures, or the cards would not fit the height granted.
int StatsPanel::heightForWidth(int width) const {
    return statsLayoutFor(width - 2 * kStatsSide).height + kStatsBelow;
}

QSize StatsPanel::sizeHint() const {
    const int w = width() > 0 ? width() : 420;
    return QSize(w, heightForWidth(w));
}

void StatsPanel::resizeEvent(QResizeEvent*) {
    arrange();
}

void StatsPanel::arrange() {
    const int panelWidth = std::max(0, width() - 2 * kStatsSide);
    const StatsLayout layout = statsLayoutFor(panelWidth);
    grid_ = layout.grid;
    panel_->setGeometry(kStatsSide, 0, panelWidth, layout.height);
    // The 20 taken here and the 14 taken from the height are the sums of the margins set below, 10
    // at each side and 7 above and below; they have to change together.
    const int innerWidth = std::max(0, panelWidth - 20);
    inner_->setFixedSize(innerWidth, layout.height - 14);
    panel_->layout()->setContentsMargins(10, 7, 10, 7);
    if (layout.grid) {
        const int w = (innerWidth - kStatsColumnGap) / 2;
        for (int i = 0; i < 4; ++i)
            cards_[std::size_t(i)]->setGeometry((i % 2) * (w + kStatsColumnGap),
                                                (i / 2) * (kStatCardHeight + kStatsRowGap), w,
                                                kStatCardHeight);
    } else {
        // Both edges are rounded, not the width, so rounding errors do not add up. For an inner
        // width of 352 a card is 83.5 wide: the first covers 0 to 84, the second 90 to 173, and
        // the last ends at exactly 352.
        const double w = (innerWidth - 3 * kStatsColumnGap) / 4.0;
        for (int i = 0; i < 4; ++i) {
            const int x = int(std::round(i * (w + kStatsColumnGap)));
            const int x2 = int(std::round(i * (w + kStatsColumnGap) + w));
            cards_[std::size_t(i)]->setGeometry(x, 0, x2 - x, kStatCardHeight);
        }
    }
    // Asks the parent layout for a new height when the width now calls for another one. The check
    // keeps a panel that already has the right height from setting off layout passes again and
    // again.
    if (height() != layout.height + kStatsBelow) updateGeometry();
}

}  // namespace brenlow::shell::screens::connect
