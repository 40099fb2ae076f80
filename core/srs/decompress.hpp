#pragma once
// Whole-buffer decompression of rule-set bodies, bounded by a size cap.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "runtime/io_error.hpp"

namespace tessel::srs {

// A zstd stream of one or more frames. Decoder failures read "zstd: <message>"; input that
// stops inside a frame, "zstd: incomplete frame".
Result<std::vector<std::uint8_t>> zstd_decompress(std::span<const std::uint8_t> input,
                                                  std::size_t max_output);

// A zlib stream (RFC 1950) with its Adler-32 verified. A damaged stream reads "corrupt deflate
// stream"; one that stops before its end, "failed to fill whole buffer". Bytes after the end of
// the stream are ignored.
Result<std::vector<std::uint8_t>> zlib_inflate(std::span<const std::uint8_t> input, std::size_t max_output);

}  // namespace tessel::srs
