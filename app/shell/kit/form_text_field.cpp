#include "shell/kit/form_text_field.hpp"

#include <QEvent>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QTextBlock>

#include "shell/kit/app_palette.hpp"
#include "shell/kit/text_style.hpp"

namespace brenlow::shell::kit {

namespace {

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

}  // namespace

FormTextField::FormTextField(Options options, QWidget* parent) : QWidget(parent), options_(std::move(options)) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(14, 0, 14, 0);
    if (multiLine()) {
        area_ = new QPlainTextEdit(this);
        area_->setFrameShape(QFrame::NoFrame);
        area_->setPlaceholderText(options_.label);
        area_->setReadOnly(options_.readOnly);
        area_->setCursorWidth(2);
        area_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
        area_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        styleEditor(area_);
        const int lineH = QFontMetrics(area_->font()).lineSpacing();
        area_->setMinimumHeight(options_.minLines * lineH + 16);
        area_->setMaximumHeight(options_.maxLines * lineH + 16);
        layout->setContentsMargins(10, 6, 10, 6);
        layout->addWidget(area_);
        connect(area_, &QPlainTextEdit::textChanged, this, [this] {
            if (options_.maxLength > 0 && area_->toPlainText().size() > options_.maxLength) {
                QString t = area_->toPlainText().left(options_.maxLength);
                area_->setPlainText(t);
                area_->moveCursor(QTextCursor::End);
            }
            emit textChanged(area_->toPlainText());
        });
        area_->installEventFilter(this);
    } else {
        line_ = new QLineEdit(this);
        line_->setFrame(false);
        line_->setPlaceholderText(options_.label);
        line_->setReadOnly(options_.readOnly);
        if (options_.obscure) line_->setEchoMode(QLineEdit::Password);
        if (options_.maxLength > 0) line_->setMaxLength(options_.maxLength);
        styleEditor(line_);
        setFixedHeight(50);
        layout->addWidget(line_);
        connect(line_, &QLineEdit::textChanged, this, &FormTextField::textChanged);
        connect(line_, &QLineEdit::returnPressed, this, [this] {
            if (options_.onSubmit) options_.onSubmit();
        });
        line_->installEventFilter(this);
    }
    // Read-only and obscured: nothing to select or copy.
    if (options_.readOnly && options_.obscure && line_) line_->setContextMenuPolicy(Qt::NoContextMenu);
    setFocusProxy(editor());
}

QWidget* FormTextField::editor() const { return line_ ? static_cast<QWidget*>(line_) : area_; }

void FormTextField::focusEditor() { editor()->setFocus(Qt::OtherFocusReason); }

QString FormTextField::text() const { return line_ ? line_->text() : area_->toPlainText(); }

void FormTextField::setText(const QString& text) {
    if (line_)
        line_->setText(text);
    else
        area_->setPlainText(text);
}

bool FormTextField::eventFilter(QObject* watched, QEvent* event) {
    if (watched == editor() && (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut)) {
        focused_ = event->type() == QEvent::FocusIn;
        update();
    }
    return QWidget::eventFilter(watched, event);
}

void FormTextField::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath shape;
    shape.addRoundedRect(r, 15, 15);
    p.fillPath(shape, at(0xFFFFFFFF, 1.6));
    p.setPen(QPen(focused_ ? at(AppPalette::accentBright, 60) : at(0xFFFFFFFF, 11.5), 1));
    p.drawPath(shape);
}

}  // namespace brenlow::shell::kit

#include "moc_form_text_field.cpp"
