/*
 * Checks the proxy's parsing and classifying code on fixed inputs, without sockets or a runtime:
 * target texts and the router queries made from them, HTTP request heads and the framing of
 * successive requests, SOCKS5 messages, UTF-8 repair and the relay's pressure levels. Most tests
 * are tables of input and expected result run through one loop, with the input or a case name
 * printed on a mismatch. Small helpers turn literals into byte buffers and, for the framer, gather
 * what several calls forward into one comparable result.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/utf8_lossy.hpp"
#include "tessel/base/own_listeners.hpp"
#include "tessel/proxy/proxy_route.hpp"
#include "tessel/proxy/socks5_request.hpp"
#include "tessel/relay/http_request.hpp"
#include "tessel/relay/relay.hpp"

namespace tessel::proxy {
namespace {

// Copies the view's full length, zero bytes included. A literal that contains a zero byte must
// therefore come with an explicit length, or the view made from it ends there.
Bytes bytes(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

std::string text(ByteView b) {
    return std::string(b.begin(), b.end());
}

TEST(ProxyTarget, SplitHostPort) {
    struct Case {
        std::string_view target;
        HostPort want;
    };
    // A plus sign and leading zeros are accepted however long the digits get, but a value above
    // 65535 gives port 0 instead of wrapping: 4294967377 is 2^32 + 81 and must not come out as
    // port 81. A bracket that is never closed is ordinary text, so "[oops:80" is split at its last
    // colon, while anything but a colon after a closed bracket leaves the port at 0.
    const Case cases[] = {
        {"example.com:443", {"example.com", 443}},
        {"example.com", {"example.com", 0}},
        {"example.com:", {"example.com", 0}},
        {"example.com:99999", {"example.com", 0}},
        {"example.com:0018080", {"example.com", 18080}},
        {"example.com:+000000000080", {"example.com", 80}},
        {"example.com:000000000065536", {"example.com", 0}},
        {"example.com:4294967377", {"example.com", 0}},
        {"[::1]:00443", {"::1", 443}},
        {"example.com:+80", {"example.com", 80}},
        {"example.com:-80", {"example.com", 0}},
        {"example.com:8a", {"example.com", 0}},
        {"[2001:db8::1]:8443", {"2001:db8::1", 8443}},
        {"[::1]", {"::1", 0}},
        {"[::1]x80", {"::1", 0}},
        {"[::1]:", {"::1", 0}},
        {"::1:80", {"::1", 80}},
        {"[oops:80", {"[oops", 80}},
        {"", {"", 0}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(split_host_port(c.target), c.want) << c.target;
}

TEST(ProxyTarget, RouteQueryKinds) {
    // The host keeps the spelling of the request; the domain is the form to match on, in lower
    // case and without the trailing dot. A name is not resolved for the query, so its address
    // stays the unspecified 0.0.0.0.
    const auto name = proxy_route_query(proxy_target("Example.COM.:443"));
    EXPECT_EQ(name.source, engine::RouteSource::DomainOnly);
    EXPECT_EQ(name.host, "Example.COM.");
    EXPECT_EQ(name.domain, "example.com");
    EXPECT_EQ(name.port, 443);
    EXPECT_TRUE(name.address.is_v4() && name.address.to_v4().is_unspecified());

    // An address target carries neither host nor domain, which leaves the router the address
    // alone.
    const auto v4 = proxy_route_query(proxy_target("10.0.0.1:80"));
    EXPECT_EQ(v4.source, engine::RouteSource::RawIp);
    EXPECT_FALSE(v4.host || v4.domain);
    EXPECT_EQ(v4.address.to_string(), "10.0.0.1");

    const auto v6 = proxy_route_query(proxy_target("[2001:db8::1]:443"));
    EXPECT_EQ(v6.source, engine::RouteSource::RawIp);
    EXPECT_TRUE(v6.address.is_v6());

    // Not complete literals: names.
    for (const char* t : {"010.0.0.1:80", "10.0.0:80", "10.0.0.1.5:80", "256.0.0.1:80"})
        EXPECT_EQ(proxy_route_query(proxy_target(t)).source, engine::RouteSource::DomainOnly) << t;
}

TEST(ProxyTarget, EverySpellingOfAnOwnListenerIsOwn) {
    OwnListeners own;
    // Both returned values have to be kept: a port counts as own only while its value lives.
    // `http` is not used again, yet it is what keeps 7890 registered up to the last check.
    auto http = own.add(7890);
    auto api = own.add(40123);
    const std::pair<std::string_view, bool> cases[] = {
        {"127.0.0.1:7890", true},     {"127.0.0.1:40123", true},    {"127.9.8.7:7890", true},
        {"0.0.0.0:7890", true},       {"localhost:7890", true},     {"LocalHost.:7890", true},
        {"web.localhost:7890", true}, {"127.0.0.1:+07890", true},   {"127.0.0.1:7891", false},
        {"10.0.0.1:7890", false},     {"notlocalhost:7890", false}, {"example.com:7890", false},
        {"[::1]:7890", false},  // the listeners are IPv4 only, and IPv6 is refused anyway
        {"localhost", false},
    };
    for (const auto& [target, want] : cases)
        EXPECT_EQ(is_own_target(own, proxy_target(target)), want) << target;

    using boost::asio::ip::make_address;
    using tcp = boost::asio::ip::tcp;
    // The same question for an address that is already resolved: the port alone is not enough, the
    // address has to be local too.
    EXPECT_TRUE(is_own_endpoint(own, tcp::endpoint(make_address("127.0.0.1"), 40123)));
    EXPECT_FALSE(is_own_endpoint(own, tcp::endpoint(make_address("192.0.2.1"), 40123)));

    // A listener that stops serving gives its port back.
    api = {};
    EXPECT_FALSE(is_own_target(own, proxy_target("127.0.0.1:40123")));
    EXPECT_TRUE(is_own_target(own, proxy_target("127.0.0.1:7890")));
}

TEST(ProxyTarget, RecognisedErrors) {
    // Decided by the cause that the error was made with; the same texts without it are others.
    EXPECT_TRUE(is_ipv6_disabled_error(
        {ErrorKind::Unsupported, "IPv6 disabled: target is IPv6", ErrorCause::NoIpv4}));
    // Leaving out the last field gives the error its default cause, which none of the three checks
    // accepts.
    EXPECT_FALSE(is_ipv6_disabled_error({ErrorKind::Unsupported, "IPv6 disabled: target is IPv6"}));
    EXPECT_FALSE(is_ipv6_disabled_error({ErrorKind::Unsupported, "x", ErrorCause::OwnListener}));
    EXPECT_TRUE(is_own_listener_error({ErrorKind::PermissionDenied, "x", ErrorCause::OwnListener}));
    EXPECT_FALSE(is_own_listener_error(
        {ErrorKind::PermissionDenied, "refused: leads to a listener of this process: 127.0.0.1:7890"}));
    EXPECT_TRUE(is_pool_closed_error({ErrorKind::BrokenPipe, "ovra2 pool closed", ErrorCause::PoolClosed}));
    EXPECT_FALSE(is_pool_closed_error({ErrorKind::BrokenPipe, "ovra2 pool closed"}));
    EXPECT_FALSE(is_pool_closed_error({ErrorKind::BrokenPipe, "session closed"}));
}

TEST(HttpRequestHead, CompleteHeads) {
    struct Case {
        std::string_view head;
        std::string_view method;
        // As host and port, with the default port filled in; nullopt when the head names no host.
        std::optional<std::string> target;
        BodyFraming::Kind body;
        std::uint64_t length;
    };
    // CONNECT takes its target from the request line and ignores Host, with 443 as the default
    // port. Other methods go by the Host field, even when the request line holds a full URL, and
    // default to 80. Bare line feeds and a blank line ahead of the request are accepted, and a
    // Host that is absent or empty still parses but yields no target.
    const Case cases[] = {
        {"CONNECT example.com HTTP/1.1\r\n\r\n", "CONNECT", "example.com:443", BodyFraming::Kind::None, 0},
        {"CONNECT example.com:8443 HTTP/1.1\r\nHost: other\r\n\r\n", "CONNECT", "example.com:8443",
         BodyFraming::Kind::None, 0},
        {"GET http://a/ HTTP/1.1\r\nHOST:  a.test \r\n\r\n", "GET", "a.test:80", BodyFraming::Kind::None, 0},
        {"GET / HTTP/1.0\nhost: a.test:8080\n\n", "GET", "a.test:8080", BodyFraming::Kind::None, 0},
        {"GET / HTTP/1.1\r\nHost: [::1]\r\n\r\n", "GET", "[::1]:80", BodyFraming::Kind::None, 0},
        {"GET / HTTP/1.1\r\nHost: [::1]:81\r\n\r\n", "GET", "[::1]:81", BodyFraming::Kind::None, 0},
        // Lower case is no CONNECT: a plain request by its Host.
        {"connect x:1 HTTP/1.1\r\nHost: h\r\n\r\n", "connect", "h:80", BodyFraming::Kind::None, 0},
        {"\r\nPOST / HTTP/1.1\r\nHost: h\r\nContent-Length: 12\r\n\r\n", "POST", "h:80",
         BodyFraming::Kind::Length, 12},
        {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", "POST", "h:80",
         BodyFraming::Kind::Chunked, 0},
        {"GET / HTTP/1.1\r\nX: 1\r\n\r\n", "GET", std::nullopt, BodyFraming::Kind::None, 0},
        {"GET / HTTP/1.1\r\nHost:\r\n\r\n", "GET", std::nullopt, BodyFraming::Kind::None, 0},
    };
    for (const auto& c : cases) {
        const Bytes b = bytes(c.head);
        const auto head = parse_http_head(b);
        ASSERT_TRUE(head) << c.head << " " << head_problem_text(head.error());
        // The size covers everything up to and including the closing blank line, and a blank line
        // in front as well; a framer that counted less would take leftover bytes for the next
        // request.
        EXPECT_EQ(head->size, c.head.size()) << c.head;
        EXPECT_EQ(head->method, c.method) << c.head;
        EXPECT_EQ(request_target(*head), c.target) << c.head;
        EXPECT_EQ(head->body.kind, c.body) << c.head;
        EXPECT_EQ(head->body.length, c.length) << c.head;
    }
}

TEST(HttpRequestHead, Problems) {
    // The field value alone fills the limit, so the closing blank line lies beyond it: the head is
    // complete, yet has to be refused as too large.
    const std::string huge = "GET / HTTP/1.1\r\nX: " + std::string(kMaxRequestHead, 'a') + "\r\n\r\n";
    struct Case {
        std::string head;
        HeadProblem want;
    };
    // Blank lines alone are still an incomplete head, not a bad request line. Whatever would let
    // two readers disagree is refused: a space before the colon, a folded line, a second Host,
    // differing lengths, a length beside chunked, or a transfer coding that does not end in
    // chunked. The binary case gives its length of 8 because it holds a zero byte.
    const Case cases[] = {
        {"", HeadProblem::Incomplete},
        {"GET / HTTP/1.1\r\nHost: a\r\n", HeadProblem::Incomplete},
        {"\r\n\r\n", HeadProblem::Incomplete},
        {huge, HeadProblem::TooLarge},
        {"GET /\r\n\r\n", HeadProblem::BadRequestLine},
        {"GET  / HTTP/1.1\r\n\r\n", HeadProblem::BadRequestLine},
        {"GET / HTTP/1.1 x\r\n\r\n", HeadProblem::BadRequestLine},
        {"GET / FTP/1.1\r\n\r\n", HeadProblem::BadRequestLine},
        {"G(T / HTTP/1.1\r\n\r\n", HeadProblem::BadRequestLine},
        {std::string("\x16\x03\x01\x02\x00\x01\n\n", 8), HeadProblem::BadRequestLine},
        {"GET / HTTP/1.1\r\nHost : a\r\n\r\n", HeadProblem::BadHeader},
        {"GET / HTTP/1.1\r\n Host: a\r\n\r\n", HeadProblem::BadHeader},
        {"GET / HTTP/1.1\r\nHost a\r\n\r\n", HeadProblem::BadHeader},
        {"GET / HTTP/1.1\r\nHost: a\r\nhost: b\r\n\r\n", HeadProblem::BadHeader},
        {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: x\r\n\r\n", HeadProblem::BadFraming},
        {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
         HeadProblem::BadFraming},
        {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n",
         HeadProblem::BadFraming},
        {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n", HeadProblem::BadFraming},
    };
    for (const auto& c : cases) {
        const Bytes b = bytes(c.head);
        const auto head = parse_http_head(b);
        ASSERT_FALSE(head) << c.head;
        EXPECT_EQ(head.error(), c.want) << c.head;
    }
    // The blank line only counts within the limit, wherever the bytes after it end.
    Bytes ok = bytes("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
    // The head is 27 bytes long and the filler brings the buffer to three times the limit; the
    // limit applies to the head, not to what arrived with it.
    ok.resize(3 * kMaxRequestHead, 'x');
    EXPECT_TRUE(parse_http_head(ok));
}

// The bytes a framer forwards and where it stops, for a client that sends `pieces`.
struct Framed {
    std::string forwarded;
    bool stopped = false;
    bool failed = false;
    // Bytes held back for another target, beginning at the first byte of the head that caused the
    // stop.
    std::string rest;
};

// Runs one framer over the pieces in order, so its state carries over from piece to piece as it
// would between reads of a connection. `target` is the one that the requests are compared with.
Framed frame(std::string target, const std::vector<std::string>& pieces) {
    HttpRequestFramer framer(std::move(target));
    std::vector<ByteView> segments;
    Framed out;
    for (const auto& p : pieces) {
        const Bytes b = bytes(p);
        // Nothing here empties `segments`, so feed has to start the list afresh on each call;
        // otherwise the bytes of earlier pieces would be counted again.
        const auto step = framer.feed(b, segments);
        // Copied out at once, because the segments are views and `b` ends with this iteration.
        for (const auto& s : segments)
            out.forwarded += text(s);
        if (step == HttpRequestFramer::Step::Fail) {
            out.failed = true;
            break;
        }
        // Unlike a failure, a stop does not end the loop: later pieces are still fed and have to
        // end up in the rest, as "more" does behind the oversized head. The value is that of the
        // last piece fed.
        out.stopped = step == HttpRequestFramer::Step::Stop;
    }
    const Bytes rest = framer.take_rest();
    out.rest = text(rest);
    return out;
}

TEST(HttpRequestFramer, KeepsEachRequestWithItsTarget) {
    const std::string get_a = "GET http://a/1 HTTP/1.1\r\nHost: a\r\n\r\n";
    const std::string get_b = "GET http://b/2 HTTP/1.1\r\nHost: b\r\n\r\n";
    // The body is a complete request for another host, 36 bytes long. A framer that searched for
    // heads inside a body, or miscounted its length, would stop in the middle of this request.
    const std::string post_a =
        "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(get_b.size()) + "\r\n\r\n" + get_b;
    // Covers the parts of a chunked body that are easily miscounted: a chunk extension, a size in
    // hexadecimal (1A is 26), and a trailer between the last chunk and the final blank line. All
    // of it belongs to the request and is forwarded unchanged.
    const std::string chunked_a =
        "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n5;x=y\r\nhello\r\n1A\r\n" +
        std::string(26, 'z') + "\r\n0\r\nTrailer: t\r\n\r\n";
    // Once a request asks for an upgrade, what follows need not be HTTP, so everything after it is
    // forwarded without being read, even bytes that look like a request for b.
    const std::string upgrade_a = "GET /ws HTTP/1.1\r\nHost: a\r\nUpgrade: websocket\r\n\r\n";
    // Has no closing blank line and is 19 bytes longer than the limit, so the framer has to give
    // up on it without waiting for an end.
    const std::string oversized = "GET / HTTP/1.1\r\nX: " + std::string(kMaxRequestHead, 'x');

    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        Framed want;
    };
    // A head is held back until it is whole, because only then is its target known: when the first
    // 10 bytes of get_b come with get_a, the rest must still hold all of get_b. A following head
    // that is for another target, malformed, oversized or a CONNECT is a stop, which leaves it to
    // whoever reads the rest; a chunked body that breaks its framing is a failure. In the small
    // pieces case the 48-byte head is followed by 12, 3 and 21 bytes of the 36-byte body.
    const std::vector<Case> cases = {
        {"same target twice in one piece", {get_a + get_a}, {get_a + get_a, false, false, ""}},
        {"other target in the same piece", {get_a + get_b + get_a}, {get_a, true, false, get_b + get_a}},
        {"other target after the first piece", {get_a, get_b}, {get_a, true, false, get_b}},
        {"a head split over three pieces",
         {get_a.substr(0, 5), get_a.substr(5, 20), get_a.substr(25) + get_b},
         {get_a, true, false, get_b}},
        {"an other head split over pieces",
         {get_a + get_b.substr(0, 10), get_b.substr(10)},
         {get_a, true, false, get_b}},
        {"a body that looks like a request", {post_a, get_a}, {post_a + get_a, false, false, ""}},
        {"a body in small pieces",
         {post_a.substr(0, 60), post_a.substr(60, 3), post_a.substr(63) + get_b},
         {post_a, true, false, get_b}},
        {"a chunked body", {chunked_a + get_b}, {chunked_a, true, false, get_b}},
        {"a chunked body byte by byte", {}, {chunked_a, true, false, get_b}},
        {"leaving HTTP", {upgrade_a + get_b, "raw"}, {upgrade_a + get_b + "raw", false, false, ""}},
        {"CONNECT after a request",
         {get_a + "CONNECT a:443 HTTP/1.1\r\n\r\n"},
         {get_a, true, false, "CONNECT a:443 HTTP/1.1\r\n\r\n"}},
        {"a bad head after a request", {get_a + "BAD\r\n\r\n"}, {get_a, true, false, "BAD\r\n\r\n"}},
        {"an oversized head after a request",
         {get_a + oversized, "more"},
         {get_a, true, false, oversized + "more"}},
        {"a broken chunk size",
         {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"},
         {"", false, true, ""}},
        {"a chunk without its line end",
         {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nab"},
         {"", false, true, ""}},
    };
    // Taken by value, since the case without pieces is filled in below.
    for (auto c : cases) {
        // No pieces stands for the byte by byte case: every position of the chunked request and of
        // the head after it becomes a boundary between two calls.
        if (c.pieces.empty())
            for (char ch : chunked_a + get_b)
                c.pieces.emplace_back(1, ch);
        // The requests write only "Host: a", so they match this target just because a missing port
        // is read as 80.
        const Framed got = frame("a:80", c.pieces);
        EXPECT_EQ(got.failed, c.want.failed) << c.name;
        // How much was forwarded before a failure is left open, so only the failure itself is
        // compared.
        if (c.want.failed) continue;
        EXPECT_EQ(got.forwarded, c.want.forwarded) << c.name;
        EXPECT_EQ(got.stopped, c.want.stopped) << c.name;
        EXPECT_EQ(got.rest, c.want.rest) << c.name;
    }
}

// The result can outlive the local buffer: its target and text are owned, and its error is a view
// of a literal.
Socks5Parse greeting(std::string_view s, bool eof = false) {
    const Bytes b = bytes(s);
    return parse_socks5_greeting(b, eof);
}
Socks5Parse request(std::string_view s, bool eof = false) {
    const Bytes b = bytes(s);
    return parse_socks5_request(b, eof);
}

TEST(Socks5Request, Greeting) {
    using S = Socks5Parse::Status;
    // The single method offered is 2, not the 0 that the proxy answers with, and the greeting is
    // still accepted.
    EXPECT_EQ(greeting("\x05\x01\x02").status, S::Done) << "methods are not looked at";
    EXPECT_EQ(greeting("\x05\x01\x02").size, 3u);
    // A count of zero methods is a complete greeting of two bytes. The explicit length keeps the
    // zero byte in the view.
    EXPECT_EQ(greeting(std::string_view("\x05\x00", 2)).size, 2u);
    // Two methods make the message 2 + 2 = 4 bytes; the other three bytes are the start of a
    // request and must not be counted, as the caller removes exactly `size` bytes.
    EXPECT_EQ(greeting(std::string_view("\x05\x02\x00\x02\x05\x01\x00", 7)).size, 4u)
        << "a request may follow";
    EXPECT_EQ(greeting("\x05").status, S::NeedMore);
    EXPECT_EQ(greeting("\x05\x02\x00").status, S::NeedMore);
    // The same single byte that asked for more above is an error once nothing else can arrive.
    EXPECT_EQ(greeting("\x05", true).error, "not SOCKS5");
    EXPECT_EQ(greeting("", true).error, "not SOCKS5");
    EXPECT_EQ(greeting("\x04\x01").error, "not SOCKS5");
    EXPECT_EQ(greeting("GET / HTTP/1.1").error, "not SOCKS5");
}

TEST(Socks5Request, Requests) {
    using S = Socks5Parse::Status;
    // The name is joined on separately because a hex escape takes in every hex digit after it:
    // written in one literal, the "e" of example would become part of \x0b. The message has 5 + 11
    // + 2 = 18 bytes, and the port bytes 00 50 are 80.
    const std::string name =
        std::string("\x05\x01\x00\x03\x0b", 5) + "example.com" + std::string("\x00\x50", 2);
    const std::string v6 =
        std::string("\x05\x01\x00\x04", 4) +
        std::string("\x20\x01\x0d\xb8\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x01", 16) +
        std::string("\x01\xbb", 2);
    struct Case {
        std::string bytes;
        bool eof;
        S status;
        std::string_view want;  // target, or error
        // Compared only for messages that are done.
        std::size_t size;
    };
    // One byte short of 18, the name request asks for more, or is "short" at the end of the
    // stream. An empty name is a whole message of 7 bytes with the target ":80". A wrong version
    // or command is refused as soon as its byte is there, even with only two bytes read. Three
    // bytes at the end of the stream are a "bad SOCKS5 request" and not "short", since the address
    // type has not been reached.
    const Case cases[] = {
        {std::string("\x05\x01\x00\x01\x7f\x00\x00\x01\x01\xbb", 10), false, S::Done, "127.0.0.1:443", 10},
        {std::string("\x05\x01\x00\x01\x7f\x00\x00\x01\x01\xbbGET", 13), false, S::Done, "127.0.0.1:443", 10},
        {name, false, S::Done, "example.com:80", 18},
        {name.substr(0, 17), false, S::NeedMore, "", 0},
        {name.substr(0, 17), true, S::Error, "short", 0},
        {v6, false, S::Done, "[2001:db8::1]:443", 22},
        {std::string("\x05\x01\x00\x03\x00\x00\x50", 7), false, S::Done, ":80", 7},
        // A name in brackets is what they hold, as in any other target text.
        {std::string("\x05\x01\x00\x03\x0d[ads.example]\x00\x50", 20), false, S::Done, "ads.example:80", 20},
        {std::string("\x05\x01\x00\x03\x05[::1]\x01\xbb", 12), false, S::Done, "[::1]:443", 12},
        {std::string("\x05\x01\x00\x03\x02\xff\x61\x00\x50", 9), false, S::Done,
         "\xEF\xBF\xBD"
         "a:80",
         9},
        {std::string("\x05\x03\x00\x01", 4), false, S::Error, "bad SOCKS5 request", 0},
        {std::string("\x05\x02", 2), false, S::Error, "bad SOCKS5 request", 0},
        {std::string("\x04\x01\x00\x01", 4), false, S::Error, "bad SOCKS5 request", 0},
        {std::string("\x05\x01\x00", 3), true, S::Error, "bad SOCKS5 request", 0},
        {std::string("\x05\x01\x00\x05\x00", 5), false, S::Error, "bad atyp", 0},
        {std::string("\x05\x01\x00\x01\x7f", 5), true, S::Error, "short", 0},
    };
    for (const auto& c : cases) {
        const auto got = request(c.bytes, c.eof);
        EXPECT_EQ(got.status, c.status) << c.want;
        if (c.status == S::Done) {
            // Has to stop the test here, as the next line reads through the optional.
            ASSERT_TRUE(got.target) << c.want;
            EXPECT_EQ(got.target->text(), c.want);
            EXPECT_EQ(got.size, c.size) << c.want;
        }
        if (c.status == S::Error) {
            EXPECT_EQ(got.error, c.want);
        }
    }
}

// A port the listeners cannot read is port 0 with the reason, which the dials name.
TEST(ProxyTarget, AnUnreadPortKeepsWhyItWasNotRead) {
    using F = net::PortFault;
    // Port 0 alone does not say whether a port was read: "example.com:0" has no fault because 0
    // was written, while "example.com" and "example.com:" give 0 for want of digits. A minus sign
    // is an invalid digit, and twenty nines are too large however far they run past the integer
    // types.
    const std::pair<std::string_view, F> cases[] = {
        {"example.com:443", F::None},     {"example.com:0", F::None},       {"example.com:+80", F::None},
        {"example.com", F::Missing},      {"[::1]", F::Missing},            {"[::1]x80", F::Missing},
        {"example.com:", F::Empty},       {"[::1]:", F::Empty},             {"example.com:8a", F::InvalidDigit},
        {"example.com:+", F::InvalidDigit}, {"example.com:-1", F::InvalidDigit}, {"example.com:65536", F::TooLarge},
        {"example.com:99999999999999999999", F::TooLarge},
    };
    for (const auto& [text, fault] : cases) {
        const net::Target t = proxy_target(text);
        EXPECT_EQ(t.port_fault(), fault) << text;
        if (fault != F::None) {
            EXPECT_EQ(t.port(), 0) << text;
        }
        // Both readers have to agree on the host even when the port is faulty, since a target text
        // goes through either of them.
        EXPECT_EQ(t.host_text(), split_host_port(text).host) << text;
    }
}

// A name that is an address literal routes as that address, as its text always did.
TEST(Socks5Request, NameThatIsALiteralIsTheAddress) {
    // The address is sent as an eight-byte name here and as four raw bytes below. Both have to
    // give equal targets, or a client could get another route just by sending the address as text.
    const auto by_name = request(std::string("\x05\x01\x00\x03\x08", 5) + "10.0.0.1" + std::string("\x00\x50", 2));
    const auto by_address = request(std::string("\x05\x01\x00\x01\x0a\x00\x00\x01\x00\x50", 10));
    ASSERT_TRUE(by_name.target && by_address.target);
    EXPECT_EQ(*by_name.target, *by_address.target);
    EXPECT_EQ(proxy_route_query(*by_name.target).source, engine::RouteSource::RawIp);

    // The name arrives without brackets and the target's text puts them on, which keeps the
    // address apart from the port.
    const auto v6_name = request(std::string("\x05\x01\x00\x03\x03", 5) + "::1" + std::string("\x01\xbb", 2));
    ASSERT_TRUE(v6_name.target);
    EXPECT_EQ(v6_name.target->text(), "[::1]:443");
    const auto odd = request(std::string("\x05\x01\x00\x03\x05", 5) + "[a:b]" + std::string("\x00\x50", 2));
    // Brackets hold the host, whatever it is.
    ASSERT_TRUE(odd.target && odd.target->name());
    // The target drops the brackets while target_text keeps them: the first is for routing, the
    // second repeats what the client sent.
    EXPECT_EQ(*odd.target->name(), "a:b");
    EXPECT_EQ(odd.target_text, "[a:b]:80");
}

TEST(Socks5Request, Ipv6Text) {
    struct Case {
        std::array<std::uint8_t, 16> b;
        std::string_view want;
    };
    // The longest run of zero groups becomes "::", and the first one when two are equally long, as
    // in 2001:db8:0:0:1:0:0:1. A single zero group is written out as 0. An IPv4-mapped address
    // ends in dotted decimal.
    const Case cases[] = {
        {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "2001:db8::1"},
        {{}, "::"},
        {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "::1"},
        {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1}, "::ffff:192.0.2.1"},
        {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1}, "2001:db8:0:1::1"},
        {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1}, "2001:db8::1:0:0:1"},
        {{0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 0}, "2001:db8:1:1:1:1:1:0"},
        {{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0xab, 0xcd, 0, 0, 0, 0, 0, 0}, "fe80::abcd:0:0:0"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(net::ipv6_text(c.b), c.want);
}

TEST(Utf8Lossy, ReplacesEachBadSequence) {
    EXPECT_EQ(utf8_lossy("plain"), "plain");
    EXPECT_EQ(utf8_lossy("caf\xC3\xA9"), "caf\xC3\xA9");
    // The literals are split because "b" is a hex digit and would otherwise be taken into the
    // escape before it.
    EXPECT_EQ(utf8_lossy("a\xFF"
                         "b"),
              "a\xEF\xBF\xBD"
              "b");
    EXPECT_EQ(utf8_lossy("\xE2\x82"), "\xEF\xBF\xBD") << "a cut sequence is one replacement";
    // E2 82 above is a valid beginning that was cut off, so it counts once. C0 can begin no
    // sequence and A0 may not follow ED, so in these two cases each byte is replaced on its own:
    // two replacements here, three for the surrogate.
    EXPECT_EQ(utf8_lossy("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD") << "overlong forms";
    EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD") << "surrogates";
}

TEST(Relay, PressureLevels) {
    const RelayLimits limits;
    struct Case {
        std::size_t available;
        bool first_byte;
        std::string_view phase;
        long long idle_ms;
    };
    // The pairs sit on either side of each threshold with the default limits, where 1024 permits
    // are the whole: 102 is just under a tenth and 103 just over, 256 is a quarter, 512 a half,
    // and the boundary value belongs to the tighter level. Severe pressure outranks the first
    // byte; above it, a relay still waiting for that byte gets 30 seconds however many permits are
    // free. More permits than the whole change nothing.
    const Case cases[] = {
        {0, true, "severe_pressure", 30000},    {102, false, "severe_pressure", 30000},
        {102, true, "severe_pressure", 30000},  {103, false, "pre_first_byte", 30000},
        {1024, false, "pre_first_byte", 30000}, {103, true, "pressure", 120000},
        {256, true, "pressure", 120000},        {257, true, "bulk_pressure", 240000},
        {512, true, "bulk_pressure", 240000},   {513, true, "established", 600000},
        {1024, true, "established", 600000},    {5000, true, "established", 600000},
    };
    for (const auto& c : cases) {
        const PressureLevel level = pressure_level(c.available, c.first_byte, limits);
        EXPECT_EQ(level.phase, c.phase) << c.available << " " << c.first_byte;
        EXPECT_EQ(level.idle.count(), c.idle_ms) << c.available;
    }
    // 512 of 1024 permits free is a share of one half.
    EXPECT_FLOAT_EQ(pressure_level(512, true, limits).free_share, 0.5f);
}

}  // namespace
}  // namespace tessel::proxy
