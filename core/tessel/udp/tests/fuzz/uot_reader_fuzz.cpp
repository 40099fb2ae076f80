// The UoT packet reader over a stream that hands the input out in pieces. The payloads it
// returns must be those an independent walk over the whole content finds, in order, and the
// reading must end with the error that walk predicts: an unknown address type, or the end of
// the stream with the text for where in a packet it came.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "support/fuzz_input.hpp"
#include "tessel/udp/uot_recv.hpp"

using namespace tessel::udp;
using testing_support::FuzzInput;
using testing_support::PieceSource;

namespace {

class PieceUotStream final : public UotStream {
  public:
    explicit PieceUotStream(PieceSource& source) : source_(source) {}
    boost::asio::awaitable<tessel::Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) override {
        co_return source_.read(buffer.data(), buffer.size());
    }
    boost::asio::awaitable<tessel::Result<std::size_t>> write_some(std::span<const std::uint8_t> data) override {
        co_return data.size();
    }
    boost::asio::awaitable<tessel::Status> flush() override { co_return tessel::Status{}; }

  private:
    PieceSource& source_;
};

struct Walk {
    std::vector<std::vector<std::uint8_t>> payloads;
    std::string error;
};

Walk walk(std::span<const std::uint8_t> c) {
    Walk w;
    std::size_t at = 0;
    const auto need = [&](std::size_t n, const char* text) {
        if (c.size() - at >= n) return true;
        w.error = text;
        return false;
    };
    for (;;) {
        if (!need(1, "unexpected end of file")) return w;
        const std::uint8_t type = c[at++];
        std::size_t rest = 0;
        if (type == 0) {
            rest = 6;
        } else if (type == 1) {
            rest = 18;
        } else if (type == 2) {
            if (!need(1, "unexpected end of file")) return w;
            rest = std::size_t{c[at++]} + 2;
        } else {
            w.error = "unsupported UoT addr type: " + std::to_string(type);
            return w;
        }
        if (!need(rest, "early eof")) return w;
        at += rest;
        if (!need(2, "unexpected end of file")) return w;
        const std::size_t n = std::size_t{c[at]} << 8 | c[at + 1];
        at += 2;
        if (!need(n, "early eof")) return w;
        w.payloads.emplace_back(c.begin() + static_cast<std::ptrdiff_t>(at),
                                c.begin() + static_cast<std::ptrdiff_t>(at + n));
        at += n;
    }
}

boost::asio::awaitable<void> read_all(PieceSource& source, Walk& got, bool& finished) {
    UotPacketReader reader(UotReadHalf{std::make_shared<PieceUotStream>(source)});
    for (;;) {
        auto next = co_await reader.next();
        if (!next) {
            got.error = next.error().text;
            break;
        }
        got.payloads.emplace_back(next->begin(), next->end());
    }
    finished = true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput in(data, size);
    PieceSource source(in);
    const Walk expected = walk(source.content());

    boost::asio::io_context io;
    Walk got;
    bool finished = false;
    boost::asio::co_spawn(io, read_all(source, got, finished), boost::asio::detached);
    io.run();

    FUZZ_CHECK(finished);
    FUZZ_CHECK(got.payloads == expected.payloads);
    FUZZ_CHECK(got.error == expected.error);
    return 0;
}
