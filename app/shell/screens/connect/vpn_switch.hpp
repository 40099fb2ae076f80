#pragma once
// The status block's VPN switch, drawn at 96 % of the theme's switch size. Its position always
// follows the connection status (it never keeps a flip by itself); a click or Space reports the
// position asked for. Disabled, it does not react.
#include <QAbstractButton>
#include <QVariantAnimation>
#include <functional>

namespace brenlow::shell::screens::connect {

class VpnSwitch : public QAbstractButton {
    Q_OBJECT
  public:
    explicit VpnSwitch(std::function<void(bool wanted)> onToggle, QWidget* parent = nullptr);
    // Moves the thumb to `on` (animated when shown).
    void setOn(bool on);
    bool isOn() const { return on_; }
    // The status text, carried as the switch's accessible value.
    void setValueText(const QString& text);
    double thumbPosition() const { return pos_; }
    bool sliding() const { return slide_.state() == QAbstractAnimation::Running; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

  protected:
    void paintEvent(QPaintEvent*) override;
    void focusInEvent(QFocusEvent*) override;
    void focusOutEvent(QFocusEvent*) override;

  private:
    std::function<void(bool)> onToggle_;
    bool on_ = false;
    double pos_ = 0;              // 0 off .. 1 on
    bool keyboardFocus_ = false;  // the focus ring shows only when the keyboard brought the focus
    QVariantAnimation slide_;
};

}  // namespace brenlow::shell::screens::connect
