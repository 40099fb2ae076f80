/*
 * Checks the combinators that run several awaitables together: who wins, which sides are
 * cancelled, what is thrown and which values come back. Each test builds sides with chosen delays,
 * races them inside one coroutine driven by run_race, and afterwards inspects what every side
 * recorded about its own end. The sides live in the test's frame and are changed through
 * references, so they must outlast the run.
 */
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/race.hpp"
#include "runtime/timeout.hpp"

using namespace std::chrono_literals;
using namespace tessel::runtime;
namespace asio = boost::asio;

namespace {

// Runs one coroutine on a thread of its own making and gives its exception, if any.
template <class Body>
std::exception_ptr run_race(Body body) {
    asio::io_context io;
    std::exception_ptr error;
    bool done = false;
    asio::co_spawn(io, std::move(body), [&](std::exception_ptr e) {
        done = true;
        error = e;
    });
    // Bounded, so a race that never finishes shows up as done being false and does not hang the
    // test program.
    io.run_for(10s);
    EXPECT_TRUE(done);
    return error;
}

// A side: waits `delay` (or until cancelled), notes that it ended, then throws when asked to.
struct Side {
    std::chrono::milliseconds delay;
    bool throws = false;
    bool ended = false;
    bool cancelled = false;

    asio::awaitable<void> go() {
        asio::steady_timer timer(co_await asio::this_coro::executor, delay);
        // With as_tuple a cancelled wait gives an error code and does not throw, so both flags
        // below are recorded however the wait ended.
        auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        cancelled = ec == asio::error::operation_aborted;
        ended = true;
        // The delay in the text identifies the side: one with 0ms throws "side 0".
        if (throws) throw std::runtime_error("side " + std::to_string(delay.count()));
    }
};

// An hour is far beyond the 10s that run_race allows, so such a side can end in time only by being
// cancelled.
constexpr auto kNever = std::chrono::milliseconds(std::chrono::hours(1));

TEST(Race, FirstOfNamesTheFirstSideToSucceedAndEndsTheOthersFirst) {
    struct Case {
        std::vector<Side> sides;
        std::size_t winner;
    };
    const std::vector<Case> cases{
        {{{0ms}, {kNever}}, 0},
        {{{kNever}, {0ms}}, 1},
        {{{kNever}, {kNever}, {5ms}}, 2},
        {{{kNever}, {5ms}, {kNever}, {kNever}}, 1},
        {{{kNever}, {kNever}, {kNever}, {5ms}}, 3},
        // A side that fails does not win, nor does it stop the others.
        {{{0ms, true}, {20ms}}, 1},
        {{{kNever}, {0ms, true}, {20ms}}, 2},
    };
    for (std::size_t c = 0; c < cases.size(); ++c) {
        // A copy, because go() writes to its Side and the table is const.
        auto sides = cases[c].sides;
        // No side has index 99, so a result that was never assigned cannot pass for a winner.
        std::size_t winner = 99;
        const auto error = run_race([&]() -> asio::awaitable<void> {
            switch (sides.size()) {
                case 2:
                    winner = co_await first_of(sides[0].go(), sides[1].go());
                    break;
                case 3:
                    winner = co_await first_of(sides[0].go(), sides[1].go(), sides[2].go());
                    break;
                default:
                    winner = co_await first_of(sides[0].go(), sides[1].go(), sides[2].go(), sides[3].go());
            }
            // Checked inside the coroutine, right after first_of returns: the losers must have
            // ended by then, not just by the time the context runs dry.
            for (const auto& s : sides)
                EXPECT_TRUE(s.ended) << "case " << c << ": a side still ran";
        });
        EXPECT_FALSE(error) << "case " << c;
        EXPECT_EQ(winner, cases[c].winner) << "case " << c;
        // In this table the sides that never end by themselves are exactly those that must be
        // cancelled; the others, failing ones included, run to their own delay.
        for (std::size_t i = 0; i < sides.size(); ++i)
            EXPECT_EQ(sides[i].cancelled, sides[i].delay == kNever) << "case " << c << " side " << i;
    }
}

TEST(Race, FirstOfWhereEverySideFailsThrowsTheFirstFailure) {
    // b fails at 0ms and a at 10ms, so the first failure is first in time, not in argument order.
    Side a{10ms, true}, b{0ms, true};
    const auto error = run_race([&]() -> asio::awaitable<void> { co_await first_of(a.go(), b.go()); });
    ASSERT_TRUE(error);
    std::string first;
    try {
        std::rethrow_exception(error);
    } catch (const asio::multiple_exceptions& e) {
        try {
            std::rethrow_exception(e.first_exception());
        } catch (const std::runtime_error& failure) {
            first = failure.what();
        }
    } catch (...) {
    }
    EXPECT_EQ(first, "side 0");
}

TEST(Race, AllOfWaitsForEverySideAndAFailureCancelsTheRest) {
    {
        std::vector<Side> sides{{10ms}, {0ms}, {5ms}};
        EXPECT_FALSE(run_race([&]() -> asio::awaitable<void> {
            co_await all_of(sides[0].go(), sides[1].go(), sides[2].go());
        }));
        for (const auto& s : sides)
            EXPECT_TRUE(s.ended && !s.cancelled);
    }
    {
        // The failure at 5ms must cancel both hour-long sides, one before it and one after it in
        // the argument list.
        std::vector<Side> sides{{kNever}, {5ms, true}, {kNever}};
        const auto error = run_race(
            [&]() -> asio::awaitable<void> { co_await all_of(sides[0].go(), sides[1].go(), sides[2].go()); });
        for (const auto& s : sides)
            EXPECT_TRUE(s.ended);
        EXPECT_TRUE(sides[0].cancelled && sides[2].cancelled);
        ASSERT_TRUE(error);
        // Unlike first_of, all_of passes the failure on unwrapped; multiple_exceptions does not
        // derive from runtime_error and would fail this check.
        EXPECT_THROW(std::rethrow_exception(error), std::runtime_error);  // the failure itself
    }
}

asio::awaitable<int> number_after(std::chrono::milliseconds delay, int n) {
    co_await sleep_for(delay);
    co_return n;
}

asio::awaitable<std::string> text_after(std::chrono::milliseconds delay, std::string s) {
    co_await sleep_for(delay);
    co_return s;
}

TEST(Race, TypedFormsGiveTheValuesOfTheirSides) {
    Side never{kNever};
    // A side without a value takes a std::monostate place, so positions match the argument order.
    std::variant<int, std::string, std::monostate> first;
    std::tuple<int, std::monostate, std::string> every;
    EXPECT_FALSE(run_race([&]() -> asio::awaitable<void> {
        first = co_await either(number_after(kNever, 1), text_after(5ms, "two"), never.go());
        // The text is ready before the number, yet the tuple follows the arguments and not the
        // order of completion.
        every = co_await all(number_after(5ms, 3), sleep_for(0ms), text_after(0ms, "four"));
    }));
    ASSERT_EQ(first.index(), 1u);
    EXPECT_EQ(std::get<1>(first), "two");
    EXPECT_EQ(every, std::make_tuple(3, std::monostate{}, std::string("four")));
}

}  // namespace
