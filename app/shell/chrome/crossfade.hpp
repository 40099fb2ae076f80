#pragma once
// A switch between two views that shows both for a moment: the outgoing one, as it last looked,
// fades out (and shrinks or grows towards its end factor) over the incoming one, which fades in
// from its start factor to full size, each over its own time with its own curve.
#include <QEasingCurve>
#include <QGraphicsEffect>
#include <QPixmap>
#include <QWidget>

namespace brenlow::shell::chrome {

struct FadeLeg {
    int durationMs = 0;
    // The scale at the transparent end of the fade; 1 keeps the size.
    double scaleFrom = 1.0;
    QEasingCurve curve = QEasingCurve::Linear;
};

// Draws a widget at an opacity and a scale about its centre.
class FadeScaleEffect : public QGraphicsEffect {
  public:
    explicit FadeScaleEffect(QObject* parent = nullptr) : QGraphicsEffect(parent) {}
    void set(double opacity, double scale);
    double opacity() const { return opacity_; }
    double scale() const { return scale_; }

  protected:
    void draw(QPainter* painter) override;

  private:
    double opacity_ = 1;
    double scale_ = 1;
};

// What `outgoing` shows now, for a cross-fade once it has been replaced; empty when it is not on
// screen.
QPixmap snapshotOf(QWidget* outgoing);

// Runs the cross-fade inside `host` (a common ancestor): `picture` of the outgoing view at
// `outgoingRect` (in host coordinates) goes by `out`, the live `incoming` view comes by `in`.
// A cross-fade still running on `incoming` ends at once.
void crossFade(QWidget* host, const QPixmap& picture, const QRect& outgoingRect, QWidget* incoming, FadeLeg in,
               FadeLeg out);

}  // namespace brenlow::shell::chrome
