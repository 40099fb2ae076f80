/*
 * Moves packets between threads through a ring guarded by one mutex, with one condition variable
 * for data and one for room. Both ends share the state through a shared_ptr. The sender count in
 * it tells the receiver when no more packets can come, and the `open` flag tells senders that
 * nobody will read. Emptied buffers come back through recycle() to a spare list, from which
 * take_buffer() hands them out again.
 */
#include "engine/tun/writer_channel.hpp"

namespace tessel::engine::tun {

namespace {

// Buffers kept for reuse: enough for a full queue and the packets in hand, none large enough
// to pin much memory.
constexpr std::size_t kSpareBuffers = kWriterChannelCapacity + 64;
constexpr std::size_t kSpareBufferBytes = 16 * 1024;

}  // namespace

namespace detail {

struct WriterChannelState {
    // A capacity of 0 becomes 1, because push() and pop() take indexes modulo the ring size.
    explicit WriterChannelState(std::size_t c) : ring(c == 0 ? 1 : c) {}

    std::mutex mu;
    std::condition_variable data_ready;
    std::condition_variable room_ready;
    std::vector<Packet> ring;  // fixed size: the queue never allocates
    std::size_t head = 0;
    std::size_t count = 0;
    // Starts at 1 for the sender that make_writer_channel() builds, since that private constructor
    // does not count itself.
    std::size_t senders = 1;
    bool open = true;  // the receiver is there and has not closed
    bool interrupted = false;
    std::vector<Packet> spare;

    bool full() const { return count == ring.size(); }
    // The caller holds `mu` and has seen that the ring is not full, or the oldest packet would be
    // overwritten. With 4 slots, head 3 and count 2, the packet goes to slot (3 + 2) % 4 = 1.
    void push(Packet&& p) {
        ring[(head + count) % ring.size()] = std::move(p);
        ++count;
    }
    Packet pop() {
        Packet p = std::move(ring[head]);
        head = (head + 1) % ring.size();
        --count;
        return p;
    }
};

}  // namespace detail

WriterSender::WriterSender(const WriterSender& o) : st_(o.st_) {
    if (!st_) return;
    std::lock_guard lock(st_->mu);
    ++st_->senders;
}

// The parameter is already a counted copy or a moved handle; after the swap its destructor gives
// up the old channel's sender.
WriterSender& WriterSender::operator=(WriterSender o) noexcept {
    std::swap(st_, o.st_);
    return *this;
}

WriterSender::~WriterSender() {
    reset();
}

void WriterSender::reset() {
    if (!st_) return;
    bool last = false;
    {
        std::lock_guard lock(st_->mu);
        last = --st_->senders == 0;
    }
    // Only the last sender's leaving changes what recv() waits for, so earlier ones wake nobody.
    if (last) st_->data_ready.notify_all();
    st_.reset();
}

WriterSender::Sent WriterSender::send(Packet packet) {
    Sent sent;
    if (!st_) return sent;
    auto& st = *st_;
    std::unique_lock lock(st.mu);
    if (st.open && st.full()) {
        const auto began = std::chrono::steady_clock::now();
        // close() signals room_ready too, so a sender stuck on a full queue wakes and returns
        // unaccepted.
        st.room_ready.wait(lock, [&] { return !st.open || !st.full(); });
        sent.waited = std::chrono::steady_clock::now() - began;
    }
    if (!st.open) return sent;
    st.push(std::move(packet));
    lock.unlock();
    st.data_ready.notify_one();
    sent.accepted = true;
    return sent;
}

WriterSender::TrySend WriterSender::try_send(Packet& packet) {
    if (!st_) return TrySend::Closed;
    auto& st = *st_;
    {
        std::lock_guard lock(st.mu);
        if (!st.open) return TrySend::Closed;
        if (st.full()) return TrySend::Full;
        st.push(std::move(packet));
    }
    st.data_ready.notify_one();
    return TrySend::Sent;
}

Packet WriterSender::take_buffer() {
    if (st_) {
        std::lock_guard lock(st_->mu);
        if (!st_->spare.empty()) {
            Packet p = std::move(st_->spare.back());
            st_->spare.pop_back();
            return p;
        }
    }
    return {};
}

WriterReceiver& WriterReceiver::operator=(WriterReceiver&& o) noexcept {
    close();
    st_ = std::move(o.st_);
    return *this;
}

WriterReceiver::~WriterReceiver() {
    close();
}

std::optional<Packet> WriterReceiver::recv() {
    if (!st_) return std::nullopt;
    auto& st = *st_;
    std::unique_lock lock(st.mu);
    st.data_ready.wait(lock, [&] { return st.interrupted || st.count > 0 || st.senders == 0; });
    // An interruption wins over queued packets; they stay in the ring for try_recv() or close().
    if (st.interrupted || st.count == 0) return std::nullopt;
    Packet p = st.pop();
    lock.unlock();
    st.room_ready.notify_one();
    return p;
}

std::optional<Packet> WriterReceiver::try_recv() {
    if (!st_) return std::nullopt;
    auto& st = *st_;
    std::unique_lock lock(st.mu);
    if (st.count == 0) return std::nullopt;
    Packet p = st.pop();
    lock.unlock();
    st.room_ready.notify_one();
    return p;
}

void WriterReceiver::recycle(Packet packet) {
    // A buffer without capacity would save no allocation, and one above the limit would hold too
    // much memory while idle.
    if (!st_ || packet.capacity() == 0 || packet.capacity() > kSpareBufferBytes) return;
    packet.clear();
    std::lock_guard lock(st_->mu);
    if (st_->spare.size() < kSpareBuffers) st_->spare.push_back(std::move(packet));
}

std::function<void()> WriterReceiver::interrupter() const {
    // The weak pointer keeps this function from prolonging the channel's life.
    return [weak = std::weak_ptr<detail::WriterChannelState>(st_)] {
        auto st = weak.lock();
        if (!st) return;
        {
            std::lock_guard lock(st->mu);
            st->interrupted = true;
        }
        st->data_ready.notify_all();
    };
}

std::size_t WriterReceiver::close() {
    if (!st_) return 0;
    std::size_t dropped = 0;
    {
        std::lock_guard lock(st_->mu);
        st_->open = false;
        dropped = st_->count;
        while (st_->count > 0)
            (void)st_->pop();
        st_->spare.clear();
    }
    st_->room_ready.notify_all();
    st_.reset();
    return dropped;
}

std::pair<WriterSender, WriterReceiver> make_writer_channel(std::size_t capacity) {
    auto st = std::make_shared<detail::WriterChannelState>(capacity);
    return {WriterSender(st), WriterReceiver(st)};
}

}  // namespace tessel::engine::tun
