#include "tessel/udp/direct_flow.hpp"

#include <chrono>
#include <tuple>
#include <vector>

#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/event.hpp"
#include "runtime/log.hpp"
#include "runtime/task.hpp"
#include "runtime/timeout.hpp"
#include "runtime/yield.hpp"
#include "tessel/stats/stats.hpp"
#include "tessel/udp/direct_socket.hpp"
#include "tessel/udp/flow_wait.hpp"
#include "tessel/udp/relay_constants.hpp"
#include "tessel/udp/reply_packet.hpp"

namespace tessel::udp {

namespace asio = boost::asio;
namespace tun = engine::tun;
using asio::ip::udp;

namespace {

constexpr auto kIdleLimit = std::chrono::seconds(180);
// Datagrams sent in a row before the send side lets the other tasks of its worker run: a flow
// fed faster than it sends must not stop its own receive side and the flows beside it.
constexpr std::size_t kDirectSendBatch = 64;

using Received = std::tuple<boost::system::error_code, std::size_t>;

}  // namespace

asio::awaitable<void> udp_direct_recv_loop(WriterSender writer, std::shared_ptr<udp::socket> socket,
                                           FlowKey key, std::shared_ptr<runtime::Event> broken) {
    std::vector<std::uint8_t> buffer(kReceiveBuffer);
    auto& proxy = proxy_counters();
    auto& stats = stats_counters();
    auto& tun = engine::tun::tun_counters();
    for (;;) {
        auto receiving = socket->async_receive(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
        auto timed = runtime::with_timeout(std::move(receiving), kIdleLimit);
        std::optional<Received> got = co_await std::move(timed);
        if (!got) co_return;
        const auto [ec, n] = *got;
        if (ec && is_icmp_error(ec)) {
            // The report of an earlier datagram (a port not yet open, a route gone for a
            // while): the replies to later ones must still come through.
            stats.udp_direct_icmp_errors.fetch_add(1, std::memory_order_relaxed);
            continue;
        }
        if (ec) {
            // A socket that cannot receive any more: the flow ends, so that the next datagram
            // of the key builds a new one instead of going out with its replies lost.
            if (ec != asio::error::operation_aborted) {
                TLOG_DEBUG(kRelayLog, "[UDP-FWD-DIRECT] flow {} ended: {}", tun::to_string(key),
                           IoError::from_error_code(ec).text);
                if (broken) broken->set();
            }
            co_return;
        }
        if (n > kMaxReplyPayload) continue;  // cannot travel in one IPv4 packet
        auto packet = build_udp_packet(key.dst_ip, key.dst_port, key.src_ip, key.src_port,
                                       std::span<const std::uint8_t>(buffer.data(), n));
        auto sending = send_reply_to_tun(std::move(packet), writer);
        switch (co_await std::move(sending)) {
            case ReplySend::Sent:
                proxy.rx.fetch_add(n, std::memory_order_relaxed);
                tun.pump_out.fetch_add(1, std::memory_order_relaxed);
                break;
            case ReplySend::Full:
                tun.record_pump_drop("udp_direct_tun_full");
                break;
            case ReplySend::Closed:
                co_return;
        }
    }
}

namespace {

// The socket, connected to `remote`, or the error that prevented it.
asio::awaitable<Result<std::shared_ptr<udp::socket>>> open_direct_socket(udp::endpoint remote) {
    auto bound = bind_direct_udp_socket(co_await asio::this_coro::executor);
    if (!bound) co_return fail(bound.error());
    auto socket = std::make_shared<udp::socket>(std::move(*bound));
    boost::system::error_code ec;
    socket->connect(remote, ec);
    if (ec) co_return fail(IoError::from_error_code(ec));
    co_return socket;
}

// Counts what reaches the flow's port from elsewhere than its destination, until aborted. Only
// the count matters: one byte of each datagram is read.
asio::awaitable<void> count_foreign_datagrams(std::shared_ptr<udp::socket> sharer) {
    auto& stats = stats_counters();
    std::array<std::uint8_t, 1> scrap{};
    for (;;) {
        auto [ec, n] =
            co_await sharer->async_receive(asio::buffer(scrap), asio::as_tuple(asio::use_awaitable));
        (void)n;
        if (ec && !is_icmp_error(ec) && ec != asio::error::message_size) co_return;
        if (!ec) stats.udp_direct_foreign_source.fetch_add(1, std::memory_order_relaxed);
    }
}

}  // namespace

asio::awaitable<void> udp_direct_flow(DirectFlowStart start) {
    const FlowKey key = start.key;
    auto opening = open_direct_socket(udp::endpoint(start.remote, key.dst_port));
    auto opened = co_await std::move(opening);
    if (opened) {
        auto socket = std::move(*opened);
        TLOG_DEBUG(kRelayLog, "[UDP-DIRECT] flow {}:{} \u2192 {}:{} established", key.src_ip.to_string(),
                   key.src_port, key.dst_ip.to_string(), key.dst_port);
        const auto ex = co_await asio::this_coro::executor;
        auto broken = std::make_shared<runtime::Event>();
        auto receiver = runtime::spawn_task(ex, udp_direct_recv_loop(start.writer, socket, key, broken));
        // Without a sharer the flow works the same; only the count of strays is missing.
        std::shared_ptr<udp::socket> sharer;
        runtime::Task<void> strays;
        if (auto shared = bind_port_sharer(ex, *socket)) {
            sharer = std::make_shared<udp::socket>(std::move(*shared));
            strays = runtime::spawn_task(ex, count_foreign_datagrams(sharer));
        }
        auto& proxy = proxy_counters();
        auto& stats = stats_counters();
        runtime::TurnBudget turns(kDirectSendBatch);
        for (;;) {
            if (turns.spend()) {
                auto yielding = runtime::yield_turn();
                co_await std::move(yielding);
            }
            auto next = next_datagram(start.flow, kIdleLimit, *broken);
            const NextDatagram got = co_await std::move(next);
            if (got.outcome != FlowWait::Datagram) break;  // idle, broken, or the flow was let go
            const Payload& payload = got.payload;
            auto sending = send_datagram(*socket, asio::buffer(payload));
            boost::system::error_code ec = co_await std::move(sending);
            if (ec && is_icmp_error(ec)) {
                // The send took the report of an earlier datagram instead of sending this one.
                stats.udp_direct_icmp_errors.fetch_add(1, std::memory_order_relaxed);
                auto again = send_datagram(*socket, asio::buffer(payload));
                ec = co_await std::move(again);
                if (ec && is_icmp_error(ec)) continue;
            }
            if (ec) break;
            proxy.tx.fetch_add(payload.size(), std::memory_order_relaxed);
        }
        receiver.abort();
        if (strays.valid()) strays.abort();
        boost::system::error_code ignored;
        socket->close(ignored);
        if (sharer) sharer->close(ignored);
        auto joining = receiver.join();
        co_await std::move(joining);
        if (strays.valid()) {
            auto joining_strays = strays.join();
            co_await std::move(joining_strays);
        }
    } else {
        TLOG_DEBUG(kRelayLog, "[UDP-FWD-DIRECT] flow {} ended: {}", start.key_text, opened.error().text);
    }
    start.writer.reset();
    start.flow = FlowReceiver{};
    FlowEnded notice{std::nullopt, std::nullopt, key, false, start.flow_id};
    auto notifying = start.ended.send(std::move(notice));
    co_await std::move(notifying);
}

}  // namespace tessel::udp
