/*
 * Supplies the real clock and the hand-driven one behind Clock, and cancels their timers. Each
 * startTimer makes a State shared by the pending timer and the returned handle; firing or
 * cancelling, whichever comes first, sets done and so shuts out the other. on_cancel holds the
 * clock's own way of dropping the timer and is cleared when the timer fires.
 */
#include "foundation/clock.hpp"

#include <QElapsedTimer>
#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <limits>

namespace brenlow::foundation {

void TimerHandle::cancel() {
    if (!state_ || state_->done) return;
    state_->done = true;
    if (auto stop = std::move(state_->on_cancel)) stop();
}

namespace {

class SystemClock final : public Clock {
  public:
    SystemClock() { elapsed_.start(); }

    qint64 wallMs() const override { return QDateTime::currentMSecsSinceEpoch(); }
    qint64 monotonicMs() const override { return elapsed_.elapsed(); }

    TimerHandle startTimer(qint64 delayMs, std::function<void()> fn) override {
        auto state = std::make_shared<TimerHandle::State>();
        auto* timer = new QTimer;
        timer->setSingleShot(true);
        timer->setTimerType(Qt::PreciseTimer);
        QObject::connect(timer, &QTimer::timeout, timer, [timer, state, fn = std::move(fn)] {
            // The timer is still emitting its signal here, so it is deleted later from the event
            // loop, not at once.
            timer->deleteLater();
            if (state->done) return;
            state->done = true;
            state->on_cancel = nullptr;
            fn();
        });
        QPointer<QTimer> guard(timer);
        state->on_cancel = [guard] {
            if (guard) {
                guard->stop();
                guard->deleteLater();
            }
        };
        // QTimer takes an int; longer delays than ~24 days do not occur in the app.
        timer->start(static_cast<int>(std::clamp<qint64>(delayMs, 0, std::numeric_limits<int>::max())));
        return TimerHandle(std::move(state));
    }

  private:
    QElapsedTimer elapsed_;
};

}  // namespace

Clock& systemClock() {
    static SystemClock clock;
    return clock;
}

TimerHandle ManualClock::startTimer(qint64 delayMs, std::function<void()> fn) {
    auto state = std::make_shared<TimerHandle::State>();
    // With mono_ at 1000000, a 500 ms timer gets the key (1000500, seq); seq keeps equal due times
    // apart and in starting order.
    const auto key = std::make_pair(mono_ + std::max<qint64>(0, delayMs), seq_++);
    timers_.emplace(key, Pending{state, std::move(fn)});
    std::weak_ptr<int> alive = alive_;
    state->on_cancel = [this, alive, key] {
        if (alive.lock()) timers_.erase(key);
    };
    return TimerHandle(std::move(state));
}

void ManualClock::advance(qint64 ms) {
    const qint64 end = mono_ + std::max<qint64>(0, ms);
    while (!timers_.empty() && timers_.begin()->first.first <= end) {
        // Taken out of the map before its callback runs, so the callback may start or cancel other
        // timers.
        auto node = timers_.extract(timers_.begin());
        // The wall clock moves by the same step instead of to a set value, so a shift made with
        // setWallMs lasts.
        wall_ += node.key().first - mono_;
        mono_ = node.key().first;
        auto& p = node.mapped();
        p.state->done = true;
        p.state->on_cancel = nullptr;
        p.fn();
    }
    wall_ += end - mono_;
    mono_ = end;
}

int ManualClock::pendingTimers() const {
    return static_cast<int>(timers_.size());
}

}  // namespace brenlow::foundation
