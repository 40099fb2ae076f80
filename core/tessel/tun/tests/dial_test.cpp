/*
 * Checks how a tunnel dial judges its target, how its failures are classified and how a dial that
 * takes long is logged. The first two tests feed tables of values to plain functions. The SlowDial
 * tests start a SlowDialGuard inside a coroutine, keep the handle of its background task and read
 * the warnings back from LogCapture. The last test drives the function built by console_tun_dial
 * over a shared dialer slot, also after the dialer in that slot was closed.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "runtime/runtime.hpp"
#include "runtime/timeout.hpp"
#include "tessel/dial/tests/proxy_test_support.hpp"
#include "tessel/tun/console_dial.hpp"
#include "tessel/tun/dial_target.hpp"
#include "tessel/tun/system_tcp.hpp"

namespace tessel::tun {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using proxy_testing::LogCapture;

TEST(TunDialTarget, ChecksTheHostAndThePort) {
    struct Case {
        net::Target target;
        std::string_view error;  // empty: accepted
    };
    const auto named = [](std::string name, std::uint16_t port) { return net::Target::named(std::move(name), port); };
    // One character over the 63 a DNS label may hold. The assertion below accepts a 63-character
    // label with the same suffix, so the refusal of long_name comes from the length alone.
    const std::string long_label(64, 'a');
    const std::string long_name = long_label + ".example";
    ASSERT_TRUE(check_dial_target(named(std::string(63, 'a') + ".example", 443)));
    const Case cases[] = {
        {named("localhost", 80), "invalid target host"},
        {named("my_host.example", 443), "invalid target host"},
        {named("-a.example", 443), "invalid target host"},
        {named(long_name, 443), "invalid target host"},
        {named("", 443), "invalid target host"},
        {named("[]", 443), "invalid target host"},
        {named("localhost", 0), "invalid target host"},
        // The host is checked without white space and brackets (and dialled as it was read);
        // every port a packet can carry is accepted.
        {named("example.com", 0), ""},
        {named("example.com", 443), ""},
        {named("203.0.113.7", 8443), ""},
        {named("::1", 443), ""},
        {named("[::1]", 443), ""},
        {named("Example.COM.", 443), ""},
        {named(" example.com ", 443), ""},
        {named("[example.com]", 443), ""},
        {named("1.2.3.4.5", 80), ""},
        {named("a-b.example", 80), ""},
    };
    for (const Case& c : cases) {
        const Status checked = check_dial_target(c.target);
        if (c.error.empty()) {
            EXPECT_TRUE(checked) << c.target.text() << ": " << checked.error().text;
        } else {
            ASSERT_FALSE(checked) << c.target.text();
            EXPECT_EQ(checked.error().kind, ErrorKind::InvalidInput) << c.target.text();
            EXPECT_EQ(checked.error().text, c.error) << c.target.text();
        }
    }
}

TEST(TunDialTarget, RecognisesOnlyAClosedPoolByItsCause) {
    struct Case {
        ErrorKind kind;
        std::string text;
        ErrorCause cause;
        bool closed;
    };
    // The first two rows differ in nothing but the cause, so a match on the kind or the text would
    // fail the second.
    const Case cases[] = {
        {ErrorKind::BrokenPipe, "ovra2 pool closed", ErrorCause::PoolClosed, true},
        {ErrorKind::BrokenPipe, "ovra2 pool closed", ErrorCause::None, false},
        {ErrorKind::Other, "ovra2 pool closed", ErrorCause::None, false},
        {ErrorKind::ConnectionRefused, "ovra2 pool closed", ErrorCause::NoIpv4, false},
        {ErrorKind::BrokenPipe, "connection reset", ErrorCause::None, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(is_pool_closed_error(IoError(c.kind, c.text, c.cause)), c.closed) << c.text;
}

class SlowDial : public ::testing::Test {
  protected:
    // The tests count captured log lines, which means nothing if another subscriber receives them.
    // A skip in SetUp also keeps the test body from running.
    void SetUp() override {
        if (!LogCapture::active()) GTEST_SKIP() << "another log subscriber was installed first";
        LogCapture::clear();
    }
    template <class Body>
    void run(Body body) {
        rt.block_on(std::move(body));
    }
    // The space after the target belongs to the pattern: it keeps a search for port 443 from also
    // matching a port such as 4430.
    static std::size_t slow_lines(std::string_view target) {
        return LogCapture::lines_with(fmt::format("[TunDialFn] slow kind=anytls-fresh target={} ", target)).size();
    }
    static bool finishes(const runtime::Task<void>& task, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!task.is_finished() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        return task.is_finished();
    }
    runtime::Runtime rt{2};
};

TEST_F(SlowDial, WarnsAtEachCheckpointOfItsSchedule) {
    // The first value of a step is the real wait, the second the elapsed time its warning reports:
    // three waits of 10 ms give lines that say 2000, 5000 and 9000 ms.
    const std::array<SlowDialStep, 3> schedule{{{10ms, 2000ms}, {10ms, 5000ms}, {10ms, 9000ms}}};
    runtime::Task<void> task;
    run([&]() -> asio::awaitable<void> {
        SlowDialGuard guard(co_await asio::this_coro::executor, "slow.example:443", schedule);
        task = guard.task();
        co_await runtime::sleep_for(20ms);
        // The guard has to stay in scope until its task is through; leaving the coroutine earlier
        // would end the schedule before the third line.
        while (!task.is_finished())
            co_await runtime::sleep_for(5ms);
    });
    const auto lines = LogCapture::lines_with("[TunDialFn] slow kind=anytls-fresh target=slow.example:443 ");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find("elapsedMs=2000"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("elapsedMs=5000"), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find("elapsedMs=9000"), std::string::npos) << lines[2];
}

TEST_F(SlowDial, EndsWithItsDialAlsoWhenTheCallerAbandonsIt) {
    // After the first warning the next step is 60 s away, so a task that ends within the 5 s
    // allowed below was stopped along with its guard and did not run out its schedule.
    const std::array<SlowDialStep, 3> schedule{{{10ms, 2000ms}, {60s, 5000ms}, {60s, 9000ms}}};
    for (const bool abandoned : {false, true}) {
        LogCapture::clear();
        runtime::Task<void> task;
        run([&]() -> asio::awaitable<void> {
            auto dial = [&]() -> asio::awaitable<void> {
                SlowDialGuard guard(co_await asio::this_coro::executor, "ends.example:443", schedule);
                task = guard.task();
                while (slow_lines("ends.example:443") == 0)
                    co_await runtime::sleep_for(5ms);
                // Outlasts the 300 ms limit, so the timeout abandons the dial here and the guard
                // is destroyed with the coroutine instead of by a normal return.
                if (abandoned) co_await runtime::sleep_for(1h);
            };
            // An abandoned dial is one whose caller's time limit passed.
            co_await runtime::with_timeout(dial(), abandoned ? 300ms : 1h);
        });
        EXPECT_TRUE(finishes(task, 5s)) << abandoned;
        EXPECT_EQ(slow_lines("ends.example:443"), 1u) << abandoned;
    }
}

TEST(ConsoleTunDial, Ovra2TargetsAreCheckedAndAClosedPoolIsReported) {
    runtime::Runtime rt{2};
    auto slot = std::make_shared<DialerSlot>(proxy_testing::refusing_dialer(rt.executor()));
    const TunDialFn dial = console_tun_dial(slot);
    const auto error_of = [&](net::Target target) {
        // Takes the function and the target by value and captures nothing, so the coroutine's
        // frame owns both while the dial is suspended.
        auto call = [](TunDialFn fn, net::Target t) -> asio::awaitable<std::optional<IoError>> {
            auto dialing = fn(std::move(t), Bytes(1, 0x16));
            auto dialed = co_await std::move(dialing);
            if (dialed) co_return std::nullopt;
            co_return dialed.error();
        };
        return rt.block_on(call(dial, std::move(target)));
    };
    // check_dial_target lets port 0 pass for a valid name, as the table above shows; this refusal
    // has a text of its own.
    const auto bad = error_of(net::Target::named("no-port.example", 0));
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->text, "bad target port");

    // A node switch closes the old pool; a dial that still reaches it fails as closed.
    const SharedDialer old = rt.block_on(slot->current());
    // Closes the dialer without replacing it in the slot, so the next dial through the same slot
    // still picks it up.
    close_dialer(*old);
    const auto closed = error_of(net::Target::named("example.com", 443));
    ASSERT_TRUE(closed);
    EXPECT_TRUE(is_pool_closed_error(*closed)) << closed->text;
}

}  // namespace
}  // namespace tessel::tun
