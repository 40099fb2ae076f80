/*
 * Floats one short message near the bottom of the window and hides it when its timer runs out.
 * Showing a message replaces the text, measures and places the bar, then starts a new timer. A
 * filter on the parent's events places it again when the window is resized during a message.
 */
#include "shell/screens/snack_bar.hpp"

#include <QEvent>
#include <QPainter>
#include <QPainterPath>
#include <cmath>

#include "shell/kit/app_palette.hpp"

namespace brenlow::shell::screens {

namespace {
constexpr int kSnackSide = 16, kSnackBottom = 108, kSnackPadH = 16, kSnackPadV = 14;
}

using kit::AppPalette;

SnackBar::SnackBar(foundation::Clock& clock, QWidget* window) : QWidget(window), clock_(clock) {
    block_.style = kit::textStyle(13, 510, kit::color(AppPalette::textPrimary));
    block_.maxLines = 3;
    setAttribute(Qt::WA_TransparentForMouseEvents);
    window->installEventFilter(this);
    hide();
}

SnackBar::~SnackBar() {
    // The timer's callback uses this, so it must not fire after destruction.
    hide_.cancel();
}

void SnackBar::showMessage(const QString& message, qint64 durationMs) {
    const QString text = message.trimmed();
    if (text.isEmpty()) return;
    // Without this the old timer would cut the new message short: one shown 3000 ms into a 4000 ms
    // message would vanish after 1000.
    hide_.cancel();
    block_.text = text;
    visible_ = true;
    place();
    show();
    raise();
    update();
    hide_ = clock_.startTimer(durationMs, [this] {
        visible_ = false;
        hide();
    });
}

void SnackBar::place() {
    const QWidget* w = parentWidget();
    const int width = std::max(0, w->width() - 2 * kSnackSide);
    // In a window 400 wide the bar gets 368 and its text 336; a text height of 40.2 rounds up to
    // 41 and makes the bar 69 high.
    const int height = static_cast<int>(std::ceil(block_.heightFor(width - 2 * kSnackPadH))) + 2 * kSnackPadV;
    setGeometry(kSnackSide, w->height() - kSnackBottom - height, width, height);
}

bool SnackBar::eventFilter(QObject* watched, QEvent* event) {
    if (watched == parentWidget() && event->type() == QEvent::Resize && visible_) place();
    // Returning false lets the window handle its own resize as usual.
    return false;
}

void SnackBar::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
    p.fillPath(shape, kit::color(AppPalette::surface));
    p.setPen(QPen(kit::color(AppPalette::border), 1));
    p.drawPath(shape);
    block_.paint(p, QRectF(rect()).adjusted(kSnackPadH, kSnackPadV, -kSnackPadH, -kSnackPadV),
                 kit::color(AppPalette::textPrimary));
}

}  // namespace brenlow::shell::screens
