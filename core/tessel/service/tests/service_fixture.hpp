/*
 * Runs service commands against fakes on a real runtime. run() passes a command with the session
 * slot and env to the dispatcher and blocks until the reply; on the way the dispatcher calls the
 * lambdas in env, which note what was asked in the vectors and counters below. Tests steer those
 * lambdas beforehand through the error strings, engine_mode, during_prepare and clock_now, and
 * read the recordings afterwards. The lambdas run on runtime threads, so the shared containers are
 * guarded by mu.
 */
#pragma once
// A service environment for in-process tests: real listeners on loopback, a routing profile
// and TUN engine that only record what they were asked, and egress generations whose dialers
// never reach a node.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/json.hpp>

#include "ovra2/tcp.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timeout.hpp"
#include "tessel/dial/tests/refused_open.hpp"
#include "tessel/service/service_dispatch.hpp"
#include "tessel/service/service_session.hpp"

namespace service_test {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace json = boost::json;
using tessel::SharedTunEgress;
using tessel::TunEgressSlot;

inline const std::string kEdge(64, 'e');

// A member's text, or its JSON form when it is not a string.
inline std::string text_of(const json::value& v) {
    // The boolean false gives "false" and the string tun gives "tun" without quotes, so one
    // comparison serves both.
    return v.is_string() ? std::string(v.get_string()) : json::serialize(v);
}

// A loopback port nothing listens on at the moment.
inline std::uint16_t free_port() {
    asio::io_context io;
    // Port 0 makes the system pick an unused port; the acceptor closes on return, which frees it
    // for the service.
    asio::ip::tcp::acceptor a(io, {asio::ip::address_v4::loopback(), 0});
    return a.local_endpoint().port();
}

// True when nothing holds the port. reuse_address keeps connections still winding down from making
// a released port look taken, while on Linux a live listener still fails the bind. Checking the
// last ec is enough, because bind also fails on a socket that did not open.
inline bool can_bind(std::uint16_t port) {
    asio::io_context io;
    asio::ip::tcp::acceptor a(io);
    boost::system::error_code ec;
    a.open(asio::ip::tcp::v4(), ec);
    a.set_option(asio::socket_base::reuse_address(true), ec);
    a.bind({asio::ip::address_v4::loopback(), port}, ec);
    return !ec;
}

// What a fake engine run does once started.
enum class Engine { Ready, ConfigureError, EndsEarly, Silent, ReadyThenFails };

class ServiceFixture : public ::testing::Test {
  protected:
    ServiceFixture() {
        env.routes_ready_limit = 400ms;
        env.tun_stop_pause = 5ms;
    }
    ~ServiceFixture() override {
        // The callbacks in env capture this, so the session must end here, before the members are
        // destroyed.
        rt.block_on(tessel::shutdown_session(slot));
    }

    json::object node(const char* server, std::uint16_t node_id, const char* mode) {
        return {{"type", "ovra_v2"},      {"server", server},         {"server_port", 9},
                {"node_id", node_id},     {"mode", mode},             {"password", "pw"},
                {"ovra_v2_edge_psk", kEdge}, {"udp_lane_mode", ""},   {"proxy_port", http_port},
                {"socks_port", socks_port}};
    }

    tessel::CommandReply run(std::string name, json::value params = json::object{}) {
        return rt.block_on(tessel::dispatch_command(std::move(name), std::move(params), slot, env));
    }
    // A failure is reported without ending the test, and an empty object comes back. Reading a
    // missing member with [] then inserts null, which text_of shows as "null".
    json::object ok(std::string name, json::value params = json::object{}) {
        auto r = run(name, std::move(params));
        EXPECT_TRUE(r.has_value()) << name << ": " << (r ? "" : r.error());
        return r && r->is_object() ? r->get_object() : json::object{};
    }
    // An unexpected success comes back as text too, so the failed comparison prints the reply.
    std::string error(std::string name, json::value params = json::object{}) {
        auto r = run(name, std::move(params));
        return r ? "(no error: " + json::serialize(*r) + ")" : r.error();
    }
    std::vector<std::string> reasons() {
        std::lock_guard lock(mu);
        return apply_reasons;
    }
    std::vector<std::string> discards() {
        std::lock_guard lock(mu);
        return discard_reasons;
    }

    // A real pool with a default client configuration, whose open function refuses instead of
    // connecting.
    tessel::SharedDialer refusing_dialer() {
        return tessel::make_dialer(tessel::ovra2::new_ovra2_pool(
            rt.executor(), std::make_shared<tessel::ovra2::Ovra2ClientConfig>(),
            [](const tessel::ovra2::SharedOvra2Config& c) { return refuse_open(c); }));
    }

    // The mode is read once, before the count rises, so a test that has seen engine_starts grow
    // can change engine_mode without affecting this run. options.routes_ready must not be null,
    // whatever the mode.
    asio::awaitable<tessel::Status> fake_engine(tessel::tun::TunEngineOptions options) {
        const auto mode = engine_mode.load();
        ++engine_starts;
        auto& ready = *options.routes_ready;
        switch (mode) {
        case Engine::Ready: ready.send({}); break;
        case Engine::ConfigureError:
            ready.send(std::unexpected(std::string("configure_routes: no adapter")));
            co_return tessel::fail(tessel::ErrorKind::Other, "configure_routes: no adapter");
        case Engine::EndsEarly: co_return tessel::fail(tessel::ErrorKind::Other, "adapter vanished");
        case Engine::Silent: break;
        case Engine::ReadyThenFails:
            ready.send({});
            co_return tessel::fail(tessel::ErrorKind::Other, "pump thread died");
        }
        // Ready and Silent both end up here: an hour stands for an engine that runs until it is
        // stopped.
        co_await tessel::runtime::sleep_for(1h);
        co_return tessel::Status{};
    }

    // The slot contents as the fake egress operations keep them.
    SharedTunEgress slot_egress(const TunEgressSlot* s) {
        // A slot not in the map reads as a null egress, because [] adds an empty entry.
        std::lock_guard lock(mu);
        return slots[s];
    }

    tessel::runtime::Runtime rt{4};
    // Guards the three vectors and the slots map; it is not recursive.
    std::mutex mu;
    std::vector<std::string> apply_reasons;
    std::vector<std::string> discard_reasons;
    std::vector<std::uint64_t> retired;
    std::map<const TunEgressSlot*, SharedTunEgress> slots;
    // Empty means the step succeeds; otherwise the text is returned as its error. Tests change
    // these between commands.
    std::string apply_error;
    std::string prepare_error;
    std::string probe_error;
    std::atomic<int> probes{0}, engine_starts{0}, cleanups{0}, persists{0};
    std::atomic<Engine> engine_mode{Engine::Ready};
    // fetch_add returns the old value, so the first egress is generation 1 and 0 is left to mean
    // an empty slot.
    std::atomic<std::uint64_t> generations{1};
    // Runs inside a preparation, before it returns (a concurrent newer install).
    std::function<void(std::uint64_t generation)> during_prepare;
    // Stands still unless a test moves it, so ages seen through recent are exact.
    std::chrono::steady_clock::time_point clock_now = std::chrono::steady_clock::now();

    std::uint16_t http_port = free_port();
    std::uint16_t socks_port = free_port();

    tessel::ServerResolver resolver{[](std::string) -> std::optional<std::string> { return std::string("127.0.0.1"); },
                                    {}};
    tessel::engine::tun::DynamicBypassTable bypass{{[](const std::vector<std::string>&) {}, {}}};
    tessel::ovra2::EntryRaceState entry_race;
    tessel::ovra2::ProbeOpenLimiter probe_opens{tessel::ovra2::kProbeOpenPermits, tessel::ovra2::kProbeOpenStall};
    tessel::DialServices services{
        resolver,
        bypass,
        [](std::string, std::uint16_t port, std::string resolved) -> asio::awaitable<std::vector<std::string>> {
            co_return std::vector<std::string>{resolved + ":" + std::to_string(port)};
        },
        {},
        tessel::UdpLaneSink{[](tessel::UdpLane) {}, {}},
        entry_race,
        probe_opens,
    };
    tessel::RecentUrlTests recent{[this] { return clock_now; }};
    tessel::UrlTestServices urltests{resolver, bypass,
                                     [](json::value) -> asio::awaitable<tessel::UrlTestOutcome> {
                                         co_return tessel::UrlTestOutcome{"n", 5};
                                     }};
    tessel::ServiceSessionSlot slot;
    // Comes after services, recent and urltests because members are initialised in declaration
    // order and it uses them.
    tessel::ServiceEnv env{
        services,
        [this](const tessel::config::Config&, bool force, std::string_view reason) -> tessel::engine::ApplyOutcome {
            std::lock_guard lock(mu);
            // Noted before the error check, so a failed install leaves its reason as well.
            apply_reasons.push_back(std::string(reason) + (force ? "+force" : ""));
            if (!apply_error.empty()) return std::unexpected(apply_error);
            return tessel::engine::AppliedProfile{"rule", 7, true};
        },
        [this](tessel::tun::TunEngineOptions options) { return fake_engine(std::move(options)); },
        tessel::EgressOps{
            [this] { return generations.fetch_add(1); },
            [this](tessel::config::Config config,
                   std::uint64_t generation) -> asio::awaitable<std::expected<SharedTunEgress, std::string>> {
                if (!prepare_error.empty()) co_return std::unexpected(prepare_error);
                // Called without mu held, so the hook may lock it to change slots.
                if (during_prepare) during_prepare(generation);
                auto e = std::make_shared<tessel::TunEgress>();
                e->config = std::move(config);
                e->server_ip = "127.0.0.1";
                e->dialer = refusing_dialer();
                e->generation = generation;
                co_return SharedTunEgress(e);
            },
            [this](SharedTunEgress e, std::string_view reason) {
                // Discarding is for an egress that was prepared but not put to use; retiring,
                // below, is for one that a swap replaced.
                tessel::close_dialer(*e->dialer);
                std::lock_guard lock(mu);
                discard_reasons.emplace_back(reason);
            },
            [this](SharedTunEgress e) {
                tessel::close_dialer(*e->dialer);
                std::lock_guard lock(mu);
                retired.push_back(e->generation);
            },
            [this](tessel::SharedDialer) -> asio::awaitable<std::expected<std::uint64_t, std::string>> {
                ++probes;
                if (!probe_error.empty()) co_return std::unexpected(probe_error);
                co_return std::uint64_t{42};
            },
            [](SharedTunEgress, std::string) -> asio::awaitable<void> { co_return; },
            [this](SharedTunEgress first) {
                auto s = std::make_shared<TunEgressSlot>(first);
                std::lock_guard lock(mu);
                slots[s.get()] = std::move(first);
                return s;
            },
            [this](TunEgressSlot& s) -> asio::awaitable<SharedTunEgress> { co_return slot_egress(&s); },
            [this](TunEgressSlot& s, SharedTunEgress next,
                   std::uint64_t& current_gen) -> asio::awaitable<std::optional<SharedTunEgress>> {
                std::lock_guard lock(mu);
                auto& held = slots[&s];
                // With 14 held and 4 offered, current_gen becomes 14 and the swap is refused with
                // nullopt; an equal generation is refused too. Otherwise the old egress is handed
                // back, which may be a null pointer inside a filled optional.
                current_gen = held ? held->generation : 0;
                if (held && held->generation >= next->generation) co_return std::nullopt;
                co_return std::exchange(held, std::move(next));
            },
            [](tessel::SharedTunEgressSlot) {
                return tessel::tun::TunDialFn(
                    [](tessel::net::Target, tessel::Bytes) -> asio::awaitable<tessel::Result<tessel::tun::TunDialed>> {
                        co_return tessel::fail(tessel::ErrorKind::Other, "no dial in this test");
                    });
            },
        },
        recent,
        urltests,
        [this] { ++cleanups; },
        [this] { ++persists; },
    };
};

}  // namespace service_test
