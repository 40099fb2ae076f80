// A run of packets through the pump, the NAT on a fixed clock. Each packet's fate is checked on
// its own terms: UDP reaches the forwarder byte for byte, and every rewritten TCP packet keeps
// its size and payload, carries the endpoints the NAT owes it, and has IPv4 and TCP checksums
// that verify, by a sum of this file's own, exactly when those of the packet that came in did.
#include "engine/tun/pump.hpp"
#include "support/fuzz_input.hpp"

using namespace tessel::engine::tun;
using tessel::engine::Ipv4;
using testing_support::FuzzInput;

namespace {

constexpr std::uint16_t kListener = 40123;

std::uint32_t fold(std::uint64_t sum) {
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint32_t>(sum);
}

std::uint64_t sum_words(const std::uint8_t* p, std::size_t n, std::uint64_t sum = 0) {
    for (std::size_t i = 0; i + 1 < n; i += 2)
        sum += std::uint64_t{p[i]} << 8 | p[i + 1];
    if (n % 2) sum += std::uint64_t{p[n - 1]} << 8;
    return sum;
}

bool ip_checksum_ok(const Packet& p, std::size_t h) {
    return fold(sum_words(p.data(), h)) == 0xFFFF;
}

bool tcp_checksum_ok(const Packet& p, std::size_t h) {
    std::uint64_t sum = sum_words(p.data() + 12, 8);
    sum += 6;
    sum += p.size() - h;
    return fold(sum_words(p.data() + h, p.size() - h, sum)) == 0xFFFF;
}

// Makes both checksums right, so most inputs exercise the path of a sound packet.
void repair(Packet& p) {
    if (p.size() < 20 || (p[0] >> 4) != 4) return;
    const std::size_t h = std::size_t{p[0] & 0x0Fu} * 4;
    if (h < 20 || h > p.size()) return;
    p[10] = p[11] = 0;
    const auto c = static_cast<std::uint16_t>(~fold(sum_words(p.data(), h)));
    p[10] = static_cast<std::uint8_t>(c >> 8);
    p[11] = static_cast<std::uint8_t>(c);
    const std::size_t total = std::size_t{p[2]} << 8 | p[3];
    if (p[9] != 6 || total < h + 20 || total > p.size()) return;
    Packet seg(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(total));
    seg[h + 16] = seg[h + 17] = 0;
    std::uint64_t sum = sum_words(seg.data() + 12, 8) + 6 + (total - h);
    const auto t = static_cast<std::uint16_t>(~fold(sum_words(seg.data() + h, total - h, sum)));
    p[h + 16] = static_cast<std::uint8_t>(t >> 8);
    p[h + 17] = static_cast<std::uint8_t>(t);
}

std::uint32_t be32(const Packet& p, std::size_t at) {
    return std::uint32_t{p[at]} << 24 | std::uint32_t{p[at + 1]} << 16 | std::uint32_t{p[at + 2]} << 8 | p[at + 3];
}
std::uint16_t be16(const Packet& p, std::size_t at) {
    return static_cast<std::uint16_t>(p[at] << 8 | p[at + 1]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput in(data, size);
    const Clock::time_point fixed{std::chrono::hours(1)};
    auto nat = std::make_shared<NatTable>([fixed] { return fixed; });
    auto context = std::make_shared<PumpContext>();
    context->nat = nat;
    context->port = kListener;
    const std::uint32_t tun_ip = context->tun_ip.to_uint();
    const std::uint32_t peer_ip = context->peer_ip.to_uint();
    TunCounters counters;
    OncePerSecond warning([] { return std::uint64_t{1000}; });
    auto [writer, writer_rx] = make_writer_channel(8);
    auto [udp, udp_rx] = make_udp_channel(8);
    PacketPump pump(context, std::move(writer), std::move(udp), counters, nullptr, warning);

    std::uint64_t resets = 0;
    for (int n = 0; n < 64 && !in.empty(); ++n) {
        const std::uint8_t flags = in.u8();
        const auto bytes = in.piece();
        Packet packet(bytes.begin(), bytes.end());
        if (flags & 1) repair(packet);
        const auto ip = read_ipv4_header(packet);
        pump.handle(packet);

        auto out = writer_rx.try_recv();
        auto forwarded = udp_rx.try_recv();
        FUZZ_CHECK(!writer_rx.try_recv() && !udp_rx.try_recv());
        if (!ip) {
            FUZZ_CHECK(!out && !forwarded);
            continue;
        }
        const Packet datagram(packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(ip->total_length));
        if (forwarded) {
            FUZZ_CHECK(ip->protocol == kProtoUdp && !out);
            FUZZ_CHECK(*forwarded == datagram);
            FUZZ_CHECK(!is_unforwarded_udp_destination(ip->destination));
            continue;
        }
        if (!out) continue;
        FUZZ_CHECK(ip->protocol == kProtoTcp);
        const Packet& o = *out;
        const std::size_t h = ip->header_length;
        if (counters.pump_reset.load() > resets) {
            // A segment of a flow the pump does not know is answered with a reset built anew: from
            // its destination to its source, ports swapped, RST set, both checksums right.
            resets = counters.pump_reset.load();
            FUZZ_CHECK(o.size() >= 40 && (o[0] & 0x0F) == 5);
            FUZZ_CHECK(be32(o, 12) == be32(datagram, 16) && be32(o, 16) == be32(datagram, 12));
            FUZZ_CHECK(be16(o, 20) == be16(datagram, h + 2) && be16(o, 22) == be16(datagram, h));
            FUZZ_CHECK((o[20 + 13] & 0x04) != 0 && (datagram[h + 13] & 0x04) == 0);
            FUZZ_CHECK(ip_checksum_ok(o, 20) && tcp_checksum_ok(o, 20));
            continue;
        }
        FUZZ_CHECK(o.size() == datagram.size() && o.size() >= h + 20);
        // Only addresses, ports and the two checksums may change.
        for (std::size_t i = 0; i < o.size(); ++i) {
            const bool may_change = (i >= 10 && i < 20) || (i >= h && i < h + 4) || i == h + 16 || i == h + 17;
            if (!may_change) FUZZ_CHECK(o[i] == datagram[i]);
        }
        FUZZ_CHECK(ip_checksum_ok(o, h) == ip_checksum_ok(datagram, h));
        FUZZ_CHECK(tcp_checksum_ok(o, h) == tcp_checksum_ok(datagram, h));

        const std::uint16_t sport = be16(datagram, h);
        const std::uint16_t dport = be16(datagram, h + 2);
        NatTableLock lock(nat->mutex());
        if (ip->source == tun_ip && sport == kListener) {
            // An answer of the listener, back to the application as its peer.
            const NatEntry* entry = nat->find_by_port(dport);
            FUZZ_CHECK(entry != nullptr);
            FUZZ_CHECK(be32(o, 12) == entry->flow.dst_ip.to_uint() && be16(o, h) == entry->flow.dst_port);
            FUZZ_CHECK(be32(o, 16) == entry->flow.src_ip.to_uint() && be16(o, h + 2) == entry->flow.src_port);
        } else {
            FUZZ_CHECK(ip->destination != tun_ip && ip->destination != peer_ip);
            FUZZ_CHECK(be32(o, 12) == peer_ip && be32(o, 16) == tun_ip && be16(o, h + 2) == kListener);
            const std::uint16_t port = be16(o, h);
            FUZZ_CHECK(port >= kFirstNatPort && port <= kLastNatPort);
            const NatEntry* entry = nat->find_by_port(port);
            FUZZ_CHECK(entry != nullptr);
            FUZZ_CHECK(entry->flow == (FlowKey{Ipv4(ip->source), sport, Ipv4(ip->destination), dport}));
        }
    }
    return 0;
}
