/*
 * Checks the header, inflates the rest under the content cap, then walks the rule list once, front
 * to back. Items carry no overall length, so each must be consumed by its exact shape; one wrong
 * skip would put every later read out of step. Top-level default rules are given the content to
 * fill, while default rules inside logical rules get a null pointer and are only stepped over.
 * Ranges pile up across rules, but a later domain item replaces an earlier one. The first error
 * ends the walk and is returned in place of whatever was gathered.
 */
#include "srs/srs.hpp"

#include <fmt/format.h>

#include "srs/byte_reader.hpp"
#include "srs/decompress.hpp"

namespace tessel::srs {

namespace {

constexpr std::uint8_t kDefaultRule = 0;
constexpr std::uint8_t kLogicalRule = 1;
constexpr std::uint8_t kItemDomain = 2;
constexpr std::uint8_t kItemIpSet = 6;
constexpr std::uint8_t kItemEnd = 0xFF;
// Real lists nest logical rules a level or two; the cap keeps a hostile file off the stack.
constexpr unsigned kMaxLogicalDepth = 64;

// Evaluates the expression once, then moves its value out. It expands to several statements and
// declares names, so it needs a braced scope and cannot be the lone body of an if or a loop.
#define TRY_ASSIGN(var, expr)                             \
    auto var##_result = (expr);                           \
    if (!var##_result) return fail(var##_result.error()); \
    auto var = std::move(*var##_result)
// The do-while wrapper makes this a single statement, which lets it stand as an unbraced loop
// body.
#define TRY(expr)                                           \
    do {                                                    \
        auto try_result_ = (expr);                          \
        if (!try_result_) return fail(try_result_.error()); \
    } while (0)

Result<std::vector<std::uint64_t>> read_uvarint_u64_array(ByteReader& r) {
    TRY_ASSIGN(count, r.uvarint());
    return r.words_be(count);
}

Status skip_counted(ByteReader& r, std::uint64_t unit) {
    TRY_ASSIGN(count, r.uvarint());
    // Dividing what remains avoids a product that wraps: 2^61 words of 8 bytes would multiply to 0
    // and pass. With 20 bytes left and a unit of 8, a count of 2 passes and 3 fails.
    if (count > r.remaining() / unit) return fail(short_read());
    return r.skip(count * unit);
}

// Pairs of (uvarint length, bytes) after a version byte and a big-endian count. Each pair takes
// at least two bytes, so a hostile count runs out of input quickly.
template <class OnPair>
Status read_pairs(ByteReader& r, std::uint64_t count, OnPair on_pair) {
    for (std::uint64_t i = 0; i < count; ++i) {
        TRY_ASSIGN(from_len, r.uvarint());
        TRY_ASSIGN(from, r.bytes(from_len));
        TRY_ASSIGN(to_len, r.uvarint());
        TRY_ASSIGN(to, r.bytes(to_len));
        on_pair(from, to);
    }
    return {};
}

Status skip_srs_item(ByteReader& r, std::uint8_t type) {
    switch (type) {
        case 0:
        case 7:
        case 9: {
            TRY_ASSIGN(count, r.uvarint());
            // From 2^63 on, doubling would wrap, and that case gets its own message; 2^62 gets
            // past here and fails as a short read below.
            if (count >= (std::uint64_t{1} << 63)) return invalid("uint16 array overflow");
            if (count > r.remaining() / 2) return fail(short_read());
            return r.skip(count * 2);
        }
        case 1:
        case 3:
        case 4:
        case 8:
        case 10:
        case 11:
        case 12:
        case 13:
        case 14:
        case 15:
        case 17: {
            TRY_ASSIGN(count, r.uvarint());
            for (std::uint64_t i = 0; i < count; ++i)
                TRY(skip_counted(r, 1));
            return {};
        }
        case 2:
        case 16:
            TRY(r.u8());
            TRY(skip_counted(r, 8));
            TRY(skip_counted(r, 8));
            return skip_counted(r, 1);
        case 5:
        case 6: {
            TRY(r.u8());
            TRY_ASSIGN(count, r.u64_be());
            return read_pairs(r, count, [](auto, auto) {});
        }
        case 18:
            return skip_counted(r, 1);
        // These have no payload: the type byte, already read by the caller, is the whole item.
        case 19:
        case 20:
            return {};
        default:
            return invalid(fmt::format("cannot skip unknown item type {}", type));
    }
}

Status read_domain_item(ByteReader& r, RuleSetContent& content) {
    TRY(r.u8());  // version, not checked
    TRY_ASSIGN(leaves, read_uvarint_u64_array(r));
    TRY_ASSIGN(bitmap, read_uvarint_u64_array(r));
    TRY_ASSIGN(label_count, r.uvarint());
    TRY_ASSIGN(labels, r.bytes(label_count));
    TRY_ASSIGN(set, DomainSet::build(TrieOrigin::Srs, std::move(leaves), std::move(bitmap),
                                     std::vector<std::uint8_t>(labels.begin(), labels.end())));
    content.domains = std::move(set);
    return {};
}

std::uint32_t be32(std::span<const std::uint8_t> b) {
    return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}

Status read_ip_item(ByteReader& r, RuleSetContent& content) {
    TRY_ASSIGN(version, r.u8());
    if (version != 1) return invalid(fmt::format("unsupported ip set version {}", version));
    TRY_ASSIGN(count, r.u64_be());
    return read_pairs(r, count, [&](std::span<const std::uint8_t> from, std::span<const std::uint8_t> to) {
        // Pairs of other lengths, such as 16-byte addresses, are consumed and dropped without an
        // error.
        if (from.size() == 4 && to.size() == 4) content.ranges.push_back({be32(from), be32(to)});
    });
}

// Items up to the end marker and the invert flag after it; `content` null skips everything.
Status read_default_rule(ByteReader& r, RuleSetContent* content) {
    for (;;) {
        TRY_ASSIGN(type, r.u8());
        if (type == kItemEnd) {
            TRY(r.u8());  // invert flag, not used
            return {};
        }
        if (content && type == kItemDomain) {
            TRY(read_domain_item(r, *content));
        } else if (content && type == kItemIpSet) {
            TRY(read_ip_item(r, *content));
        } else {
            TRY(skip_srs_item(r, type));
        }
    }
}

Status skip_logical_rule(ByteReader& r, unsigned depth) {
    // The outermost logical rule has depth 0, so 64 levels pass and the 65th is refused before its
    // mode is read.
    if (depth >= kMaxLogicalDepth) return invalid("logical rules nested too deep");
    TRY(r.u8());  // mode
    TRY_ASSIGN(count, r.uvarint());
    for (std::uint64_t i = 0; i < count; ++i) {
        TRY_ASSIGN(type, r.u8());
        if (type == kLogicalRule) {
            TRY(skip_logical_rule(r, depth + 1));
        } else if (type == kDefaultRule) {
            TRY(read_default_rule(r, nullptr));
        } else {
            // Its shape is unknown, so nothing after it can be read reliably.
            return invalid(fmt::format("unknown rule type {}", type));
        }
    }
    TRY(r.u8());  // invert flag
    return {};
}

}  // namespace

Result<RuleSetContent> read_srs(std::span<const std::uint8_t> file, const LoadLimits& limits) {
    // Covers the magic and the version byte, so the indexing and subspan below stay in bounds. The
    // version itself is not compared.
    if (file.size() < 4) return invalid("file too short");
    if (file[0] != 'S' || file[1] != 'R' || file[2] != 'S')
        return invalid(fmt::format("invalid SRS magic: [{}, {}, {}]", file[0], file[1], file[2]));
    TRY_ASSIGN(body, zlib_inflate(file.subspan(4), limits.max_content_bytes));

    ByteReader r(body);
    RuleSetContent content;
    TRY_ASSIGN(rule_count, r.uvarint());
    // Nothing is reserved for the count, so an inflated one merely fails at the first missing type
    // byte.
    for (std::uint64_t i = 0; i < rule_count; ++i) {
        TRY_ASSIGN(type, r.u8());
        if (type == kDefaultRule) {
            TRY(read_default_rule(r, &content));
        } else if (type == kLogicalRule) {
            TRY(skip_logical_rule(r, 0));
        } else {
            return invalid(fmt::format("unknown rule type {}", type));
        }
    }
    // Bytes after the last rule are not looked at, and a count of 0 gives empty content.
    return content;
}

#undef TRY
#undef TRY_ASSIGN

}  // namespace tessel::srs
