/*
 * Runs a latency test for each listed node and delivers the outcomes as one JSON array or as a
 * stream of text lines. Both entry points go through start_run, which prepares the targets, spawns
 * one detached worker per node and returns the receiving end of their shared channel with a
 * deadline. They then pull outcomes through next_before until it gives nothing, and close the
 * channel. The services are held by reference across suspensions, so they must outlive the run.
 */
#include "tessel/urltest/urltest_runner.hpp"

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>
#include <boost/json.hpp>

#include "runtime/log.hpp"
#include "runtime/semaphore.hpp"
#include "runtime/task.hpp"
#include "runtime/timeout.hpp"
#include "tessel/base/log_targets.hpp"
#include "tessel/base/task_executor.hpp"

namespace tessel {
namespace {

namespace json = boost::json;
using Clock = std::chrono::steady_clock;
using ResultChannel = runtime::BoundedChannel<UrlTestOutcome>;

// The `server` texts of the elements that are objects holding one, in list order.
std::vector<std::string> server_texts(const json::array& nodes) {
    std::vector<std::string> out;
    for (const auto& node : nodes) {
        if (!node.is_object()) continue;
        // if_contains gives null for a missing key, so a node without a server is skipped rather
        // than raising an error. Repeated servers stay in the list.
        const auto* server = node.get_object().if_contains("server");
        if (server && server->is_string()) out.emplace_back(server->get_string());
    }
    return out;
}

// Every worker sends exactly once into a channel with room for all of them, so the send never
// waits; the permit is given back only after it.
boost::asio::awaitable<void> urltest_worker(json::value node,
                                            std::shared_ptr<runtime::AsyncSemaphore> permits,
                                            ResultChannel::Sender tx, UrlTestFn test) {
    auto permit = co_await permits->acquire();
    auto outcome = co_await test(std::move(node));
    tx.try_send(std::move(outcome));
}

// The deadline is a fixed point in time, so all reads share one window instead of each result
// restarting it.
struct Run {
    ResultChannel::Receiver results;
    Clock::time_point deadline;
};

boost::asio::awaitable<Run> start_run(json::array nodes, bool tun, UrlTestServices& services) {
    // Passes a copy, since the nodes are still needed below. The routes must be in place before
    // the first worker connects.
    if (tun) co_await prepare_urltest_targets(nodes, services);
    // Fills the host cache before the tests start, so that their own resolutions are hits.
    const auto servers = server_texts(nodes);
    for (const auto& server : servers)
        co_await urltest_resolve(server, services.resolver);

    const auto ex = runtime_executor(co_await boost::asio::this_coro::executor);
    auto permits = std::make_shared<runtime::AsyncSemaphore>(services.parallel);
    // One slot more than there are workers: 3 nodes give 4 slots, and an empty list still gives 1.
    auto channel = ResultChannel::make(nodes.size() + 1);
    for (auto& node : nodes) {
        auto worker = urltest_worker(std::move(node), permits, channel.first, services.test_node);
        runtime::spawn_task(ex, std::move(worker));
    }
    // Drops the run's own sender. Otherwise the channel would still have a sender after the last
    // worker finished, and readers would wait out the whole window.
    channel.first.reset();
    // The window opens only now, so time spent resolving is not charged to it, but waiting for a
    // permit is: with 120 nodes and 50 permits, 70 workers queue while it runs.
    co_return Run{std::move(channel.second), Clock::now() + services.window};
}

// The next result before the deadline; nothing once the deadline has passed or every worker
// has reported.
boost::asio::awaitable<std::optional<UrlTestOutcome>> next_before(Run& run) {
    const auto now = Clock::now();
    if (now >= run.deadline) co_return std::nullopt;
    auto next = run.results.recv();
    auto got = co_await runtime::with_timeout(std::move(next), run.deadline - now);
    if (!got) co_return std::nullopt;
    // The inner optional is empty when the channel has ended, which stops the caller's loop just
    // as a timeout does.
    co_return std::move(*got);
}

}  // namespace

json::object urltest_result(const UrlTestOutcome& outcome) {
    json::object o;
    o["ms"] = outcome.ms;
    o["tag"] = outcome.tag;
    return o;
}

std::string urltest_stream_line(const UrlTestOutcome& outcome) {
    // Serializing the tag escapes quotes and line feeds, so one outcome always stays on one line.
    return fmt::format("{{\"tag\":{},\"ms\":{}}}\n", json::serialize(json::string(outcome.tag)), outcome.ms);
}

boost::asio::awaitable<void> prepare_urltest_targets(json::array nodes, UrlTestServices& services) {
    const auto servers = server_texts(nodes);
    std::vector<std::string> addresses;
    for (const auto& server : servers) {
        auto address = co_await urltest_resolve(server, services.resolver);
        if (is_usable_ipv4(address)) addresses.push_back(std::move(address));
    }
    std::sort(addresses.begin(), addresses.end());
    // unique removes only adjacent repeats, hence the sort before it.
    addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
    if (addresses.empty()) co_return;
    auto lease = engine::tun::acquire_bypass_routes(services.bypass, addresses);
    const auto ex = runtime_executor(co_await boost::asio::this_coro::executor);
    // Not awaited: the lease is handed over with its hold time, and the tests can start while the
    // routes are still held.
    engine::tun::release_bypass_routes(ex, services.bypass, std::move(lease), services.bypass_hold);
}

boost::asio::awaitable<json::array> urltest_batch(json::array nodes, bool tun, UrlTestServices& services) {
    auto run = co_await start_run(std::move(nodes), tun, services);
    std::vector<UrlTestOutcome> outcomes;
    while (auto outcome = co_await next_before(run))
        outcomes.push_back(std::move(*outcome));
    // What arrived just as the deadline passed still counts.
    while (auto outcome = run.results.try_recv())
        outcomes.push_back(std::move(*outcome));
    run.results.close();

    json::array results;
    std::size_t ok = 0;
    std::string texts;
    for (const auto& o : outcomes) {
        results.push_back(urltest_result(o));
        // Failed tests stay in the returned array but out of the log's ok count and texts. The
        // total counts outcomes received, not nodes given: 10 nodes with 7 reports, one failed,
        // log 6/7.
        if (o.ms < 1) continue;
        ++ok;
        if (!texts.empty()) texts += ' ';
        texts += fmt::format("{}: {}ms", o.tag, o.ms);
    }
    TLOG_INFO(kTarget, "[URLTest] {}/{} ok | {}", ok, results.size(), texts);
    co_return results;
}

boost::asio::awaitable<void> urltest_stream_task(json::array nodes, LineChannel::Sender lines, bool tun,
                                                 UrlTestServices& services) {
    auto run = co_await start_run(std::move(nodes), tun, services);
    while (auto outcome = co_await next_before(run)) {
        auto line = urltest_stream_line(*outcome);
        // A false result means the reader is gone, so the remaining outcomes are abandoned.
        if (!co_await lines.send(std::move(line))) break;
    }
    run.results.close();
}

}  // namespace tessel
