/*
 * Answers DNS queries in two stages. The caller's thread runs the policy's first step and either
 * builds the reply at once or queues a copy of the query with the remaining work. Workers take
 * questions from that queue, finish them and send the replies through the writer channel. One
 * mutex guards the queue and the stop flag, and it is not held while a question is resolved.
 */
#include "engine/tun/tun_dns_responder.hpp"

#include "engine/tun/dns_reply_packet.hpp"

namespace tessel::engine::tun {

namespace {

ByteView message_of(PacketView datagram, std::size_t h) {
    return datagram.subspan(h + kUdpHeader);
}

}  // namespace

DnsAnswerFn tun_dns_answer(const TunDnsPolicy& policy) {
    return [policy](ByteView message) { return start_tun_dns(policy, message); };
}

TunDnsResponder::TunDnsResponder(DnsAnswerFn answer, WriterSender replies, TunCounters& counters,
                                 TunDnsLimits limits)
    : answer_(std::move(answer)),
      replies_(std::move(replies)),
      counters_(counters),
      waiting_limit_(limits.waiting) {
    // Zero workers would leave queued questions without anyone to take them, so at least one is
    // started.
    const std::size_t n = limits.workers == 0 ? 1 : limits.workers;
    workers_.reserve(n);
    for (std::size_t i = 0; i < n; ++i)
        workers_.emplace_back([this] { work(); });
}

TunDnsResponder::~TunDnsResponder() {
    std::deque<Question> dropped;
    {
        std::lock_guard lock(mu_);
        // Set under the lock so that a worker between its check and its wait cannot miss the
        // wake-up. A question already taken is still finished before the join returns.
        stopping_ = true;
        dropped.swap(waiting_);
    }
    ready_.notify_all();
    for (auto& w : workers_)
        w.join();
    for (std::size_t i = 0; i < dropped.size(); ++i)
        counters_.record_pump_drop("tun_dns_stopped");
}

bool TunDnsResponder::answer_tun_dns_packet(PacketView query, std::size_t h, Packet& reply) {
    counters_.pump_in.fetch_add(1, std::memory_order_relaxed);
    auto first = answer_(message_of(query, h));
    // Without a rest the matter ends here: false then means no reply message or one that could not
    // be built.
    if (!first.rest) return first.reply && build_dns_reply_packet(query, h, *first.reply, reply);
    {
        std::lock_guard lock(mu_);
        if (waiting_.size() < waiting_limit_) {
            Packet copy = replies_.take_buffer();
            // The view is only borrowed for this call, while a worker reads the datagram later.
            copy.assign(query.begin(), query.end());
            waiting_.push_back(Question{std::move(copy), h, std::move(first.rest)});
            ready_.notify_one();
            return false;
        }
    }
    counters_.record_pump_drop("dns_queue_full");
    return false;
}

void TunDnsResponder::work() {
    for (;;) {
        Question q;
        {
            std::unique_lock lock(mu_);
            ready_.wait(lock, [&] { return stopping_ || !waiting_.empty(); });
            // Checked before the queue, so a stop wins over waiting questions.
            if (stopping_) return;
            q = std::move(waiting_.front());
            waiting_.pop_front();
        }
        const auto answer = q.rest(message_of(q.datagram, q.h));
        if (!answer) continue;
        Packet reply = replies_.take_buffer();
        if (!build_dns_reply_packet(q.datagram, q.h, *answer, reply)) continue;
        if (replies_.send(std::move(reply)).accepted)
            counters_.pump_out.fetch_add(1, std::memory_order_relaxed);
        else
            counters_.record_pump_drop("tun_write_stopped");
    }
}

}  // namespace tessel::engine::tun
