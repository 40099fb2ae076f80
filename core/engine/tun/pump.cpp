/*
 * Takes packets from the adapter session one at a time and turns each into a rewritten TCP
 * segment, a reset, a DNS reply, a queued UDP datagram or a drop. tun_pump_loop does the receiving
 * and stopping, and PacketPump makes the decisions: handle parses the IPv4 header, then passes a
 * view of the datagram to the TCP or UDP path. Rewritten segments, resets and DNS replies leave
 * through to_writer, which does the output counting. The NAT table is shared, so lookups are made
 * under its mutex, and the lock is let go before anything is sent.
 */
#include "engine/tun/pump.hpp"

#include <chrono>

#include "engine/tun/log_targets.hpp"
#include "engine/tun/packet_checksum.hpp"
#include "engine/tun/tcp_reset.hpp"
#include "runtime/log.hpp"

namespace tessel::engine::tun {

namespace {

constexpr const char* kDnsLog = "ovra_engine::dns";
// The number of receives tried in a row before the pump blocks in wait_readable.
constexpr int kTryReceives = 5;
constexpr std::uint16_t kDnsPort = 53;
// The smallest IPv4 header and the smallest TCP header, 20 bytes each.
constexpr std::size_t kMinTcpPacket = 40;

std::uint64_t wall_seconds() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    // A clock set before 1970 gives a negative count. Cast to unsigned it would be huge, and
    // OncePerSecond would store it and then stay silent.
    return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

std::uint64_t wall_millis() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::string dotted(std::uint32_t address) {
    return Ipv4(address).to_string();
}

// A piece of a fragmented UDP datagram: no piece carries the whole datagram, and only the
// first carries its header, so none can be forwarded; they are counted, not parsed.
bool is_udp_fragment(PacketView packet) {
    if (packet.size() < kIpv4MinHeader || (packet[0] >> 4) != 4 || (packet[0] & 0x0F) < 5) return false;
    // The mask keeps the more-fragments bit and the 13-bit offset and leaves out don't-fragment:
    // 0x4000 gives 0, a whole datagram, while 0x2000 is a first piece and 0x00B9 a later one at
    // byte 185 * 8 = 1480.
    return packet[kIpProtocol] == kProtoUdp && (read_be16(packet.data() + kIpFragment) & 0x3FFF) != 0;
}

}  // namespace

bool is_unforwarded_udp_destination(std::uint32_t address) {
    const unsigned a = address >> 24;
    const unsigned b = (address >> 16) & 0xFF;
    switch (a) {
        case 10:
        case 127:
        case 224:
        case 239:
        case 255:
            return true;
        case 100:
            return b >= 64 && b <= 127;
        case 169:
            return b == 254;
        case 172:
            return b >= 16 && b <= 31;
        case 192:
            return b == 168;
        default:
            return false;
    }
}

OncePerSecond::OncePerSecond(std::function<std::uint64_t()> unix_seconds)
    : unix_seconds_(unix_seconds ? std::move(unix_seconds) : wall_seconds) {}

bool OncePerSecond::due() {
    const auto now = unix_seconds_();
    auto last = last_.load(std::memory_order_relaxed);
    // When several threads see last as 100 at second 101, all pass the comparison but one exchange
    // succeeds, and the others get false. A clock set back also gives false until it passes the
    // stored second again.
    return now > last && last_.compare_exchange_strong(last, now, std::memory_order_relaxed);
}

OncePerSecond& nat_full_warning() {
    // The object is never destroyed, so a thread still running while statics are torn down can
    // keep using it.
    static auto* gate = new OncePerSecond();
    return *gate;
}

// The two addresses are read from context_, not from the parameter, which has been moved from by
// then. This relies on context_ being declared before them in the class.
PacketPump::PacketPump(std::shared_ptr<const PumpContext> context, WriterSender writer, UdpSender udp,
                       TunCounters& counters, std::shared_ptr<TunDnsResponder> dns, OncePerSecond& nat_full_warning)
    : context_(std::move(context)),
      tun_ip_(context_->tun_ip.to_uint()),
      peer_ip_(context_->peer_ip.to_uint()),
      writer_(std::move(writer)),
      udp_(std::move(udp)),
      counters_(counters),
      dns_(std::move(dns)),
      nat_full_warning_(nat_full_warning) {}

void PacketPump::handle(PacketView packet) {
    const auto ip = read_ipv4_header(packet);
    if (!ip) {
        if (is_udp_fragment(packet)) counters_.record_pump_drop("udp_fragment");
        return;
    }
    const auto datagram = packet.first(ip->total_length);
    if (ip->protocol == kProtoTcp)
        handle_tcp(datagram, *ip);
    else if (ip->protocol == kProtoUdp)
        handle_udp(datagram, ip->header_length, ip->destination);
}

void PacketPump::handle_udp(PacketView datagram, std::size_t h, std::uint32_t destination) {
    if (datagram.size() < h + kUdpHeader) return;
    if (read_be16(datagram.data() + h + 2) == kDnsPort) {
        if (!dns_) return;
        Packet reply = writer_.take_buffer();
        if (dns_->answer_tun_dns_packet(datagram, h, reply)) to_writer(std::move(reply));
        return;
    }
    if (is_unforwarded_udp_destination(destination)) return;
    // The channel gets its own copy, because datagram is a view of the receive buffer that the
    // next packet overwrites.
    if (udp_.try_send(Packet(datagram.begin(), datagram.end())) != UdpChannel::TrySend::Sent)
        counters_.record_pump_drop("udp_fwd_full");
}

void PacketPump::handle_tcp(PacketView datagram, const Ipv4Header& ip) {
    counters_.pump_in.fetch_add(1, std::memory_order_relaxed);
    const std::size_t h = ip.header_length;
    // The second test covers IP options: a 40-byte datagram with a 24-byte IP header passes the
    // first, but 24 + 20 is more than 40.
    if (datagram.size() < kMinTcpPacket || h + kTcpMinHeader > datagram.size()) return;
    const std::uint8_t* tcp = datagram.data() + h;
    const std::uint16_t source_port = read_be16(tcp);
    const std::uint16_t destination_port = read_be16(tcp + 2);
    const auto& ctx = *context_;

    TcpEndpoints to;
    if (ip.source == tun_ip_ && source_port == ctx.port) {
        // The listener's answer on a NAT port: back to the application as its peer.
        NatTableLock lock(ctx.nat->mutex());
        const NatEntry* entry = ctx.nat->find_by_port(destination_port);
        if (!entry) return;
        // Copied out while the lock is held, since entry points into the table and must not be
        // used after it.
        to = {entry->flow.dst_ip.to_uint(), entry->flow.dst_port, entry->flow.src_ip.to_uint(), entry->flow.src_port};
    } else {
        // Traffic aimed at the tunnel's own two addresses gets no NAT entry and no reset.
        if (ip.destination == tun_ip_ || ip.destination == peer_ip_) return;
        const std::uint8_t flags = tcp[kTcpFlags];
        // A SYN+ACK does not count as opening a flow, so it can only match an existing entry.
        const bool syn = (flags & kTcpSyn) && !(flags & kTcpAck);
        const FlowKey key{Ipv4(ip.source), source_port, Ipv4(ip.destination), destination_port};
        std::uint16_t nat_port = 0;
        {
            NatTableLock lock(ctx.nat->mutex());
            nat_port = ctx.nat->lookup_or_insert(key, syn);
        }
        if (nat_port == 0) {
            // With a SYN the table is full. Without one the flow has no entry (it outlived it):
            // a reset tells the application at once that its connection is gone.
            if (syn) {
                if (nat_full_warning_.due())
                    TLOG_WARN(kNatLog, "[NAT] table full \u2014 dropping SYN from {}:{} \u2192 {}:{}",
                              dotted(ip.source), source_port, dotted(ip.destination), destination_port);
                return;
            }
            Packet reset = writer_.take_buffer();
            // False means the segment was itself a reset, so nothing is sent or counted.
            if (!build_tcp_reset(datagram, h, reset)) return;
            counters_.pump_reset.fetch_add(1, std::memory_order_relaxed);
            to_writer(std::move(reset));
            return;
        }
        to = {peer_ip_, nat_port, tun_ip_, ctx.port};
    }

    Packet out = writer_.take_buffer();
    out.assign(datagram.begin(), datagram.end());
    rewrite_tcp_endpoints(out, h, to);
    to_writer(std::move(out));
}

void PacketPump::to_writer(Packet packet) {
    const auto sent = writer_.send(std::move(packet));
    if (!sent.accepted) {
        counters_.record_pump_drop("tun_write_stopped");
        return;
    }
    counters_.pump_out.fetch_add(1, std::memory_order_relaxed);
    if (sent.waited) {
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(*sent.waited).count();
        counters_.record_tun_write_wait(us < 0 ? 0 : static_cast<std::uint64_t>(us), wall_millis());
    }
}

void tun_pump_loop(std::shared_ptr<platform::TunSession> session, std::shared_ptr<const PumpContext> context,
                   std::shared_ptr<RunFlag> running, WriterSender writer, UdpSender udp, TunCounters& counters,
                   std::shared_ptr<TunDnsResponder> dns) {
    TLOG_INFO(kDnsLog, "Pump thread started (SystemTCP + UDP fwd)");
    {
        // The inner scope ends the pump, and with it the writer, UDP and DNS handles moved into
        // it, before the session and flag references are dropped below.
        PacketPump pump(std::move(context), std::move(writer), std::move(udp), counters, std::move(dns),
                        nat_full_warning());
        Packet buffer;
        while (running->is_set()) {
            bool got = false;
            std::optional<IoError> failure;
            // Ends only with a packet or a failure. A wake-up that brings no packet leads to
            // another round of receives.
            while (!got && !failure) {
                for (int attempt = 0; attempt < kTryReceives && !got && !failure; ++attempt) {
                    auto r = session->try_receive(buffer);
                    if (!r)
                        failure = std::move(r.error());
                    else
                        got = *r == platform::TunSession::Receive::Packet;
                }
                if (got || failure) break;
                if (auto waited = session->wait_readable(); !waited) failure = std::move(waited.error());
            }
            if (failure) {
                // A stop also arrives here as a failure. signal_tun_stop clears the flag before it
                // wakes the session, so a failure with the flag still set is a real read error and
                // worth a warning.
                if (running->is_set()) TLOG_WARN(kDnsLog, "TUN read: {}", failure->text);
                break;
            }
            pump.handle(buffer);
        }
        TLOG_INFO(kDnsLog, "Pump thread exiting");
    }
    session.reset();
    running.reset();
}

}  // namespace tessel::engine::tun
