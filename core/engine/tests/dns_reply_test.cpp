// Reading what upstreams send back: DoH responses off the wire, and what a DNS reply says
// about the query it should answer.
#include <gtest/gtest.h>

#include "dns_test_support.hpp"
#include "engine/dns_upstream.hpp"
#include "engine/doh.hpp"
#include "test_values.hpp"

namespace tessel::engine {
namespace {

using testing::query_for;
using testing::reply_for;

// Feeds hand-written bytes to the code that reads upstream output and checks what it makes of
// them. parse_doh_response must return exactly Content-Length bytes after the blank line, or
// nothing when the head or the length is unusable or the body is cut short. For DNS replies,
// verdict_of flattens the nested result of judge_upstream_reply into a short string, so one table
// can hold many replies to the same query. The last test goes the other way and builds a SERVFAIL
// reply from a query that was just read.
TEST(DohResponse, BodyIsContentLengthBytesAfterAnOkHead) {
    const std::string body45(45, 'x');
    struct Case {
        std::string wire;
        std::optional<std::string> body;
    };
    // Bytes past the announced length are cut: "abcdef" with length 3 gives "abc". Of two lengths
    // the first counts, 3 and not 9. Length 0 gives an empty body, which is not the same as no
    // body.
    const Case cases[] = {
        {"HTTP/1.1 200 OK\r\nCONTENT-LENGTH: 45\r\n\r\n" + body45, body45},
        {"HTTP/1.0 200 OK\r\ncontent-length:3\r\n\r\nabcdef", "abc"},
        {"HTTP/1.1 200 OK\r\nContent-Length:  2 \r\nX: y\r\n\r\nab", "ab"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", ""},
        {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 9\r\n\r\nabc", "abc"},
        {"HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n", std::nullopt},
        {"HTTP/2 200\r\ncontent-length: 1\r\n\r\na", std::nullopt},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", std::nullopt},
        {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort", std::nullopt},
        {"HTTP/1.1 200 OK\r\nContent-Length: ten\r\n\r\nabcdefghij", std::nullopt},
        {"HTTP/1.1 200 OK\r\nContent-Length: 3", std::nullopt},
        {"HTTP/1.1 500 Oops\r\nContent-Length: 3\r\n\r\nabc", std::nullopt},
        {"HTTP/1.1 200 \xff\r\nContent-Length: 1\r\n\r\na", std::nullopt},
        {"\r\n\r\n", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = parse_doh_response(text(c.wire));
        if (!c.body)
            EXPECT_FALSE(got) << c.wire;
        else
            EXPECT_EQ(got, text(*c.body)) << c.wire;
    }
}

// What a reply says, in words.
std::string verdict_of(const Bytes& reply, const Bytes& query) {
    // The outer optional is empty when the reply does not belong to this query, so it has to be
    // tested before the inner result is opened.
    const auto v = judge_upstream_reply(reply, query);
    if (!v) return "foreign";
    if (!*v) return v->error() == UpstreamFailure::NoSuchName ? "denied" : "failed";
    std::string out = "answer";
    for (const auto& a : (*v)->addresses)
        out += " " + a.to_string();
    return out;
}

TEST(UpstreamReply, AnswersDenialsFailuresAndRepliesForSomeoneElse) {
    const auto q = query_for("a.test");
    struct Case {
        const char* what;
        Bytes reply;
        const char* verdict;
    };
    // The low four bits of the flags are the response code: 3 is a denial, 2 and 5 are failures.
    // Code 0 without an address counts as a denial too. The short reply has 11 bytes, one less
    // than a DNS header.
    const Case cases[] = {
        {"two records", reply_for(q, {"192.0.2.10", "192.0.2.11"}), "answer 192.0.2.10 192.0.2.11"},
        {"question in other letter case", reply_for(query_for("A.TEST"), {"192.0.2.1"}), "answer 192.0.2.1"},
        {"NXDOMAIN", reply_for(q, {}, 0x8183), "denied"},
        {"no A record", reply_for(q, {}, 0x8180), "denied"},
        {"SERVFAIL", reply_for(q, {}, 0x8182), "failed"},
        {"REFUSED", reply_for(q, {}, 0x8185), "failed"},
        {"truncated", reply_for(q, {}, 0x8380), "failed"},
        {"not a response", reply_for(q, {"192.0.2.1"}, 0x0100), "failed"},
        {"another ID", reply_for(q, {"192.0.2.1"}, 0x8180, 0x9999), "foreign"},
        {"another question", reply_for(query_for("b.test"), {"192.0.2.1"}), "foreign"},
        {"short", Bytes(q.begin(), q.begin() + 11), "foreign"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(verdict_of(c.reply, q), c.verdict) << c.what;
}

TEST(UpstreamReply, ServerFailureReplyEchoesTheQuestion) {
    const auto q = query_for("Mixed.Test", 0xBEEF);
    const auto read = read_dns_query(q);
    ASSERT_TRUE(read);
    const auto r = build_dns_servfail_reply(read->id, q, read->question_end);
    // query_for writes nothing after the question, so header and question are the whole message:
    // 12 + 16 = 28 bytes.
    ASSERT_EQ(r.size(), q.size());
    EXPECT_EQ(r[0], 0xBE);
    EXPECT_EQ(r[1], 0xEF);
    EXPECT_EQ(r[2], 0x81);
    EXPECT_EQ(r[3], 0x82);
    EXPECT_TRUE(std::equal(q.begin() + 12, q.end(), r.begin() + 12));
}

}  // namespace
}  // namespace tessel::engine
