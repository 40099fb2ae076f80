/*
 * Drives switch_node end to end against fake services and checks what a switch leaves behind: the
 * dialer in the slot, the UDP lane handed to the sink, and the closed predecessor. The callbacks
 * in the fixture count calls, inject delays or an apply error, and record lanes, while each test
 * posts JSON bodies and compares the replies. Callbacks can run on runtime threads, so the lanes
 * and delays they share with the tests are guarded by one mutex and the counters are atomic.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>

#include <boost/json.hpp>

#include "ovra2/tcp.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "runtime/timeout.hpp"
#include "tessel/console/node_switch.hpp"
#include "tessel/dial/tests/refused_open.hpp"

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace json = boost::json;
using tessel::UdpLane;

// 64 hex digits decode to the 32 bytes the edge key must have.
const std::string kEdge(64, 'e');

// The entry addresses of a node: its resolved address, after a delay chosen per call.
asio::awaitable<std::vector<std::string>> fake_collect(std::chrono::milliseconds delay, std::string resolved,
                                                       std::uint16_t port) {
    // A zero delay skips the timer, so the call finishes without waiting.
    if (delay.count() > 0) co_await tessel::runtime::sleep_for(delay);
    co_return std::vector<std::string>{resolved + ":" + std::to_string(port)};
}

// The defaults suit tun-mode tests; proxy-mode tests pass port 9 on loopback instead.
json::object ovra2_node(const char* server, std::uint16_t node_id, const char* mode = "tun",
                        std::uint16_t port = 8443) {
    return {{"type", "ovra_v2"}, {"server", server}, {"server_port", port},       {"node_id", node_id},
            {"mode", mode},      {"password", "pw"}, {"ovra_v2_edge_psk", kEdge}, {"udp_lane_mode", ""}};
}

std::string pool_server(const tessel::SharedDialer& d) {
    return std::get<tessel::ovra2::SharedOvra2Pool>(d->variant())->config->server;
}

class NodeSwitch : public ::testing::Test {
  protected:
    // All members, rt included, are initialised before this body runs, so the executor is usable
    // here although rt is declared last.
    NodeSwitch() {
        auto first = tessel::make_dialer(tessel::ovra2::new_ovra2_pool(
            rt.executor(), std::make_shared<tessel::ovra2::Ovra2ClientConfig>(),
            [](const tessel::ovra2::SharedOvra2Config& c) { return refuse_open(c); }));
        original = first;
        state = std::make_shared<tessel::ConsoleState>(tessel::config::Config{},
                                                       std::make_shared<tessel::DialerSlot>(first));
    }
    // Runs before any member is destroyed, so the runtime can still answer slot_dialer(). The slot
    // holds the last dialer switched in, or the original one; a lane's pool is separate from the
    // slot's and needs its own close.
    ~NodeSwitch() override {
        tessel::close_dialer(*slot_dialer());
        for (auto& lane : lanes)
            if (auto* uot = std::get_if<UdpLane::Ovra2Uot>(&lane.lane))
                tessel::ovra2::close_ovra2_pool(*uot->pool);
    }

    json::value do_switch(json::value body) {
        return rt.block_on(tessel::switch_node(std::move(body), state, services));
    }
    std::string error_of(json::value body) {
        auto reply = do_switch(std::move(body));
        EXPECT_TRUE(reply.is_object());
        const auto* e = reply.get_object().if_contains("error");
        // A reply without an error string comes back as a marker holding the whole reply, so a
        // failed comparison shows what was answered.
        return e && e->is_string() ? std::string(e->get_string())
                                   : "(no error: " + json::serialize(reply) + ")";
    }
    tessel::SharedDialer slot_dialer() { return rt.block_on(state->dialer_slot->current()); }
    // Compares the slot by pointer, so even a rebuilt dialer for the same node would count as a
    // change. The original pool must also still be open and the sink must have received no lane.
    void expect_untouched() {
        EXPECT_EQ(slot_dialer(), original);
        EXPECT_FALSE(std::get<tessel::ovra2::SharedOvra2Pool>(original->variant())->closed);
        std::lock_guard lock(mu);
        EXPECT_TRUE(lanes.empty());
    }

    // Guards collect_delays and lanes.
    std::mutex mu;
    std::map<std::string, std::vector<std::chrono::milliseconds>> collect_delays;  // per host, per call
    std::atomic<int> collects{0}, applies{0}, bypass_applies{0};
    // Empty means the apply succeeds. The callback reads it without the lock, so set it before the
    // switch starts.
    std::string apply_error;
    std::vector<UdpLane> lanes;
    tessel::SharedDialer original;
    std::shared_ptr<tessel::ConsoleState> state;

    tessel::ServerResolver resolver{[](std::string) -> std::optional<std::string> {
                                        return std::string("198.18.0.1");  // a fake answer only
                                    },
                                    {}};
    tessel::engine::tun::DynamicBypassTable bypass{{[this](const std::vector<std::string>&) { ++bypass_applies; }, {}}};
    tessel::ovra2::EntryRaceState entry_race;
    tessel::ovra2::ProbeOpenLimiter probe_opens{tessel::ovra2::kProbeOpenPermits, tessel::ovra2::kProbeOpenStall};
    // Initialised from resolver, bypass, entry_race and probe_opens, which must therefore stay
    // declared above it.
    tessel::DialServices services{
        resolver,
        bypass,
        [this](std::string host, std::uint16_t port, std::string resolved) {
            ++collects;
            std::chrono::milliseconds delay{0};
            {
                std::lock_guard lock(mu);
                // Each call for a host takes the next delay and an exhausted list gives zero: with
                // {0ms, 400ms} the first call waits 0 ms, the second 400 ms and a third 0 ms. The
                // lock ends with this scope, before the delay is waited out.
                auto& queue = collect_delays[host];
                if (!queue.empty()) {
                    delay = queue.front();
                    queue.erase(queue.begin());
                }
            }
            return fake_collect(delay, std::move(resolved), port);
        },
        [this](const tessel::config::Config&, bool force,
               std::string_view reason) -> std::expected<void, std::string> {
            EXPECT_FALSE(force);
            EXPECT_EQ(reason, "console_switch");
            ++applies;
            if (!apply_error.empty()) return std::unexpected(apply_error);
            return {};
        },
        tessel::UdpLaneSink{[this](UdpLane lane) {
                                std::lock_guard lock(mu);
                                lanes.push_back(std::move(lane));
                            },
                            {}},
        entry_race,
        probe_opens,
    };
    // Destroyed before the other members, which the callbacks reach through this.
    tessel::runtime::Runtime rt{4};
};

TEST_F(NodeSwitch, BadBodiesAreRefusedBeforeAnythingElse) {
    // A wrapped string, number and null, then a bare string: none of them is a config object.
    for (auto body : {json::value(json::object{{"config", "text"}}), json::value(json::object{{"config", 5}}),
                      json::value(json::object{{"config", nullptr}}), json::value("text")}) {
        const auto e = error_of(body);
        EXPECT_EQ(e.rfind("bad config: ", 0), 0u) << e;
        // The prefix has 12 characters, so a longer text proves that a reason follows it.
        EXPECT_GT(e.size(), 12u);
    }
    expect_untouched();
    EXPECT_EQ(collects + applies, 0);
}

// Walks through the failures in the order a switch meets them: node type, edge key, server
// address, then routing profile. Each must leave the slot, the original pool and the lanes alone.
TEST_F(NodeSwitch, BuildFailuresKeepTheRunningNode) {
    auto type = ovra2_node("203.0.113.1", 1);
    type["type"] = "OVRA_V2";
    EXPECT_EQ(error_of(type), "unsupported node_type ovra; expected ovra_v2 / anytls / morph");

    auto no_key = ovra2_node("203.0.113.1", 1);
    no_key.erase("ovra_v2_edge_psk");
    EXPECT_EQ(error_of(no_key), "bad ovra_v2_edge_psk: expected 32 bytes, got 0");
    EXPECT_EQ(collects, 0) << "a bad key stops before the control-address collection";

    EXPECT_EQ(error_of(ovra2_node("node.example", 1)), "no usable address for server node.example")
        << "only a fake answer is known for the name";

    apply_error = "geosite: cannot open";
    // Node id 77 appears in no other test here, which lets the loop below pick out this pool.
    // Proxy mode matters too, as it is the mode that starts pool maintenance.
    EXPECT_EQ(error_of(ovra2_node("127.0.0.1", 77, "proxy", 9)), "routing profile: geosite: cannot open");
    // Exactly one apply shows that the three earlier failures stopped before the routing profile
    // was reached.
    EXPECT_EQ(applies, 1);
    expect_untouched();
    // The dialer built for nothing is closed, so its pool maintenance does not keep it dialling.
    int built = 0;
    for (const auto& pool : tessel::ovra2::ovra2_pools()) {
        if (pool->config->node_id != 77) continue;
        ++built;
        EXPECT_TRUE(pool->closed);
    }
    // Zero is accepted as well, since the pool may already have left the list.
    EXPECT_LE(built, 1);
}

TEST_F(NodeSwitch, WrappedAndBareBodiesSwitchToTheSameNode) {
    for (auto body : {json::value(json::object{{"config", ovra2_node("203.0.113.7", 0)}}),
                      json::value(ovra2_node("203.0.113.7", 0))}) {
        // In the second round this is the dialer of the first, so switching to the same node again
        // must still build a new dialer and close the old one.
        const auto before = slot_dialer();
        EXPECT_EQ(json::serialize(do_switch(body)), R"({"ok":true})");
        const auto after = slot_dialer();
        EXPECT_NE(after, before);
        EXPECT_EQ(pool_server(after), "203.0.113.7:8443");
        EXPECT_TRUE(std::get<tessel::ovra2::SharedOvra2Pool>(before->variant())->closed)
            << "old dialer retired";
        EXPECT_FALSE(std::get<tessel::ovra2::SharedOvra2Pool>(after->variant())->maintenance_started)
            << "no pool maintenance in tun mode";
    }
    EXPECT_EQ(bypass_applies, 0) << "a switch adds no bypass route";
    std::lock_guard lock(mu);
    ASSERT_EQ(lanes.size(), 2u);
    const auto& uot = std::get<UdpLane::Ovra2Uot>(lanes.back().lane);
    EXPECT_TRUE(uot.pool->uot);
    // The body names no pool size, so this is the size the switch gives the lane's pool.
    EXPECT_EQ(uot.pool->config->pool_size, 2u);
    EXPECT_NE(uot.pool, std::get<tessel::ovra2::SharedOvra2Pool>(slot_dialer()->variant()))
        << "a pool of its own";
}

TEST_F(NodeSwitch, EveryKindSwitchesInAndRetiresItsPredecessor) {
    const std::string pub(64, '1');
    const json::object morph{
        {"type", "morph"}, {"server", "127.0.0.1"}, {"server_port", 9}, {"morph_static_pub", pub}};
    const json::object anytls{
        {"type", "anytls"}, {"server", "127.0.0.1"}, {"server_port", 9}, {"password", "pw"}};

    EXPECT_EQ(json::serialize(do_switch(morph)), R"({"ok":true})");
    const auto m = slot_dialer();
    ASSERT_EQ(m->code(), 1u);
    EXPECT_TRUE(std::get<tessel::ovra2::SharedOvra2Pool>(original->variant())->closed);
    // The body names no path, so this is the default.
    EXPECT_EQ(std::get<std::shared_ptr<tessel::morph::MorphDialer>>(m->variant())->settings.api_path,
              "/api/v3/sync");

    EXPECT_EQ(json::serialize(do_switch(anytls)), R"({"ok":true})");
    const auto a = slot_dialer();
    ASSERT_EQ(a->code(), 2u);
    // m still holds the replaced dialer, so its state can be read after the slot has moved on.
    EXPECT_TRUE(std::get<std::shared_ptr<tessel::morph::MorphDialer>>(m->variant())->cancelled);
    const auto& pool = std::get<std::shared_ptr<tessel::anytls::AnyTLSPool>>(a->variant());
    EXPECT_EQ(pool->config.pool_size, 1u) << "0 session slots count as 1";
    EXPECT_EQ(pool->config.sni, "127.0.0.1");

    auto bad_key = morph;
    bad_key["morph_static_pub"] = "zz";
    EXPECT_EQ(error_of(bad_key), "invalid digit found in string");
    EXPECT_EQ(slot_dialer(), a);

    std::lock_guard lock(mu);
    // Two lanes for three switches: the one with the bad key sent none.
    ASSERT_EQ(lanes.size(), 2u);
    EXPECT_EQ(std::get<UdpLane::Disabled>(lanes[0].lane).kind, "morph");
    EXPECT_NE(std::get<UdpLane::AnyTlsUot>(lanes[1].lane).pool, pool) << "the lane has a pool of its own";
}

TEST_F(NodeSwitch, ConcurrentSwitchesLeaveLaneAndSlotOnOneNode) {
    // a: its dialer is built at once, its lane slowly; b: its dialer slowly, its lane at once.
    // Interleaved, b's lane would land before a's although b's dialer is the one in the slot.
    collect_delays["203.0.113.1"] = {0ms, 400ms};
    collect_delays["203.0.113.2"] = {100ms, 0ms};
    auto a_body = json::value(ovra2_node("203.0.113.1", 1));
    auto b_body = json::value(ovra2_node("203.0.113.2", 2));
    // If the two switches overlapped, b would have its dialer and lane about 130 ms in, while a's
    // lane would arrive only at about 400 ms. The last lane would then be a's and the slot's
    // dialer b's. Run one after the other, the last lane and the slot belong to the same node.
    auto a = tessel::runtime::spawn_task(rt.executor(), tessel::switch_node(a_body, state, services));
    // Gives a time to begin first.
    std::this_thread::sleep_for(30ms);
    auto b = tessel::runtime::spawn_task(rt.executor(), tessel::switch_node(b_body, state, services));
    EXPECT_EQ(json::serialize(*rt.block_on(a.join())), R"({"ok":true})");
    EXPECT_EQ(json::serialize(*rt.block_on(b.join())), R"({"ok":true})");

    // Either node may end up in the slot; what counts is that the last lane names the same server.
    const auto in_slot = pool_server(slot_dialer());
    std::lock_guard lock(mu);
    ASSERT_EQ(lanes.size(), 2u);
    EXPECT_EQ(std::get<UdpLane::Ovra2Uot>(lanes.back().lane).pool->config->server, in_slot);
}

TEST_F(NodeSwitch, ProxyModeStartsPoolMaintenance) {
    // Its refills go to a closed loopback port.
    EXPECT_EQ(json::serialize(do_switch(ovra2_node("127.0.0.1", 3, "proxy", 9))), R"({"ok":true})");
    EXPECT_TRUE(std::get<tessel::ovra2::SharedOvra2Pool>(slot_dialer()->variant())->maintenance_started);
}

// Differs from build_console_dialer, which does start the keeper for an anytls node in proxy mode.
TEST_F(NodeSwitch, ProxyModeStartsNoAnyTlsWarmSlots) {
    const json::object anytls{{"type", "anytls"}, {"server", "127.0.0.1"}, {"server_port", 9},
                              {"password", "pw"},  {"mode", "proxy"}};
    EXPECT_EQ(json::serialize(do_switch(anytls)), R"({"ok":true})");
    EXPECT_FALSE(std::get<std::shared_ptr<tessel::anytls::AnyTLSPool>>(slot_dialer()->variant())->keeper_started);
}

}  // namespace
