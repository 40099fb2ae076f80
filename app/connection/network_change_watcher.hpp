#pragma once
// Tells the connection controller when the machine's network really changed while connected:
// changes to "no network", "other" or a VPN (our own tunnel among them) are not news, a repeat
// of the last set of kinds is not either, nothing fires within 30 s of the last firing, and a
// burst of changes fires once, 5 s after its last change.

#include <QList>

#include <functional>
#include <optional>
#include <set>

#include "connection/ports/connection_ports.hpp"
#include "foundation/clock.hpp"

namespace brenlow::connection {

enum class ConnectivityKind { none, other, vpn, wifi, ethernet, mobile, bluetooth };

// The platform's connectivity notifications.
class ConnectivitySource {
  public:
    using Listener = std::function<void(const QList<ConnectivityKind>& kinds)>;
    virtual ~ConnectivitySource() = default;
    // Starts delivering changes to `listener` until unsubscribe; returns its id.
    virtual int subscribe(Listener listener) = 0;
    virtual void unsubscribe(int id) = 0;
};

class NetworkChangeWatcher : public NetworkWatcherPort {
  public:
    NetworkChangeWatcher(foundation::Clock& clock, ConnectivitySource& source)
        : clock_(clock), source_(source) {}
    ~NetworkChangeWatcher() { stop(); }
    NetworkChangeWatcher(const NetworkChangeWatcher&) = delete;
    NetworkChangeWatcher& operator=(const NetworkChangeWatcher&) = delete;

    void start(std::function<void()> callback) override;
    void stop() override;
    // A change the app caused itself (a new tunnel) is not reported for the next 30 s.
    void markFired() override { lastFiredAt_ = clock_.monotonicMs(); }

  private:
    void onChange(const QList<ConnectivityKind>& kinds);

    foundation::Clock& clock_;
    ConnectivitySource& source_;
    std::function<void()> callback_;
    std::optional<int> subscription_;
    std::optional<std::set<ConnectivityKind>> previous_;
    std::optional<qint64> lastFiredAt_;
    foundation::TimerHandle debounce_;
};

}  // namespace brenlow::connection
