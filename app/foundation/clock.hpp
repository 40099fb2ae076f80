#pragma once
// The one source of time and timers for every controller of the app. Production code takes a
// Clock& and never reads the system time or starts a QTimer itself, so that a test drives a rule
// of 30 s or 300000 ms with ManualClock::advance and no real waiting.
//
// Wall time (Unix milliseconds) is for stored times and for what the user sees; in-process
// intervals (cool-downs, time-outs, de-duplication windows) use the monotonic time, which never
// goes back when the system clock is set.

#include <QDateTime>
#include <QtGlobal>

#include <functional>
#include <map>
#include <memory>

namespace brenlow::foundation {

// Cancels its timer; copies share one timer. Dropping the handle does not cancel.
class TimerHandle {
  public:
    struct State {
        bool done = false;  // fired or cancelled
        std::function<void()> on_cancel;
    };

    TimerHandle() = default;
    explicit TimerHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}

    void cancel();
    // True until the timer has fired or been cancelled.
    bool active() const { return state_ && !state_->done; }

  private:
    std::shared_ptr<State> state_;
};

class Clock {
  public:
    virtual ~Clock() = default;
    virtual qint64 wallMs() const = 0;
    virtual qint64 monotonicMs() const = 0;
    // Runs `fn` once on the event loop after `delayMs` (negative counts as 0).
    virtual TimerHandle startTimer(qint64 delayMs, std::function<void()> fn) = 0;

    QDateTime localNow() const { return QDateTime::fromMSecsSinceEpoch(wallMs()); }
};

// The system's clocks and Qt timers on the calling thread's event loop.
Clock& systemClock();

// Time that moves only when told. Timers run inside advance(), in order of their due time (ties in
// the order they were started), each seeing the clock at its due time; a timer started by a
// callback runs in the same advance() when it falls due within it.
class ManualClock final : public Clock {
  public:
    explicit ManualClock(qint64 wallStartMs = 1'700'000'000'000, qint64 monotonicStartMs = 1'000'000)
        : wall_(wallStartMs), mono_(monotonicStartMs) {}

    qint64 wallMs() const override { return wall_; }
    qint64 monotonicMs() const override { return mono_; }
    TimerHandle startTimer(qint64 delayMs, std::function<void()> fn) override;

    void advance(qint64 ms);
    // Moves only the wall clock, as when the user sets the system time.
    void setWallMs(qint64 ms) { wall_ = ms; }
    int pendingTimers() const;

  private:
    struct Pending {
        std::shared_ptr<TimerHandle::State> state;
        std::function<void()> fn;
    };
    qint64 wall_;
    qint64 mono_;
    quint64 seq_ = 0;
    std::map<std::pair<qint64, quint64>, Pending> timers_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);  // handles may outlive the clock
};

}  // namespace brenlow::foundation
