#pragma once
// The tunnel's state at the top of the CONNECT tab: a 108-high glass card with the "TUNNEL"
// caption and its status dot (glowing while connected), the status text that cross-fades on every
// change, the VPN switch and a thin progress line (running while connecting or disconnecting,
// full while connected). The card's border takes the status colour while connected.
#include <QVariantAnimation>
#include <QWidget>
#include <functional>

#include "foundation/language.hpp"
#include "foundation/node_model.hpp"
#include "shell/kit/decoration.hpp"
#include "shell/kit/text_block.hpp"

namespace brenlow::shell::kit {
class PanelCard;
}

namespace brenlow::shell::screens::connect {

class VpnSwitch;

class StatusBlock : public QWidget {
    Q_OBJECT
  public:
    StatusBlock(foundation::AppLanguage language, std::function<void(bool wanted)> onSwitch, int topInset = 0,
                QWidget* parent = nullptr);
    void setState(const foundation::ConnectionState& state);

    foundation::ConnectionStatus status() const { return status_; }
    QString statusText() const;
    VpnSwitch* vpnSwitch() const { return switch_; }
    kit::PanelCard* card() const { return card_; }
    // The progress line runs its animation.
    bool progressRunning() const;
    // The status text is cross-fading.
    bool textFading() const;
    QColor borderColour() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

  protected:
    void resizeEvent(QResizeEvent*) override;

  private:
    class Content;
    class Ring;
    foundation::AppLanguage language_;
    int topInset_;
    foundation::ConnectionStatus status_ = foundation::ConnectionStatus::disconnected;
    bool stateSeen_ = false;
    kit::PanelCard* card_;
    Content* content_;
    Ring* ring_;
    VpnSwitch* switch_;
};

}  // namespace brenlow::shell::screens::connect
