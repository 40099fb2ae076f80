#pragma once
// One multiplexed byte stream inside a session: reads give the node's data frames, writes
// become data frames in the session's writer queue, shutdown sends the half-close, and
// releasing the stream sends FIN. A stream keeps its session alive.

#include <cstdint>
#include <memory>
#include <span>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "anytls/session.hpp"

namespace tessel::anytls {

class AnyTLSStream {
  public:
    AnyTLSStream(std::uint32_t id, InboundChannel::Receiver rx, WriterQueue::Sender tx,
                 std::shared_ptr<AnyTLSSession> session);
    AnyTLSStream(AnyTLSStream&&) noexcept;
    AnyTLSStream& operator=(AnyTLSStream&&) noexcept;
    // Queues FIN once (from a task of its own when the writer queue is full).
    ~AnyTLSStream();

    std::uint32_t id() const;
    const std::shared_ptr<AnyTLSSession>& session() const;

    // Appends nothing at the end of the stream (0); never fails: a session that ends shows as
    // the end of the stream after what was already delivered.
    boost::asio::awaitable<std::size_t> read_some(std::span<std::uint8_t> buffer);
    // Takes up to 65535 bytes as one data frame; "stream closed" once the write side is closed,
    // "session closed" once the session is (both broken pipe). A cancelled write sent nothing.
    boost::asio::awaitable<Result<std::size_t>> write_some(ByteView data);
    // Repeats write_some until every byte is taken.
    boost::asio::awaitable<Status> write_all(ByteView data);
    // Sends the half-close once; the read side goes on until the node ends it.
    boost::asio::awaitable<Status> shutdown();

  private:
    struct State;
    std::unique_ptr<State> st_;
};

boost::asio::awaitable<std::size_t> anytls_stream_poll_read(AnyTLSStream& stream,
                                                            std::span<std::uint8_t> buffer);
boost::asio::awaitable<Result<std::size_t>> anytls_stream_poll_write(AnyTLSStream& stream, ByteView data);
boost::asio::awaitable<Status> anytls_stream_shutdown(AnyTLSStream& stream);

// The session of a landing connect with its first stream already open (and counted).
std::pair<std::shared_ptr<AnyTLSSession>, AnyTLSStream> new_session_with_stream(std::shared_ptr<TlsConn> conn,
                                                                                std::uint32_t first_stream_id,
                                                                                SessionTimings timings);

// A new stream on a live session: its SYN is queued, the node is not waited for. Fails with
// "session closed" on a closed session and "write channel closed" when the writer has ended.
boost::asio::awaitable<Result<AnyTLSStream>> open_stream(std::shared_ptr<AnyTLSSession> session);

}  // namespace tessel::anytls
