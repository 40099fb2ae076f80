#include "tessel/udp/direct_flow.hpp"

#include <chrono>
#include <tuple>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/log.hpp"
#include "runtime/task.hpp"
#include "runtime/timeout.hpp"
#include "tessel/udp/direct_socket.hpp"
#include "tessel/udp/relay_constants.hpp"
#include "tessel/udp/reply_packet.hpp"

namespace tessel::udp {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

constexpr auto kIdleLimit = std::chrono::seconds(180);

using Received = std::tuple<boost::system::error_code, std::size_t>;

}  // namespace

// GCC 12 reports asio's sized frame delete as mismatched with its frame new in these
// coroutines; both are asio's own pair.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

asio::awaitable<void> udp_direct_recv_loop(WriterSender writer, std::shared_ptr<udp::socket> socket,
                                           FlowKey key) {
    std::vector<std::uint8_t> buffer(kReceiveBuffer);
    auto& proxy = proxy_counters();
    auto& tun = engine::tun::tun_counters();
    for (;;) {
        auto receiving = socket->async_receive(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
        auto timed = runtime::with_timeout(std::move(receiving), kIdleLimit);
        std::optional<Received> got = co_await std::move(timed);
        if (!got) co_return;
        const auto [ec, n] = *got;
        if (ec) co_return;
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

}  // namespace

asio::awaitable<void> udp_direct_flow(DirectFlowStart start) {
    const FlowKey key = start.key;
    auto opening = open_direct_socket(udp::endpoint(start.remote, key.dst_port));
    auto opened = co_await std::move(opening);
    if (opened) {
        auto socket = std::move(*opened);
        TLOG_DEBUG(kRelayLog, "[UDP-DIRECT] flow {}:{} \u2192 {}:{} established", key.src_ip.to_string(),
                   key.src_port, key.dst_ip.to_string(), key.dst_port);
        auto receiver = runtime::spawn_task(co_await asio::this_coro::executor,
                                            udp_direct_recv_loop(start.writer, socket, key));
        auto& proxy = proxy_counters();
        for (;;) {
            // A busy flow is drained without a timed wait per datagram.
            std::optional<Payload> queued = start.flow.try_recv();
            if (!queued) {
                auto next = start.flow.recv();
                auto timed = runtime::with_timeout(std::move(next), kIdleLimit);
                std::optional<std::optional<Payload>> got = co_await std::move(timed);
                if (!got || !*got) break;  // idle, or the forwarder let the flow go
                queued = std::move(*got);
            }
            const Payload& payload = *queued;
            auto sending = send_datagram(*socket, asio::buffer(payload));
            if (co_await std::move(sending)) break;
            proxy.tx.fetch_add(payload.size(), std::memory_order_relaxed);
        }
        receiver.abort();
        boost::system::error_code ignored;
        socket->close(ignored);
        auto joining = receiver.join();
        co_await std::move(joining);
    } else {
        TLOG_DEBUG(kRelayLog, "[UDP-FWD-DIRECT] flow {} ended: {}", start.key_text, opened.error().text);
    }
    start.writer.reset();
    start.flow = FlowReceiver{};
    FlowEnded notice{std::nullopt, std::nullopt, key, false, start.flow_id};
    auto notifying = start.ended.send(std::move(notice));
    co_await std::move(notifying);
}

#pragma GCC diagnostic pop

}  // namespace tessel::udp
