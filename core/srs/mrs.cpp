/*
 * Decodes a whole MRS file: it decompresses everything, checks a fixed header, skips the extra
 * block behind it and passes the rest to one of two payload readers chosen by a header byte. One
 * reader builds a domain trie, the other collects the IPv4 ranges. Reads that are dereferenced
 * without a check depend on a size test made earlier.
 */
#include "srs/mrs.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "srs/byte_reader.hpp"
#include "srs/decompress.hpp"

namespace tessel::srs {

namespace {

// Bytes 0 to 2 hold the magic, byte 4 the behaviour and bytes 13 to 20 the extra length, so the
// header ends at 13 + 8 = 21. The other header bytes are not examined.
constexpr std::size_t kHeaderSize = 21;
constexpr std::size_t kCidrEntrySize = 32;

// IPv4-mapped IPv6 (::ffff:a.b.c.d): the IPv4 address in host order.
std::optional<std::uint32_t> mapped_ipv4(std::span<const std::uint8_t> a) {
    // Callers must pass 16 bytes, because neither the comparison nor the reads after it check the
    // length.
    static constexpr std::uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (!std::equal(a.begin(), a.begin() + 12, kPrefix)) return std::nullopt;
    return (std::uint32_t{a[12]} << 24) | (std::uint32_t{a[13]} << 16) | (std::uint32_t{a[14]} << 8) | a[15];
}

Result<RuleSetContent> read_cidr_payload(std::span<const std::uint8_t> payload) {
    // One version byte and an eight-byte count take 9 bytes. A payload of just those passes and
    // yields no ranges.
    if (payload.size() <= 8) return invalid("ip_cidr payload too short");
    if (payload[0] != 1) return invalid(fmt::format("unsupported ip_cidr version: {}", payload[0]));
    ByteReader r(payload.subspan(1));
    const std::int64_t count = *r.i64_be();  // 9 bytes are there
    if (count < 1) return invalid("ip_cidr count < 1");
    // A payload shorter than its count announces is read as far as it goes.
    const std::uint64_t entries = std::min<std::uint64_t>(count, r.remaining() / kCidrEntrySize);
    RuleSetContent content;
    // The reservation follows the bytes present, not the announced count: a count of 5 with 70
    // bytes left gives min(5, 70 / 32) = 2 entries, and the last 6 bytes are ignored.
    content.ranges.reserve(entries);
    for (std::uint64_t i = 0; i < entries; ++i) {
        const auto entry = *r.bytes(kCidrEntrySize);
        const auto from = mapped_ipv4(entry.first(16));
        const auto to = mapped_ipv4(entry.last(16));
        // An entry is dropped without an error unless both ends are IPv4-mapped, so a list of
        // plain IPv6 ranges decodes to an empty vector. The order of the ends is left to
        // normalize_ip_ranges.
        if (from && to) content.ranges.push_back({*from, *to});
    }
    return content;
}

Result<std::vector<std::uint64_t>> read_word_array(ByteReader& r) {
    auto count = r.i64_be();
    if (!count) return fail(count.error());
    // Must come before the cast below, which would turn -1 into 2^64 - 1.
    if (*count < 0) return invalid("negative array length");
    return r.words_be(static_cast<std::uint64_t>(*count));
}

Result<RuleSetContent> read_domain_payload(std::span<const std::uint8_t> payload) {
    ByteReader r(payload);
    auto version = r.u8();
    if (!version) return fail(version.error());
    if (*version != 1) return invalid(fmt::format("unsupported DomainSet version: {}", *version));
    auto leaves = read_word_array(r);
    if (!leaves) return fail(leaves.error());
    auto bitmap = read_word_array(r);
    if (!bitmap) return fail(bitmap.error());
    auto label_count = r.i64_be();
    if (!label_count) return fail(label_count.error());
    if (*label_count < 0) return invalid("negative array length");
    auto labels = r.bytes(static_cast<std::uint64_t>(*label_count));
    if (!labels) return fail(labels.error());

    // The labels are copied into a vector of their own, since the decompressed buffer lives only
    // until read_mrs returns. The origin makes lookups use the wildcard walk.
    auto set = DomainSet::build(TrieOrigin::Mrs, std::move(*leaves), std::move(*bitmap),
                                std::vector<std::uint8_t>(labels->begin(), labels->end()));
    if (!set) return fail(set.error());
    RuleSetContent content;
    content.domains = std::move(*set);
    return content;
}

}  // namespace

Result<RuleSetContent> read_mrs(std::span<const std::uint8_t> file, const LoadLimits& limits) {
    auto decoded = zstd_decompress(file, limits.max_content_bytes);
    if (!decoded) return fail(decoded.error());
    const std::span<const std::uint8_t> content(*decoded);
    // From here on at least 21 bytes exist, which the indexing, the header subspan and the
    // subtraction of kHeaderSize below all need.
    if (content.size() <= 20) return invalid("MRS decompressed too short");
    if (content[0] != 'M' || content[1] != 'R' || content[2] != 'S')
        return invalid(fmt::format("invalid MRS magic: [{}, {}, {}]", content[0], content[1], content[2]));
    const std::uint8_t behaviour = content[4];
    if (behaviour > 1) return invalid(fmt::format("unknown MRS behavior: {}", behaviour));

    ByteReader header(content.subspan(13, 8));
    const std::int64_t extra = *header.i64_be();
    if (extra < 0) return invalid("negative extra length");
    // Comparing with what is left avoids an addition that could overflow. With 100 bytes of
    // content, an extra length of 79 passes and leaves an empty payload, while 80 fails.
    if (static_cast<std::uint64_t>(extra) > content.size() - kHeaderSize)
        return invalid("extra data exceeds file");
    const auto payload = content.subspan(kHeaderSize + static_cast<std::size_t>(extra));
    return behaviour == 1 ? read_cidr_payload(payload) : read_domain_payload(payload);
}

}  // namespace tessel::srs
