#pragma once
// The one reader and writer of DNS messages: A queries to upstream servers and the addresses in
// their replies, queries that applications send into the adapter, and the replies written back.
// Pure functions over bytes.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/ipv4.hpp"
#include "net/bytes.hpp"

namespace tessel::engine {

inline constexpr std::uint16_t kDnsTypeA = 1;
inline constexpr std::uint16_t kDnsTypeAaaa = 28;
inline constexpr std::uint16_t kDnsClassIn = 1;
// Every address we hand to an application lives this long, whatever the upstream said, so that
// a changed route takes effect soon.
inline constexpr std::uint32_t kDnsReplyTtl = 30;
inline constexpr std::size_t kDnsMaxAddresses = 10;

struct DnsQuery {
    std::uint16_t id = 0;
    // Labels joined with ".", letter case as received, no trailing dot.
    std::string name;
    std::uint16_t qtype = 0;
    // Offset just past the question's class; replies copy bytes 12 up to here.
    std::size_t question_end = 0;
};

struct DnsAnswer {
    // Distinct addresses of the A records in answer order, at most kDnsMaxAddresses.
    std::vector<Ipv4> addresses;
    bool ttl_known = false;
    // Smallest TTL among the kept records; meaningful only when ttl_known.
    std::uint32_t ttl = 0;

    bool empty() const { return addresses.empty(); }
};

// An A/IN query with recursion desired and a fresh random ID; none when a label is empty or
// longer than 63 bytes. The name is encoded as given (no case folding, no dot trimming).
std::optional<Bytes> build_dns_query(std::string_view name);
std::optional<Bytes> build_dns_query(std::string_view name, std::uint16_t id);

// The A addresses of `reply`, or an empty answer when the reply does not answer `query` (other
// ID or question, not a response, an error code, no answers, malformed).
DnsAnswer parse_dns_answer(ByteView reply, ByteView query);

// Whether `reply` is meant for `query`: a whole header, the query's ID and, when the reply
// carries exactly one question, the query's question (compared as parse_dns_answer compares it).
// Replies that fail this are someone else's and are ignored, not taken as a failure.
bool dns_reply_is_for(ByteView reply, ByteView query);

// A definitive "no address for this name" from the server: a response to `query`, with its
// question, that says NXDOMAIN, or says NOERROR without truncation and holds no A record.
// Everything else that yields no address (server failure, refusal, truncation) is transient.
bool dns_reply_denies_name(ByteView reply, ByteView query);

// A query with one IN question; none for anything else or anything malformed.
std::optional<DnsQuery> read_dns_query(ByteView payload);

// Replies that echo the query's question. Empty bytes (nothing to send) when `question_end`
// does not lie within the query.
Bytes build_dns_empty_reply(std::uint16_t id, ByteView query, std::size_t question_end);
Bytes build_dns_nxdomain_reply(std::uint16_t id, ByteView query, std::size_t question_end);
// RCODE 2: the name could not be resolved right now; resolvers retry instead of caching a
// negative answer.
Bytes build_dns_servfail_reply(std::uint16_t id, ByteView query, std::size_t question_end);
Bytes build_dns_a_reply(std::uint16_t id, ByteView query, std::size_t question_end, Ipv4 address);

}  // namespace tessel::engine
