/*
 * Feeds byte strings to the probes that look for a host name in the first bytes of a connection,
 * one for TLS and one for HTTP, and to the two host checks by themselves. A probe answers Found
 * with a cleaned-up name, NeedMore while further bytes could still complete a match, and NoMatch
 * once they could not. TLS input is either a fixture array or a ClientHello assembled by
 * client_hello from extension blocks, with the lengths worked out from the parts. The remaining
 * tests are tables of input and expected result.
 */
#include <gtest/gtest.h>

#include "engine/sniffer.hpp"
#include "sniff_fixtures.inc"
#include "test_values.hpp"

namespace tessel::engine {
namespace {

using Kind = SniffProbe::Kind;

// Network byte order, high byte first. Bits above the lowest 16 are dropped, so a length has to
// stay below 65536.
void put16(Bytes& b, std::size_t v) {
    b.push_back(static_cast<std::uint8_t>(v >> 8));
    b.push_back(static_cast<std::uint8_t>(v));
}

// The lengths nest. For the 12-byte example.test the extension holds 17 bytes (list length 2, name
// type 1, name length 2, name 12), the list 15 and the name itself 12.
Bytes sni_extension(std::string_view name, std::uint8_t name_type = 0) {
    Bytes e = {0, 0};
    put16(e, name.size() + 5);
    put16(e, name.size() + 3);
    e.push_back(name_type);
    put16(e, name.size());
    e.insert(e.end(), name.begin(), name.end());
    return e;
}

// A minimal ClientHello record with the given extensions block.
Bytes client_hello(const std::vector<Bytes>& extensions) {
    // The fixed order of a ClientHello: version, 32 random bytes, a session id of 32 bytes, one
    // cipher suite and one compression method. The variable parts carry their length in front, so
    // a parser reaches the extensions only by stepping over each of them.
    Bytes body = {3, 3};
    body.insert(body.end(), 32, 0x11);
    body.push_back(32);
    body.insert(body.end(), 32, 0x22);
    put16(body, 2);
    body.insert(body.end(), {0x13, 0x01});
    body.insert(body.end(), {1, 0});
    Bytes ext;
    for (const auto& e : extensions)
        ext.insert(ext.end(), e.begin(), e.end());
    put16(body, ext.size());
    body.insert(body.end(), ext.begin(), ext.end());
    // A handshake length has three bytes. The first is fixed at 0 here and put16 writes the other
    // two, which limits the body to 65535 bytes.
    Bytes hs = {1, 0};
    put16(hs, body.size());
    hs.insert(hs.end(), body.begin(), body.end());
    // The record header fills bytes 0 to 4, with the length in bytes 3 and 4, and the handshake
    // type follows in byte 5. Tests patch bytes 4 and 5 by index, so this layout must not shift.
    Bytes rec = {0x16, 3, 1};
    put16(rec, hs.size());
    rec.insert(rec.end(), hs.begin(), hs.end());
    return rec;
}

// Extension type 16 with 5 bytes of content: a list of 3 bytes that holds the single protocol h2.
const Bytes kAlpnExtension = {0, 16, 0, 5, 0, 3, 2, 'h', '2'};

TEST(SniffTls, FindsTheServerNameInRealHellos) {
    const std::pair<Bytes, const char*> cases[] = {
        {bytes(kOpensslHello), "example.test"},
        {bytes(kCurlHello), "example.test"},
        {bytes(kOpensslHelloUpperDot), "www.example.test"},
    };
    for (const auto& [hello, name] : cases) {
        auto p = sniff_tls_sni(hello);
        EXPECT_EQ(p.kind, Kind::Found) << name;
        EXPECT_EQ(p.value, name);
        // Until the whole record is there, every cut could still become the same hello.
        for (std::size_t n = 0; n < hello.size(); ++n)
            ASSERT_EQ(sniff_tls_sni(ByteView(hello).first(n)).kind, Kind::NeedMore)
                << name << " cut at " << n;
    }
    // The hello is complete, so the missing name is final and the answer is not NeedMore.
    EXPECT_EQ(sniff_tls_sni(bytes(kOpensslHelloNoSni)).kind, Kind::NoMatch);
}

TEST(SniffTls, RefusesUnusableNamesAndOtherBytes) {
    const std::string label64(64, 'a');
    Bytes http = text("GET / HTTP/1.1\r\nHost: example.test\r\n\r\n");
    // Pads the 38-byte request with spaces to 60 bytes, so that it is refused for what it holds
    // and not for being short.
    http.resize(60, ' ');
    Bytes not_hello = client_hello({sni_extension("example.test")});
    // Turns the handshake type from 1, ClientHello, into 2, ServerHello; all the lengths stay
    // right.
    not_hello[5] = 0x02;
    const std::pair<const char*, Bytes> cases[] = {
        {"IPv4 literal", client_hello({sni_extension("192.0.2.1")})},
        {"single label", client_hello({sni_extension("localhost")})},
        {"64-byte label", client_hello({sni_extension(label64 + ".test")})},
        {"underscore", client_hello({sni_extension("a_b.example.test")})},
        {"not UTF-8", client_hello({sni_extension("ex\xff.test")})},
        {"name type not host_name", client_hello({sni_extension("example.test", 1)})},
        {"no server_name extension", client_hello({kAlpnExtension})},
        {"empty extensions", client_hello({})},
        {"not a handshake", http},
        {"not a ClientHello", not_hello},
        {"short non-TLS", text("SSH-2.0")},
    };
    // NoMatch rather than NeedMore matters here: no later bytes could make these inputs usable, so
    // a caller should not go on waiting.
    for (const auto& [what, b] : cases)
        EXPECT_EQ(sniff_tls_sni(b).kind, Kind::NoMatch) << what;

    // The name is second in the block, so the search must pass the ALPN extension by its length.
    // The result is in lower case and has lost its final dot.
    auto after_alpn = sniff_tls_sni(client_hello({kAlpnExtension, sni_extension("Late.Example.TEST.")}));
    EXPECT_EQ(after_alpn.kind, Kind::Found);
    EXPECT_EQ(after_alpn.value, "late.example.test");
    // A record that claims more bytes than its extensions need is complete once they are in.
    Bytes padded = client_hello({sni_extension("example.test")});
    // Lifts the low byte of the record length from 100 to 110 with no bytes added. The sum stays
    // below 256, so byte 3 needs no carry.
    padded[4] += 10;
    EXPECT_EQ(sniff_tls_sni(padded).value, "example.test");
}

TEST(SniffHttp, FindsTheHostHeader) {
    // The value is empty unless the kind is Found, and a port written in the Host header stays
    // part of it. The blank line decides between the two misses: without a Host line the head is
    // NeedMore until the blank line arrives and NoMatch from then on.
    struct Case {
        const char* what;
        std::string bytes;
        Kind kind;
        const char* value;
    } cases[] = {
        {"curl", std::string(reinterpret_cast<const char*>(kCurlHttpGet), sizeof kCurlHttpGet), Kind::Found,
         "example.test:28446"},
        {"name only", "GET / HTTP/1.1\r\nHost: Example.COM\r\n\r\n", Kind::Found, "example.com"},
        {"bare line feeds", "POST /x HTTP/1.0\nAccept: */*\nhOsT:\t a.example \n\n", Kind::Found,
         "a.example"},
        {"empty Host passed over", "GET / HTTP/1.1\r\nHost:  \r\nHost: b.example\r\n\r\n", Kind::Found,
         "b.example"},
        {"multi-byte in the first bytes", "GET / HTTP/1.1\r\nHos\xc3\xa9: x\r\nHost: c.example\r\n\r\n",
         Kind::Found, "c.example"},
        {"CONNECT", "CONNECT a.example:443 HTTP/1.1\r\nHost: a.example:443\r\n\r\n", Kind::Found,
         "a.example:443"},
        {"start of a method", "GE", Kind::NeedMore, ""},
        {"empty", "", Kind::NeedMore, ""},
        {"lower-case method", "get / HTTP/1.1\r\nHost: a.example\r\n\r\n", Kind::NoMatch, ""},
        {"no space after method", "GETX / HTTP/1.1\r\n", Kind::NoMatch, ""},
        {"no line yet", "GET /index.html HTTP/1.1", Kind::NeedMore, ""},
        {"Host line not finished", "GET / HTTP/1.1\r\nHost: example.co", Kind::NeedMore, ""},
        {"head open without Host", "GET / HTTP/1.1\r\nAccept: */*\r\n", Kind::NeedMore, ""},
        {"head complete without Host", "GET / HTTP/1.1\r\nAccept: */*\r\n\r\n", Kind::NoMatch, ""},
        {"Host after the head", "GET / HTTP/1.1\r\n\r\nHost: a.example\r\n", Kind::NoMatch, ""},
        {"bracketed IPv6", "GET / HTTP/1.1\r\nHost: [2001:db8::1]:80\r\n\r\n", Kind::NoMatch, ""},
        {"two colons", "GET / HTTP/1.1\r\nHost: a.example:80:80\r\n\r\n", Kind::NoMatch, ""},
        {"IPv4 Host", "GET / HTTP/1.1\r\nHost: 192.0.2.1:8080\r\n\r\n", Kind::NoMatch, ""},
        {"bad name", "GET / HTTP/1.1\r\nHost: a b.example\r\n\r\n", Kind::NoMatch, ""},
        {"cut UTF-8", "GET /\xc3", Kind::NeedMore, ""},
    };
    for (const auto& c : cases) {
        auto p = sniff_http_host(text(c.bytes));
        EXPECT_EQ(p.kind, c.kind) << c.what;
        EXPECT_EQ(p.value, c.value) << c.what;
    }
}

TEST(SniffNames, ValidatesHostNames) {
    const std::string label63(63, 'a');
    // Exactly the longest name allowed: 3 × 63 + 61 letters and 3 dots make 253. One more letter
    // gives 254 while the last label has only 62, so that case fails on the total length alone.
    const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"Example.COM.", "example.com"},
        {" \u00a0a.example\u3000", "a.example"},
        {"xn--bcher-kva.example", "xn--bcher-kva.example"},
        {"1.2.3.example", "1.2.3.example"},
        {label63 + ".example", label63 + ".example"},
        {name253, name253},
        {name253 + "b", std::nullopt},
        {std::string(64, 'a') + ".example", std::nullopt},
        {"localhost", std::nullopt},
        {"...", std::nullopt},
        {"a..example", std::nullopt},
        {"-a.example", std::nullopt},
        {"a-.example", std::nullopt},
        {"a_b.example", std::nullopt},
        {"caf\u00e9.example", std::nullopt},
        {"192.0.2.1", std::nullopt},
        {"192.0.2.1.", std::nullopt},
        {"0300.0250.0.1", std::nullopt},  // octal spelling of an address
        {"10.1", std::nullopt},
        {"[::1]", std::nullopt},
        {"a.example:80", std::nullopt},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(validate_sniffed_host(in), out) << in;
}

TEST(SniffNames, ParsesHostValues) {
    // A port must consist of digits but is not checked for range: 99999 is kept, while an empty
    // port, 8o and +80 make the whole value unusable. A second colon does so too, as do bracketed
    // IPv6 addresses.
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"a.example", "a.example"},
        {" A.Example:8080 ", "a.example:8080"},
        {"a.example:99999", "a.example:99999"},
        {"a.example:", std::nullopt},
        {"a.example:8o", std::nullopt},
        {"a.example:+80", std::nullopt},
        {"a:b.example:80", std::nullopt},
        {"[2001:db8::1]", std::nullopt},
        {"[::1]:443", std::nullopt},
        {"bad_name.example:80", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(parse_host_value(in), out) << in;
}

}  // namespace
}  // namespace tessel::engine
