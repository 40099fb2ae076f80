/*
 * Drives session commands through the service fixture and checks what a start, a failed start, a
 * stop and an engine exit leave behind. The fixture's counters, reasons and discards show which
 * steps ran, while real loopback connects and binds show whether the ports are held. Tests set
 * knobs such as engine_mode, prepare_error and the ports before sending switch, so that the start
 * sees them. The table-driven tests run their cases on one fixture, so a case has to end with its
 * ports free and no session left.
 */
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "service_fixture.hpp"
#include "support/log_capture.hpp"
#include "tessel/base/proxy_counters.hpp"
#include "tessel/service/service_log.hpp"

namespace {

using namespace service_test;
using testing_support::LogCapture;

// Makes a real blocking connect from its own io_context, so it depends on nothing in the service's
// runtime. The socket closes again on return.
bool accepts(std::uint16_t port) {
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    boost::system::error_code ec;
    s.connect({asio::ip::address_v4::loopback(), port}, ec);
    return !ec;
}

// An aborted listener lets its port go at its next suspension; give it a moment.
bool released(std::uint16_t port) {
    // Up to 200 tries 10 ms apart, so a port that is never let go fails after about two seconds
    // instead of hanging the test.
    for (int i = 0; i < 200; ++i) {
        if (can_bind(port)) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

using SessionLifecycle = ServiceFixture;

TEST_F(SessionLifecycle, ProxySessionListensUntilStopAndTeardownStillCleansUp) {
    EXPECT_EQ(json::serialize(ok("switch", node("127.0.0.1", 3, "proxy"))), R"({"ok":true})");
    EXPECT_TRUE(accepts(http_port));
    EXPECT_TRUE(accepts(socks_port));
    // Proxy mode has to come up without the TUN engine.
    EXPECT_EQ(engine_starts.load(), 0);
    EXPECT_EQ(reasons(), std::vector<std::string>{"service_init+force"});

    EXPECT_EQ(json::serialize(ok("stop")), R"({"ok":true})");
    EXPECT_TRUE(released(http_port));
    EXPECT_TRUE(released(socks_port));
    // Proxy mode too: the TUN clean-up and the fake-IP save run on every teardown.
    EXPECT_EQ(cleanups.load(), 1);
    EXPECT_EQ(persists.load(), 1);
    // A second stop finds nothing.
    ok("stop");
    EXPECT_EQ(cleanups.load(), 1);
    EXPECT_EQ(text_of(ok("status")["mode"]), "idle");
}

TEST_F(SessionLifecycle, TakenPortFailsTheStartAndFreesTheOtherPort) {
    struct Case {
        const char* mode;
        bool http_taken;
        const char* prefix;
        const char* discard;
    } cases[] = {
        {"proxy", true, "HTTP proxy: ", nullptr},
        {"proxy", false, "SOCKS5 proxy: ", nullptr},
        {"tun", false, "SOCKS5 proxy: ", "service_init_listener_failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        // Fresh ports for each case keep a listener left over from the previous one from deciding
        // the result.
        http_port = free_port();
        socks_port = free_port();
        const auto taken_port = c.http_taken ? http_port : socks_port;
        asio::io_context io;
        // Binds and listens for the rest of the loop body, so the port is still occupied while
        // switch runs and while the checks below are made.
        asio::ip::tcp::acceptor taken(io, {asio::ip::address_v4::loopback(), taken_port});
        const auto e = error("switch", node("127.0.0.1", 3, c.mode));
        // rfind with position 0 is a starts-with test; the text after the prefix is left open.
        EXPECT_EQ(e.rfind(c.prefix, 0), 0u) << e;
        // The slot is read under its read lock on the service's runtime, and the guard lives until
        // the value has been taken.
        EXPECT_FALSE(rt.block_on([&]() -> asio::awaitable<bool> {
            auto g = co_await slot.lock.read();
            co_return slot.session.has_value();
        }));
        EXPECT_TRUE(released(c.http_taken ? socks_port : http_port));
        if (c.discard) {
            EXPECT_EQ(discards().back(), c.discard);
        }
        // This holds for the tun case too: a listener failure must end the start before the engine
        // is launched.
        EXPECT_EQ(engine_starts.load(), 0);
    }
}

TEST_F(SessionLifecycle, TunStartOutcomes) {
    struct Case {
        Engine engine;
        const char* error;  // nullptr: the start succeeds
        const char* discard;
    } cases[] = {
        {Engine::Ready, nullptr, nullptr},
        {Engine::ConfigureError, "TUN configure_routes failed: configure_routes: no adapter",
         "service_start_tun_configure_failed"},
        {Engine::EndsEarly, "TUN engine exited before routes were configured", "service_start_tun_exited_before_ready"},
        {Engine::Silent, "TUN routes were not configured within 400ms", "service_start_tun_routes_timeout"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.engine));
        engine_mode = c.engine;
        // Taken anew for each case, because the stop in the successful case adds a clean-up of its
        // own and an absolute count would depend on the case order.
        const int cleanups_before = cleanups.load();
        // "Proxy" is not "proxy": only the exact text builds a proxy-mode session.
        auto r = run("switch", node("127.0.0.1", 4, "Proxy"));
        if (!c.error) {
            ASSERT_TRUE(r.has_value()) << r.error();
            auto status = ok("status");
            EXPECT_EQ(text_of(status["mode"]), "tun");
            EXPECT_EQ(text_of(status["node"]), "127.0.0.1:9");
            EXPECT_EQ(text_of(status["http_port"]), std::to_string(http_port));
            EXPECT_TRUE(accepts(http_port));
            ok("stop");
            EXPECT_TRUE(released(http_port));
        } else {
            // An ASSERT, because r.error() on the next line may only be read when there is no
            // value.
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error(), c.error);
            EXPECT_EQ(discards().back(), c.discard);
            // The engine's changes are undone here, since no teardown will reach them.
            EXPECT_EQ(cleanups.load(), cleanups_before + 1);
            EXPECT_EQ(text_of(ok("status")["mode"]), "idle");
            EXPECT_TRUE(released(http_port));
            EXPECT_TRUE(released(socks_port));
        }
    }
}

TEST_F(SessionLifecycle, EngineEndingWithAnErrorIsAnAbnormalDisconnect) {
    // The process id in the name keeps parallel test runs from reading each other's log.
    const auto dir = std::filesystem::temp_directory_path() / ("svc_session_" + std::to_string(::getpid()));
    ::setenv("PROGRAMDATA", dir.c_str(), 1);
    // Drops lines captured by earlier tests, since the count further down must be exactly one.
    LogCapture::clear();
    engine_mode = Engine::ReadyThenFails;
    ok("switch", node("127.0.0.1", 5, "tun"));

    std::string text;
    // The engine fails some time after switch has returned, so the log is reread whole every 10
    // ms, for about two seconds at most, until the entry shows up.
    for (int i = 0; i < 200 && text.find("TUN_ENGINE_EXITED") == std::string::npos; ++i) {
        std::this_thread::sleep_for(10ms);
        std::ifstream in(tessel::service_log_path());
        std::stringstream ss;
        ss << in.rdbuf();
        text = ss.str();
    }
    EXPECT_NE(text.find("ERR ABNORMAL SERVICE TUN_ENGINE_EXITED: pump thread died"), std::string::npos) << text;
    if (LogCapture::active()) {
        EXPECT_EQ(LogCapture::lines_with("[Service] ERR ABNORMAL DISCONNECT: TUN_ENGINE_EXITED: pump thread died").size(),
                  1u);
    }
    // The session itself stays until the next switch or stop.
    EXPECT_EQ(text_of(ok("status")["mode"]), "tun");
    ::unsetenv("PROGRAMDATA");
    std::filesystem::remove_all(dir);
}

TEST_F(SessionLifecycle, StartResetsSessionCountersEvenWhenItFails) {
    // A leftover from an earlier session: without the reset, the stats reply below would show 5
    // instead of 0.
    tessel::proxy_counters().dial_err.store(5);
    prepare_error = "no usable address";
    EXPECT_EQ(error("switch", node("127.0.0.1", 6, "tun")), "no usable address");
    EXPECT_EQ(text_of(ok("stats")["dialErr"]), "0");
}

TEST_F(SessionLifecycle, AnyTlsDialCopyLosesEntryCandidates) {
    tessel::config::Config c;
    c.type = "anytls";
    c.anytls_entry_candidates.resize(2);
    // The type is matched by its exact text: "anytls" empties the two candidates in the copy,
    // while "AnyTLS" below keeps both.
    EXPECT_TRUE(tessel::dial_config_copy(c).anytls_entry_candidates.empty());
    c.type = "AnyTLS";
    EXPECT_EQ(tessel::dial_config_copy(c).anytls_entry_candidates.size(), 2u);
}

}  // namespace
