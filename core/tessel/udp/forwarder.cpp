/*
 * Steers UDP packets from the tunnel into flows, one per key, and creates a flow when a key has
 * none. udp_forwarder_loop drives a UdpForwarder: a packet of a known key goes straight to its
 * flow's channel, while a new key is named, routed, held against the flow caps and the lane's
 * blocks, and then handed to the FlowStarter. Flow tasks report their end over one bounded
 * channel; the notices remove table entries and feed the tombstones and the node circuit, which
 * refuse later flows. The tables have no lock, so one task must make all the calls.
 */
#include "tessel/udp/forwarder.hpp"

#include <algorithm>
#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "anytls/dialer.hpp"
#include "ovra2/tcp.hpp"
#include "runtime/log.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timeout.hpp"
#include "runtime/yield.hpp"
#include "tessel/udp/datagram.hpp"
#include "tessel/udp/direct_flow.hpp"
#include "tessel/udp/proxy_flow_task.hpp"
#include "tessel/udp/uot_records.hpp"

namespace tessel::udp {

namespace asio = boost::asio;
namespace tun = engine::tun;
using engine::RouteAction;
using engine::RouteSource;

namespace {

constexpr const char* kForwarderLog = "ovra_engine::udp_forwarder";
// Packets and notices served in a row before the forwarder lets the other tasks of its worker
// run: a flood must not stop their timers and relays.
constexpr std::size_t kForwarderBatch = 64;

// True when the first two bytes are 198 and 18: the shift leaves 198 * 256 + 18 = 50706. An
// address starting with 198 and 19 gives 50707 and is not fake.
bool is_fake(engine::Ipv4 address) {
    return (address.to_uint() >> 16) == ((198u << 8) | 18u);
}

// Clamped at zero, so a time stamp later than `now` reads as no idle time instead of a negative
// one.
Clock::duration idle_of(Clock::time_point now, Clock::time_point last) {
    return now > last ? now - last : Clock::duration::zero();
}

bool is_uot(const LaneCopy& lane) {
    return std::holds_alternative<UdpLane::Ovra2Uot>(lane.lane.lane) ||
           std::holds_alternative<UdpLane::AnyTlsUot>(lane.lane.lane);
}

// Lines that can repeat per packet: the first and every hundredth.
bool due(std::uint64_t& count) {
    ++count;
    return count == 1 || count % 100 == 0;
}

const char* action_name(RouteAction action) {
    switch (action) {
        case RouteAction::Direct:
            return "direct";
        case RouteAction::Proxy:
            return "proxy";
        case RouteAction::Reject:
            break;
    }
    return "reject";
}

// Stops at 255, since a wrap to 0 would make a long row of failures look like none.
void saturating_inc(std::uint8_t& v) {
    if (v < 255) ++v;
}

}  // namespace

// True only when the payload was queued, and only then does udp_fwd count it. A full queue drops
// the new payload rather than making the forwarder wait, so one slow flow cannot hold up the
// others.
bool forward_to_flow(FlowSender& sender, Payload payload, const net::Target& target, StatsCounters& stats,
                     tun::TunCounters& tun) {
    switch (sender.try_send(std::move(payload))) {
        case FlowChannel::TrySend::Closed:
            TLOG_DEBUG(kForwarderLog, "[UDP-FWD] flow channel closed, dropping outbound pkt to {}",
                       target.text());
            return false;
        case FlowChannel::TrySend::Full:
            tun.record_pump_drop("udp_flow_queue_full");
            TLOG_DEBUG(kForwarderLog, "[UDP-FWD] flow queue full, dropping outbound pkt to {}",
                       target.text());
            return false;
        case FlowChannel::TrySend::Sent:
            break;
    }
    stats.udp_fwd.fetch_add(1, std::memory_order_relaxed);
    return true;
}

// The strand keeps the handlers of one flow from running at the same time, whatever threads run
// the chosen context. The task is detached: its end is known only through the FlowEnded notice.
void RuntimeFlowStarter::start_direct(DirectFlowStart start) {
    auto& io = runtime::next_worker_context(runtime::io_context_of(ex_));
    asio::co_spawn(asio::make_strand(io), udp_direct_flow(std::move(start)), asio::detached);
}

void RuntimeFlowStarter::start_proxy(ProxyFlowStart start) {
    auto& io = runtime::next_worker_context(runtime::io_context_of(ex_));
    asio::co_spawn(asio::make_strand(io), udp_proxy_flow_task(std::move(start)), asio::detached);
}

UdpForwarder::UdpForwarder(WriterSender writer, FlowStarter& starter, ForwarderEnv env)
    : writer_(std::move(writer)), starter_(starter), env_(std::move(env)) {
    // Each flow task gets a copy of ended_tx_, and the forwarder keeps one itself, so the channel
    // stays open while no flow exists.
    auto [tx, rx] = FlowEndedChannel::make(kFlowEndedCapacity);
    ended_tx_ = std::move(tx);
    ended_rx_ = std::move(rx);
    set_gauges();
}

UdpForwarder::~UdpForwarder() {
    flows_.clear();
    retired_.clear();
    // Zeros are stored directly instead of through set_gauges, which would publish whatever
    // queued_ still holds.
    env_.stats.udp_flow_count.store(0, std::memory_order_relaxed);
    env_.stats.udp_queued_packets.store(0, std::memory_order_relaxed);
}

// Dropping the entries drops the senders of their channels, which tells the flow tasks that no
// more payloads come. Giving up ended_tx_ leaves only the tasks holding the notice channel, so it
// closes when the last of them is gone; the drain in udp_forwarder_loop needs that to finish
// early.
void UdpForwarder::close_flows() {
    flows_.clear();
    retired_.clear();
    ended_tx_.reset();
    set_gauges();
}

void UdpForwarder::lane_change_work() {
    const LaneCopy copy = env_.lane();
    if (seen_generation_ == copy.generation) return;
    // Stored before the lane kind is looked at, so a generation without a pool is also examined
    // just once, although this runs for every packet.
    seen_generation_ = copy.generation;
    if (const auto* uot = std::get_if<UdpLane::Ovra2Uot>(&copy.lane.lane); uot && uot->pool) {
        ovra2::ensure_maintenance_task(uot->pool);
        ovra2::request_refill(uot->pool, 1);
        TLOG_INFO(kForwarderLog, "[UDP-Ovra2-UoT] warm pool scheduled generation={}", copy.generation);
    }
}

void UdpForwarder::handle_packet(tun::PacketView packet) {
    lane_change_work();
    prune_retired_flows();
    // Its destructor refreshes the gauges on every return below, dropped packets included.
    struct Gauges {
        UdpForwarder& f;
        ~Gauges() { f.set_gauges(); }
    } gauges{*this};

    DatagramError error{};
    const auto datagram = parse_udp_datagram(packet, &error);
    if (!datagram) {
        // Only fragments are counted as drops; packets that fail to parse for another reason
        // vanish without a record.
        if (error == DatagramError::Fragment) env_.tun.record_pump_drop("udp_fragment");
        return;
    }
    const FlowKey& key = datagram->key;
    const auto now = env_.now();
    // A known flow skips naming, routing and the lane checks: its action and lane stay those
    // chosen at its first packet, even if the router or the lane has changed since.
    if (auto it = flows_.find(key); it != flows_.end()) {
        it->second.last_activity = now;
        forward_to_flow(it->second.sender, Payload(datagram->payload.begin(), datagram->payload.end()),
                        it->second.target, env_.stats, env_.tun);
        return;
    }

    auto named = name_destination(key, datagram->payload);
    if (!named) return;

    // Route.
    engine::RouteQuery query;
    if (named->name) {
        query.host = named->name;
        query.domain = engine::normalize_domain(*named->name);
    }
    query.port = key.dst_port;
    query.address = key.dst_ip;
    query.network = engine::RouteNetwork::Udp;
    query.source = named->source;
    engine::RouteDecision decision;
    {
        // The decision is recorded before the reject check, so rejected packets show up in the
        // route counters too. The router handle is released at the end of the block.
        const auto router = engine::current_router(env_.routers);
        decision = engine::route(*router, query);
        engine::record_route(*router, query, decision, env_.route_counters);
    }
    if (decision.action == RouteAction::Reject) {
        TLOG_DEBUG(kForwarderLog, "[Route] reject udp {}", named->target.text());
        return;
    }
    RouteAction action = decision.action == RouteAction::Direct ? RouteAction::Direct : RouteAction::Proxy;
    engine::Ipv4 remote = key.dst_ip;
    if (action == RouteAction::Direct && is_fake(key.dst_ip)) {
        // A fake address leads nowhere outside the tunnel: send to a real address of the name,
        // or let the node carry the name when none is known.
        const auto real = named->name ? engine::dns_cache_get(env_.dns_cache, *named->name) : std::nullopt;
        // The cached address is tested as well, because the cache may itself hold a fake one for
        // this name.
        if (real && !is_fake(*real)) {
            remote = *real;
        } else {
            TLOG_DEBUG(kForwarderLog, "[UDP-FWD] no real address for direct {}, proxying instead",
                       named->target.text());
            action = RouteAction::Proxy;
        }
    }
    std::optional<LaneCopy> lane;
    // One copy serves the admission check, the stored generation and the start, so a lane change
    // in between cannot mix two lanes in one flow.
    if (action == RouteAction::Proxy) lane = env_.lane();

    if (!apply_caps(named->target)) return;
    if (lane && !lane_admits(*lane, key, named->target, packet, datagram->header_length)) return;

    auto [sender, receiver] = FlowChannel::make(kFlowChannelCapacity, queued_);
    // The first payload is queued before the task starts, so the task finds it waiting. If it
    // cannot be queued, no flow is created and no id is used up.
    if (!forward_to_flow(sender, Payload(datagram->payload.begin(), datagram->payload.end()), named->target,
                         env_.stats, env_.tun))
        return;

    const std::uint64_t flow_id = next_flow_id_++;
    UdpFlow flow{.proxy_generation = std::nullopt,
                 .target = named->target,
                 .last_activity = now,
                 .sender = std::move(sender),
                 .action = action,
                 .flow_id = flow_id};
    // A direct flow keeps proxy_generation empty, which is how handle_flow_ended tells the two
    // kinds apart. flow.target was copied above, so named->target can be moved from here.
    if (lane) {
        flow.proxy_generation = lane->generation;
        starter_.start_proxy(ProxyFlowStart{writer_, std::move(named->target), tun::to_string(key),
                                            std::move(lane->lane), lane->generation, std::move(receiver),
                                            ended_tx_, key, flow_id});
    } else {
        starter_.start_direct(DirectFlowStart{writer_, tun::to_string(key), std::move(receiver), ended_tx_,
                                              key, remote, flow_id});
    }
    // Storing the flow after its start is in time even if the task ends at once: its notice waits
    // in the channel until the loop has returned from this packet.
    flows_.insert_or_assign(key, std::move(flow));
}

// Tries the sources in a fixed order: the fake address table, then the DNS cache, then the bare
// address. Exactly one of the three route counters goes up per call.
std::optional<UdpForwarder::Named> UdpForwarder::name_destination(const FlowKey& key,
                                                                  std::span<const std::uint8_t> payload) {
    if (is_fake(key.dst_ip)) {
        env_.stats.udp_route_fake_ip.fetch_add(1, std::memory_order_relaxed);
        auto domain = engine::fakeip_lookup(env_.fakeips, key.dst_ip);
        // A fake address without a name cannot be reached by anyone, so the caller drops the
        // packet instead of falling back to the bare address.
        if (!domain) return std::nullopt;
        // Braces evaluate from left to right, so the target reads *domain before the next element
        // moves it away. With parentheses that order would not be guaranteed.
        return Named{net::Target::named(*domain, key.dst_port), std::move(domain), RouteSource::FakeIp};
    }
    if (auto name = engine::dns_cache_reverse_lookup(env_.dns_cache, key.dst_ip)) {
        env_.stats.udp_route_dns_cache.fetch_add(1, std::memory_order_relaxed);
        return Named{net::Target::named(*name, key.dst_port), std::move(name), RouteSource::DnsCache};
    }
    env_.stats.udp_route_raw_ip.fetch_add(1, std::memory_order_relaxed);
    if (key.dst_port == 443) {
        env_.stats.udp_raw_443.fetch_add(1, std::memory_order_relaxed);
        // Looks for a QUIC long header: the top two bits of the first byte set and a version other
        // than zero in the next four. 0xC3 followed by 00 00 00 01 counts; 0x43, a short header,
        // does not, nor does version negotiation with its zero version. This feeds a counter only
        // and has no effect on the route.
        if (payload.size() >= 5 && payload[0] >= 0xC0 &&
            (payload[1] | payload[2] | payload[3] | payload[4]) != 0)
            env_.stats.udp_quic_long_header_candidate.fetch_add(1, std::memory_order_relaxed);
    }
    return Named{net::Target::of(key.dst_ip, key.dst_port), std::nullopt, RouteSource::RawIp};
}

// Makes room for one more flow and tells whether there is any. From the steady cap on, idle flows
// are evicted first; between the two caps a flow is still admitted as a burst; at the hard cap the
// flow idle longest has to give way.
bool UdpForwarder::apply_caps(const net::Target& target) {
    const auto& limits = env_.limits;
    if (flows_.size() >= limits.steady_cap) {
        if (const auto n = evict_idle_flows(); n > 0)
            TLOG_DEBUG(kForwarderLog, "[UDP-FWD] evicted {} idle flows before creating {}", n, target.text());
    }
    if (flows_.size() >= limits.steady_cap && flows_.size() < limits.hard_cap)
        TLOG_DEBUG(kForwarderLog,
                   "[UDP-FWD] steady flow cap reached ({}), admitting burst flow for {} active={}/{}",
                   limits.steady_cap, target.text(), flows_.size(), limits.hard_cap);
    if (flows_.size() >= limits.hard_cap) {
        const auto now = env_.now();
        auto oldest = flows_.end();
        Clock::duration oldest_idle{};
        for (auto it = flows_.begin(); it != flows_.end(); ++it) {
            const auto idle = idle_of(now, it->second.last_activity);
            // The first entry is taken whatever its idle time, so a table of flows that are all
            // active still yields one. On a tie the later entry in table order wins.
            if (oldest == flows_.end() || idle >= oldest_idle) {
                oldest = it;
                oldest_idle = idle;
            }
        }
        if (oldest != flows_.end()) {
            const auto action = oldest->second.action;
            // Moving the flow to retired_ keeps its sender alive, so its task is not told to end
            // until prune_retired_flows lets go. Since the key is no longer in flows_, its next
            // packet creates a new flow.
            retired_.push_back(RetiredFlow{std::move(oldest->second), now});
            flows_.erase(oldest);
            prune_retired_flows();
            if (due(retire_lines_))
                TLOG_WARN(
                    kForwarderLog,
                    "[UDP-FWD] hard flow cap reached ({}), soft-retired oldest {} flow idleMs={} graceMs={} "
                    "before creating {}",
                    limits.hard_cap, action_name(action), whole_ms(oldest_idle),
                    whole_ms(limits.retire_grace), target.text());
        }
    }
    // One retirement is enough when the table was just full: with a hard cap of 100, 100 flows
    // become 99 and the new one fits. A table still at the cap drops the packet.
    if (flows_.size() > limits.hard_cap - 1) {
        if (due(cap_drop_lines_))
            TLOG_WARN(kForwarderLog, "[UDP-FWD] hard flow cap reached ({}), dropping packet to {}",
                      limits.hard_cap, target.text());
        return false;
    }
    return true;
}

// Decides whether a new flow may start on this lane. Ovra2Native passes unchecked, the UoT lanes
// must pass the node circuit and then the key's tombstone, and other lanes are answered with an
// ICMP rejection. Packets held back by the circuit or a tombstone get no answer, just a drop
// record.
bool UdpForwarder::lane_admits(const LaneCopy& lane, const FlowKey& key, const net::Target& target,
                               tun::PacketView packet, std::size_t header_length) {
    if (std::holds_alternative<UdpLane::Ovra2Native>(lane.lane.lane)) return true;
    if (is_uot(lane)) {
        const auto now = env_.now();
        if (circuit_.active && circuit_.generation == lane.generation) {
            if (circuit_.open_until && now < *circuit_.open_until) {
                env_.tun.record_pump_drop("uot_node_circuit");
                return false;
            }
            // The block has run out: the count starts again at zero, so one more failure does not
            // reopen the circuit at once.
            if (circuit_.open_until) {
                circuit_.open_until.reset();
                circuit_.last_failure.reset();
                circuit_.failures = 0;
            }
        } else {
            // The recorded failures belong to another generation and say nothing about this lane.
            circuit_.active = false;
            circuit_.open_until.reset();
            circuit_.last_failure.reset();
            circuit_.failures = 0;
        }
        if (auto it = tombstones_.find(key); it != tombstones_.end() && it->second.blocked_until) {
            if (now < *it->second.blocked_until) {
                env_.tun.record_pump_drop("uot_tombstone");
                return false;
            }
            // Erased together with its count, so after a block the key again needs three failures
            // to be blocked.
            tombstones_.erase(it);
        }
        return true;
    }
    if (const auto* disabled = std::get_if<UdpLane::Disabled>(&lane.lane.lane)) {
        TLOG_DEBUG(kForwarderLog, "[UDP-FWD] {} has no UDP proxy lane, rejecting packet to {}",
                   disabled->kind, target.text());
        send_rejection(packet, header_length);
        env_.tun.record_pump_drop("udp_unsupported_" + disabled->kind);
        return false;
    }
    TLOG_DEBUG(kForwarderLog, "[UDP-FWD] no active UDP proxy lane, rejecting packet to {}", target.text());
    send_rejection(packet, header_length);
    env_.tun.record_pump_drop("udp_no_proxy_lane");
    return false;
}

// Tells the application at once that the port is unreachable, so it need not wait for a reply that
// will not come. The reply is tried once and given up when the writer does not take it.
void UdpForwarder::send_rejection(tun::PacketView packet, std::size_t header_length) {
    auto reply = build_icmp_port_unreachable(packet, packet.size(), header_length);
    if (!reply) return;
    if (writer_.try_send(*reply) == WriterSender::TrySend::Sent)
        env_.tun.pump_out.fetch_add(1, std::memory_order_relaxed);
    else
        env_.tun.record_pump_drop("udp_reject_full");
}

void UdpForwarder::handle_flow_ended(FlowEnded notice) {
    if (auto it = flows_.find(notice.key); it != flows_.end()) {
        const UdpFlow& flow = it->second;
        // Matches when both are direct or both carry the same proxy generation.
        const bool same_kind = flow.proxy_generation ? notice.proxy_generation &&
                                                           *notice.proxy_generation == *flow.proxy_generation
                                                     : !notice.proxy_generation;
        // The flow id tells a late notice of an earlier flow of the key from this flow's own.
        if (same_kind && notice.flow_id == flow.flow_id) flows_.erase(it);
    }
    const auto now = env_.now();
    // Runs even when the flow is no longer in the table, so retired and evicted flows still count
    // towards the blocks.
    if (notice.failed) {
        count_failure(notice);
    } else {
        if (auto it = tombstones_.find(notice.key); it != tombstones_.end()) {
            const auto& t = it->second;
            // An end without failure clears the key's count, but a block still running stays until
            // its time is over.
            if (!(t.blocked_until && *t.blocked_until > now)) tombstones_.erase(it);
        }
        // Likewise for the node: a proxy flow of the same generation that ended without failure
        // wipes the failures counted so far, unless the circuit is open now.
        if (notice.proxy_generation && circuit_.active && circuit_.generation == *notice.proxy_generation &&
            (!circuit_.open_until || *circuit_.open_until <= now)) {
            circuit_ = NodeCircuit{};
        }
    }
    set_gauges();
}

// Counts one failure twice over: against the flow's key, for any failed flow, and against the
// node, only when the text names a stage of reaching it. The first can block one key, the second
// every new UoT flow of that generation.
void UdpForwarder::count_failure(const FlowEnded& notice) {
    const auto& limits = env_.limits;
    const auto now = env_.now();
    // Only a new key needs room. With a maximum of 4 and 4 entries, expired ones are swept first,
    // then entries are erased from the front until 3 remain, so the insert below ends at 4 again.
    if (tombstones_.size() > limits.tombstone_max - 1 && !tombstones_.contains(notice.key)) {
        sweep_tombstones();
        while (tombstones_.size() >= limits.tombstone_max)
            tombstones_.erase(tombstones_.begin());
    }
    // Leaves an existing tombstone as it is; the values given here apply to a new key only.
    auto [it, inserted] = tombstones_.try_emplace(notice.key, FlowTombstone{now, std::nullopt, 0});
    FlowTombstone& t = it->second;
    // A failure during a block, from a flow started before it, only renews last_failure; it
    // neither counts nor extends the block.
    if (t.blocked_until && now < *t.blocked_until) {
        t.last_failure = now;
    } else {
        if (t.blocked_until) {
            t.blocked_until.reset();
            t.failures = 0;
        }
        saturating_inc(t.failures);
        t.last_failure = now;
        // The first two failures only count; the third sets the block and puts the count back to
        // zero.
        if (t.failures >= 3) {
            t.failures = 0;
            t.blocked_until = now + limits.tombstone_block;
            TLOG_DEBUG(kForwarderLog, "[UDP-UoT] suppressing repeatedly failed flow for {}s",
                       std::chrono::duration_cast<std::chrono::seconds>(limits.tombstone_block).count());
        }
    }

    if (!notice.proxy_generation || !notice.failure) return;
    const std::string& failure = *notice.failure;
    const bool ovra2_stage = failure.find("ovra2_uot_stream_open_failed") != std::string::npos;
    if (!ovra2_stage && failure.find("anytls_landing_connect_failed") == std::string::npos &&
        failure.find("anytls_landing_tls_failed") == std::string::npos)
        return;
    // The window is measured from the last failure, not the first. With a window of 10 s, failures
    // 9 s apart keep adding up, while a gap of 10 s starts the count over.
    const std::uint64_t g = *notice.proxy_generation;
    if (!(circuit_.active && circuit_.generation == g) ||
        (circuit_.last_failure && now - *circuit_.last_failure >= limits.circuit_window)) {
        circuit_.active = true;
        circuit_.generation = g;
        circuit_.open_until.reset();
        circuit_.failures = 0;
    }
    if (circuit_.open_until && now < *circuit_.open_until) {
        circuit_.last_failure = now;
        return;
    }
    saturating_inc(circuit_.failures);
    circuit_.last_failure = now;
    // Five failures leave the circuit closed; the sixth opens it.
    if (circuit_.failures > 5) {
        circuit_.failures = 0;
        circuit_.open_until = now + limits.circuit_open;
        TLOG_WARN(kForwarderLog,
                  "[UDP-UoT] opening node circuit for {}s after node establishment failures: {}",
                  std::chrono::duration_cast<std::chrono::seconds>(limits.circuit_open).count(), failure);
        env_.proxy.record_dial_error(
            (ovra2_stage ? "ovra2_uot_establishment_failed: " : "anytls_uot_landing_establishment_failed: ") +
            failure);
    }
}

void UdpForwarder::tick() {
    evict_idle_flows();
    prune_retired_flows();
    sweep_tombstones();
    set_gauges();
}

std::size_t UdpForwarder::evict_idle_flows() {
    const auto now = env_.now();
    // Both sides are cut to whole seconds before comparing. With a limit of 60 s, a flow idle for
    // 59.9 s counts as 59 and stays; at 60 s it goes.
    const auto limit = std::chrono::duration_cast<std::chrono::seconds>(env_.limits.idle_limit);
    return std::erase_if(flows_, [&](const auto& entry) {
        return std::chrono::duration_cast<std::chrono::seconds>(idle_of(now, entry.second.last_activity)) >=
               limit;
    });
}

// Entries are appended as they retire, so the front is the oldest and the first loop can stop at
// one still within its grace. The second loop enforces retired_max even if that cuts a grace
// short.
void UdpForwarder::prune_retired_flows() {
    const auto now = env_.now();
    while (!retired_.empty() && idle_of(now, retired_.front().retired_at) >= env_.limits.retire_grace)
        retired_.pop_front();
    while (retired_.size() > env_.limits.retired_max)
        retired_.pop_front();
}

void UdpForwarder::sweep_tombstones() {
    const auto now = env_.now();
    std::erase_if(tombstones_, [&](const auto& entry) {
        const auto& t = entry.second;
        // Age alone is not enough: a tombstone whose block still runs is kept, or the key would be
        // let through early.
        return idle_of(now, t.last_failure) >= env_.limits.tombstone_age &&
               !(t.blocked_until && *t.blocked_until > now);
    });
}

void UdpForwarder::set_gauges() {
    // The flow channels keep the sum themselves: no walk over the table per packet.
    const std::int64_t queued = queued_->load(std::memory_order_relaxed);
    env_.stats.udp_flow_count.store(static_cast<std::int64_t>(flows_.size()), std::memory_order_relaxed);
    // A negative sum is published as 0.
    env_.stats.udp_queued_packets.store(std::max<std::int64_t>(queued, 0), std::memory_order_relaxed);
}

// ---- the task ----

namespace {

// Each wait stores what it took into its slot, so a receive that completes while the other
// waits are being cancelled never loses its item.
template <class Receiver, class T>
asio::awaitable<void> recv_into(Receiver* rx, std::optional<std::optional<T>>* slot) {
    // When another wait wins the race, this one is cancelled and may throw. Swallowing that leaves
    // the slot empty, which the loop reads as nothing received.
    try {
        auto item = co_await rx->recv();
        slot->emplace(std::move(item));
    } catch (const boost::system::system_error&) {
    }
}

asio::awaitable<void> wait_until(asio::steady_timer* timer) {
    boost::system::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace

asio::awaitable<void> udp_forwarder_loop(tun::UdpReceiver udp_rx, WriterSender writer_tx,
                                         FlowStarter& starter, ForwarderEnv env) {
    using namespace asio::experimental::awaitable_operators;
    // Both limits are copied first because env is moved into the forwarder just below.
    const auto tick_every = env.limits.tick;
    const auto drain = env.limits.drain;
    UdpForwarder forwarder(std::move(writer_tx), starter, std::move(env));
    auto& ended_rx = forwarder.ended_receiver();
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto next_tick = Clock::now() + tick_every;
    runtime::TurnBudget turns(kForwarderBatch);
    for (;;) {
        if (turns.spend()) {
            auto yielding = runtime::yield_turn();
            co_await std::move(yielding);
        }
        // Whatever is ready is served without a wait. Each hit goes back to the top, so queued
        // packets come before notices, and both come before a tick that is due.
        if (auto packet = udp_rx.try_recv()) {
            forwarder.handle_packet(*packet);
            continue;
        }
        if (auto notice = ended_rx.try_recv()) {
            forwarder.handle_flow_ended(std::move(*notice));
            continue;
        }
        if (const auto now = Clock::now(); now >= next_tick) {
            forwarder.tick();
            // Skips ticks that were missed instead of running them in a burst: with a tick every
            // 10 s, one due at 20 and the clock at 47, a single tick runs and the next is due at
            // 50.
            while (next_tick <= now)
                next_tick += tick_every;
            continue;
        }
        // The outer optional tells whether that receive completed, the inner one whether it
        // brought an item or found the channel closed.
        std::optional<std::optional<tun::Packet>> packet;
        std::optional<std::optional<FlowEnded>> notice;
        timer.expires_at(next_tick);
        // Raced with Asio's operators, not runtime::first_of (whose three sides nest): once per packet.
        co_await (recv_into(&udp_rx, &packet) || recv_into(&ended_rx, &notice) || wait_until(&timer));
        turns.waited();
        if (packet) {
            if (!*packet) break;  // the pump is gone
            forwarder.handle_packet(**packet);
        }
        // Not an else branch: both receives can complete in the same race, and each item must be
        // handled.
        if (notice && *notice) forwarder.handle_flow_ended(std::move(**notice));
    }
    // Gives the flow tasks up to `drain` to finish after their channels closed. Their notices are
    // read and thrown away, as the tables are already empty.
    forwarder.close_flows();
    const auto drain_until = Clock::now() + drain;
    while (Clock::now() < drain_until) {
        // The time left is worked out anew each round, so notices do not prolong the drain: with 5
        // s in total and one arriving after 2 s, the next wait lasts at most 3 s.
        auto next = runtime::with_timeout(ended_rx.recv(), drain_until - Clock::now());
        auto got = co_await std::move(next);
        if (!got || !*got) break;  // the limit, or the last flow task is gone
    }
}

asio::awaitable<void> udp_forwarder_loop(tun::UdpReceiver udp_rx, WriterSender writer_tx, ForwarderEnv env) {
    // The starter lives in this coroutine's frame, which stays until the inner loop is done, so
    // the reference passed on remains valid.
    RuntimeFlowStarter starter(co_await asio::this_coro::executor);
    co_await udp_forwarder_loop(std::move(udp_rx), std::move(writer_tx), starter, std::move(env));
}

}  // namespace tessel::udp
