#include "ovra2_node/relay.hpp"

#include <chrono>
#include <memory>
#include <span>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "ovra2_node/internal.hpp"
#include "runtime/race.hpp"
#include "runtime/timeout.hpp"

namespace ovra2_node {

namespace {

// Both directions run on the connection's worker thread, so these flags need no lock; they are read
// only after a suspension point has handed control back.
struct RelayState {
    bool stop_client_reads = false;  // the carrier's reads must not start again
    bool end_carrier_after = false;  // the target ended; end the carrier once reads stopped
    bool failed = false;
};

// Left unwritten: zeroing two of these for every connection was a visible share of the node's
// time at a high connection rate.
struct RelayBuffer {
    std::unique_ptr<std::uint8_t[]> data = std::make_unique_for_overwrite<std::uint8_t[]>(relay_buffer_size);
    std::span<std::uint8_t> bytes() { return {data.get(), relay_buffer_size}; }
};

void close_socket(tcp::socket& s) {
    boost::system::error_code ec;
    s.close(ec);
}

asio::awaitable<void> client_to_target(Carrier& carrier, tcp::socket& target, RelayState& st,
                                       StreamCounters& counters) {
    RelayBuffer storage;
    const std::span<std::uint8_t> buf = storage.bytes();
    for (;;) {
        if (st.stop_client_reads) co_return;
        auto n = co_await carrier.read_some(buf);
        if (!n) {
            // An interrupted read is the other direction's doing, not a failure.
            if (!st.stop_client_reads) {
                st.failed = true;
                close_socket(target);
            }
            co_return;
        }
        if (*n == 0) {
            boost::system::error_code ec;
            target.shutdown(tcp::socket::shutdown_send, ec);
            co_return;
        }
        auto [ec, written] = co_await asio::async_write(target, asio::buffer(buf.data(), *n), use_tuple);
        if (ec) {
            st.failed = true;
            close_socket(target);
            co_return;
        }
        bump(counters.bytes_up, written);
    }
}

asio::awaitable<void> target_to_client(Carrier& carrier, tcp::socket& target, RelayState& st,
                                       StreamCounters& counters) {
    RelayBuffer storage;
    const std::span<std::uint8_t> buf = storage.bytes();
    for (;;) {
        auto [ec, n] = co_await target.async_read_some(asio::buffer(buf.data(), buf.size()), use_tuple);
        if (ec == asio::error::eof) {
            if (carrier.ends_beside_read()) {
                co_await carrier.end_send();
            } else {
                st.end_carrier_after = true;
                st.stop_client_reads = true;
                carrier.interrupt_read();
            }
            co_return;
        }
        if (ec) {
            st.failed = true;
            st.stop_client_reads = true;
            carrier.interrupt_read();
            co_return;
        }
        auto w = co_await carrier.write_all(std::span<const std::uint8_t>(buf.data(), n));
        if (!w) {
            st.failed = true;
            st.stop_client_reads = true;
            carrier.interrupt_read();
            close_socket(target);
            co_return;
        }
        bump(counters.bytes_down, n);
    }
}

}  // namespace

asio::awaitable<void> relay(Carrier& carrier, tcp::socket& target, StreamCounters& counters) {
    RelayState st;
    auto up = client_to_target(carrier, target, st, counters);
    auto down = target_to_client(carrier, target, st, counters);
    auto both = tessel::runtime::all_of(std::move(up), std::move(down));
    co_await std::move(both);
    if (st.end_carrier_after && !st.failed) {
        auto end = carrier.end_send();
        co_await tessel::runtime::with_timeout(std::move(end), std::chrono::seconds(2));
    }
    carrier.close();
    close_socket(target);
}

}  // namespace ovra2_node
