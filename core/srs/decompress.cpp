/*
 * Expands a compressed buffer held in memory into a byte vector, one chunk at a time. Both
 * decoders lengthen the vector by a chunk, let the library write into the new tail, trim the
 * vector to what was written and then compare its size with the cap. The vector therefore passes
 * the cap by at most one chunk before the call fails. Scope guards free the library state on each
 * return.
 */
#include "srs/decompress.hpp"

#include <limits>
#include <memory>

#include <fmt/format.h>
#include <zlib.h>
#include <zstd.h>

#include "srs/byte_reader.hpp"

namespace tessel::srs {

namespace {

constexpr std::size_t kOutputChunk = 8192;

IoError too_large(std::size_t max_output) {
    return {ErrorKind::InvalidData, fmt::format("decompressed content exceeds {} bytes", max_output)};
}

struct DctxFree {
    void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

}  // namespace

Result<std::vector<std::uint8_t>> zstd_decompress(std::span<const std::uint8_t> input,
                                                  std::size_t max_output) {
    std::unique_ptr<ZSTD_DCtx, DctxFree> dctx(ZSTD_createDCtx());
    if (!dctx) return fail(ErrorKind::OutOfMemory, "zstd: cannot create decoder");

    std::vector<std::uint8_t> out;
    ZSTD_inBuffer in{input.data(), input.size(), 0};
    std::size_t pending = 0;  // non-zero while a frame is unfinished
    bool output_full = false;
    while (in.pos < in.size || output_full) {
        const std::size_t used = out.size();
        out.resize(used + kOutputChunk);
        ZSTD_outBuffer buf{out.data() + used, kOutputChunk, 0};
        pending = ZSTD_decompressStream(dctx.get(), &buf, &in);
        out.resize(used + buf.pos);
        // The return value is either an error code or a progress hint, so it must be tested here
        // before it is read as a hint.
        if (ZSTD_isError(pending))
            return fail(ErrorKind::InvalidData, fmt::format("zstd: {}", ZSTD_getErrorName(pending)));
        if (out.size() > max_output) return fail(too_large(max_output));
        output_full = buf.pos == buf.size;
    }
    if (pending != 0) return fail(ErrorKind::UnexpectedEof, "zstd: incomplete frame");
    return out;
}

Result<std::vector<std::uint8_t>> zlib_inflate(std::span<const std::uint8_t> input, std::size_t max_output) {
    // avail_in is a uInt, which can be narrower than size_t. Without this test the cast below
    // could drop high bits and inflate would see a shorter stream.
    if (input.size() > std::numeric_limits<uInt>::max())
        return fail(ErrorKind::InvalidData, "deflate input too large");
    z_stream zs{};
    if (inflateInit(&zs) != Z_OK) return fail(ErrorKind::OutOfMemory, "cannot create inflater");
    // Declared only after inflateInit has succeeded, so inflateEnd never runs on a stream that was
    // not set up.
    struct End {
        z_stream* zs;
        ~End() { inflateEnd(zs); }
    } end{&zs};

    zs.next_in = const_cast<Bytef*>(input.data());
    zs.avail_in = static_cast<uInt>(input.size());
    std::vector<std::uint8_t> out;
    for (;;) {
        const std::size_t used = out.size();
        out.resize(used + kOutputChunk);
        zs.next_out = out.data() + used;
        zs.avail_out = kOutputChunk;
        const int rc = inflate(&zs, Z_NO_FLUSH);
        // avail_out counts down from the chunk size: 3000 left of 8192 means 5192 new bytes are
        // kept.
        out.resize(used + (kOutputChunk - zs.avail_out));
        if (out.size() > max_output) return fail(too_large(max_output));
        switch (rc) {
            case Z_STREAM_END:
                return out;
            // Progress without the end. If the input is already used up, the next pass reports
            // Z_BUF_ERROR, and truncation is detected there.
            case Z_OK:
                continue;
            case Z_BUF_ERROR:
                // No progress possible: the input ran out before the stream's end.
                if (zs.avail_in == 0) return fail(short_read());
                continue;
            case Z_MEM_ERROR:
                return fail(ErrorKind::OutOfMemory, "out of memory");
            // A checksum mismatch lands here, and so does a stream that asks for a preset
            // dictionary.
            default:
                return fail(ErrorKind::InvalidData, "corrupt deflate stream");
        }
    }
}

}  // namespace tessel::srs
