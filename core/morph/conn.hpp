#pragma once
// MorphStream: one tunnelled TCP connection as a byte stream. Each write seals up to 32768
// bytes into one ChaCha20-Poly1305 frame sent as one binary WebSocket message; each binary
// message from the node is one frame, opened in order under the node's key.
//
// One read and one write may be outstanding at once, issued from one strand. Dropping the
// stream closes the TLS connection and the socket (no closing handshake) and wipes the keys.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include <boost/asio/awaitable.hpp>

#include "morph/protocol.hpp"
#include "morph/tls.hpp"
#include "runtime/io_error.hpp"

namespace tessel::morph {

class MorphStream {
  public:
    struct Impl;

    // An empty stream, as a moved-from one: only to be assigned to or dropped.
    MorphStream();
    MorphStream(MorphStream&&) noexcept;
    MorphStream& operator=(MorphStream&&) noexcept;
    ~MorphStream();

    // Bytes into `buffer` (at least 1), or 0 at the end of the stream. A frame that fails to
    // authenticate, or any other malformed message, fails this read and every later one:
    // nothing the node sends after it is trusted.
    boost::asio::awaitable<Result<std::size_t>> read(std::span<std::uint8_t> buffer);

    // Takes min(size, 32768) bytes as one frame and returns that count. It completes once the
    // frame has been written through TLS to the socket, so nothing waits in the stream.
    boost::asio::awaitable<Result<std::size_t>> write(ByteView data);

    // Nothing is ever held back by a completed write; completes at once.
    boost::asio::awaitable<Status> flush();

    // Ends the writing side locally: later writes fail with "shutdown" (broken pipe). Sends
    // nothing; the node sees the end when the stream is dropped.
    boost::asio::awaitable<Status> shutdown();

    // Numbers of the next frame to seal and to open.
    std::uint64_t send_counter() const;
    std::uint64_t recv_counter() const;

    // Made by the handshake from the upgraded connection and the two keyed directions.
    explicit MorphStream(std::unique_ptr<Impl> impl);

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace tessel::morph
