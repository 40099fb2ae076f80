/*
 * Reads integers, varints and raw runs from a byte span by advancing one shared position. Lengths
 * are checked before the position moves, so a failed fixed-size read leaves it where it was.
 */
#include "srs/byte_reader.hpp"

namespace tessel::srs {

IoError short_read() {
    return {ErrorKind::UnexpectedEof, "failed to fill whole buffer"};
}

std::unexpected<IoError> invalid(std::string text) {
    return fail(ErrorKind::InvalidData, std::move(text));
}

Result<std::uint8_t> ByteReader::u8() {
    if (remaining() < 1) return fail(short_read());
    return data_[pos_++];
}

Result<std::uint64_t> ByteReader::u64_be() {
    if (remaining() < 8) return fail(short_read());
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i)
        v = (v << 8) | data_[pos_ + i];
    pos_ += 8;
    return v;
}

Result<std::int64_t> ByteReader::i64_be() {
    auto v = u64_be();
    if (!v) return fail(v.error());
    return static_cast<std::int64_t>(*v);
}

Result<std::uint64_t> ByteReader::uvarint() {
    std::uint64_t value = 0;
    for (unsigned i = 0; i < 10; ++i) {
        auto b = u8();
        if (!b) return fail(b.error());
        // Nine bytes fill bits 0 to 62, so the tenth has room for bit 63 alone.
        if (i == 9) {
            if (*b & 0x80) return fail(ErrorKind::InvalidData, "varint overflow");
            return value | (std::uint64_t{*b & 1u} << 63);
        }
        // Low groups come first: AC 02 gives 0x2C + (2 << 7) = 300. If a later byte is missing,
        // those already read stay consumed.
        value |= std::uint64_t{*b & 0x7Fu} << (7 * i);
        if (!(*b & 0x80)) return value;
    }
    return value;  // not reached: the tenth byte always returns
}

Result<std::span<const std::uint8_t>> ByteReader::bytes(std::uint64_t count) {
    if (count > remaining()) return fail(short_read());
    // A view, not a copy: it is valid only while the reader's underlying buffer lives.
    auto out = data_.subspan(pos_, count);
    pos_ += count;
    return out;
}

Status ByteReader::skip(std::uint64_t count) {
    if (count > remaining()) return fail(short_read());
    pos_ += count;
    return {};
}

Result<std::vector<std::uint64_t>> ByteReader::words_be(std::uint64_t count) {
    // Dividing the remainder avoids computing count * 8, which could wrap for a huge count and
    // pass the check.
    if (count > remaining() / 8) return fail(short_read());
    std::vector<std::uint64_t> words(count);
    for (auto& w : words) {
        std::uint64_t v = 0;
        for (int i = 0; i < 8; ++i)
            v = (v << 8) | data_[pos_ + i];
        w = v;
        pos_ += 8;
    }
    return words;
}

}  // namespace tessel::srs
