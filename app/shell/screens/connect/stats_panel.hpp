#pragma once
// The strip of four small cards (Power, Memory, Speed, Peak) shown in the CONNECT tab's header
// while connected. It follows every traffic and memory publication of the statistics poll; below
// 360 wide the cards form a 2 x 2 grid.
#include <QWidget>
#include <array>

#include "connection/ports/traffic_stats.hpp"
#include "foundation/language.hpp"
#include "shell/kit/text_block.hpp"
#include "shell/screens/connect/connect_icons.hpp"
#include "shell/screens/connect/connect_rules.hpp"

namespace brenlow::connection {
class StatsPoller;
}
namespace brenlow::shell::kit {
class PanelCard;
}

namespace brenlow::shell::screens::connect {

// One card, 42 high: icon and caption, then the value shrunk to fit its width.
class StatCard : public QWidget {
  public:
    StatCard(ConnectGlyph icon, QString caption, QString value, QColor colour, QWidget* parent = nullptr);
    void set(ConnectGlyph icon, const QString& caption, const QString& value, const QColor& colour);
    QString caption() const { return caption_.text; }
    QString value() const { return value_; }
    QColor colour() const { return colour_; }
    // The value's font size after shrinking to the card's width.
    double valueSize() const;
    QSize sizeHint() const override { return QSize(84, 42); }

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    ConnectGlyph icon_;
    kit::TextBlock caption_;
    QString value_;
    QColor colour_;
};

ConnectGlyph glyphFor(StatCardKind kind, GradeKind grade);

class StatsPanel : public QWidget {
  public:
    StatsPanel(connection::StatsPoller& stats, foundation::AppLanguage language, QWidget* parent = nullptr);
    // Shows these figures (the poll's signals call it).
    void showFigures(const connection::TrafficStats& traffic, const connection::MemoryFigures& memory);

    StatCard* card(int index) const { return cards_[std::size_t(index)]; }
    bool gridLayout() const { return grid_; }
    kit::PanelCard* panel() const { return panel_; }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;

  protected:
    void resizeEvent(QResizeEvent*) override;

  private:
    void arrange();
    foundation::AppLanguage language_;
    connection::TrafficStats traffic_;
    connection::MemoryFigures memory_;
    kit::PanelCard* panel_;
    QWidget* inner_;
    std::array<StatCard*, 4> cards_{};
    bool grid_ = false;
};

}  // namespace brenlow::shell::screens::connect
