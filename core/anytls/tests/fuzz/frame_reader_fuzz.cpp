// The frame reader over a stream that hands the input out in pieces: every frame it returns
// must be exactly what an independent walk over the whole content finds, and it must stop at
// the first incomplete frame.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "anytls/frame_reader.hpp"
#include "support/fuzz_input.hpp"

using namespace tessel::anytls;
using testing_support::FuzzInput;
using testing_support::PieceSource;
using testing_support::PieceStream;

namespace {

std::vector<AnyTLSFrame> walk(std::span<const std::uint8_t> content) {
    std::vector<AnyTLSFrame> frames;
    std::size_t at = 0;
    while (content.size() - at >= kFrameHeaderSize) {
        const std::uint8_t* h = content.data() + at;
        const std::size_t len = std::size_t{h[5]} << 8 | h[6];
        if (content.size() - at - kFrameHeaderSize < len) break;
        AnyTLSFrame f;
        f.command = h[0];
        f.stream_id = std::uint32_t{h[1]} << 24 | std::uint32_t{h[2]} << 16 | std::uint32_t{h[3]} << 8 | h[4];
        f.payload.assign(h + kFrameHeaderSize, h + kFrameHeaderSize + len);
        frames.push_back(std::move(f));
        at += kFrameHeaderSize + len;
    }
    return frames;
}

boost::asio::awaitable<void> read_all(PieceStream& stream, std::vector<AnyTLSFrame>& got) {
    FrameReader<PieceStream> reader(stream);
    AnyTLSFrame frame;
    while (co_await reader.next(frame))
        got.push_back(std::move(frame));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput in(data, size);
    PieceSource source(in);
    const auto expected = walk(source.content());

    // One single-threaded io_context for the whole run: each input runs it until its reading ends.
    static boost::asio::io_context io(BOOST_ASIO_CONCURRENCY_HINT_UNSAFE);
    io.restart();
    PieceStream stream(io.get_executor(), source);
    std::vector<AnyTLSFrame> got;
    boost::asio::co_spawn(io, read_all(stream, got), boost::asio::detached);
    io.run();

    FUZZ_CHECK(got.size() == expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        FUZZ_CHECK(got[i].command == expected[i].command);
        FUZZ_CHECK(got[i].stream_id == expected[i].stream_id);
        FUZZ_CHECK(got[i].payload == expected[i].payload);
    }
    FUZZ_CHECK(source.at_end());
    return 0;
}
