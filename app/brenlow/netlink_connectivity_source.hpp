#pragma once
// The network change watcher's source on Linux: the kernel's routing messages (links, addresses,
// routes) over rtnetlink. After each burst of messages it reports the kinds of the interfaces that
// carry a default route, by their link type and name: a tun, tap or wireguard device is a VPN,
// "wl*" wifi, "ww*" mobile, "bnep*" bluetooth, any other Ethernet-type link ethernet; no default
// route at all reports none.

#include <QList>
#include <QObject>
#include <QSocketNotifier>

#include <map>
#include <memory>

#include "connection/network_change_watcher.hpp"

namespace brenlow::app {

class NetlinkConnectivitySource final : public QObject, public connection::ConnectivitySource {
    Q_OBJECT

  public:
    explicit NetlinkConnectivitySource(QObject* parent = nullptr);
    ~NetlinkConnectivitySource() override;

    int subscribe(Listener listener) override;
    void unsubscribe(int id) override;

    // The kinds as the routing tables stand now.
    static QList<connection::ConnectivityKind> currentKinds();

  private:
    bool open();
    void close();
    void onReadable();

    int fd_ = -1;
    std::unique_ptr<QSocketNotifier> notifier_;
    std::map<int, Listener> listeners_;
    int nextId_ = 1;
};

}  // namespace brenlow::app
