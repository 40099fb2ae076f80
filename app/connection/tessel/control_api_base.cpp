/*
 * Keeps base, token and check in step: all three are replaced together, or dropped together when
 * the base is missing or blank.
 */
#include "connection/tessel/control_api_base.hpp"

namespace brenlow::connection {

void ControlApiBase::set(const std::optional<QString>& base, const QString& token, ConnectionCheck check) {
    const QString trimmed = base ? base->trimmed() : QString();
    if (trimmed.isEmpty()) {
        base_.reset();
        token_.clear();
        check_ = nullptr;
        return;
    }
    base_ = trimmed;
    token_ = token;
    check_ = std::move(check);
}

}  // namespace brenlow::connection
