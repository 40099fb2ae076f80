// The DNS codec over arbitrary bytes: queries that applications send, upstream replies checked
// against the query they answer, and the replies written back, which must read as replies to
// the query they echo.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "engine/dns_codec.hpp"
#include "support/fuzz_input.hpp"

using namespace tessel::engine;
using tessel::Bytes;
using tessel::ByteView;

namespace {

void check(const char* what, bool ok) {
    if (ok) return;
    std::fprintf(stderr, "dns codec: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    testing_support::FuzzInput in(data, size);
    const std::size_t query_size = in.u16() % 600;
    const ByteView query = in.take(query_size);
    const ByteView reply = in.rest();

    const DnsAnswer answer = parse_dns_answer(reply, query);
    check("too many addresses", answer.addresses.size() <= kDnsMaxAddresses);
    const bool for_query = dns_reply_is_for(reply, query);
    const bool denies = dns_reply_denies_name(reply, query);
    check("an answer with addresses denies the name", !(denies && !answer.empty()));
    check("an answer for another query", answer.empty() || for_query);

    if (const auto q = read_dns_query(query)) {
        check("question end outside the query", q->question_end >= 12 && q->question_end <= query.size());
        const Ipv4 address(0x0a000001u);
        const Bytes replies[] = {
            build_dns_empty_reply(q->id, query, q->question_end),
            build_dns_nxdomain_reply(q->id, query, q->question_end),
            build_dns_servfail_reply(q->id, query, q->question_end),
            build_dns_a_reply(q->id, query, q->question_end, address),
        };
        for (const Bytes& r : replies) check("a written reply is not for its query", dns_reply_is_for(r, query));
        // The name of an application's query goes upstream in a query of our own.
        if (const auto built = build_dns_query(q->name)) {
            const auto back = read_dns_query(*built);
            check("a built query does not read back", back && back->name == q->name && back->qtype == kDnsTypeA);
        }
        if (q->qtype == kDnsTypeA) {
            const DnsAnswer own = parse_dns_answer(replies[3], query);
            check("a written A reply does not read back", own.addresses.size() == 1 && own.addresses[0] == address);
            check("a written name error does not deny", dns_reply_denies_name(replies[1], query));
        }
    }
    return 0;
}
