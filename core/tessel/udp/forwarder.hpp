#pragma once
// The UDP forwarder of TUN mode: one task per engine run that takes every UDP packet the pump
// forwards, keeps one flow per FlowKey and hands each datagram to its flow. The first packet of
// a key is named (fake-IP pool, DNS answer cache or the bare address), routed, held against the
// flow caps, the node's UDP lane, the per-key failure tombstones and the node circuit, and then
// gets a flow channel and a flow task (direct or proxy). Replies never pass through here: the
// flow tasks write them to the TUN writer themselves and report their end with a FlowEnded
// notice.
//
// All table state belongs to the forwarder alone. The clock, the lane source and the start of
// flow tasks are settings, so the cap, retirement, tombstone and circuit rules run in tests
// without real time and without real lanes.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "engine/dns_answer_cache.hpp"
#include "engine/fakeip.hpp"
#include "engine/route_query.hpp"
#include "engine/router.hpp"
#include "engine/routing_profile.hpp"
#include "engine/tun/ipv4_packet.hpp"
#include "engine/tun/tun_counters.hpp"
#include "engine/tun/udp_channel.hpp"
#include "net/target.hpp"
#include "tessel/base/proxy_counters.hpp"
#include "tessel/dial/udp_lane_slot.hpp"
#include "tessel/stats/stats.hpp"
#include "tessel/udp/flow.hpp"

namespace tessel::udp {

using Clock = std::chrono::steady_clock;
using FlowEndedSender = FlowEndedChannel::Sender;

struct ForwarderLimits {
    std::size_t steady_cap = 512;
    std::size_t hard_cap = 768;
    std::size_t retired_max = 256;
    std::size_t tombstone_max = 512;
    Clock::duration idle_limit = std::chrono::seconds(180);
    Clock::duration retire_grace = std::chrono::seconds(15);
    Clock::duration tombstone_block = std::chrono::seconds(5);
    Clock::duration tombstone_age = std::chrono::seconds(60);
    Clock::duration circuit_window = std::chrono::seconds(10);
    Clock::duration circuit_open = std::chrono::seconds(15);
    Clock::duration tick = std::chrono::seconds(60);
    // How long the ended forwarder waits for its flow tasks to finish.
    Clock::duration drain = std::chrono::seconds(2);
};

// What a direct flow task is given. `remote` is where its datagrams go: the key's destination,
// or for a fake destination the real address of the name behind it.
struct DirectFlowStart {
    WriterSender writer;
    std::string key_text;
    FlowReceiver flow;
    FlowEndedSender ended;
    FlowKey key;
    engine::Ipv4 remote;
    std::uint64_t flow_id = 0;
};

struct ProxyFlowStart {
    WriterSender writer;
    net::Target target;
    std::string key_text;
    UdpLane lane;
    std::uint64_t generation = 0;
    FlowReceiver flow;
    FlowEndedSender ended;
    FlowKey key;
    std::uint64_t flow_id = 0;
};

// Starts flow tasks; must not wait.
class FlowStarter {
  public:
    virtual ~FlowStarter() = default;
    virtual void start_direct(DirectFlowStart start) = 0;
    virtual void start_proxy(ProxyFlowStart start) = 0;
};

// Each flow task on a strand of its own on the runtime behind `ex`.
class RuntimeFlowStarter final : public FlowStarter {
  public:
    explicit RuntimeFlowStarter(boost::asio::any_io_executor ex) : ex_(std::move(ex)) {}
    void start_direct(DirectFlowStart start) override;
    void start_proxy(ProxyFlowStart start) override;

  private:
    boost::asio::any_io_executor ex_;
};

// The roles pass the process's own objects; a test brings its own.
struct ForwarderEnv {
    engine::FakeIpPool& fakeips;
    engine::DnsAnswerCache& dns_cache;
    const engine::RouterSlot& routers;
    engine::RouteCounters& route_counters;
    StatsCounters& stats;
    engine::tun::TunCounters& tun;
    ProxyCounters& proxy;
    std::function<LaneCopy()> lane;
    std::function<Clock::time_point()> now = Clock::now;
    ForwarderLimits limits{};
};

struct UdpFlow {
    std::optional<std::uint64_t> proxy_generation;  // absent for a direct flow
    net::Target target;
    Clock::time_point last_activity;
    FlowSender sender;
    std::uint64_t capacity = kFlowChannelCapacity;
    engine::RouteAction action = engine::RouteAction::Direct;
    std::uint64_t flow_id = 0;
};

struct RetiredFlow {
    UdpFlow flow;
    Clock::time_point retired_at;
};

struct FlowTombstone {
    Clock::time_point last_failure;
    std::optional<Clock::time_point> blocked_until;
    std::uint8_t failures = 0;
};

struct NodeCircuit {
    bool active = false;
    std::uint64_t generation = 0;
    std::optional<Clock::time_point> open_until;
    std::optional<Clock::time_point> last_failure;
    std::uint8_t failures = 0;
};

using FlowTable = std::unordered_map<FlowKey, UdpFlow, engine::tun::FlowKeyHash>;
using TombstoneTable = std::unordered_map<FlowKey, FlowTombstone, engine::tun::FlowKeyHash>;

// Offers the payload without waiting; true when it was queued (then udpFwd +1).
bool forward_to_flow(FlowSender& sender, Payload payload, const net::Target& target, StatsCounters& stats,
                     engine::tun::TunCounters& tun);

// The forwarder's state and its per-event steps; udp_forwarder_loop feeds it.
class UdpForwarder {
  public:
    UdpForwarder(WriterSender writer, FlowStarter& starter, ForwarderEnv env);
    // The flows go with it, so every flow task sees its channel closed; the gauges drop to 0.
    ~UdpForwarder();
    UdpForwarder(const UdpForwarder&) = delete;
    UdpForwarder& operator=(const UdpForwarder&) = delete;

    void handle_packet(engine::tun::PacketView packet);
    void handle_flow_ended(FlowEnded notice);
    void tick();
    // Drops every flow and the forwarder's own notice sender: the notice channel then ends once
    // the last flow task has finished.
    void close_flows();

    FlowEndedChannel::Receiver& ended_receiver() { return ended_rx_; }

    const FlowTable& flows() const { return flows_; }
    const std::deque<RetiredFlow>& retired() const { return retired_; }
    const TombstoneTable& tombstones() const { return tombstones_; }
    const NodeCircuit& circuit() const { return circuit_; }

  private:
    struct Named {
        net::Target target;
        std::optional<std::string> name;
        engine::RouteSource source = engine::RouteSource::RawIp;
    };
    void lane_change_work();
    std::optional<Named> name_destination(const FlowKey& key, std::span<const std::uint8_t> payload);
    bool apply_caps(const net::Target& target);
    bool lane_admits(const LaneCopy& lane, const FlowKey& key, const net::Target& target,
                     engine::tun::PacketView packet, std::size_t header_length);
    void send_rejection(engine::tun::PacketView packet, std::size_t header_length);
    void count_failure(const FlowEnded& notice);
    std::size_t evict_idle_flows();
    void prune_retired_flows();
    void sweep_tombstones();
    void set_gauges();

    WriterSender writer_;
    FlowStarter& starter_;
    ForwarderEnv env_;
    FlowEndedSender ended_tx_;
    FlowEndedChannel::Receiver ended_rx_;
    FlowTable flows_;
    std::deque<RetiredFlow> retired_;
    TombstoneTable tombstones_;
    NodeCircuit circuit_;
    // Datagrams queued in the channels of this forwarder's flows (those retired or let go
    // included, until their task has taken them).
    std::shared_ptr<std::atomic<std::int64_t>> queued_ = std::make_shared<std::atomic<std::int64_t>>(0);
    std::optional<std::uint64_t> seen_generation_;
    std::uint64_t next_flow_id_ = 1;
    std::uint64_t retire_lines_ = 0;
    std::uint64_t cap_drop_lines_ = 0;
};

// The task body: runs until `udp_rx` closes. Packets are served before notices, notices before
// the maintenance tick (every 60 s, the first 60 s after the start; missed ticks are skipped).
// At the end it closes every flow and waits (up to the drain limit) until their tasks are done,
// so that none is left running once the engine has stopped.
boost::asio::awaitable<void> udp_forwarder_loop(engine::tun::UdpReceiver udp_rx, WriterSender writer_tx,
                                                ForwarderEnv env);
boost::asio::awaitable<void> udp_forwarder_loop(engine::tun::UdpReceiver udp_rx, WriterSender writer_tx,
                                                FlowStarter& starter, ForwarderEnv env);

}  // namespace tessel::udp
