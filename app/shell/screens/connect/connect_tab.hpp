#pragma once
// The CONNECT tab: a header with the status block and its VPN switch, the routing selector, the
// error banner after a failed connect and, while connected, the statistics panel; below it the
// node list, which moves down when the header grows. The header's backdrop and the top scrim lie
// between the two and ignore the pointer. The tab keeps no state of its own: it shows what the
// controllers publish and hands the switch to the connection controller.
#include <QWidget>
#include <functional>

#include "foundation/clock.hpp"
#include "foundation/language.hpp"
#include "foundation/node_model.hpp"

namespace brenlow::account {
class AccountNotifier;
}
namespace brenlow::connection {
class ConnectionController;
class NodeListController;
class RoutingModeController;
class StatsPoller;
}  // namespace brenlow::connection
namespace brenlow::shell::kit {
class ErrorBanner;
}

namespace brenlow::shell::screens::connect {

class NodeListPanel;
class RoutingSelector;
class StatsPanel;
class StatusBlock;

class ConnectTab : public QWidget {
  public:
    struct Deps {
        foundation::Clock& clock;
        connection::ConnectionController& controller;
        connection::NodeListController& nodes;
        connection::RoutingModeController& routing;
        connection::StatsPoller& stats;
        account::AccountNotifier& notifier;
        foundation::AppLanguage language;
        // Selects the PLAN tab.
        std::function<void()> goToPlan;
        // The page's floating snack bar.
        std::function<void(const QString& message, qint64 durationMs)> showSnack;
        int topInset = 0;
        double bottomInset = 0;
    };
    explicit ConnectTab(Deps deps, QWidget* parent = nullptr);

    // The switch action: off disconnects; on connects unless a login is needed or the
    // subscription has run out (each with its snack bar, the second then opens PLAN).
    void onVpnSwitchToggled(bool wanted);

    // The header's height by its rule (174 or 232 plus the top inset).
    int headerHeight() const;
    // Where the node list starts: the header's height, or the header's content when taller.
    int listTop() const;
    StatusBlock* statusBlock() const { return status_; }
    RoutingSelector* routingSelector() const { return routingSelector_; }
    kit::ErrorBanner* errorBanner() const { return banner_; }
    bool errorBannerShown() const;
    StatsPanel* statsPanel() const { return stats_; }
    NodeListPanel* nodeList() const { return list_; }

  protected:
    void resizeEvent(QResizeEvent*) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    class Backdrop;
    class Scrim;
    void refresh();
    void relayout();

    Deps deps_;
    foundation::ConnectionState shown_;
    bool laying_ = false;
    NodeListPanel* list_;
    Backdrop* backdrop_;
    Scrim* scrim_;
    QWidget* header_;
    StatusBlock* status_;
    RoutingSelector* routingSelector_;
    QWidget* bannerBox_;
    kit::ErrorBanner* banner_;
    StatsPanel* stats_;
};

}  // namespace brenlow::shell::screens::connect
