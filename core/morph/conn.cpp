/*
 * Carries a byte stream over WebSocket messages, one sealed frame in each. read() decrypts a
 * message inside the input buffer and hands it out over as many calls as the caller's buffers
 * need; write() seals one frame and sends it as one message. Failed frames and the end of the
 * stream are remembered in Impl, so later reads do not touch the socket again.
 */
#include "morph/conn.hpp"

#include <algorithm>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "morph/await_helpers.hpp"
#include "morph/conn_impl.hpp"

namespace tessel::morph {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;

MorphStream::MorphStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here, where conn_impl.hpp has made Impl complete, as unique_ptr needs for destroying
// it.
MorphStream::MorphStream() = default;
MorphStream::MorphStream(MorphStream&&) noexcept = default;
MorphStream& MorphStream::operator=(MorphStream&&) noexcept = default;
MorphStream::~MorphStream() = default;

std::uint64_t MorphStream::send_counter() const {
    return impl_->sealer.counter();
}
std::uint64_t MorphStream::recv_counter() const {
    return impl_->opener.counter();
}

asio::awaitable<Result<std::size_t>> MorphStream::read(std::span<std::uint8_t> buffer) {
    Impl& s = *impl_;
    for (;;) {
        // Plaintext left from the last message goes out first: 100 bytes read with a 60-byte
        // buffer come as 60, then 40.
        if (s.pending_begin < s.pending_end) {
            const std::size_t n = std::min(buffer.size(), s.pending_end - s.pending_begin);
            std::memcpy(buffer.data(), static_cast<const std::uint8_t*>(s.in.data().data()) + s.pending_begin,
                        n);
            s.pending_begin += n;
            co_return n;
        }
        if (s.read_failure) co_return fail(*s.read_failure);
        if (s.read_eof) co_return std::size_t{0};

        // Safe to clear only now that the pending range is used up, since the plaintext lives in
        // this buffer.
        s.in.clear();
        s.pending_begin = s.pending_end = 0;
        auto [ec, got] = co_await s.ws.async_read(s.in, kTuple);
        rethrow_if_cancelled(ec);
        if (ec == websocket::error::closed) {
            s.read_eof = true;
            co_return std::size_t{0};
        }
        if (ec) {
            // The connection is finished after an error of its own; later reads see the end.
            s.read_eof = true;
            co_return fail(ErrorKind::Other, ec.message());
        }
        if (!s.ws.got_binary()) {
            // Stored and not returned here: the next turn of the loop reports it, and so does
            // every later read.
            s.read_failure = IoError(ErrorKind::InvalidData, "unexpected ws frame type");
            continue;
        }
        auto message = s.in.data();
        auto opened =
            s.opener.open_in_place(std::span(static_cast<std::uint8_t*>(message.data()), message.size()));
        if (!opened) {
            // After a forged or corrupted frame nothing more from this node is accepted.
            s.read_failure = std::move(opened.error());
            continue;
        }
        s.pending_end = *opened;
        // An empty frame advances the counter and yields nothing: read the next message.
    }
}

asio::awaitable<Result<std::size_t>> MorphStream::write(ByteView data) {
    Impl& s = *impl_;
    if (s.write_shutdown) co_return fail(ErrorKind::BrokenPipe, "shutdown");
    // One call sends at most one frame, so the caller must send what lies beyond the returned
    // count itself.
    const std::size_t n = std::min(data.size(), kMaxFramePlaintext);
    if (n == 0) co_return std::size_t{0};
    s.out.resize(n + crypto::aead_tag_size);
    if (!s.sealer.seal_into(data.first(n), {}, s.out)) co_return fail(ErrorKind::Other, "aead seal data");
    // `s.out` must stay untouched until this completes, so only one write() may run at a time.
    auto [ec, written] = co_await s.ws.async_write(asio::buffer(s.out), kTuple);
    rethrow_if_cancelled(ec);
    if (ec) co_return fail(ErrorKind::Other, ec.message());
    co_return n;
}

asio::awaitable<Status> MorphStream::flush() {
    // write() returns after its message has been written, so no data waits here.
    co_return Status{};
}

asio::awaitable<Status> MorphStream::shutdown() {
    // Later writes fail with BrokenPipe; reading goes on as before.
    impl_->write_shutdown = true;
    co_return Status{};
}

}  // namespace tessel::morph
