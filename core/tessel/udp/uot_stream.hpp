#pragma once
// The byte stream one UoT flow runs over (an AnyTLS stream or an ovra2 carrier), as the flow's
// send side and its receive task see it: a read half and a write half of one shared stream.
//
// Neither stream needs a lock between its two directions: an AnyTLS stream reads from its own
// inbound queue and writes into the session's writer queue, and an ovra2 carrier allows one read
// beside one write as long as both run on one strand, which holds because the receive task runs
// on the flow's own executor. So a read never waits behind a write or the other way round.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include <boost/asio/awaitable.hpp>

#include "runtime/io_error.hpp"
#include "tessel/udp/uot_records.hpp"

namespace tessel::anytls {
class AnyTLSStream;
}
namespace tessel::ovra2 {
class CarrierStream;
}

namespace tessel::udp {

class UotStream {
  public:
    virtual ~UotStream() = default;
    // 0 bytes: the node ended the stream.
    virtual boost::asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) = 0;
    // The count of leading bytes taken.
    virtual boost::asio::awaitable<Result<std::size_t>> write_some(std::span<const std::uint8_t> data) = 0;
    virtual boost::asio::awaitable<Status> flush() = 0;
};

using SharedUotStream = std::shared_ptr<UotStream>;

SharedUotStream make_uot_stream(anytls::AnyTLSStream stream);
SharedUotStream make_uot_stream(ovra2::CarrierStream stream);

// Every byte, repeating partial writes; a write that takes nothing is "write zero".
boost::asio::awaitable<Status> uot_write_all(UotStream& stream, std::span<const std::uint8_t> data);

struct UotReadHalf {
    SharedUotStream stream;
};
struct UotWriteHalf {
    SharedUotStream stream;
};

inline std::pair<UotReadHalf, UotWriteHalf> split_uot_stream(SharedUotStream stream) {
    return {UotReadHalf{stream}, UotWriteHalf{stream}};
}

// The AnyTLS lane's batch write: the whole buffer, no flush (the stream holds nothing back).
// Success resets the batch; a failure leaves it as it was.
boost::asio::awaitable<Status> flush_uot_batch(UotWriteHalf& half, UotBatch& batch);
// The ovra2 lane's: the whole buffer, then a flush of the stream.
boost::asio::awaitable<Status> flush_ovra2_uot_batch(UotWriteHalf& half, UotBatch& batch);

}  // namespace tessel::udp
