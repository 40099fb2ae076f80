/*
 * Checks the DNS message builder and readers against captured traffic of real tools and against
 * hand-made broken messages. Client-side tests build a query and pass it with a reply to
 * parse_dns_answer, which needs the query to decide whether the reply belongs to it. Server-side
 * tests read a query with read_dns_query and feed its id and question_end into the reply builders.
 * Many cases patch single bytes, so their offsets depend on the 12-byte header and on the encoded
 * length of the name used.
 */
#include "engine/dns_codec.hpp"

#include <random>
#include <set>

#include <gtest/gtest.h>

#include "dns_fixtures.inc"
#include "test_values.hpp"

namespace tessel::engine {
namespace {

// Keeps the given order, and the tests compare whole vectors, so the order of parsed addresses is
// checked too.
std::vector<Ipv4> ips(std::initializer_list<const char*> texts) {
    std::vector<Ipv4> out;
    for (auto t : texts)
        out.push_back(ip(t));
    return out;
}

// Appends the low 16 bits in network byte order, high byte first.
void put16(Bytes& b, unsigned v) {
    b.push_back(static_cast<std::uint8_t>(v >> 8));
    b.push_back(static_cast<std::uint8_t>(v));
}

// Hand-made replies for the cases no well-behaved server produces.
struct Record {
    // A compression pointer to offset 12, where the question's name begins right after the header.
    Bytes owner = {0xC0, 0x0C};
    std::uint16_t type = 1;
    std::uint16_t klass = 1;
    std::uint32_t ttl = 300;
    Bytes data = {192, 0, 2, 1};
};

// Takes the ID and the question from the query and adds the records as answers. The query must end
// right after its question, as those used here do, because all bytes behind its header are copied.
// The default flags 0x8180 mean a response with recursion desired and available and no error.
Bytes reply_to(const Bytes& query, const std::vector<Record>& records, std::uint16_t flags = 0x8180) {
    Bytes r(query.begin(), query.begin() + 2);
    put16(r, flags);
    put16(r, 1);
    // The answer count always matches the records given, so a test that wants a wrong count has to
    // patch the bytes afterwards.
    put16(r, static_cast<unsigned>(records.size()));
    put16(r, 0);
    put16(r, 0);
    r.insert(r.end(), query.begin() + 12, query.end());
    for (const auto& rec : records) {
        r.insert(r.end(), rec.owner.begin(), rec.owner.end());
        put16(r, rec.type);
        put16(r, rec.klass);
        put16(r, rec.ttl >> 16);
        put16(r, rec.ttl & 0xFFFF);
        // The length comes from the actual data, so an A record with 16 bytes is odd but still
        // well-formed enough to step over.
        put16(r, static_cast<unsigned>(rec.data.size()));
        r.insert(r.end(), rec.data.begin(), rec.data.end());
    }
    return r;
}

Record a_record(std::uint8_t last, std::uint32_t ttl = 300) {
    return {.ttl = ttl, .data = {192, 0, 2, last}};
}

TEST(DnsQueryBuild, MatchesRealClientsByteForByte) {
    // kdig sets AD besides RD; everything else is the same message.
    Bytes kdig = bytes(kKdigQueryA);
    // Clears the flag byte that holds AD, so only RD in the byte before it remains set.
    kdig[3] = 0x00;
    EXPECT_EQ(build_dns_query("example.test", 0xa963), kdig);
    // The name goes out with the capitals it was given; the builder does not lower-case it.
    EXPECT_EQ(build_dns_query("Host.Example.test", 0x1234), bytes(kDnsmasqQueryPlain));
}

TEST(DnsQueryBuild, RefusesNamesWithEmptyOrLongLabels) {
    const std::string l63(63, 'a');
    const std::string l64(64, 'a');
    // A trailing dot counts as an empty last label, so callers have to cut it before they build a
    // query.
    for (const std::string& name : std::vector<std::string>{"", ".", "example.test.", ".example.test",
                                                            "example..test", "a." + l64, l64}) {
        EXPECT_FALSE(build_dns_query(name, 1)) << name;
    }
    auto q = build_dns_query(l63 + ".test", 1);
    ASSERT_TRUE(q);
    EXPECT_EQ((*q)[12], 63);
    // Header 12, then 1 + 63 for the long label, 1 + 4 for "test", 1 for the root and 4 for type
    // and class: 86 bytes.
    EXPECT_EQ(q->size(), 12u + 1 + 63 + 1 + 4 + 1 + 4);
}

TEST(DnsQueryBuild, DrawsAFreshIdEachTime) {
    std::set<std::uint16_t> ids;
    for (int i = 0; i < 8; ++i) {
        auto q = build_dns_query("example.test");
        ASSERT_TRUE(q);
        ids.insert(static_cast<std::uint16_t>(((*q)[0] << 8) | (*q)[1]));
    }
    // Asks for more than one distinct ID and not for eight, since random IDs may repeat.
    EXPECT_GT(ids.size(), 1u);
}

TEST(DnsAnswerParse, ReadsDnsmasqReplies) {
    struct Case {
        const char* what;
        Bytes query, reply;
        std::vector<Ipv4> addresses;
    } cases[] = {
        {"single A", bytes(kDnsmasqQueryPlain), bytes(kDnsmasqReplyPlain), ips({"192.0.2.7"})},
        {"three A", bytes(kDnsmasqQueryMulti), bytes(kDnsmasqReplyMulti),
         ips({"192.0.2.2", "192.0.2.1", "192.0.2.3"})},
        {"CNAME then A", bytes(kDnsmasqQueryAlias), bytes(kDnsmasqReplyAlias),
         ips({"192.0.2.1", "192.0.2.3", "192.0.2.2"})},
    };
    for (const auto& c : cases) {
        auto a = parse_dns_answer(c.reply, c.query);
        // Addresses come in the order of the reply, unsorted: the second case starts with
        // 192.0.2.2.
        EXPECT_EQ(a.addresses, c.addresses) << c.what;
        EXPECT_TRUE(a.ttl_known) << c.what;
        EXPECT_EQ(a.ttl, 300u) << c.what;
    }
    auto nx = parse_dns_answer(bytes(kDnsmasqReplyNx), bytes(kDnsmasqQueryNx));
    // A name that does not exist yields no addresses and no known TTL, which a caller must tell
    // from a TTL of 0.
    EXPECT_TRUE(nx.empty());
    EXPECT_FALSE(nx.ttl_known);
}

TEST(DnsAnswerParse, RefusesRepliesToAnotherQuestion) {
    const Bytes reply = bytes(kDnsmasqReplyPlain);  // question Host.Example.test, ID 0x1234
    // Names are compared without regard to case, so a server may echo the question in another
    // spelling.
    EXPECT_EQ(parse_dns_answer(reply, *build_dns_query("HOST.example.TEST", 0x1234)).addresses,
              ips({"192.0.2.7"}));
    EXPECT_TRUE(parse_dns_answer(reply, *build_dns_query("Host.Example.test", 0x1235)).empty());
    EXPECT_TRUE(parse_dns_answer(reply, *build_dns_query("other.example.test", 0x1234)).empty());
    // A shorter name that the reply's question merely begins with must not match.
    EXPECT_TRUE(parse_dns_answer(reply, *build_dns_query("Host.Example", 0x1234)).empty());

    // The same name in the reply's question written as a pointer counts as different.
    const Bytes query = *build_dns_query("a.test", 7);
    Bytes pointed = reply_to(query, {a_record(1)});
    // On the wire a.test takes 8 bytes: 1, 'a', 4, "test" and the closing 0. They give way to a
    // 2-byte pointer.
    pointed.erase(pointed.begin() + 12, pointed.begin() + 12 + 8);
    pointed.insert(pointed.begin() + 12, {0xC0, 0x0C});
    EXPECT_TRUE(parse_dns_answer(pointed, query).empty());

    Bytes other_type = reply_to(query, {a_record(1)});
    // Behind the header and the 8 name bytes comes the type; its low byte is at offset 21, and 28
    // turns the A question into AAAA.
    other_type[12 + 8 + 1] = 28;
    EXPECT_TRUE(parse_dns_answer(other_type, query).empty());
}

TEST(DnsAnswerParse, RefusesNonAnswers) {
    const Bytes query = *build_dns_query("a.test", 7);
    Bytes two_questions = reply_to(query, {a_record(1)});
    // Byte 5 is the low byte of the question count.
    two_questions[5] = 2;
    // Apart from the empty and the short reply, each case carries a usable A record, so the flags
    // or the question count alone must cause the refusal. In the flags, 0x0180 lacks the response
    // bit, and a last digit of 3 or 2 is the error code.
    const std::pair<const char*, Bytes> cases[] = {
        {"QR clear", reply_to(query, {a_record(1)}, 0x0180)},
        {"NXDOMAIN", reply_to(query, {a_record(1)}, 0x8183)},
        {"SERVFAIL", reply_to(query, {a_record(1)}, 0x8182)},
        {"no answers", reply_to(query, {})},
        {"two questions", two_questions},
        {"short", Bytes(query.begin(), query.begin() + 11)},
    };
    for (const auto& [what, reply] : cases)
        EXPECT_TRUE(parse_dns_answer(reply, query).empty()) << what;
}

TEST(DnsAnswerParse, CollectsDistinctAddressesAndTheSmallestTtl) {
    const Bytes query = *build_dns_query("a.test", 7);
    // An alias to b.a.test. Its TTL of 10 must not lower the result, because only accepted address
    // records count towards the TTL.
    const Record cname{.type = 5, .ttl = 10, .data = {1, 'b', 0xC0, 0x0C}};
    const Record chaos{.klass = 3, .ttl = 50, .data = {192, 0, 2, 9}};
    // An A record holds 4 bytes, so this one is skipped, and its TTL of 5 is ignored with it.
    const Record wide{.ttl = 5, .data = Bytes(16, 1)};
    // The TTLs fall from 999 to 988. Only the first ten records are taken, so the smallest TTL
    // seen is 1000 - 10 = 990.
    std::vector<Record> twelve;
    for (std::uint8_t i = 1; i <= 12; ++i)
        twelve.push_back(a_record(i, 1000 - i));
    struct Case {
        const char* what;
        std::vector<Record> records;
        std::vector<Ipv4> addresses;
        bool ttl_known;
        std::uint32_t ttl;
    } cases[] = {
        {"CNAME only", {cname}, {}, false, 0},
        {"CNAME then two A", {cname, a_record(1), a_record(2)}, ips({"192.0.2.1", "192.0.2.2"}), true, 300},
        {"duplicate keeps first TTL", {a_record(1, 300), a_record(1, 20)}, ips({"192.0.2.1"}), true, 300},
        {"distinct take smaller TTL",
         {a_record(1, 300), a_record(2, 20)},
         ips({"192.0.2.1", "192.0.2.2"}),
         true,
         20},
        {"TTL compared unsigned",
         {a_record(1, 0x80000000u), a_record(2, 7)},
         ips({"192.0.2.1", "192.0.2.2"}),
         true,
         7},
        {"CHAOS class still counts", {chaos}, ips({"192.0.2.9"}), true, 50},
        {"A with 16 data bytes skipped", {wide, a_record(3)}, ips({"192.0.2.3"}), true, 300},
        {"first ten of twelve", twelve,
         ips({"192.0.2.1", "192.0.2.2", "192.0.2.3", "192.0.2.4", "192.0.2.5", "192.0.2.6", "192.0.2.7",
              "192.0.2.8", "192.0.2.9", "192.0.2.10"}),
         true, 990},
    };
    for (const auto& c : cases) {
        auto a = parse_dns_answer(reply_to(query, c.records), query);
        EXPECT_EQ(a.addresses, c.addresses) << c.what;
        EXPECT_EQ(a.ttl_known, c.ttl_known) << c.what;
        // Without an address the TTL carries no meaning, so its value is not compared.
        if (c.ttl_known) {
            EXPECT_EQ(a.ttl, c.ttl) << c.what;
        }
    }
}

// Unlike an A record of the wrong size, which is skipped, a bad owner name ends the parse, since
// the start of the next record can no longer be found.
TEST(DnsAnswerParse, StopsAtMalformedRecordsKeepingWhatCameBefore) {
    const Bytes query = *build_dns_query("a.test", 7);
    Record extended = a_record(2);
    // The top bits 01 mark neither a plain label nor a pointer.
    extended.owner = {0x40, 'x', 0};
    Record deep = a_record(2);
    // 129 labels of one byte, one more than the reader accepts; long_but_fine below has exactly
    // 128 and passes.
    deep.owner.clear();
    for (int i = 0; i < 129; ++i)
        deep.owner.insert(deep.owner.end(), {1, 'x'});
    deep.owner.push_back(0);
    Record long_but_fine = a_record(2);
    long_but_fine.owner.clear();
    for (int i = 0; i < 128; ++i)
        long_but_fine.owner.insert(long_but_fine.owner.end(), {1, 'x'});
    long_but_fine.owner.push_back(0);
    Record self_pointer = a_record(2);  // never followed, so it cannot loop
    // The third record is valid but lies behind the bad one, so its address must be missing.
    EXPECT_EQ(parse_dns_answer(reply_to(query, {a_record(1), extended, a_record(3)}), query).addresses,
              ips({"192.0.2.1"}));
    EXPECT_EQ(parse_dns_answer(reply_to(query, {a_record(1), deep, a_record(3)}), query).addresses,
              ips({"192.0.2.1"}));
    EXPECT_EQ(parse_dns_answer(reply_to(query, {a_record(1), long_but_fine}), query).addresses,
              ips({"192.0.2.1", "192.0.2.2"}));
    Bytes looped = reply_to(query, {a_record(1), self_pointer});
    // The last record is 16 bytes: owner 2, type 2, class 2, TTL 4, length 2 and data 4. Its owner
    // therefore starts at 56 - 16 = 40.
    const std::size_t second_owner = looped.size() - 16;
    // Only the low byte of the pointer is patched, which works because the offset 40 fits in it.
    // The owner then points at itself.
    looped[second_owner + 1] = static_cast<std::uint8_t>(second_owner);
    EXPECT_EQ(parse_dns_answer(looped, query).addresses, ips({"192.0.2.1", "192.0.2.2"}));

    // Every cut of a real reply yields a prefix of the full address list.
    const Bytes full = bytes(kDnsmasqReplyAlias);
    const Bytes alias_query = bytes(kDnsmasqQueryAlias);
    const auto all = parse_dns_answer(full, alias_query).addresses;
    for (std::size_t n = 0; n < full.size(); ++n) {
        auto got = parse_dns_answer(Bytes(full.begin(), full.begin() + n), alias_query).addresses;
        // Strictly fewer even when just the last byte is gone, because the final address record
        // then lacks part of its data. This also keeps std::equal within the full list.
        ASSERT_LT(got.size(), all.size()) << n;
        EXPECT_TRUE(std::equal(got.begin(), got.end(), all.begin())) << n;
    }
}

TEST(DnsQueryRead, ReadsQueriesOfRealClients) {
    struct Case {
        const char* what;
        Bytes payload;
        std::uint16_t id;
        const char* name;
        std::uint16_t qtype;
        std::size_t question_end;
    } cases[] = {
        {"kdig A", bytes(kKdigQueryA), 0xa963, "example.test", 1, 30},
        {"kdig MX", bytes(kKdigQueryMx), 0xd138, "example.test", 15, 30},
        {"dig mixed case with EDNS", bytes(kDigQueryMixedCase), 0x4644, "WwW.Example.Test", 1, 34},
        {"dig AAAA", bytes(kDigQueryAaaa), 0x2be4, "www.example.test", 28, 34},
    };
    for (const auto& c : cases) {
        auto q = read_dns_query(c.payload);
        ASSERT_TRUE(q) << c.what;
        EXPECT_EQ(q->id, c.id) << c.what;
        EXPECT_EQ(q->name, c.name) << c.what;
        EXPECT_EQ(q->qtype, c.qtype) << c.what;
        EXPECT_EQ(q->question_end, c.question_end) << c.what;
    }
}

TEST(DnsQueryRead, RefusesMalformedQueries) {
    const Bytes good = *build_dns_query("ab.test", 9);
    // Copies the valid query and overwrites bytes in place, so the length stays the same and each
    // case differs from a good query only at that spot.
    auto with = [&](std::size_t at, std::initializer_list<std::uint8_t> patch) {
        Bytes b = good;
        std::copy(patch.begin(), patch.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
        return b;
    };
    Bytes pointer = good;
    // ab.test takes 9 bytes, offsets 12 to 20, and the pointer replaces them all.
    pointer.erase(pointer.begin() + 12, pointer.begin() + 21);
    pointer.insert(pointer.begin() + 12, {0xC0, 0x0C});
    Bytes root = Bytes(good.begin(), good.begin() + 12);
    // The name is just the closing 0, followed by type A and class IN, so the empty name is the
    // only thing to object to.
    root.insert(root.end(), {0, 0, 1, 0, 1});
    // Extended label types whose "label" bytes are all present.
    auto extended = [&](std::uint8_t len) {
        // A reader that took the byte for a plain length would find 64 or 191 label bytes and a
        // complete question behind them. The refusal must therefore come from the two top bits.
        Bytes b(good.begin(), good.begin() + 12);
        b.push_back(len);
        b.insert(b.end(), len, 'a');
        b.insert(b.end(), {0, 0, 1, 0, 1});
        return b;
    };
    // Offset 13 is the 'a' of "ab", and 15 is the length byte of "test", where 20 reaches past the
    // 25-byte message. 0xC3 opens a two-byte UTF-8 character that 0x28 cannot complete. A dot
    // inside a label would read as two labels once the name is text.
    const std::pair<const char*, Bytes> cases[] = {
        {"CHAOS class", bytes(kKdigQueryChaos)},
        {"two questions", with(5, {2})},
        {"no question", with(5, {0})},
        {"QR set", with(2, {0x81})},
        {"pointer in question", pointer},
        {"self pointer", with(12, {0xC0, 12})},
        {"dot inside a label", with(13, {'.'})},
        {"extended label type 64", extended(64)},
        {"extended label type 191", extended(191)},
        {"label past the end", with(15, {20})},
        {"invalid UTF-8", with(13, {0xC3, 0x28})},
        {"root name", root},
        {"short header", Bytes(good.begin(), good.begin() + 11)},
    };
    for (const auto& [what, payload] : cases)
        EXPECT_FALSE(read_dns_query(payload)) << what;
    // The query ends with its question, so each cut removes a part the reader needs.
    for (std::size_t n = 0; n < good.size(); ++n)
        EXPECT_FALSE(read_dns_query(Bytes(good.begin(), good.begin() + n))) << "cut at " << n;
}

TEST(DnsReply, EchoesTheQuestionAsReceivedWithoutEdns) {
    const Bytes query = bytes(kDigQueryMixedCase);
    const auto q = read_dns_query(query);
    ASSERT_TRUE(q);
    // The question alone, without the EDNS record behind it, which the replies must leave out.
    const Bytes question(query.begin() + 12, query.begin() + 34);

    // The echoed ID, the flags of an error-free response, one question and one answer.
    Bytes expected = {0x46, 0x44, 0x81, 0x80, 0, 1, 0, 1, 0, 0, 0, 0};
    expected.insert(expected.end(), question.begin(), question.end());
    // Pointer to the question's name, type A, class IN, a TTL of 30 s, 4 data bytes and the
    // address.
    expected.insert(expected.end(), {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 30, 0, 4, 192, 0, 2, 7});
    EXPECT_EQ(build_dns_a_reply(q->id, query, q->question_end, ip("192.0.2.7")), expected);

    // Cutting the answer and setting its count to 0 gives the empty reply; the error code 3
    // further down then turns that into NXDOMAIN.
    expected.resize(12 + question.size());
    expected[7] = 0;
    EXPECT_EQ(build_dns_empty_reply(q->id, query, q->question_end), expected);
    expected[3] = 0x83;
    EXPECT_EQ(build_dns_nxdomain_reply(q->id, query, q->question_end), expected);

    // The reply is something our own reader accepts for the same question.
    const Bytes ours = *build_dns_query("www.example.test", 0x4644);
    const auto back =
        parse_dns_answer(build_dns_a_reply(q->id, query, q->question_end, ip("192.0.2.7")), ours);
    EXPECT_EQ(back.addresses, ips({"192.0.2.7"}));
    EXPECT_EQ(back.ttl, kDnsReplyTtl);

    // A question_end beyond the message or inside the 12-byte header gives an empty result instead
    // of a reply, so callers can test for that.
    EXPECT_TRUE(build_dns_a_reply(q->id, query, query.size() + 1, ip("192.0.2.7")).empty());
    EXPECT_TRUE(build_dns_empty_reply(q->id, query, 5).empty());
}

TEST(DnsCodec, SurvivesMutatedMessages) {
    // Random corruption of real messages: every outcome is fine except reading out of bounds,
    // which the sanitizers catch.
    std::mt19937 rng(1234);
    const Bytes sources[] = {bytes(kDnsmasqReplyAlias), bytes(kDnsmasqReplyMulti), bytes(kDigQueryMixedCase)};
    const Bytes query = bytes(kDnsmasqQueryAlias);
    for (int round = 0; round < 3000; ++round) {
        Bytes m = sources[round % 3];
        // One to four random bytes are overwritten, while the message still has its full length
        // and m.size() is not 0 as a divisor.
        const int flips = 1 + static_cast<int>(rng() % 4);
        for (int i = 0; i < flips; ++i)
            m[rng() % m.size()] = static_cast<std::uint8_t>(rng());
        // About half of the rounds also cut the message, to any length from 0 up to the whole.
        if (rng() % 2) m.resize(rng() % (m.size() + 1));
        auto answer = parse_dns_answer(m, query);
        EXPECT_LE(answer.addresses.size(), kDnsMaxAddresses);
        // Whatever the reader accepts must be fit for a reply: question_end lies within the
        // message, so the builder has a question to copy.
        if (auto q = read_dns_query(m)) {
            EXPECT_LE(q->question_end, m.size());
            EXPECT_FALSE(build_dns_nxdomain_reply(q->id, m, q->question_end).empty());
        }
    }
}

}  // namespace
}  // namespace tessel::engine
