#pragma once
// Three dots that pulse in turn while something runs: each is opaque as its phase crosses the
// middle of a 900 ms period and fades to 35 % at the ends, leading the next by 0.18 of a period.
// The animation runs only while the dots are shown.
#include <QColor>
#include <QVariantAnimation>
#include <QWidget>

namespace brenlow::shell::kit {

// Opacity of dot `j` (0..2) at animation value `t` (0..1).
double loadingDotOpacity(double t, int j);

class LoadingDots : public QWidget {
    Q_OBJECT
  public:
    explicit LoadingDots(QColor color, double dotSize, QWidget* parent = nullptr);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }
    double value() const { return t_; }
    void setValue(double t);
    bool animating() const { return anim_.state() == QAbstractAnimation::Running; }
    void setColor(QColor c);

  protected:
    void paintEvent(QPaintEvent*) override;
    void showEvent(QShowEvent*) override;
    void hideEvent(QHideEvent*) override;

  private:
    QColor color_;
    double dot_;
    double t_ = 0;
    QVariantAnimation anim_;
};

}  // namespace brenlow::shell::kit
