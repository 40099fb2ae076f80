// A flow's destination text through both encodings, and datagrams encoded in the packet form:
// the request form and the packet form must name the same address and port, and an encoded
// packet must decode back to the address and payload it was made of. The stream request of the
// typed target that the same text reads to must agree with the request form wherever both accept.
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

    const auto parsed = parse_uot_target(target);
    const auto typed = tessel::net::Target::parse(target);
    if (!parsed) {
        const auto& text = parsed.error().text;
        FUZZ_CHECK(text == "missing IPv6 bracket" || text == "missing port" || text.starts_with("bad port: ") ||
                   text == "invalid domain length");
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
    if (typed) {
        const auto socks = socks_addr_from_target(*typed);
        if (socks) FUZZ_CHECK(Bytes(t.request.begin() + 1, t.request.end()) == *socks);
    }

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
