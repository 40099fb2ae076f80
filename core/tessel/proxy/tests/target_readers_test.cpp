// Every reader of a connection target's text over the same inputs, side by side: what each one
// makes of each input form today. A reader that is replaced by the typed target must still give
// its column.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <boost/asio/ip/address_v6.hpp>

#include "anytls/protocol.hpp"
#include "anytls/uot.hpp"
#include "morph/protocol.hpp"
#include "ovra/host_lookup.hpp"
#include "tessel/dial/dial_trait.hpp"
#include "tessel/proxy/proxy_route.hpp"
#include "tessel/tun/dial_target.hpp"

namespace tessel::proxy {
namespace {

// The address block a SOCKS-style encoder wrote, back as text: "<type> <host> <port>".
std::string address_block_text(const Bytes& b, std::size_t at) {
    const auto port_at = [&](std::size_t i) { return (unsigned{b[i]} << 8) | b[i + 1]; };
    const std::uint8_t type = b[at];
    if (type == 1) return fmt::format("v4 {}.{}.{}.{} {}", b[at + 1], b[at + 2], b[at + 3], b[at + 4], port_at(at + 5));
    if (type == 4) {
        boost::asio::ip::address_v6::bytes_type v6{};
        std::copy_n(b.begin() + static_cast<std::ptrdiff_t>(at + 1), 16, v6.begin());
        return fmt::format("v6 {} {}", boost::asio::ip::address_v6(v6).to_string(), port_at(at + 17));
    }
    const std::size_t len = b[at + 1];
    return fmt::format("name {} {}", std::string(b.begin() + static_cast<std::ptrdiff_t>(at + 2),
                                                 b.begin() + static_cast<std::ptrdiff_t>(at + 2 + len)),
                       port_at(at + 2 + len));
}

// What Morph sends for the target a listener hands on: the dial refuses port 0 before any
// client is asked (marked "!bad target port" here; the words each client's refusal uses are the
// dial's, tested with it), else the target block back as "<host> <port>".
std::string morph_block_text(const net::Target& target) {
    if (target.port() == 0) return "!bad target port";
    const auto block = morph::encode_target_block(target);
    if (!block) return "!" + block.error().text;
    const Bytes& b = *block;
    const auto port_at = [&](std::size_t i) { return (unsigned{b[i]} << 8) | b[i + 1]; };
    if (b[0] == 1) return fmt::format("{}.{}.{}.{} {}", b[1], b[2], b[3], b[4], port_at(5));
    if (b[0] == 2) {
        boost::asio::ip::address_v6::bytes_type v6{};
        std::copy_n(b.begin() + 1, 16, v6.begin());
        return fmt::format("{} {}", boost::asio::ip::address_v6(v6).to_string(), port_at(17));
    }
    return fmt::format("{} {}", std::string(b.begin() + 2, b.begin() + 2 + b[1]), port_at(2 + b[1]));
}

struct Readings {
    std::string proxy;   // the listeners and routing (never fails)
    std::string ovra2;   // the ovra2 dial's host and port, of the target a listener reads
    std::string tun;     // the TUN dial's check, of the target a listener reads (TUN gets no text)
    std::string morph;   // the Morph target block, of the target a listener reads
    std::string anytls;  // the AnyTLS stream request, of the target a listener reads
    // The UDP lanes take the target the forwarder builds, as a listener does, from a name or an
    // address and the port; they refuse no port.
    std::string uot;     // the AnyTLS UDP-over-stream request
    std::string native;  // the ovra2 native UDP lane's host and port
    std::string literal; // the host lookup's literal socket address ("-": none, goes to the resolver)

    bool operator==(const Readings&) const = default;
};

void PrintTo(const Readings& r, std::ostream* os) {
    *os << "\n  proxy   " << r.proxy << "\n  ovra2   " << r.ovra2 << "\n  tun     " << r.tun << "\n  morph   "
        << r.morph << "\n  anytls  " << r.anytls << "\n  uot     " << r.uot << "\n  native  " << r.native
        << "\n  literal " << r.literal;
}

Readings read_all(std::string_view target) {
    Readings r;
    const HostPort hp = split_host_port(target);
    r.proxy = fmt::format("{} {}", hp.host, hp.port);
    const net::Target handed = proxy_target(target);
    // The dial refuses port 0 before any client is asked.
    r.ovra2 =
        handed.port() == 0 ? "!bad target port" : fmt::format("{} {}", ovra2_host(handed), handed.port());
    const auto tun_checked = tun::check_dial_target(handed);
    r.tun = tun_checked ? fmt::format("{} {}", handed.host_text(), handed.port()) : "!" + tun_checked.error().text;
    r.morph = morph_block_text(handed);
    if (handed.port() == 0) {
        r.anytls = "!bad target port";
    } else {
        const auto socks = anytls::socks_addr_from_target(handed);
        r.anytls = socks ? address_block_text(*socks, 0) : "!" + socks.error().text;
    }
    const auto uot = anytls::uot_target_from(handed);
    r.uot = uot ? address_block_text(uot->request, 1) : "!" + uot.error().text;
    r.native = fmt::format("{} {}", ovra2_host(handed), handed.port());
    const auto literal = ovra::parse_socket_addr(target);
    if (!literal) {
        r.literal = "-";
    } else if (const auto a = literal->address(); a.is_v6() && a.to_v6().scope_id() != 0) {
        // The zone as its number: the system would write an interface name.
        r.literal = fmt::format("{}%{} {}", boost::asio::ip::address_v6(a.to_v6().to_bytes()).to_string(),
                                a.to_v6().scope_id(), literal->port());
    } else {
        r.literal = fmt::format("{} {}", a.to_string(), literal->port());
    }
    return r;
}

// Where the columns part, the readers disagree today; each row is what the code does now.
TEST(TargetReaders, EachInputForm) {
    struct Case {
        std::string_view target;
        Readings want;
    };
    const Case cases[] = {
        {"1.2.3.4:80",
         {"1.2.3.4 80", "1.2.3.4 80", "1.2.3.4 80", "1.2.3.4 80", "v4 1.2.3.4 80", "v4 1.2.3.4 80", "1.2.3.4 80",
          "1.2.3.4 80"}},
        {"[2001:db8::1]:443",
         {"2001:db8::1 443", "2001:db8::1 443", "2001:db8::1 443", "2001:db8::1 443", "v6 2001:db8::1 443",
          "v6 2001:db8::1 443", "2001:db8::1 443", "2001:db8::1 443"}},
        {"::1:80", {"::1 80", "::1 80", "::1 80", "::1 80", "v6 ::1 80", "v6 ::1 80", "::1 80", "-"}},
        {"example.com:443",
         {"example.com 443", "example.com 443", "example.com 443", "example.com 443", "name example.com 443",
          "name example.com 443", "example.com 443", "-"}},
        {"Example.COM.:443",
         {"Example.COM. 443", "Example.COM. 443", "Example.COM. 443", "Example.COM. 443", "name Example.COM. 443",
          "name Example.COM. 443", "Example.COM. 443", "-"}},
        {"localhost:80",
         {"localhost 80", "localhost 80", "!invalid target host", "localhost 80", "name localhost 80",
          "name localhost 80", "localhost 80", "-"}},
        {"example.com:0",
         {"example.com 0", "!bad target port", "example.com 0", "!bad target port", "!bad target port",
          "name example.com 0", "example.com 0", "-"}},
        {"example.com:65535",
         {"example.com 65535", "example.com 65535", "example.com 65535", "example.com 65535",
          "name example.com 65535", "name example.com 65535", "example.com 65535", "-"}},
        {"example.com:65536",
         {"example.com 0", "!bad target port", "example.com 0", "!bad target port", "!bad target port",
          "name example.com 0", "example.com 0", "-"}},
        {"example.com:+80",
         {"example.com 80", "example.com 80", "example.com 80", "example.com 80", "name example.com 80",
          "name example.com 80", "example.com 80", "-"}},
        {"example.com:0080",
         {"example.com 80", "example.com 80", "example.com 80", "example.com 80", "name example.com 80",
          "name example.com 80", "example.com 80", "-"}},
        {"example.com:8a",
         {"example.com 0", "!bad target port", "example.com 0", "!bad target port", "!bad target port",
          "name example.com 0", "example.com 0", "-"}},
        {"example.com:",
         {"example.com 0", "!bad target port", "example.com 0", "!bad target port", "!bad target port",
          "name example.com 0", "example.com 0", "-"}},
        {"example.com",
         {"example.com 0", "!bad target port", "example.com 0", "!bad target port", "!bad target port",
          "name example.com 0", "example.com 0", "-"}},
        {":80", {" 80", " 80", "!invalid target host", " 80", "!invalid domain length", "!invalid domain length",
                 " 80", "-"}},
        {" example.com :80",
         {" example.com  80", " example.com  80", " example.com  80", "example.com  80", "name  example.com  80",
          "name  example.com  80", " example.com  80", "-"}},
        {"[::1]", {"::1 0", "!bad target port", "::1 0", "!bad target port", "!bad target port",
                   "v6 ::1 0", "::1 0", "-"}},
        {"[::1]x80", {"::1 0", "!bad target port", "::1 0", "!bad target port",
                      "!bad target port", "v6 ::1 0", "::1 0", "-"}},
        {"[::1:443", {"[::1 443", "::1 443", "[::1 443", "[::1 443", "name [::1 443",
                      "name [::1 443", "::1 443", "-"}},
        {"[example.com]:80",
         {"example.com 80", "example.com 80", "example.com 80", "example.com 80", "name example.com 80",
          "name example.com 80", "example.com 80", "-"}},
        {"[1.2.3.4]:80",
         {"1.2.3.4 80", "1.2.3.4 80", "1.2.3.4 80", "1.2.3.4 80", "v4 1.2.3.4 80", "v4 1.2.3.4 80", "1.2.3.4 80",
          "-"}},
        {"01.2.3.4:80",
         {"01.2.3.4 80", "01.2.3.4 80", "01.2.3.4 80", "01.2.3.4 80", "name 01.2.3.4 80", "name 01.2.3.4 80",
          "01.2.3.4 80", "-"}},
        {"1.2.3.4.:80",
         {"1.2.3.4. 80", "1.2.3.4. 80", "1.2.3.4. 80", "1.2.3.4. 80", "name 1.2.3.4. 80",
          "name 1.2.3.4. 80", "1.2.3.4. 80", "-"}},
        {"[fe80::1%1]:80",
         {"fe80::1%1 80", "fe80::1%1 80", "!invalid target host", "fe80::1%1 80", "name fe80::1%1 80",
          "name fe80::1%1 80", "fe80::1%1 80", "fe80::1%1 80"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(read_all(c.target), c.want) << c.target;
}

}  // namespace
}  // namespace tessel::proxy
