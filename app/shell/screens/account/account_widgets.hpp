#pragma once
// The painted pieces of the ACCOUNT tab and its dialogs: line icons, the plan badge, the info
// tiles, the header card, the menu rows with their sections, and the e-mail code row (code field
// with its Send Code button).
#include <QAbstractButton>
#include <QWidget>
#include <functional>
#include <vector>

#include "shell/kit/text_block.hpp"

namespace brenlow::shell::kit {
class ActionButton;
class FormTextField;
class PanelCard;
}  // namespace brenlow::shell::kit

namespace brenlow::shell::screens {

class TextView;

enum class AccountGlyph {
    person,
    lock,
    document,
    chat,
    logout,
    trash,
    calendar,
    layers,
    copy,
    chevron,
    mail,
    key
};

void paintAccountGlyph(QPainter& p, AccountGlyph glyph, const QRectF& box, const QColor& color);
QIcon accountIcon(AccountGlyph glyph, const QColor& color);

class GlyphView : public QWidget {
  public:
    GlyphView(AccountGlyph glyph, QColor color, int size, QWidget* parent = nullptr);

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    AccountGlyph glyph_;
    QColor color_;
};

// A pill with one line of 11 px text in `tone`, cut with an ellipsis past `maxWidth`.
class PlanBadge : public QWidget {
  public:
    PlanBadge(QString text, QColor tone, int maxWidth, QWidget* parent = nullptr);
    void setText(const QString& text);
    QString text() const { return text_; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    QString text_;
    QColor tone_;
    int maxWidth_;
};

// Icon, small grey label and a value of up to two lines that shrinks to fit; at least 76 high.
class AccountInfoTile : public QWidget {
  public:
    AccountInfoTile(AccountGlyph glyph, QString label, QString value, QWidget* parent = nullptr);
    void setValue(const QString& value);
    QString value() const { return value_.text; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    // The value's style at the largest size (15 down to 10) whose text fits two lines.
    kit::TextStyle valueStyleFor(double width) const;
    AccountGlyph glyph_;
    QString label_;
    kit::TextBlock value_;
};

// One tappable row: icon, label and a chevron; `danger` in the error red, `mutedDanger` in the
// same red at 68 %.
class AccountMenuEntry : public QAbstractButton {
  public:
    struct Options {
        bool danger = false;
        bool mutedDanger = false;
    };
    AccountMenuEntry(AccountGlyph glyph, QString label, std::function<void()> onTap, Options options,
                     QWidget* parent = nullptr);
    QString label() const { return label_; }
    QColor tone() const;
    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent*) override;
    void enterEvent(QEnterEvent*) override;
    void leaveEvent(QEvent*) override;

  private:
    AccountGlyph glyph_;
    QString label_;
    std::function<void()> onTap_;
    Options options_;
    bool hovered_ = false;
};

// A small 30-high button: a glyph and a bold 11 px label in the accent colour; greyed while it
// has no action.
class PillButton : public QAbstractButton {
  public:
    PillButton(AccountGlyph glyph, QString label, QWidget* parent = nullptr);
    void setOnTap(std::function<void()> onTap);
    bool active() const { return bool(onTap_); }
    QString label() const { return label_; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    AccountGlyph glyph_;
    QString label_;
    std::function<void()> onTap_;
};

// An optional upper-case title over one card holding `rows`, thin dividers between them.
QWidget* accountSection(const QString& title, const std::vector<QWidget*>& rows, QWidget* parent = nullptr);

// The card look of the tab's cards.
kit::PanelCard* accountCard(QWidget* child, QWidget* parent = nullptr);

// Return in a field moves on to the next one; in the last it runs `done`.
void chainFields(const std::vector<kit::FormTextField*>& fields, std::function<void()> done);

// The e-mail code field (digits only, at most 12) with the 112 wide Send Code button 8 to its right.
class CodeRow : public QWidget {
  public:
    CodeRow(QString label, QString buttonLabel, std::function<void()> onSend, QWidget* parent = nullptr);
    kit::FormTextField* field() const { return field_; }
    kit::ActionButton* button() const { return button_; }
    void setOnSend(std::function<void()> onSend);
    // The button's label, busy look and whether it takes taps.
    void setButton(const QString& label, bool busy, bool enabled);

  private:
    std::function<void()> sendAction();
    kit::FormTextField* field_;
    kit::ActionButton* button_;
    std::function<void()> onSend_;
    bool enabled_ = true;
};

}  // namespace brenlow::shell::screens
