#pragma once
// Where the running tessel's control API listens and the token it wants: one per app, set from
// the child's "API:" line (with the token the app gave the child) or to the service's address
// (with the service's installed token), unset when tessel stops or exits. While unset nothing is
// sent: another program could be listening on any guessed port.

#include <QString>

#include <optional>

namespace brenlow::connection {

class ControlApiBase {
  public:
    // A trimmed, non-empty base sets it; anything else unsets it (and forgets the token).
    void set(const std::optional<QString>& base, const QString& token = {});
    void unset() { set(std::nullopt); }

    const std::optional<QString>& base() const { return base_; }
    const QString& token() const { return token_; }

  private:
    std::optional<QString> base_;
    QString token_;
};

}  // namespace brenlow::connection
