/*
 * Runs a switch between two views as a picture of the outgoing one fading out over the live
 * incoming one, which a graphics effect fades in. A single animation, owned by the incoming view,
 * counts elapsed milliseconds and drives both sides, and each leg turns that time into its own
 * progress and curve. The snapshot has to be taken while the outgoing view is still visible, so
 * before the switch. At the end the effect and the picture are removed, and the incoming view
 * paints directly again.
 */
#include "shell/chrome/crossfade.hpp"

#include <QPainter>
#include <QPointer>
#include <QVariantAnimation>
#include <algorithm>

namespace brenlow::shell::chrome {

namespace {

// The outgoing view's last picture, over everything, taking no input.
class FadingPicture : public QWidget {
  public:
    FadingPicture(QPixmap picture, FadeLeg leg, QWidget* parent)
        : QWidget(parent), picture_(std::move(picture)), leg_(std::move(leg)) {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_NoSystemBackground);
    }
    void setProgress(double t) {
        progress_ = t;
        update();
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        const double e = leg_.curve.valueForProgress(progress_);
        p.setOpacity(1 - e);
        // Runs from 1 to the leg's end factor as the curve goes from 0 to 1: with 0.9, halfway
        // gives 1 - 0.1 * 0.5 = 0.95.
        const double scale = 1 + (leg_.scaleFrom - 1) * e;
        p.translate(width() / 2.0, height() / 2.0);
        p.scale(scale, scale);
        p.translate(-width() / 2.0, -height() / 2.0);
        p.drawPixmap(rect(), picture_);
    }

  private:
    QPixmap picture_;
    FadeLeg leg_;
    double progress_ = 0;
};

}  // namespace

void FadeScaleEffect::set(double opacity, double scale) {
    if (opacity == opacity_ && scale == scale_) return;
    opacity_ = opacity;
    scale_ = scale;
    update();
}

void FadeScaleEffect::draw(QPainter* painter) {
    // At rest the source is drawn straight through, without the detour over a pixmap.
    if (opacity_ >= 1 && scale_ == 1) {
        drawSource(painter);
        return;
    }
    if (opacity_ <= 0) return;
    QPoint at;
    const QPixmap source = sourcePixmap(Qt::DeviceCoordinates, &at, QGraphicsEffect::NoPad);
    if (source.isNull()) return;
    const QTransform kept = painter->worldTransform();
    painter->save();
    // The pixmap and its position are already in device coordinates, so the painter's own
    // transform would be applied a second time.
    painter->setWorldTransform(QTransform());
    painter->setOpacity(painter->opacity() * opacity_);
    painter->setRenderHint(QPainter::SmoothPixmapTransform);
    // Pixels become painter units here: 200 pixels at a ratio of 2 cover 100, and the centre is
    // taken from that.
    const QSizeF size = QSizeF(source.size()) / source.devicePixelRatio();
    const QPointF centre = QPointF(at) + QPointF(size.width() / 2, size.height() / 2);
    painter->translate(centre);
    painter->scale(scale_, scale_);
    painter->translate(-centre);
    painter->drawPixmap(at, source);
    painter->restore();
    painter->setWorldTransform(kept);
}

QPixmap snapshotOf(QWidget* outgoing) {
    // The null pixmap returned here makes crossFade leave out the fading picture and only bring
    // the incoming view in.
    if (!outgoing || !outgoing->isVisible() || outgoing->size().isEmpty()) return {};
    return outgoing->grab();
}

void crossFade(QWidget* host, const QPixmap& picture, const QRect& outgoingRect, QWidget* incoming, FadeLeg in,
               FadeLeg out) {
    if (!host || !incoming) return;
    // One switch at a time on a view: a running one gives way.
    if (auto* running = incoming->findChild<QVariantAnimation*>(QStringLiteral("cross-fade"),
                                                               Qt::FindDirectChildrenOnly))
        running->setCurrentTime(running->duration());

    QPointer<FadingPicture> fading;
    if (!picture.isNull() && out.durationMs > 0) {
        fading = new FadingPicture(picture, out, host);
        fading->setGeometry(outgoingRect);
        fading->show();
        fading->raise();
    }
    auto* effect = new FadeScaleEffect(incoming);
    // Set before the effect is installed, so the incoming view can't appear at full opacity for a
    // frame.
    effect->set(0, in.scaleFrom);
    incoming->setGraphicsEffect(effect);

    const int total = std::max(in.durationMs, out.durationMs);
    auto* anim = new QVariantAnimation(incoming);
    anim->setObjectName(QStringLiteral("cross-fade"));
    anim->setStartValue(0.0);
    // The end value equals the duration, so the value is the elapsed time in milliseconds. The
    // minimum of 1 keeps start and end apart when both legs are zero.
    anim->setEndValue(double(std::max(total, 1)));
    anim->setDuration(std::max(total, 1));
    QPointer<FadeScaleEffect> fx = effect;
    QObject::connect(anim, &QVariantAnimation::valueChanged, incoming, [fx, fading, in, out](const QVariant& v) {
        const double ms = v.toDouble();
        if (fx) {
            // The shorter leg waits at its end: with legs of 100 and 200, at 150 ms one is held at
            // 1 and the other is at 0.75.
            const double t = in.durationMs > 0 ? std::min(1.0, ms / in.durationMs) : 1.0;
            const double e = in.curve.valueForProgress(t);
            fx->set(e, in.scaleFrom + (1 - in.scaleFrom) * e);
        }
        if (fading) fading->setProgress(out.durationMs > 0 ? std::min(1.0, ms / out.durationMs) : 1.0);
    });
    QObject::connect(anim, &QVariantAnimation::finished, incoming, [anim, incoming, fx, fading] {
        // Deletion of the animation is deferred, so the name is cleared to keep a following
        // crossFade from finding this finished one.
        anim->setObjectName(QString());
        if (fx && incoming->graphicsEffect() == fx) incoming->setGraphicsEffect(nullptr);
        if (fading) fading->deleteLater();
    });
    anim->start(QAbstractAnimation::DeleteWhenStopped);
}

}  // namespace brenlow::shell::chrome
