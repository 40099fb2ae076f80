/*
 * Encodes and decodes DNS messages directly on byte buffers, keeping no state between calls. For
 * upstream traffic, the caller keeps the bytes from build_dns_query and passes them back with each
 * reply, which is matched by ID and question before its records are read. For application traffic,
 * read_dns_query validates the message and yields the end of its question, and the reply builders
 * copy the question up to that offset. Lengths are checked before the bytes they cover are read,
 * and malformed input gives an empty result.
 */
#include "engine/dns_codec.hpp"

#include <algorithm>
#include <random>

#include <openssl/rand.h>

#include "engine/unicode_text.hpp"

namespace tessel::engine {
namespace {

constexpr std::size_t kHeaderSize = 12;
constexpr std::uint16_t kFlagQr = 0x8000;
constexpr std::uint16_t kRcodeMask = 0x000F;
constexpr std::uint16_t kFlagsRecursionDesired = 0x0100;
// The response bit, recursion desired and recursion available. The low four bits hold the response
// code: 0 here, 3 and 2 in the next two constants.
constexpr std::uint16_t kFlagsReplyOk = 0x8180;
constexpr std::uint16_t kFlagsReplyNxdomain = 0x8183;
constexpr std::uint16_t kFlagsReplyServfail = 0x8182;
constexpr std::uint16_t kFlagTruncated = 0x0200;
constexpr std::uint16_t kRcodeNxdomain = 3;
constexpr std::size_t kMaxLabel = 63;
// Length bytes 64 to 191 are the obsolete extended label types; 192 and up are pointers.
constexpr std::uint8_t kPointerMark = 0xC0;
constexpr int kMaxOwnerLabels = 128;

// Neither reader checks bounds; callers first make sure that the whole field lies inside the
// message.
std::uint16_t be16(ByteView b, std::size_t at) {
    return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}
std::uint32_t be32(ByteView b, std::size_t at) {
    // Each byte is widened before the shift, since a byte of 128 or more promoted to int would
    // reach the sign bit when shifted by 24.
    return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) |
           std::uint32_t{b[at + 3]};
}
void put16(Bytes& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

std::uint8_t ascii_fold(std::uint8_t c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<std::uint8_t>(c + 32) : c;
}

// Compares the question of `reply` with the question of `query`, both at offset 12: names label
// by label without regard to ASCII case, then type and class byte for byte. Returns the offset
// after the reply's question, or none when they differ or either is malformed.
std::optional<std::size_t> match_question(ByteView reply, ByteView query) {
    // For "a.com" the name takes 1+1+1+3+1 = 7 bytes, so it ends at 19 and, with type and class,
    // the function returns 23.
    std::size_t r = kHeaderSize;
    std::size_t q = kHeaderSize;
    for (;;) {
        if (r >= reply.size() || q >= query.size()) return std::nullopt;
        const std::uint8_t len = reply[r];
        // A pointer in the reply's question is a different question; the extended label types
        // are not names at all.
        if (len > kMaxLabel || query[q] != len) return std::nullopt;
        // The whole label must fit in both messages before the loop below indexes into it.
        if (r + 1 + len > reply.size() || q + 1 + len > query.size()) return std::nullopt;
        for (std::size_t i = 1; i <= len; ++i)
            if (ascii_fold(reply[r + i]) != ascii_fold(query[q + i])) return std::nullopt;
        r += 1 + len;
        q += 1 + len;
        if (len == 0) break;
    }
    if (r + 4 > reply.size() || q + 4 > query.size()) return std::nullopt;
    if (!std::equal(reply.begin() + r, reply.begin() + r + 4, query.begin() + q)) return std::nullopt;
    return r + 4;
}

// Steps over an owner name without following pointers; none when it runs past the end, uses an
// extended label type or has too many labels.
std::optional<std::size_t> skip_name(ByteView msg, std::size_t at) {
    // Allows 128 labels plus the closing zero byte, which bounds the walk on hostile or broken
    // lengths.
    for (int labels = 0; labels <= kMaxOwnerLabels; ++labels) {
        if (at >= msg.size()) return std::nullopt;
        const std::uint8_t len = msg[at];
        if (len == 0) return at + 1;
        // A pointer always ends a name, so only its two bytes are stepped over. "www" followed by
        // a pointer takes 4+2 = 6 bytes.
        if (len >= kPointerMark) {
            if (at + 2 > msg.size()) return std::nullopt;
            return at + 2;
        }
        if (len > kMaxLabel) return std::nullopt;
        at += 1 + std::size_t{len};
    }
    return std::nullopt;
}

// Writes a header, the question copied from the query and, when `answer` is not null, one A record
// of 2+2+2+4+2+4 = 16 bytes.
Bytes build_reply(std::uint16_t id, std::uint16_t flags, ByteView query, std::size_t question_end,
                  const Ipv4* answer) {
    if (question_end <= kHeaderSize || question_end > query.size()) return {};
    Bytes out;
    out.reserve(question_end + (answer ? 16 : 0));
    put16(out, id);
    put16(out, flags);
    // One question, zero or one answer, and no authority or additional records; whatever the query
    // carried after its question is not echoed.
    put16(out, 1);
    put16(out, answer ? 1 : 0);
    put16(out, 0);
    put16(out, 0);
    out.insert(out.end(), query.begin() + kHeaderSize,
               query.begin() + static_cast<std::ptrdiff_t>(question_end));
    if (answer) {
        // The owner name is a pointer to offset 12 (0xC00C), where the copied question's name
        // begins.
        put16(out, 0xC000 | kHeaderSize);
        put16(out, kDnsTypeA);
        put16(out, kDnsClassIn);
        // The 32-bit TTL goes out as two halves, high one first: 30 becomes 0 and 30.
        put16(out, static_cast<std::uint16_t>(kDnsReplyTtl >> 16));
        put16(out, static_cast<std::uint16_t>(kDnsReplyTtl & 0xFFFF));
        put16(out, 4);
        const auto b = answer->to_bytes();
        out.insert(out.end(), b.begin(), b.end());
    }
    return out;
}

std::uint16_t random_id() {
    std::uint16_t id = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&id), sizeof id) != 1) {
        // Without the secure generator an ID is still needed; the platform device serves.
        std::random_device rd;
        id = static_cast<std::uint16_t>(rd());
    }
    return id;
}

}  // namespace

std::optional<Bytes> build_dns_query(std::string_view name) {
    return build_dns_query(name, random_id());
}

std::optional<Bytes> build_dns_query(std::string_view name, std::uint16_t id) {
    Bytes out;
    // Each dot is replaced by a length byte; the extra 6 are the first length byte, the closing
    // zero, and type and class. "a.com" needs 5+6 = 11 bytes after the header.
    out.reserve(kHeaderSize + name.size() + 6);
    put16(out, id);
    put16(out, kFlagsRecursionDesired);
    put16(out, 1);
    put16(out, 0);
    put16(out, 0);
    put16(out, 0);
    for (;;) {
        const auto dot = name.find('.');
        const auto label = name.substr(0, dot);
        // An empty label covers an empty name as well as a leading, doubled or trailing dot.
        if (label.empty() || label.size() > kMaxLabel) return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(label.size()));
        out.insert(out.end(), label.begin(), label.end());
        if (dot == std::string_view::npos) break;
        name.remove_prefix(dot + 1);
    }
    out.push_back(0);
    put16(out, kDnsTypeA);
    put16(out, kDnsClassIn);
    return out;
}

DnsAnswer parse_dns_answer(ByteView reply, ByteView query) {
    DnsAnswer answer;
    if (reply.size() < kHeaderSize || query.size() < kHeaderSize) return answer;
    if (be16(reply, 0) != be16(query, 0)) return answer;
    const std::uint16_t flags = be16(reply, 2);
    // The truncation bit is not tested here, so addresses that did arrive in a truncated reply are
    // still returned.
    if (!(flags & kFlagQr) || (flags & kRcodeMask) != 0) return answer;
    const std::uint16_t ancount = be16(reply, 6);
    if (ancount == 0 || be16(reply, 4) != 1) return answer;
    auto at = match_question(reply, query);
    if (!at) return answer;

    std::size_t pos = *at;
    // Owner names are not compared with the question, so an address listed after a CNAME record is
    // found too.
    for (std::uint16_t i = 0; i < ancount; ++i) {
        auto after_name = skip_name(reply, pos);
        // Ten bytes of fixed fields follow the name: type, class, TTL and data length. A broken
        // record ends the loop but keeps the addresses already collected.
        if (!after_name || *after_name + 10 > reply.size()) break;
        pos = *after_name;
        const std::uint16_t type = be16(reply, pos);
        const std::uint32_t ttl = be32(reply, pos + 4);
        const std::size_t rdlength = be16(reply, pos + 8);
        pos += 10;
        if (type == kDnsTypeA && rdlength == 4 && pos + 4 <= reply.size()) {
            const Ipv4 addr(Ipv4::bytes_type{reply[pos], reply[pos + 1], reply[pos + 2], reply[pos + 3]});
            // A repeated address is skipped along with its TTL. TTLs of 300 and 60 on two
            // different addresses give 60; a later duplicate of either with 20 changes nothing.
            if (std::find(answer.addresses.begin(), answer.addresses.end(), addr) == answer.addresses.end()) {
                answer.ttl = answer.ttl_known ? std::min(answer.ttl, ttl) : ttl;
                answer.ttl_known = true;
                answer.addresses.push_back(addr);
                if (answer.addresses.size() == kDnsMaxAddresses) break;
            }
        }
        // Records of other types are stepped over by their stated length. If that leads past the
        // end, skip_name stops the next pass.
        pos += rdlength;
    }
    return answer;
}

bool dns_reply_is_for(ByteView reply, ByteView query) {
    if (reply.size() < kHeaderSize || query.size() < kHeaderSize) return false;
    if (be16(reply, 0) != be16(query, 0)) return false;
    // A reply without exactly one question, such as an error that leaves the question out, is
    // accepted on its ID alone.
    return be16(reply, 4) != 1 || match_question(reply, query).has_value();
}

bool dns_reply_denies_name(ByteView reply, ByteView query) {
    // The count is tested again because dns_reply_is_for also accepts replies with no question to
    // compare, which is too little to deny a name.
    if (!dns_reply_is_for(reply, query) || be16(reply, 4) != 1) return false;
    const std::uint16_t flags = be16(reply, 2);
    if (!(flags & kFlagQr)) return false;
    const std::uint16_t rcode = flags & kRcodeMask;
    if (rcode == kRcodeNxdomain) return true;
    // With truncation set, the missing addresses may just have been cut off, so that is not a
    // denial.
    return rcode == 0 && !(flags & kFlagTruncated) && parse_dns_answer(reply, query).empty();
}

std::optional<DnsQuery> read_dns_query(ByteView payload) {
    if (payload.size() < kHeaderSize) return std::nullopt;
    // Responses are refused; only queries are answered.
    if (be16(payload, 2) & kFlagQr) return std::nullopt;
    if (be16(payload, 4) != 1) return std::nullopt;

    DnsQuery query;
    query.id = be16(payload, 0);
    std::size_t pos = kHeaderSize;
    for (;;) {
        if (pos >= payload.size()) return std::nullopt;
        const std::uint8_t len = payload[pos++];
        if (len == 0) break;
        // Pointers have nothing to point at in a lone question, and extended label types are
        // not names.
        if (len > kMaxLabel) return std::nullopt;
        if (pos + len > payload.size()) return std::nullopt;
        // Views the payload in place; the text is copied only when appended to the name.
        const std::string_view label(reinterpret_cast<const char*>(payload.data() + pos), len);
        // A dot inside a label would make the joined text name something else.
        if (label.find('.') != std::string_view::npos || !is_valid_utf8(label)) return std::nullopt;
        if (!query.name.empty()) query.name.push_back('.');
        query.name.append(label);
        pos += len;
    }
    // A query for the root has no labels, and so no name to look up.
    if (query.name.empty()) return std::nullopt;
    if (pos + 4 > payload.size()) return std::nullopt;
    query.qtype = be16(payload, pos);
    if (be16(payload, pos + 2) != kDnsClassIn) return std::nullopt;
    // From here on the offset is known to lie within the payload, as build_reply requires of it.
    query.question_end = pos + 4;
    return query;
}

// Success with no answers: the name is not denied, there is just no record of the type asked for.
Bytes build_dns_empty_reply(std::uint16_t id, ByteView query, std::size_t question_end) {
    return build_reply(id, kFlagsReplyOk, query, question_end, nullptr);
}

// Unlike the empty reply, this denies the name itself, whatever type was asked for.
Bytes build_dns_nxdomain_reply(std::uint16_t id, ByteView query, std::size_t question_end) {
    return build_reply(id, kFlagsReplyNxdomain, query, question_end, nullptr);
}

Bytes build_dns_servfail_reply(std::uint16_t id, ByteView query, std::size_t question_end) {
    return build_reply(id, kFlagsReplyServfail, query, question_end, nullptr);
}

Bytes build_dns_a_reply(std::uint16_t id, ByteView query, std::size_t question_end, Ipv4 address) {
    return build_reply(id, kFlagsReplyOk, query, question_end, &address);
}

}  // namespace tessel::engine
