/*
 * Checks the byte format that carries UDP packets over a stream. Script helpers build what a
 * client sends and the parsers read it; then append_uot_packet writes replies, one of which goes
 * back through the packet parser. The tests keep three outcomes apart: an error, a success holding
 * an empty optional, which asks for more bytes, and a success holding a value along with the count
 * of bytes used.
 */
#include "ovra2_node/uot_wire.hpp"

#include <gtest/gtest.h>

#include "ovra2_node/script/script_client.hpp"

namespace {

using namespace ovra2_node;
namespace script = ovra2_script;

TEST(UotWire, RequestForms) {
    struct Case {
        std::string host;
        Bytes head;  // expected leading bytes of the request
    } cases[] = {
        {"192.0.2.8", {0x00, 0x01, 0xC0, 0x00, 0x02, 0x08, 0x00, 0x35}},
        {"example.com", {0x00, 0x03, 0x0B, 'e', 'x'}},
        {"2001:db8::1", {0x00, 0x04, 0x20, 0x01, 0x0d, 0xb8}},
    };
    for (const auto& c : cases) {
        auto req = script::uot_request(c.host, 53);
        ASSERT_TRUE(std::equal(c.head.begin(), c.head.end(), req.begin())) << c.host;
        // Every strict prefix asks for more bytes; the whole request is read exactly.
        for (std::size_t n = 0; n < req.size(); ++n) {
            std::size_t used = 99;
            auto partial = parse_uot_request(ByteView(req).first(n), used);
            ASSERT_TRUE(partial && !*partial) << c.host << " prefix " << n;
        }
        req.push_back(0x77);
        std::size_t used = 0;
        auto r = parse_uot_request(req, used);
        ASSERT_TRUE(r && *r) << c.host;
        EXPECT_EQ((*r)->host, c.host);
        EXPECT_EQ((*r)->port, 53);
        EXPECT_EQ(used, req.size() - 1);
    }
}

TEST(UotWire, PacketsFollowEachOther) {
    Bytes stream;
    Bytes one{1, 2, 3};
    auto a = script::uot_packet("192.0.2.8", 53, one);
    // Type 0, four address bytes, port 53 as 0x0035 and length 3 as 0x0003 make nine bytes before
    // the payload.
    EXPECT_EQ(Bytes(a.begin(), a.begin() + 9), (Bytes{0x00, 0xC0, 0x00, 0x02, 0x08, 0x00, 0x35, 0x00, 0x03}));
    stream.insert(stream.end(), a.begin(), a.end());
    auto b = script::uot_packet("dns.test", 5353, {});  // an empty datagram is a packet too
    stream.insert(stream.end(), b.begin(), b.end());

    std::size_t used = 0;
    auto first = parse_uot_packet(stream, used);
    ASSERT_TRUE(first && *first);
    EXPECT_EQ((*first)->address.host, "192.0.2.8");
    EXPECT_EQ(Bytes((*first)->payload.begin(), (*first)->payload.end()), one);
    EXPECT_EQ(used, a.size());
    // The count is relative to the view passed in, so the second parse is compared with
    // rest.size() and not with stream.size().
    auto rest = ByteView(stream).subspan(used);
    auto second = parse_uot_packet(rest, used);
    ASSERT_TRUE(second && *second);
    EXPECT_EQ((*second)->address.host, "dns.test");
    EXPECT_EQ((*second)->address.port, 5353);
    EXPECT_TRUE((*second)->payload.empty());
    EXPECT_EQ(used, rest.size());

    // Address and length are complete here and one payload byte is missing, which still means
    // waiting and not an error.
    auto cut = parse_uot_packet(ByteView(a).first(a.size() - 1), used);
    EXPECT_TRUE(cut && !*cut);
}

TEST(UotWire, BadAddressesAreErrors) {
    std::size_t used = 0;
    EXPECT_EQ(parse_uot_packet(Bytes{0x05, 0, 0}, used).error().text, "bad uot address type 5");
    EXPECT_EQ(parse_uot_packet(Bytes{0x02, 0x00, 0, 0}, used).error().text, "bad uot domain length");
    EXPECT_FALSE(parse_uot_request(Bytes{0x01, 0x01}, used));
    // Packet type codes are not request type codes: 0 is IPv4 only in packets.
    EXPECT_FALSE(parse_uot_request(Bytes{0x00, 0x00, 1, 2, 3, 4, 0, 1}, used));
}

TEST(UotWire, RepliesCarryTheSource) {
    Bytes out;
    Bytes payload{9, 8};
    // An IPv4-mapped address must go out in the four-byte form with type 0; port 7003 is 0x1B5B.
    auto mapped = boost::asio::ip::make_address("::ffff:10.0.0.9");
    append_uot_packet(out, mapped, 7003, payload);
    EXPECT_EQ(out, (Bytes{0x00, 10, 0, 0, 9, 0x1B, 0x5B, 0x00, 0x02, 9, 8}));
    out.clear();
    append_uot_packet(out, boost::asio::ip::make_address("2001:db8::2"), 1, payload);
    std::size_t used = 0;
    auto back = parse_uot_packet(out, used);
    ASSERT_TRUE(back && *back);
    EXPECT_EQ((*back)->address.host, "2001:db8::2");
    // Type, IPv6 address, port, length and the two payload bytes add up to 23.
    EXPECT_EQ(used, 1 + 16 + 2 + 2 + 2u);
}

}  // namespace
