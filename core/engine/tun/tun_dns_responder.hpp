#pragma once
// The pump's step for the DNS queries that applications send into the adapter (UDP to port 53,
// any address). The policy's first step runs on the pump thread, so every answer that needs no
// upstream (AAAA, a cached or fake address, a name error, unusable queries) goes out at once.
// What waits for an upstream resolution (each bounded in time by the resolver) goes to a few
// worker threads; a worker sends its reply through the writer channel itself, so one slow name
// never stops the adapter's other traffic. At most `waiting` questions wait for a worker; beyond
// that a query is dropped and counted ("dns_queue_full"), and the application asks again.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "engine/dns_codec.hpp"
#include "engine/tun/ipv4_packet.hpp"
#include "engine/tun/tun_counters.hpp"
#include "engine/tun/writer_channel.hpp"
#include "engine/tun_dns.hpp"

namespace tessel::engine::tun {

// The answer policy's first step over a DNS message (start_tun_dns): the reply message or none,
// or the rest that a worker runs.
using DnsAnswerFn = std::function<TunDnsFirstStep(ByteView message)>;

// start_tun_dns over `policy`, whose referents must outlive every use.
DnsAnswerFn tun_dns_answer(const TunDnsPolicy& policy);

struct TunDnsLimits {
    std::size_t workers = 4;
    std::size_t waiting = 64;
};

class TunDnsResponder {
  public:
    // `replies` is the writer channel the workers send on.
    TunDnsResponder(DnsAnswerFn answer, WriterSender replies, TunCounters& counters,
                    TunDnsLimits limits = {});
    // Waits for the workers; questions still waiting are dropped ("tun_dns_stopped").
    ~TunDnsResponder();
    TunDnsResponder(const TunDnsResponder&) = delete;
    TunDnsResponder& operator=(const TunDnsResponder&) = delete;

    // One query datagram (its whole IPv4 packet, header length `h`, at least a UDP header after
    // it). True with the reply packet in `reply` when it is answered at once; false when there
    // is nothing to send now (no answer, or a worker will send it).
    // Runs on the pump thread only.
    bool answer_tun_dns_packet(PacketView query, std::size_t h, Packet& reply);

  private:
    struct Question {
        Packet datagram;
        std::size_t h = 0;
        TunDnsRest rest;
    };
    void work();

    DnsAnswerFn answer_;
    WriterSender replies_;
    TunCounters& counters_;
    const std::size_t waiting_limit_;

    std::mutex mu_;
    std::condition_variable ready_;
    std::deque<Question> waiting_;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

}  // namespace tessel::engine::tun
