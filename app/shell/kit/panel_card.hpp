#pragma once
// The kit's glass panel: soft drop shadows outside, a tinted body over `surface`, inner highlights
// and the panel sheen, the content inset by its spacing, and the border over everything. The
// still layers are painted once per size.
#include <QMargins>
#include <QWidget>

#include "shell/kit/painters.hpp"

namespace brenlow::shell::kit {

class ShadowEffect;

class PanelCard : public QWidget {
  public:
    struct Look {
        QMargins padding;
        CornerRadii radii{18, 18, 18, 18};
        QColor tint = QColor(255, 255, 255, 0);
        QColor border = QColor(255, 255, 255, 0);  // 1 px on every side
    };
    explicit PanelCard(Look look, QWidget* parent = nullptr);
    // Puts `child` inside the panel (the panel owns it).
    void setChild(QWidget* child);
    QWidget* child() const { return child_; }
    const Look& look() const { return look_; }

  protected:
    void paintEvent(QPaintEvent*) override;
    void resizeEvent(QResizeEvent*) override;

  private:
    Look look_;
    QWidget* child_ = nullptr;
    QWidget* borderLayer_;
    PaintCache cache_;
};

}  // namespace brenlow::shell::kit
