/*
 * Paints the connection status as a card and keeps its text, switch, border and progress line in
 * step with one status value. State enters through setState, which derives a label, a switch state
 * and a border colour and passes them to the content, the switch and the ring. The content runs
 * two animations, a one-shot fade and an endless sweep; their handlers store the current position
 * and request a repaint, and paintEvent draws from those stored values. Geometry goes the other
 * way: the block places the card and the ring, and the content places the switch inside its own
 * row.
 */
#include "shell/screens/connect/status_block.hpp"

#include <QPainter>
#include <QPainterPath>
#include <QShowEvent>
#include <algorithm>

#include "shell/kit/app_palette.hpp"
#include "shell/kit/panel_card.hpp"
#include "shell/screens/connect/connect_rules.hpp"
#include "shell/screens/connect/vpn_switch.hpp"

namespace brenlow::shell::screens::connect {

using foundation::ConnectionStatus;
using kit::AppPalette;

namespace {
constexpr int kStatusCardHeight = 108;
constexpr int kStatusSideMargin = 24;
constexpr int kStatusGapAbove = 10;
constexpr int kStatusGapBelow = 10;
constexpr int kStatusFadeMs = 200;
constexpr int kStatusSweepMs = 1400;
constexpr double kStatusDot = 7;
constexpr double kStatusCaptionHeight = 10;
}  // namespace

// The card's inside: caption row, status row (text and switch), progress line.
class StatusBlock::Content : public QWidget {
  public:
    explicit Content(QWidget* parent) : QWidget(parent) {
        caption_ = {QStringLiteral("TUNNEL"), kit::textStyle(10, 590, std::nullopt, std::nullopt, 1), 1,
                    Qt::AlignLeft};
        text_.style = kit::textStyle(23, 500);
        text_.maxLines = 2;
        // Copies the style and the two-line limit as well, so the outgoing text wraps just as it
        // did before the fade.
        previous_ = text_;
        fade_.setDuration(kStatusFadeMs);
        fade_.setStartValue(0.0);
        fade_.setEndValue(1.0);
        // A fade frame repaints the whole content, while a sweep frame below repaints just the
        // strip around the progress line.
        connect(&fade_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
            fadeT_ = v.toDouble();
            update();
        });
        sweep_.setDuration(kStatusSweepMs);
        sweep_.setStartValue(0.0);
        sweep_.setEndValue(1.0);
        // A loop count of -1 runs until stop is called, so syncSweep has to end the sweep.
        sweep_.setLoopCount(-1);
        connect(&sweep_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
            sweepT_ = v.toDouble();
            update(progressRect().toAlignedRect().adjusted(-1, -1, 1, 1));
        });
    }
    // Stops both animations while the object is still whole, so no further frame reaches the
    // handlers, which write members and call update.
    ~Content() override {
        fade_.stop();
        sweep_.stop();
    }

    // A fade needs a changed label, an animate request and an old text that is not empty;
    // otherwise the new text appears at once. With an unchanged label, colour and sweep still
    // follow the new status. A change in the middle of a fade makes the half-shown text the
    // outgoing one at full opacity and drops the older one.
    void setStatus(ConnectionStatus status, const QString& label, bool animate) {
        const QColor textColour = kit::color(
            status == ConnectionStatus::connected ? AppPalette::textPrimary : AppPalette::textSecondary);
        if (label != text_.text && animate && !text_.text.isEmpty()) {
            // The old text and colour must be saved before the assignments below overwrite them.
            previous_ = text_;
            previousColour_ = textColour_;
            fadeT_ = 0;
            // Starting a running animation does nothing, so the stop is what makes a second change
            // restart from 0.
            fade_.stop();
            fade_.start();
        }
        text_.text = label;
        textColour_ = textColour;
        status_ = status;
        // Reads status_, so it has to follow the assignment above.
        syncSweep();
        update();
    }
    const QString& text() const { return text_.text; }
    bool sweeping() const { return sweep_.state() == QAbstractAnimation::Running; }
    bool fading() const { return fade_.state() == QAbstractAnimation::Running; }
    void setSwitch(QWidget* w) { switch_ = w; }

    // The row between the caption and the progress line.
    QRectF rowRect() const {
        // With a content height of 82 the row starts at 16 and is 56 high; it ends at 72, leaving
        // a gap of 8 above the 2 px line at 80. The height is clamped to 0 when the widget is too
        // low.
        const double top = kStatusCaptionHeight + 6;
        return QRectF(0, top, width(), std::max(0.0, height() - top - 8 - 2));
    }
    QRectF progressRect() const { return QRectF(0, height() - 2, width(), 2); }

  protected:
    // Puts the switch at the right edge, centred on the row. setSwitch itself places nothing, so
    // the switch must be handed over before the content receives its size.
    void resizeEvent(QResizeEvent*) override {
        if (!switch_) return;
        const QSize s = switch_->sizeHint();
        const QRectF row = rowRect();
        switch_->setGeometry(int(width() - s.width()), int(row.center().y() - s.height() / 2.0), s.width(),
                             s.height());
    }
    // Qt updates the visibility flag before it delivers show and hide events, so syncSweep already
    // sees the new value in both handlers.
    void showEvent(QShowEvent*) override { syncSweep(); }
    void hideEvent(QHideEvent*) override { syncSweep(); }

    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QColor dotColour = kit::color(statusColour(status_));
        const QRectF dot(0, (kStatusCaptionHeight - kStatusDot) / 2, kStatusDot, kStatusDot);
        if (status_ == ConnectionStatus::connected) {
            // The blurred glow is rendered once and kept, as the dot's rectangle is constant; a
            // move to a screen with another pixel ratio makes it render again. It is drawn before
            // the dot so that it lies beneath.
            if (glow_.image.isNull() || glowDpr_ != devicePixelRatioF()) {
                glowDpr_ = devicePixelRatioF();
                glow_ =
                    kit::renderShadow(dot, {kStatusDot / 2, kStatusDot / 2, kStatusDot / 2, kStatusDot / 2},
                                      {kit::at(AppPalette::success, 28), {0, 0}, 8, 1}, glowDpr_);
            }
            p.drawImage(glow_.topLeft, glow_.image);
        }
        p.setPen(Qt::NoPen);
        p.setBrush(dotColour);
        p.drawEllipse(dot);
        caption_.paint(
            p,
            QRectF(kStatusDot + 8, 0, width() - kStatusDot - 8, kStatusCaptionHeight + 4).translated(0, -2),
            kit::color(AppPalette::textFaint));

        const QRectF row = rowRect();
        // Reserves the switch's width and a gap of 12, so long text wraps or is cut before it runs
        // under the switch.
        const double textWidth =
            std::max(0.0, row.width() - 12 - (switch_ ? switch_->sizeHint().width() : 0));
        const auto paintText = [&](const kit::TextBlock& block, const QColor& colour, double opacity) {
            if (opacity <= 0 || block.text.isEmpty()) return;
            const double h = std::min(block.heightFor(textWidth), row.height());
            p.setOpacity(opacity);
            block.paint(p, QRectF(row.left(), row.center().y() - h / 2, textWidth, h), colour);
            p.setOpacity(1);
        };
        // At fadeT_ 0.25 the old text has opacity 0.75 and the new one 0.25. Once the fade has
        // ended the new text is drawn at full opacity, whatever fadeT_ holds.
        const bool fading = fade_.state() == QAbstractAnimation::Running;
        if (fading) paintText(previous_, previousColour_, 1 - fadeT_);
        paintText(text_, textColour_, fading ? fadeT_ : 1.0);

        const QRectF line = progressRect();
        QPainterPath track;
        track.addRoundedRect(line, 1, 1);
        p.fillPath(track, kit::at(0xFFFFFFFF, 8));
        const ProgressLine kind = progressLineFor(status_);
        if (kind == ProgressLine::full) {
            p.fillPath(track, dotColour);
        } else if (kind == ProgressLine::indeterminate) {
            // A segment a third of the width sweeping left to right.
            const double segment = line.width() / 3;
            const double x = -segment + (line.width() + segment) * sweepT_;
            QPainterPath bar;
            bar.addRoundedRect(QRectF(x, line.top(), segment, line.height()), 1, 1);
            // The intersection keeps the bar within the track's rounded ends.
            p.fillPath(bar.intersected(track), dotColour);
        }
    }

  private:
    // The one place that starts or stops the sweep. It needs both visibility and an indeterminate
    // status, so a hidden tab spends no frames on it; a sweep already running is left alone and
    // does not jump back to the left.
    void syncSweep() {
        const bool run = isVisible() && progressLineFor(status_) == ProgressLine::indeterminate;
        if (run && sweep_.state() != QAbstractAnimation::Running) sweep_.start();
        if (!run) sweep_.stop();
    }

    kit::TextBlock caption_;
    kit::TextBlock text_, previous_;
    QColor textColour_ = kit::color(AppPalette::textSecondary), previousColour_;
    ConnectionStatus status_ = ConnectionStatus::disconnected;
    QVariantAnimation fade_, sweep_;
    double fadeT_ = 1, sweepT_ = 0;
    QWidget* switch_ = nullptr;
    kit::ShadowImage glow_;
    qreal glowDpr_ = 0;
};

// The card's 1 px border, drawn over the card in the colour of the status.
class StatusBlock::Ring : public QWidget {
  public:
    explicit Ring(QWidget* parent) : QWidget(parent) {
        // The ring covers the whole card, so without this it would take the clicks meant for the
        // switch.
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_NoSystemBackground);
    }
    void setColour(const QColor& c) {
        if (c == colour_) return;
        colour_ = c;
        update();
    }
    QColor colour() const { return colour_; }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(colour_, 1));
        // The half-pixel inset puts the 1 px pen inside the widget on whole pixels; the radius
        // shrinks with it, from the card's 22 to 21.5.
        p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 21.5, 21.5);
    }

  private:
    QColor colour_ = kit::at(0xFFFFFFFF, 18);
};

StatusBlock::StatusBlock(foundation::AppLanguage language, std::function<void(bool)> onSwitch, int topInset,
                         QWidget* parent)
    : QWidget(parent), language_(language), topInset_(topInset) {
    kit::PanelCard::Look look;
    look.radii = {22, 22, 22, 22};
    look.tint = kit::at(0xFFFFFFFF, 1.2);
    look.padding = QMargins(20, 13, 20, 13);
    card_ = new kit::PanelCard(look, this);
    content_ = new Content(nullptr);
    switch_ = new VpnSwitch(std::move(onSwitch), content_);
    content_->setSwitch(switch_);
    card_->setChild(content_);
    ring_ = new Ring(card_);
    // Gives each child a value before the first paint. It also sets stateSeen_, so from here on
    // visibility alone decides whether a change may fade.
    setState({});
}

void StatusBlock::setState(const foundation::ConnectionState& state) {
    const bool animate = stateSeen_ && isVisible();
    stateSeen_ = true;
    status_ = state.status;
    const QString label = statusLabel(state.status, language_);
    content_->setStatus(state.status, label, animate);
    const SwitchState sw = switchStateFor(state.status);
    switch_->setOn(sw.on);
    switch_->setEnabled(sw.enabled);
    switch_->setValueText(label);
    ring_->setColour(state.status == ConnectionStatus::connected ? kit::at(statusColour(state.status), 18)
                                                                 : kit::at(0xFFFFFFFF, 18));
}

QString StatusBlock::statusText() const {
    return content_->text();
}

bool StatusBlock::textFading() const {
    return content_->fading();
}

bool StatusBlock::progressRunning() const {
    return content_->sweeping();
}

QColor StatusBlock::borderColour() const {
    return ring_->colour();
}

QSize StatusBlock::sizeHint() const {
    // Without a top inset this is 10 + 108 + 10 = 128 high; an inset adds to the height and moves
    // the card down by the same amount.
    return QSize(420, kStatusGapAbove + topInset_ + kStatusCardHeight + kStatusGapBelow);
}

void StatusBlock::resizeEvent(QResizeEvent*) {
    // Below a width of 48 the margins exceed the block, and the card's width becomes 0 instead of
    // negative.
    card_->setGeometry(kStatusSideMargin, kStatusGapAbove + topInset_,
                       std::max(0, width() - 2 * kStatusSideMargin), kStatusCardHeight);
    // The ring is a child of the card, so it takes the card's own rectangle starting at 0,0, and
    // is raised to stay above the content.
    ring_->setGeometry(card_->rect());
    ring_->raise();
}

}  // namespace brenlow::shell::screens::connect

#include "moc_status_block.cpp"
