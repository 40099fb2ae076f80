#pragma once
// Where the running tessel's control API listens and the token it wants: one per app, set from
// the child's "API:" line (with the token the app gave the child) or to the service's address
// (with the service's installed token and the check of who answers there), unset when tessel
// stops or exits. While unset nothing is sent: another program could be listening on any guessed
// port.

#include <QHostAddress>
#include <QString>

#include <functional>
#include <optional>

namespace brenlow::connection {

// Both ends of a fresh loopback connection, as this side sees them.
struct ConnectionEnds {
    QHostAddress local;
    quint16 localPort = 0;
    QHostAddress peer;
    quint16 peerPort = 0;
};

// Who answers a new connection, looked at before anything is written on it: none when it may be
// used, else why not. Runs off the event loop.
using ConnectionCheck = std::function<std::optional<QString>(const ConnectionEnds&)>;

class ControlApiBase {
  public:
    // A trimmed, non-empty base sets it; anything else unsets it (and forgets the token and check).
    void set(const std::optional<QString>& base, const QString& token = {}, ConnectionCheck check = {});
    void unset() { set(std::nullopt); }

    const std::optional<QString>& base() const { return base_; }
    const QString& token() const { return token_; }
    // Every connection to the base passes it first, when set.
    const ConnectionCheck& check() const { return check_; }

  private:
    std::optional<QString> base_;
    QString token_;
    ConnectionCheck check_;
};

}  // namespace brenlow::connection
