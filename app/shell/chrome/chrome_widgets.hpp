#pragma once
// The window's own frame around the screens: the busy gate with the start-up indicator, the
// frameless window's title bar with its caption buttons, and the floating bottom bar of the tabs.
#include <QPropertyAnimation>
#include <QStringList>
#include <QVariantAnimation>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "foundation/clock.hpp"
#include "shell/chrome/busy_gate.hpp"
#include "shell/chrome/icons.hpp"
#include "shell/kit/painters.hpp"
#include "shell/kit/text_block.hpp"

namespace brenlow::shell::chrome {

// Shown while the account state loads: the animated backdrop, 240 high when compact.
class BootstrapIndicator : public QWidget {
  public:
    explicit BootstrapIndicator(bool compact, QWidget* parent = nullptr);
    double progress() const { return backdropT_; }

  protected:
    void paintEvent(QPaintEvent*) override;
    void showEvent(QShowEvent*) override;

  private:
    bool compact_;
    double contentT_ = 0;
    double backdropT_ = 0;
    QVariantAnimation content_;
    QVariantAnimation backdrop_;
};

// Shows `indicator` while busy (for at least the minimum time once it appeared), else `child`;
// the incoming one fades in. Only one of the two is laid out.
class BusyOverlay : public QWidget {
  public:
    BusyOverlay(foundation::Clock& clock, bool busy, QWidget* indicator, QWidget* child, qint64 minimumDisplayMs,
                QWidget* parent = nullptr);
    void setBusy(bool busy);
    bool showingIndicator() const { return gate_->visible(); }

  private:
    void showCurrent(bool animate);
    QWidget* indicator_;
    QWidget* child_;
    std::unique_ptr<BusyGate> gate_;
};

class CaptionButton : public QWidget {
  public:
    CaptionButton(Glyph glyph, std::function<void()> onTap, std::optional<QColor> hoverColor,
                  QWidget* parent = nullptr);
    void setGlyph(Glyph g);
    bool hovered() const { return hovered_; }

  protected:
    void paintEvent(QPaintEvent*) override;
    void enterEvent(QEnterEvent*) override;
    void leaveEvent(QEvent*) override;
    // Kept here: a press on a button is no press on the title bar's drag area.
    void mousePressEvent(QMouseEvent*) override;
    void mouseReleaseEvent(QMouseEvent*) override;

  private:
    Glyph glyph_;
    std::function<void()> onTap_;
    std::optional<QColor> hover_;
    bool hovered_ = false;
};

// 32 high: a drag area (moves the window, a double click toggles maximised) and the minimise,
// maximise/restore and close buttons. Close asks the window to close; the tray set-up turns that
// into a hide. The window manager's move starts only once a press on the drag area has been
// pulled past the drag distance: a move it runs holds the pointer, so one started at every press
// would swallow the double click (and a click elsewhere afterwards).
class TitleBar : public QWidget {
  public:
    explicit TitleBar(QWidget* parent = nullptr);
    // How a move is started (the window manager's system move; tests count it).
    void setMoveStarter(std::function<void()> start) { startMove_ = std::move(start); }

  protected:
    void mousePressEvent(QMouseEvent*) override;
    void mouseMoveEvent(QMouseEvent*) override;
    void mouseReleaseEvent(QMouseEvent*) override;
    void mouseDoubleClickEvent(QMouseEvent*) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void toggleMaximised();
    CaptionButton* maximise_;
    std::function<void()> startMove_;
    std::optional<QPointF> pressedAt_;
};

// The floating bar of the three tabs with its selection pill. The node list scrolls beneath it, so
// it paints on every scroll frame: the fade, the capsule, the pill and the icons come from a
// picture kept while the bar looks the same (size, tab, theme), and the labels, laid out with the
// picture, are drawn over it straight onto what lies beneath, so that their edges blend with it
// as any text does.
class BottomNavBar : public QWidget {
  public:
    BottomNavBar(QStringList labels, std::vector<Glyph> glyphs, std::function<void(int)> onTap,
                 QWidget* parent = nullptr);
    void setIndex(int index);
    int index() const { return index_; }
    NavBarGeometry geometryNow() const { return navBarGeometry(width(), int(labels_.size()), index_); }
    // The bar's rectangle inside the widget.
    QRectF barRect() const;

  protected:
    void paintEvent(QPaintEvent*) override;
    void mouseReleaseEvent(QMouseEvent*) override;
    void changeEvent(QEvent*) override;

  private:
    struct LaidLabel {
        kit::TextBlock block;
        QRectF rect;
        QColor color;
        QStringList lines;
    };
    // Paints what the picture keeps and lays the labels out for it.
    void paintKept(QPainter& p);

    QStringList labels_;
    std::vector<Glyph> glyphs_;
    std::function<void(int)> onTap_;
    int index_ = 0;
    kit::PaintCache kept_;
    std::vector<LaidLabel> laid_;
};

}  // namespace brenlow::shell::chrome
