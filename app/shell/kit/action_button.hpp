#pragma once
// The kit's 44-high button: primary (accent gradient, or the danger red), or secondary (a faint
// glass fill). It is enabled when it has an action and is not busy; while busy it shows loading
// dots in place of its label. State changes blend over 120 ms.
#include <QAbstractButton>
#include <QVariantAnimation>
#include <functional>

#include "shell/kit/loading_dots.hpp"

namespace brenlow::shell::kit {

class ShadowEffect;

class ActionButton : public QAbstractButton {
    Q_OBJECT
  public:
    struct Options {
        bool primary = false;
        bool danger = false;  // only with primary
        bool busy = false;
    };
    ActionButton(QString label, std::function<void()> onTap, Options options, QWidget* parent = nullptr);

    void setLabel(const QString& label);
    void setOnTap(std::function<void()> onTap);
    void setBusy(bool busy);
    bool busy() const { return options_.busy; }
    bool isPrimary() const { return options_.primary; }
    // Enabled: an action is set and the button is not busy.
    bool active() const { return bool(onTap_) && !options_.busy; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

  protected:
    void paintEvent(QPaintEvent*) override;
    void enterEvent(QEnterEvent*) override;
    void leaveEvent(QEvent*) override;
    void focusInEvent(QFocusEvent*) override;
    void focusOutEvent(QFocusEvent*) override;
    void resizeEvent(QResizeEvent*) override;

  private:
    void refresh(bool animate);
    QString label_;
    std::function<void()> onTap_;
    Options options_;
    double enabledness_ = 1;  // 1 enabled look, 0 disabled look; animated
    QVariantAnimation blend_;
    LoadingDots* dots_;
    ShadowEffect* shadow_;
    bool hovered_ = false;
    bool keyboardFocus_ = false;  // focused by Tab (a click's focus shows nothing)
};

}  // namespace brenlow::shell::kit
