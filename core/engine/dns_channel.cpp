/*
 * Carries upstream replies from worker threads to a single waiter through a shared core that holds
 * a mutex, a queue, a sender count and a few flags. A send, or the release of the last sender,
 * wakes the waiter: a blocked thread through the condition variable, a suspended coroutine through
 * the event it left in the core. The receiver looks at the queue before it reports disconnection
 * or the deadline, so queued replies outlive their senders. Once the race is over, failure()
 * combines the denials seen by the receiver with the query flag set by the workers.
 */
#include "engine/dns_channel.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>

#include "runtime/event.hpp"
#include "runtime/timeout.hpp"

namespace tessel::engine {

struct ReplySender::Core {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<UpstreamReply> queue;
    // Raised by the constructor and lowered by release(); moving a sender leaves it unchanged.
    std::size_t senders = 0;
    bool receiver_gone = false;
    bool queried = false;
    // The waiting coroutine's wake-up, when one waits.
    std::shared_ptr<runtime::Event> wake;

    // Called with the lock held; the caller sets the returned event after unlocking.
    std::shared_ptr<runtime::Event> take_wake() { return std::exchange(wake, nullptr); }
};

namespace {

// Unlocks before waking, so that the woken waiter does not run straight into a held mutex. The
// caller's take_wake() is evaluated as an argument, thus still under the lock.
void notify(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
            std::shared_ptr<runtime::Event> wake) {
    lock.unlock();
    cv.notify_all();
    if (wake) wake->set();
}

}  // namespace

ReplySender::ReplySender(std::shared_ptr<Core> core) : core_(std::move(core)) {
    std::lock_guard lock(core_->mutex);
    ++core_->senders;
}

ReplySender& ReplySender::operator=(ReplySender&& o) noexcept {
    if (this != &o) {
        // Gives up the old channel first; if this was its last sender, that channel's receiver
        // wakes as disconnected.
        release();
        core_ = std::move(o.core_);
    }
    return *this;
}

// Needs a sender that is still attached, because the constructor locks the core without a null
// check.
ReplySender ReplySender::clone() const {
    return ReplySender(core_);
}

void ReplySender::send(UpstreamReply reply) {
    if (!core_) return;
    std::unique_lock lock(core_->mutex);
    if (core_->receiver_gone) return;
    core_->queue.push_back(std::move(reply));
    notify(lock, core_->changed, core_->take_wake());
}

void ReplySender::note_query() {
    if (!core_) return;
    std::lock_guard lock(core_->mutex);
    core_->queried = true;
}

void ReplySender::release() {
    // Emptying the member makes a second release, such as the destructor's, do nothing. The local
    // pointer keeps the core alive until the lock is gone and the waiter is notified.
    auto core = std::move(core_);
    if (!core) return;
    std::unique_lock lock(core->mutex);
    if (--core->senders == 0) notify(lock, core->changed, core->take_wake());
}

ReplyReceiver::~ReplyReceiver() {
    if (!core_) return;
    std::lock_guard lock(core_->mutex);
    core_->receiver_gone = true;
    core_->queue.clear();
}

// One denial sticks: failure() then says NoSuchName even if other replies report different errors.
std::expected<UpstreamReply, ReplyReceiver::WaitEnd> ReplyReceiver::take(UpstreamReply reply) {
    if (!reply.result && reply.result.error() == UpstreamFailure::NoSuchName) denied_ = true;
    return reply;
}

std::expected<UpstreamReply, ReplyReceiver::WaitEnd> ReplyReceiver::recv_until(Deadline deadline) {
    std::unique_lock lock(core_->mutex);
    core_->changed.wait_until(lock, deadline, [&] { return !core_->queue.empty() || core_->senders == 0; });
    if (!core_->queue.empty()) {
        auto reply = std::move(core_->queue.front());
        core_->queue.pop_front();
        return take(std::move(reply));
    }
    return std::unexpected(core_->senders == 0 ? WaitEnd::Disconnected : WaitEnd::Deadline);
}

boost::asio::awaitable<std::expected<UpstreamReply, ReplyReceiver::WaitEnd>> ReplyReceiver::async_recv_until(
    Deadline deadline) {
    for (;;) {
        std::shared_ptr<runtime::Event> wake;
        {
            // The checks and the registration of the event share one lock, so no reply can slip in
            // between them. The block closes before the co_await, so the mutex is not held while
            // suspended.
            std::lock_guard lock(core_->mutex);
            if (!core_->queue.empty()) {
                auto reply = std::move(core_->queue.front());
                core_->queue.pop_front();
                co_return take(std::move(reply));
            }
            if (core_->senders == 0) co_return std::unexpected(WaitEnd::Disconnected);
            if (std::chrono::steady_clock::now() >= deadline) co_return std::unexpected(WaitEnd::Deadline);
            wake = std::make_shared<runtime::Event>();
            core_->wake = wake;
        }
        auto woken = wake->wait();
        // The outcome is ignored because the next pass checks queue, senders and deadline afresh.
        co_await runtime::with_timeout(std::move(woken), deadline - std::chrono::steady_clock::now());
    }
}

ResolveFailure ReplyReceiver::failure() const {
    if (denied_) return ResolveFailure::NoSuchName;
    std::lock_guard lock(core_->mutex);
    return core_->queried ? ResolveFailure::Transient : ResolveFailure::NotSent;
}

std::pair<ReplySender, ReplyReceiver> make_reply_channel() {
    auto core = std::make_shared<ReplySender::Core>();
    // The count is 1 from the start, so the receiver cannot see a disconnect before workers get
    // their clones. This first sender must be released too, or a wait without replies lasts until
    // the deadline.
    ReplySender sender(core);
    return {std::move(sender), ReplyReceiver(std::move(core))};
}

}  // namespace tessel::engine
