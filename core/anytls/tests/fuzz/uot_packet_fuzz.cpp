// A flow's destination through both encodings, and datagrams encoded in the packet form: the
// request form and the packet form must name the same address and port, the request form must be
// the stream request of the same target after its zero byte, and an encoded packet must decode
// back to the address and payload it was made of. A text that reads as a target is that target;
// any other is a name, as the UDP forwarder takes whatever names it holds.
#include "anytls/protocol.hpp"
#include "anytls/uot.hpp"
#include "support/fuzz_input.hpp"

using namespace tessel::anytls;
using tessel::Bytes;
using tessel::ByteView;
using testing_support::FuzzInput;

namespace {

// The length of the address (type through port) at the front of a packet form; 0 when cut.
std::size_t packet_addr_length(ByteView b) {
    if (b.empty()) return 0;
    std::size_t n = 0;
    switch (b[0]) {
        case 0: n = 1 + 4 + 2; break;
        case 1: n = 1 + 16 + 2; break;
        case 2:
            if (b.size() < 2) return 0;
            n = 1 + 1 + std::size_t{b[1]} + 2;
            break;
        default: return 0;
    }
    return n <= b.size() ? n : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput in(data, size);
    const auto target = testing_support::as_text(in.short_piece());
    const auto payload = in.rest();

    const auto read = tessel::net::Target::parse(target);
    const auto typed = read ? *read : tessel::net::Target::named(std::string(target), 53);

    const auto parsed = uot_target_from(typed);
    const auto socks = socks_addr_from_target(typed);
    FUZZ_CHECK(parsed.has_value() == socks.has_value());
    if (!parsed) {
        FUZZ_CHECK(parsed.error().text == "invalid domain length");
        return 0;
    }
    const UotTarget& t = *parsed;
    FUZZ_CHECK(t.request.size() >= 2 && t.request[0] == 0x00);
    FUZZ_CHECK(t.request.size() == t.packet_addr.size() + 1);
    static constexpr std::uint8_t request_type_of[] = {1, 4, 3};
    FUZZ_CHECK(t.packet_addr[0] <= 2 && t.request[1] == request_type_of[t.packet_addr[0]]);
    // Same body and port behind the two type bytes.
    FUZZ_CHECK(std::equal(t.packet_addr.begin() + 1, t.packet_addr.end(), t.request.begin() + 2));
    FUZZ_CHECK(packet_addr_length(t.packet_addr) == t.packet_addr.size());
    FUZZ_CHECK(Bytes(t.request.begin() + 1, t.request.end()) == *socks);
    const std::size_t port_at = t.packet_addr.size() - 2;
    FUZZ_CHECK((std::uint16_t{t.packet_addr[port_at]} << 8 | t.packet_addr[port_at + 1]) == typed.port());
    // An address target keeps its type; only a name can become one.
    if (typed.ipv4()) FUZZ_CHECK(t.packet_addr[0] == 0);
    if (typed.ipv6()) FUZZ_CHECK(t.packet_addr[0] == 1);

    Bytes buffer = {0xEE};
    const auto encoded = encode_uot_packet(t.packet_addr, payload, buffer);
    FUZZ_CHECK(encoded.has_value());
    const ByteView packet = ByteView(buffer).subspan(1);
    const std::size_t addr = packet_addr_length(packet);
    FUZZ_CHECK(addr == t.packet_addr.size());
    FUZZ_CHECK(std::equal(t.packet_addr.begin(), t.packet_addr.end(), packet.begin()));
    FUZZ_CHECK(packet.size() >= addr + 2);
    const std::size_t len = std::size_t{packet[addr]} << 8 | packet[addr + 1];
    FUZZ_CHECK(len == payload.size() && packet.size() == addr + 2 + len);
    FUZZ_CHECK(std::equal(payload.begin(), payload.end(), packet.begin() + static_cast<std::ptrdiff_t>(addr + 2)));
    return 0;
}
