/*
 * Turns a wall-clock deadline into whole seconds and lowers them by one-second timers, each tick
 * starting the next. Both startFresh() and restore() go through startUntil(). The deadline is read
 * only at the start; from then on the count follows the ticks, not the wall clock.
 */
#include "shell/screens/account/code_cooldown.hpp"

namespace brenlow::shell::screens {

namespace {
constexpr qint64 kTickMs = 1000;
}

QString sendCodeLabel(int cooldownSeconds, foundation::AppLanguage language) {
    if (cooldownSeconds < 1) return language.pick(QStringLiteral("发送验证码"), QStringLiteral("Send Code"));
    return QStringLiteral("%1s").arg(cooldownSeconds);
}

CodeCooldown::CodeCooldown(foundation::Clock& clock, std::function<void()> changed,
                           foundation::PreferenceStore* prefs, QString key)
    : clock_(clock), changed_(std::move(changed)), prefs_(prefs), key_(std::move(key)) {}

CodeCooldown::~CodeCooldown() {
    timer_.cancel();
}

void CodeCooldown::startUntil(qint64 deadlineMs, bool store) {
    const qint64 left = deadlineMs - clock_.wallMs();
    if (left <= 0) return;
    // Rounds up so that a part of a second still counts: 1 ms left gives 1, 1001 ms gives 2 and
    // 60000 ms gives 60.
    seconds_ = static_cast<int>((left + kTickMs - 1) / kTickMs);
    if (store && prefs_) prefs_->setInt(key_, deadlineMs);
    if (changed_) changed_();
    arm();
}

void CodeCooldown::startFresh() {
    startUntil(clock_.wallMs() + kCodeCooldownMs, prefs_ != nullptr);
}

void CodeCooldown::restore() {
    if (!prefs_) return;
    const qint64 deadline = prefs_->getInt(key_).value_or(0);
    if (deadline > 0) startUntil(deadline, false);
}

void CodeCooldown::stop() {
    // Leaves seconds_ as it is, so waiting() may stay true.
    timer_.cancel();
}

void CodeCooldown::arm() {
    timer_.cancel();
    timer_ = clock_.startTimer(kTickMs, [this] { tick(); });
}

void CodeCooldown::tick() {
    --seconds_;
    if (seconds_ < 1) {
        seconds_ = 0;
        timer_ = {};
        if (prefs_) prefs_->remove(key_);
    } else {
        timer_ = clock_.startTimer(kTickMs, [this] { tick(); });
    }
    if (changed_) changed_();
}

}  // namespace brenlow::shell::screens
