/*
 * Sends named commands with JSON parameters straight to the service dispatcher and checks the
 * replies, the recorded profile reasons and the fate of egress generations. A test sets the
 * fixture's error texts, engine behaviour or clock, sends commands through ok() or error(), then
 * reads the status and the recordings. What a switch does depends on the session the one before it
 * left, so the order of the switches inside a test matters.
 */
#include "service_fixture.hpp"
#include "support/log_capture.hpp"

#include <thread>

namespace {

using namespace service_test;
using testing_support::LogCapture;

using Dispatcher = ServiceFixture;

TEST_F(Dispatcher, CommandTableWithoutASession) {
    EXPECT_EQ(error("Stats"), "unknown method: Stats");
    EXPECT_EQ(error("restart"), "unknown method: restart");
    EXPECT_EQ(json::serialize(ok("stop")), R"({"ok":true})");
    EXPECT_TRUE(run("logs")->is_array());
    EXPECT_EQ(json::serialize(ok("latency", json::object{{"server", ""}})), R"({"ms":-1})");
    EXPECT_EQ(json::serialize(ok("latency", json::object{{"port", 80}})), R"({"ms":-1})");
    EXPECT_EQ(json::serialize(ok("urltest", json::object{{"nodes", "x"}})), R"({"results":[]})");
    EXPECT_EQ(ok("urltest", json::object{{"nodes", json::array{json::object{{"tag", "n"}}}}})["results"].as_array().size(),
              1u);

    auto status = ok("status");
    EXPECT_EQ(json::serialize(status),
              R"({"running":false,"node":"","conns":0,"tx":0,"rx":0,"dialErr":0,"lastErr":"","mode":"idle","http_port":0,"socks5_port":0})");
    auto stats = ok("stats");
    EXPECT_EQ(text_of(stats["running"]), "false");
    EXPECT_FALSE(stats.contains("statsBusy"));
    EXPECT_FALSE(stats.contains("serviceBusy"));

    // Without a session the profile is still installed, forced.
    auto profile = ok("set_routing_profile", json::object{{"config", node("127.0.0.1", 1, "tun")}});
    // Generation 7, mode "rule" and "changed" come from the fixture's fake profile install;
    // "running" tells that no session exists.
    EXPECT_EQ(json::serialize(profile), R"({"ok":true,"running":false,"generation":7,"mode":"rule","changed":true})");
    EXPECT_EQ(reasons(), std::vector<std::string>{"service_set_profile+force"});

    for (const char* name : {"switch", "set_routing_profile"}) {
        const auto e = error(name, json::object{{"config", 5}});
        EXPECT_EQ(e.rfind("bad config: ", 0), 0u) << e;
    }
    apply_error = "geosite: cannot open";
    // The node goes in bare here, without the "config" wrapper used above, and still gets as far
    // as the install.
    EXPECT_EQ(error("set_routing_profile", node("127.0.0.1", 1, "tun")), "routing profile: geosite: cannot open");
    EXPECT_EQ(text_of(ok("status")["mode"]), "idle");
}

// The same thread holds the write guard and asks for stats, so a stats call that queued for the
// lock would block for good. Instead it answers at once, marks itself busy and names the lock as
// the cause.
TEST_F(Dispatcher, StatsNeverWaitsForAHeldSessionLock) {
    ok("switch", node("127.0.0.1", 1, "proxy"));
    tessel::runtime::AsyncRwLock::WriteGuard held = rt.block_on(slot.lock.write());
    auto stats = ok("stats");
    EXPECT_EQ(text_of(stats["running"]), "true");
    EXPECT_EQ(text_of(stats["statsBusy"]), "true");
    EXPECT_EQ(text_of(stats["serviceBusy"]), "session_lock");
    held.unlock();
    stats = ok("stats");
    EXPECT_EQ(text_of(stats["running"]), "true");
    EXPECT_FALSE(stats.contains("statsBusy"));
}

// The switch runs as its own task and waits for the silent engine with the session lock held.
// engine_starts rises inside the fake engine, so a nonzero count shows the switch got that far;
// the 1 s limit leaves time for stats to look in.
TEST_F(Dispatcher, StatsIsBusyWhileASwitchWaitsForTheEngine) {
    env.routes_ready_limit = 1s;
    engine_mode = Engine::Silent;
    auto switching = tessel::runtime::spawn_task(
        rt.executor(), tessel::dispatch_command("switch", node("127.0.0.1", 1, "tun"), slot, env));
    while (engine_starts.load() == 0) std::this_thread::sleep_for(5ms);
    auto stats = ok("stats");
    EXPECT_EQ(text_of(stats["running"]), "true");
    EXPECT_EQ(text_of(stats["serviceBusy"]), "session_lock");
    // The task refers to slot and env, so it must finish before the fixture is destroyed.
    rt.block_on(switching.join());
}

TEST_F(Dispatcher, AnAbandonedSwitchStillStoresItsSession) {
    // 3 s against the requester's 50 ms, so the requester gives up while the switch still waits.
    env.routes_ready_limit = 3s;
    engine_mode = Engine::Silent;
    // The requester gives up long before the engine's wait ends; the switch goes on.
    auto gave_up = rt.block_on(tessel::runtime::with_timeout(
        tessel::dispatch_command("switch", node("127.0.0.1", 1, "tun"), slot, env), 50ms));
    EXPECT_FALSE(gave_up.has_value());
    // "status" waits behind the switch and sees its outcome: the silent engine's time-out.
    EXPECT_EQ(text_of(ok("status")["mode"]), "idle");
    EXPECT_EQ(discards(), std::vector<std::string>{"service_start_tun_routes_timeout"});
}

TEST_F(Dispatcher, SwitchPathsAndTheirProfileReasons) {
    struct Step {
        const char* server;
        std::uint16_t node_id;
        const char* mode;
        const char* reason;  // of the profile install after service_init
        const char* status_mode;
    } steps[] = {
        {"127.0.0.1", 1, "proxy", "service_init+force", "proxy"},
        {"127.0.0.2", 2, "proxy", "service_switch", "proxy"},  // another node, same mode: no rebuild
        {"127.0.0.2", 2, "tun", "service_mode_switch_tun_start", "tun"},
        {"127.0.0.3", 3, "tun", "service_switch", "tun"},
        {"127.0.0.3", 3, "proxy", "service_mode_switch_tun_stop", "proxy"},
        {"127.0.0.4", 4, "tun", "service_init+force", "tun"},  // mode and node: rebuilt
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.reason);
        ok("switch", json::object{{"config", node(s.server, s.node_id, s.mode)}});
        EXPECT_EQ(reasons().back(), s.reason);
        auto status = ok("status");
        EXPECT_EQ(text_of(status["mode"]), s.status_mode);
        EXPECT_EQ(text_of(status["node"]), std::string(s.server) + ":9");
        EXPECT_EQ(text_of(status["running"]), "true");
        // The listeners stay through every switch.
        asio::io_context io;
        asio::ip::tcp::socket sock(io);
        boost::system::error_code ec;
        sock.connect({asio::ip::address_v4::loopback(), http_port}, ec);
        EXPECT_FALSE(ec) << ec.message();
    }
    // The engine starts in row 3, when tun is turned on, and in row 6, the rebuild; the node
    // change in row 4 keeps it running.
    EXPECT_EQ(engine_starts.load(), 2);
    EXPECT_EQ(cleanups.load(), 2);  // the hot switch to proxy and the rebuild's teardown
}

// The first switch starts the tunnel and makes no probe; the next two probe .2 and .1. Twenty
// seconds later .2 is excused, but after 11 s more the probe of .1 is 31 s old and is repeated, so
// the window ends somewhere between 20 and 31 s.
TEST_F(Dispatcher, TunSwitchProbesUnlessARecentProbeVouches) {
    const bool logs = LogCapture::active();
    ok("switch", node("127.0.0.1", 1, "tun"));
    LogCapture::clear();
    ok("switch", node("127.0.0.2", 2, "tun"));
    ok("switch", node("127.0.0.1", 1, "tun"));
    EXPECT_EQ(probes.load(), 2);
    clock_now += 20s;
    ok("switch", node("127.0.0.2", 2, "tun"));  // probed 20 s ago
    EXPECT_EQ(probes.load(), 2);
    clock_now += 11s;
    ok("switch", node("127.0.0.1", 1, "tun"));  // 31 s since its probe
    EXPECT_EQ(probes.load(), 3);
    {
        std::lock_guard lock(mu);
        // The start made generation 1 and the swaps 2 to 5; a swap retires the one before it,
        // leaving 5 in use.
        EXPECT_EQ(retired, (std::vector<std::uint64_t>{1, 2, 3, 4}));
    }
    if (logs) {
        EXPECT_EQ(LogCapture::lines_with("probe_skipped=true").size(), 1u);
        EXPECT_EQ(LogCapture::lines_with("probe_skipped=false").size(), 3u);
        EXPECT_EQ(LogCapture::lines_with("[TunEgress] switched old=3 new=4 type=ovra_v2 server_ip=127.0.0.1 "
                                         "probe_skipped=true")
                      .size(),
                  1u);
    }
}

// Fails a node switch at the probe, at the profile install and at the swap. The new egress is
// discarded each time with its own reason, and the old one is not retired.
TEST_F(Dispatcher, TunSwitchFailuresKeepTheOldEgress) {
    ok("switch", node("127.0.0.1", 1, "tun"));
    LogCapture::clear();

    probe_error = "code=pre_swap_probe_failed protocol=ovra_v2";
    EXPECT_EQ(error("switch", node("127.0.0.2", 2, "tun")),
              "TUN egress probe failed before swap: code=pre_swap_probe_failed protocol=ovra_v2 "
              "old_egress_retained=true");
    probe_error.clear();

    apply_error = "geoip: bad file";
    EXPECT_EQ(error("switch", node("127.0.0.2", 2, "tun")), "routing profile: geoip: bad file");
    apply_error.clear();

    // A newer generation lands while this one is being prepared.
    auto* egress_slot = slot.session->egress_slot.get();
    // The start took generation 1 and the failed attempts 2 and 3, so this one is 4 and the hook
    // installs 14, which outranks it. The hook can lock mu because the fake preparation calls it
    // without holding mu.
    during_prepare = [this, egress_slot](std::uint64_t generation) {
        auto newer = std::make_shared<tessel::TunEgress>();
        newer->generation = generation + 10;
        newer->dialer = refusing_dialer();
        std::lock_guard lock(mu);
        slots[egress_slot] = newer;
    };
    EXPECT_EQ(error("switch", node("127.0.0.2", 2, "tun")), "stale TUN egress prepare result");
    EXPECT_EQ(discards(), (std::vector<std::string>{"service_swap_pre_probe_failed",
                                                    "service_swap_routing_profile_failed",
                                                    "service_swap_stale_generation"}));
    if (LogCapture::active()) {
        EXPECT_EQ(LogCapture::lines_with("[TunEgress] stale_swap dropped new=4 current=14").size(), 1u);
    }
    // Every failure left the session on the first node.
    EXPECT_EQ(text_of(ok("status")["node"]), "127.0.0.1:9");
    // Taken after the last command, since the callbacks and helpers lock the same non-recursive
    // mutex.
    std::lock_guard lock(mu);
    EXPECT_TRUE(retired.empty());
}

// Node and mode both change, so the old session is torn down before the new one is prepared. When
// that fails, there is nothing to go back to and the port is free.
TEST_F(Dispatcher, FailedRebuildLeavesNoSession) {
    ok("switch", node("127.0.0.1", 1, "proxy"));
    prepare_error = "resolve failed";
    EXPECT_EQ(error("switch", node("127.0.0.2", 2, "tun")), "resolve failed");
    EXPECT_EQ(text_of(ok("status")["mode"]), "idle");
    EXPECT_TRUE(can_bind(http_port));
}

// Just the mode changes, so the tunnel is added to the live proxy session, and a failed engine
// start costs the new egress alone.
TEST_F(Dispatcher, HotSwitchToTunFailureKeepsTheProxySession) {
    ok("switch", node("127.0.0.1", 1, "proxy"));
    engine_mode = Engine::ConfigureError;
    EXPECT_EQ(error("switch", node("127.0.0.1", 1, "tun")), "TUN configure_routes failed: configure_routes: no adapter");
    EXPECT_EQ(discards(), std::vector<std::string>{"service_start_tun_configure_failed"});
    EXPECT_EQ(text_of(ok("status")["mode"]), "proxy");
    // A later attempt finds no engine left behind.
    engine_mode = Engine::Ready;
    ok("switch", node("127.0.0.1", 1, "tun"));
    EXPECT_EQ(text_of(ok("status")["mode"]), "tun");
}

// The config names another node and tun mode, yet its routing_mode is what reaches the session;
// node and mode stay.
TEST_F(Dispatcher, RoutingProfileKeepsTheSessionNodeAndTakesTheRoutingMembers) {
    ok("switch", node("127.0.0.1", 1, "proxy"));
    auto other = node("127.0.0.9", 9, "tun");
    other["routing_mode"] = "global";
    auto reply = ok("set_routing_profile", other);
    EXPECT_EQ(text_of(reply["running"]), "true");
    auto status = ok("status");
    EXPECT_EQ(text_of(status["node"]), "127.0.0.1:9");
    EXPECT_EQ(text_of(status["mode"]), "proxy");
    auto config = rt.block_on(slot.session->config->copy());
    EXPECT_EQ(config.routing_mode, "global");
}

}  // namespace
