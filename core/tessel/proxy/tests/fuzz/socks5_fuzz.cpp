// The SOCKS5 greeting and CONNECT request readers over arbitrary client bytes. A message read
// as done must read the same from its own bytes alone, every shorter prefix must ask for more,
// and an IPv6 target must be written as the system writes the address.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <boost/asio/ip/address_v6.hpp>

#include "support/fuzz_input.hpp"
#include "net/target.hpp"
#include "tessel/proxy/socks5_request.hpp"

using namespace tessel;
using namespace tessel::proxy;
using S = Socks5Parse::Status;

namespace {

void check(const char* what, bool ok) {
    if (ok) return;
    std::fprintf(stderr, "socks5: %s\n", what);
    std::abort();
}

void read_message(Socks5Parse (*parse)(std::span<const std::uint8_t>, bool), std::span<const std::uint8_t> bytes,
                  bool at_eof) {
    const Socks5Parse whole = parse(bytes, at_eof);
    if (whole.status == S::Error) check("an error without its text", !whole.error.empty());
    if (whole.status == S::NeedMore) check("more asked for at the end of the stream", !at_eof);
    if (whole.status != S::Done) return;
    check("a message longer than its bytes", whole.size > 0 && whole.size <= bytes.size());
    const Socks5Parse own = parse(bytes.first(whole.size), true);
    check("a message reads differently alone", own.status == S::Done && own.size == whole.size && own.target == whole.target);
    for (std::size_t n = 0; n < whole.size; ++n)
        check("a prefix of a message did not ask for more", parse(bytes.first(n), false).status == S::NeedMore);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    testing_support::FuzzInput in(data, size);
    const std::uint8_t mode = in.u8();
    const auto bytes = in.rest();
    read_message(mode & 1 ? parse_socks5_request : parse_socks5_greeting, bytes, mode & 2);

    if (bytes.size() >= 16) {
        const auto sixteen = bytes.first<16>();
        boost::asio::ip::address_v6::bytes_type raw;
        std::copy(sixteen.begin(), sixteen.end(), raw.begin());
        const auto system = boost::asio::ip::address_v6(raw);
        // The system also writes the obsolete IPv4-compatible form (::a.b.c.d), which the
        // compressed form does not have.
        bool compatible = true;
        for (int i = 0; i < 12; ++i) compatible &= raw[i] == 0;
        if (!compatible) check("an IPv6 text unlike the system's", net::ipv6_text(sixteen) == system.to_string());
    }
    return 0;
}
