#pragma once
// The receive side of a UoT flow: reads the node's UoT packets from the stream's read half and
// hands each payload to the TUN writer as a reply from the flow's destination. One task per
// flow; how it ended goes to the send side on the flow's completion signal.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/ipv4.hpp"
#include "engine/tun/writer_channel.hpp"
#include "runtime/io_error.hpp"
#include "runtime/oneshot.hpp"
#include "tessel/udp/reply_addresses.hpp"
#include "tessel/udp/uot_stream.hpp"

namespace tessel::udp {

inline constexpr std::chrono::seconds kUotIdle{180};

// How the receive task ended: ok, or its error. A dropped sender means it ended without saying.
using UotCompletion = runtime::OneShot<Status>;

// Reads UoT packets from a stream, buffering what it read ahead for the next packet. The end of
// the stream is an unexpected-end-of-file error whose text tells where it came: "unexpected end
// of file" at the address type, the name length or the payload length, "early eof" inside the
// address, the port or the payload.
class UotPacketReader {
  public:
    explicit UotPacketReader(UotReadHalf half);
    // The next packet's payload, valid until the next call.
    boost::asio::awaitable<Result<std::span<const std::uint8_t>>> next();

  private:
    // Makes `n` bytes available at pos_; the end of the stream fails with `eof_text`.
    boost::asio::awaitable<Status> fill(std::size_t n, const char* eof_text);

    UotReadHalf half_;
    std::vector<std::uint8_t> buf_;
    std::size_t pos_ = 0;  // first unread byte
    std::size_t end_ = 0;  // one past the last byte read
};

struct UotRecvShared {
    std::atomic<std::uint32_t> inbound_packets{0};
    std::atomic<std::uint64_t> inbound_bytes{0};  // counted by the ovra2 loop only
};

struct UotRecvInputs {
    UotReadHalf read;
    engine::tun::WriterSender writer;
    std::string target_hash;
    ReplyAddresses reply;
    std::shared_ptr<UotRecvShared> shared;
    UotCompletion::Sender completion;
    std::chrono::steady_clock::duration idle = kUotIdle;
};

// Adds byte counting, first-reply statistics and the observation lines.
boost::asio::awaitable<void> ovra2_uot_recv_loop(UotRecvInputs in, bool observed,
                                                 std::chrono::steady_clock::time_point spawned);
boost::asio::awaitable<void> anytls_uot_recv_loop(UotRecvInputs in);

}  // namespace tessel::udp
