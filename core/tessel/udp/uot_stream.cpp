/*
 * Gives two kinds of stream one interface and writes whole batches through it. The adapters own
 * their stream and forward reads and writes to it, and the two batch functions differ only in
 * whether a flush of the stream follows the write.
 */
#include "tessel/udp/uot_stream.hpp"

#include "anytls/stream.hpp"
#include "ovra2/carrier_stream.hpp"

namespace tessel::udp {

namespace asio = boost::asio;

namespace {

class AnyTlsUotStream final : public UotStream {
  public:
    explicit AnyTlsUotStream(anytls::AnyTLSStream s) : s_(std::move(s)) {}
    asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) override {
        co_return co_await s_.read_some(buffer);
    }
    asio::awaitable<Result<std::size_t>> write_some(std::span<const std::uint8_t> data) override {
        return s_.write_some(data);
    }
    // Succeeds without doing anything, so callers can flush either kind of stream.
    asio::awaitable<Status> flush() override { co_return Status{}; }

  private:
    anytls::AnyTLSStream s_;
};

class CarrierUotStream final : public UotStream {
  public:
    explicit CarrierUotStream(ovra2::CarrierStream s) : s_(std::move(s)) {}
    asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) override {
        return ovra2::carrier_poll_read(s_, buffer);
    }
    asio::awaitable<Result<std::size_t>> write_some(std::span<const std::uint8_t> data) override {
        return ovra2::carrier_poll_write(s_, data);
    }
    asio::awaitable<Status> flush() override { return ovra2::carrier_poll_flush(s_); }

  private:
    ovra2::CarrierStream s_;
};

asio::awaitable<Status> write_batch(UotWriteHalf& half, UotBatch& batch, bool flush) {
    // An empty batch touches neither the write nor the stream's flush, so the send loop can flush
    // without checking first.
    if (batch.empty()) co_return Status{};
    auto stream = half.stream;
    auto written = co_await uot_write_all(*stream, batch.buffer);
    if (!written) co_return written;
    if (flush) {
        auto flushed = co_await stream->flush();
        if (!flushed) co_return flushed;
    }
    // Reset only once everything has succeeded. After a failure some leading bytes may already be
    // written, so writing the same batch again could repeat them.
    batch.reset();
    co_return Status{};
}

}  // namespace

SharedUotStream make_uot_stream(anytls::AnyTLSStream stream) {
    return std::make_shared<AnyTlsUotStream>(std::move(stream));
}

SharedUotStream make_uot_stream(ovra2::CarrierStream stream) {
    return std::make_shared<CarrierUotStream>(std::move(stream));
}

asio::awaitable<Status> uot_write_all(UotStream& stream, std::span<const std::uint8_t> data) {
    while (!data.empty()) {
        auto n = co_await stream.write_some(data);
        if (!n) co_return fail(std::move(n.error()));
        // Without this check a stream that takes nothing would keep the loop spinning, as data
        // would never shrink. Normal partial writes go on from the rest: of 1000 bytes with 600
        // taken, the next call gets 400.
        if (*n == 0) co_return fail(ErrorKind::WriteZero, "failed to write whole buffer");
        data = data.subspan(*n);
    }
    co_return Status{};
}

asio::awaitable<Status> flush_uot_batch(UotWriteHalf& half, UotBatch& batch) {
    return write_batch(half, batch, false);
}

asio::awaitable<Status> flush_ovra2_uot_batch(UotWriteHalf& half, UotBatch& batch) {
    return write_batch(half, batch, true);
}

}  // namespace tessel::udp
