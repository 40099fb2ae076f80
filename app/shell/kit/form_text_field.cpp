/*
 * Builds a text input from a Qt editor inside a box the field paints itself. The constructor
 * creates either a FieldLine or a FieldArea, and the other pointer stays null, so the accessors
 * branch on line_. Both editors draw their own label and a shared kind of Caret on top of Qt's
 * painting. Edits reach the owner through textChanged, and an event filter on the editor tells the
 * field about focus so that it can repaint its border.
 */
#include "shell/kit/form_text_field.hpp"

#include <QEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QStyleHints>
#include <QTextBlock>
#include <QTimer>

#include "shell/kit/app_palette.hpp"
#include "shell/kit/app_theme.hpp"
#include "shell/kit/text_style.hpp"

namespace brenlow::shell::kit {

namespace {

// Shared by both editors, so that their text, selection and font stay alike. The constructor
// measures line heights from this font and therefore calls it before sizing the multi-line editor.
void styleEditor(QWidget* w) {
    QPalette pal = w->palette();
    pal.setColor(QPalette::Base, Qt::transparent);
    pal.setColor(QPalette::Text, color(AppPalette::textPrimary));
    pal.setColor(QPalette::PlaceholderText, color(AppPalette::textMuted));
    pal.setColor(QPalette::Highlight, at(AppPalette::accent, 45));
    pal.setColor(QPalette::HighlightedText, color(AppPalette::textPrimary));
    w->setPalette(pal);
    w->setFont(textStyle(14, 510).font());
    w->setAttribute(Qt::WA_MacShowFocusRect, false);
    // The field paints its own box; the editor inside stays see-through under the app's sheet.
    w->setStyleSheet(QStringLiteral("background: transparent; border: none;"));
}

// The label inside the empty field: the theme's input label, 13 / 510 in textMuted.
TextStyle fieldLabelStyle() { return textStyle(13, 510); }

// The caret: accentBright, 2 wide, blinking at the system's rate while the editor has the focus
// and can be edited. The style gives the editor no caret of its own (kOwnCaretProperty).
class Caret : public QObject {
  public:
    // editor is the widget the caret is drawn on, which for FieldArea is the viewport. The caret
    // and its timer are value members that also have a QObject parent; members are destroyed
    // before the base class deletes its children, so neither is deleted twice.
    explicit Caret(QWidget* editor) : QObject(editor), editor_(editor) {
        blink_.setParent(this);
        // The flash time covers a whole on and off cycle, so each half gets half of it: 1000 ms
        // toggles every 500 ms. With zero or less the interval stays 0 and the caret does not
        // blink.
        const int flash = QGuiApplication::styleHints()->cursorFlashTime();
        if (flash > 0) {
            blink_.setInterval(flash / 2);
            QObject::connect(&blink_, &QTimer::timeout, this, [this] {
                on_ = !on_;
                editor_->update();
            });
        }
    }
    // Shown again from the start of its blink: on focus, typing and cursor moves.
    void restart() {
        on_ = true;
        // Starting a running timer begins its interval anew, which keeps the caret solid during
        // steady typing. An interval of 0 must not be started, as it would fire on every pass of
        // the event loop.
        if (blink_.interval() > 0) blink_.start();
        editor_->update();
    }
    void stop() {
        blink_.stop();
        on_ = false;
        editor_->update();
    }
    bool on() const { return on_; }
    void paint(QWidget* surface, const QRect& r) const {
        QPainter p(surface);
        p.fillRect(r, color(AppPalette::accentBright));
    }

  private:
    QWidget* editor_;
    QTimer blink_;
    bool on_ = false;
};

class FieldLine : public QLineEdit {
  public:
    FieldLine(QString label, QWidget* parent) : QLineEdit(parent), label_(std::move(label)), caret_(this) {
        // Both signals are needed: deleting the character after the caret changes the text but not
        // the position. The focus test keeps a setText on an unfocused field from starting the
        // timer.
        connect(this, &QLineEdit::cursorPositionChanged, this, [this] { if (hasFocus()) caret_.restart(); });
        connect(this, &QLineEdit::textChanged, this, [this] { if (hasFocus()) caret_.restart(); });
    }
    const QString& label() const { return label_; }
    // A read-only editor still restarts its caret on focus; this test is what keeps it from being
    // drawn.
    bool caretShown() const { return hasFocus() && !isReadOnly() && caret_.on(); }
    // Where the caret is drawn (editor coordinates).
    QRect caretRect() const {
        // QLineEdit's cursor rectangle reaches 5 before the cursor's position.
        const QRect c = cursorRect();
        // The extra 1 to the left centres the 2 wide bar on the position: a cursor at 20 gives a
        // rectangle from 15 and a caret that covers 19 and 20.
        return QRect(c.left() + 5 - 1, c.top(), 2, c.height());
    }

  protected:
    void focusInEvent(QFocusEvent* e) override {
        QLineEdit::focusInEvent(e);
        caret_.restart();
    }
    void focusOutEvent(QFocusEvent* e) override {
        QLineEdit::focusOutEvent(e);
        caret_.stop();
    }
    void paintEvent(QPaintEvent* e) override {
        // The base class paints first; the label and caret go on top of it.
        QLineEdit::paintEvent(e);
        if (text().isEmpty() && !label_.isEmpty()) {
            QPainter p(this);
            const TextStyle s = fieldLabelStyle();
            p.setFont(s.font());
            p.setPen(color(AppPalette::textMuted));
            const QMargins m = textMargins();
            const QRect r = contentsRect().adjusted(m.left() + 2, m.top(), -m.right() - 2, -m.bottom());
            p.drawText(r, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                       QFontMetrics(s.font()).elidedText(label_, Qt::ElideRight, r.width()));
        }
        if (caretShown()) caret_.paint(this, caretRect());
    }

  private:
    QString label_;
    Caret caret_;
};

class FieldArea : public QPlainTextEdit {
  public:
    FieldArea(QString label, QWidget* parent) : QPlainTextEdit(parent), label_(std::move(label)), caret_(viewport()) {
        // Turns off the text cursor QPlainTextEdit would draw itself, leaving only the Caret.
        setCursorWidth(0);
        connect(this, &QPlainTextEdit::cursorPositionChanged, this, [this] { if (hasFocus()) caret_.restart(); });
        connect(this, &QPlainTextEdit::textChanged, this, [this] { if (hasFocus()) caret_.restart(); });
    }
    const QString& label() const { return label_; }
    bool caretShown() const { return hasFocus() && !isReadOnly() && caret_.on(); }
    QRect caretRect() const {
        // This rectangle is in viewport coordinates, which is why painting and
        // FormTextField::caretRect both use the viewport.
        const QRect c = cursorRect();
        return QRect(c.left(), c.top(), 2, c.height());
    }

  protected:
    void focusInEvent(QFocusEvent* e) override {
        QPlainTextEdit::focusInEvent(e);
        caret_.restart();
    }
    void focusOutEvent(QFocusEvent* e) override {
        QPlainTextEdit::focusOutEvent(e);
        caret_.stop();
    }
    void paintEvent(QPaintEvent* e) override {
        QPlainTextEdit::paintEvent(e);
        if (document()->isEmpty() && !label_.isEmpty()) {
            // Aligned with the first line.
            QPainter p(viewport());
            const TextStyle s = fieldLabelStyle();
            p.setFont(s.font());
            p.setPen(color(AppPalette::textMuted));
            const int m = int(document()->documentMargin());
            // The height is a line of the editor's own font, so the smaller label sits centred in
            // the first line. With a margin of 4 and a viewport 200 wide it runs from 6 to 196.
            const QRect r(m + 2, m, viewport()->width() - 2 * m - 2, fontMetrics().lineSpacing());
            p.drawText(r, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                       QFontMetrics(s.font()).elidedText(label_, Qt::ElideRight, r.width()));
        }
        if (caretShown()) caret_.paint(viewport(), caretRect());
    }

  private:
    QString label_;
    Caret caret_;
};

}  // namespace

FormTextField::FormTextField(Options options, QWidget* parent) : QWidget(parent), options_(std::move(options)) {
    // Set before the editor is built: it reads its caret width from the style once, then.
    setProperty(kOwnCaretProperty, true);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(14, 0, 14, 0);
    if (multiLine()) {
        area_ = new FieldArea(options_.label, this);
        area_->setAccessibleName(options_.label);
        area_->setFrameShape(QFrame::NoFrame);
        area_->setReadOnly(options_.readOnly);
        area_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
        area_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        styleEditor(area_);
        const int lineH = QFontMetrics(area_->font()).lineSpacing();
        // The line counts bound the height: with a line spacing of 19, three lines give 3 * 19 +
        // 16 = 73.
        area_->setMinimumHeight(options_.minLines * lineH + 16);
        area_->setMaximumHeight(options_.maxLines * lineH + 16);
        layout->setContentsMargins(10, 6, 10, 6);
        layout->addWidget(area_);
        connect(area_, &QPlainTextEdit::textChanged, this, [this] {
            // QPlainTextEdit has no length limit of its own, so longer text is cut here: with a
            // limit of 5, "abcdef" becomes "abcde". setPlainText runs this handler again; the
            // nested run finds the length within the limit and goes no deeper. Both runs emit the
            // cut text, so listeners don't see the longer one.
            if (options_.maxLength > 0 && area_->toPlainText().size() > options_.maxLength) {
                QString t = area_->toPlainText().left(options_.maxLength);
                area_->setPlainText(t);
                // setPlainText puts the cursor back at the start, so it is moved to the end for
                // typing to go on.
                area_->moveCursor(QTextCursor::End);
            }
            emit textChanged(area_->toPlainText());
        });
        area_->installEventFilter(this);
    } else {
        line_ = new FieldLine(options_.label, this);
        line_->setAccessibleName(options_.label);
        line_->setFrame(false);
        line_->setReadOnly(options_.readOnly);
        if (options_.obscure) line_->setEchoMode(QLineEdit::Password);
        if (options_.maxLength > 0) line_->setMaxLength(options_.maxLength);
        styleEditor(line_);
        setFixedHeight(50);
        layout->addWidget(line_);
        connect(line_, &QLineEdit::textChanged, this, &FormTextField::textChanged);
        // Only the single-line field submits on Return. The test matters because calling an empty
        // std::function throws.
        connect(line_, &QLineEdit::returnPressed, this, [this] {
            if (options_.onSubmit) options_.onSubmit();
        });
        line_->installEventFilter(this);
    }
    // Read-only and obscured: nothing to select or copy.
    if (options_.readOnly && options_.obscure && line_) line_->setContextMenuPolicy(Qt::NoContextMenu);
    // Focus given to the field goes on to the editor, so the editor has to exist by now.
    setFocusProxy(editor());
}

QString FormTextField::shownLabel() const {
    if (!text().isEmpty()) return {};
    // The casts hold because the constructor creates no other editor types; line_ and area_ have
    // the Qt base types since the derived classes are local to this file.
    return line_ ? static_cast<FieldLine*>(line_)->label() : static_cast<FieldArea*>(area_)->label();
}

bool FormTextField::caretShown() const {
    return line_ ? static_cast<FieldLine*>(line_)->caretShown() : static_cast<FieldArea*>(area_)->caretShown();
}

QRect FormTextField::caretRect() const {
    const QRect r =
        line_ ? static_cast<FieldLine*>(line_)->caretRect() : static_cast<FieldArea*>(area_)->caretRect();
    const QWidget* surface = line_ ? static_cast<QWidget*>(line_) : area_->viewport();
    return QRect(surface->mapTo(this, r.topLeft()), r.size());
}

QWidget* FormTextField::editor() const { return line_ ? static_cast<QWidget*>(line_) : area_; }

void FormTextField::focusEditor() { editor()->setFocus(Qt::OtherFocusReason); }

QString FormTextField::text() const { return line_ ? line_->text() : area_->toPlainText(); }

void FormTextField::setText(const QString& text) {
    // The editor's own signal reports the change, so text set by program reaches textChanged
    // listeners as typed text does.
    if (line_)
        line_->setText(text);
    else
        area_->setPlainText(text);
}

bool FormTextField::eventFilter(QObject* watched, QEvent* event) {
    // The editor holds the focus, not the field, so the field learns of it here. The event is
    // passed on, as the editor needs it to start or stop its caret.
    if (watched == editor() && (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut)) {
        focused_ = event->type() == QEvent::FocusIn;
        update();
    }
    return QWidget::eventFilter(watched, event);
}

void FormTextField::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Moved in by half a pixel so that the 1 wide border falls on whole pixels and stays inside
    // the widget.
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath shape;
    shape.addRoundedRect(r, 15, 15);
    p.fillPath(shape, at(0xFFFFFFFF, 1.6));
    p.setPen(QPen(focused_ ? at(AppPalette::accentBright, 60) : at(0xFFFFFFFF, 11.5), 1));
    p.drawPath(shape);
}

}  // namespace brenlow::shell::kit

#include "moc_form_text_field.cpp"
