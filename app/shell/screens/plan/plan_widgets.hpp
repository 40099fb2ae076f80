#pragma once
// The painted pieces of the PLAN tab and the plans sheet: rounded boxes (tappable or not), a
// wrapping row layout for chips, line icons, the turning spinner, the message panel with its
// action, the compact buttons of an order row and the status badge.
#include <QAbstractButton>
#include <QLayout>
#include <QVariantAnimation>
#include <QWidget>
#include <functional>

#include "shell/kit/painters.hpp"
#include "shell/kit/text_block.hpp"

namespace brenlow::shell::kit {
class ActionButton;
}

namespace brenlow::shell::screens {
class TextView;
}

namespace brenlow::shell::screens::plan {

// Lays its items out left to right and wraps to a new row when the width runs out.
class FlowLayout : public QLayout {
  public:
    explicit FlowLayout(QWidget* parent, int spacing = 8);
    ~FlowLayout() override;
    void addItem(QLayoutItem* item) override;
    int count() const override { return int(items_.size()); }
    QLayoutItem* itemAt(int i) const override { return items_.value(i); }
    QLayoutItem* takeAt(int i) override { return i >= 0 && i < items_.size() ? items_.takeAt(i) : nullptr; }
    Qt::Orientations expandingDirections() const override { return {}; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override { return arrange(QRect(0, 0, width, 0), false); }
    void setGeometry(const QRect& rect) override;
    QSize sizeHint() const override { return minimumSize(); }
    QSize minimumSize() const override;

  private:
    int arrange(const QRect& rect, bool apply) const;
    QList<QLayoutItem*> items_;
    int spacing_;
};

struct BoxLook {
    QColor fill;
    QColor border;  // 1 px; transparent for none
    double radius = 14;
    bool cardShadow = false;  // the shared card look's soft drop shadow
};

// A rounded box behind its children; tappable when given an action (and enabled).
class RoundedBox : public QWidget {
  public:
    explicit RoundedBox(BoxLook look, QWidget* parent = nullptr);
    void setLook(BoxLook look);
    void setOnTap(std::function<void()> onTap);
    const BoxLook& look() const { return look_; }

  protected:
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent*) override;
    void mouseReleaseEvent(QMouseEvent*) override;

  private:
    BoxLook look_;
    std::function<void()> onTap_;
};

enum class PlanIcon { plans, orders, warning, chevron, close, radioOn, radioOff, account };

// A line icon of `extent` in one colour.
class IconView : public QWidget {
  public:
    IconView(PlanIcon icon, QColor color, int extent, QWidget* parent = nullptr);
    void setIcon(PlanIcon icon, QColor color);
    QSize sizeHint() const override { return QSize(extent_, extent_); }

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    PlanIcon icon_;
    QColor color_;
    int extent_;
};
void paintPlanIcon(QPainter& p, PlanIcon icon, const QRectF& box, const QColor& color);

// An arc that turns while shown.
class Spinner : public QWidget {
  public:
    explicit Spinner(int extent, QColor color, QWidget* parent = nullptr);
    QSize sizeHint() const override { return QSize(extent_, extent_); }
    bool spinning() const { return turn_.state() == QAbstractAnimation::Running; }

  protected:
    void paintEvent(QPaintEvent*) override;
    void showEvent(QShowEvent*) override;
    void hideEvent(QHideEvent*) override;

  private:
    int extent_;
    QColor color_;
    double angle_ = 0;
    QVariantAnimation turn_;
};

// A box in the shared card look (radius 14) with a centred text and, when given, an action
// button under it.
class MessagePanel : public QWidget {
  public:
    MessagePanel(const QString& text, const QString& actionLabel, std::function<void()> onAction,
                 QWidget* parent = nullptr);
    QString text() const;
    kit::ActionButton* actionButton() const { return action_; }

  private:
    TextView* text_;
    kit::ActionButton* action_ = nullptr;
};

// A small button, 32 high, primary or danger, faded while disabled.
class CompactButton : public QAbstractButton {
  public:
    CompactButton(QString label, bool danger, std::function<void()> onTap, QWidget* parent = nullptr);
    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    bool danger_;
};

// A pill with a text in its colour over a tint of it.
class Badge : public QWidget {
  public:
    Badge(QString text, QColor color, QWidget* parent = nullptr);
    QString text() const { return text_; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    QString text_;
    QColor color_;
    kit::TextStyle style_;
};

}  // namespace brenlow::shell::screens::plan
