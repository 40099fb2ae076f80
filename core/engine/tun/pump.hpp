#pragma once
// The packet pump, body of the thread "tun-pump": it takes every packet the adapter delivers
// and decides its fate in one pass. TCP goes through the port NAT to the SystemTCP listener of
// the system's own TCP stack (and the listener's answers come back the same way), UDP to port
// 53 is answered by the DNS step, other UDP goes to the UDP forwarder through the UDP channel,
// and everything else is dropped. Its output goes into the adapter through the writer channel.
//
// Only whole, unfragmented IPv4 datagrams are handled, each by its total length (bytes the
// adapter delivered beyond it are not part of it); pieces of fragmented UDP are counted as
// dropped ("udp_fragment"). A NAT port is given only to a flow's SYN; any other segment of a
// flow without one is answered with a reset (counted in pumpRst), so a stray segment never
// claims a port and a connection that outlived its entry ends at once.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "engine/ipv4.hpp"
#include "engine/tun/addresses.hpp"
#include "engine/tun/ipv4_packet.hpp"
#include "engine/tun/nat_table.hpp"
#include "engine/tun/run_flag.hpp"
#include "engine/tun/tun_counters.hpp"
#include "engine/tun/tun_dns_responder.hpp"
#include "engine/tun/udp_channel.hpp"
#include "engine/tun/writer_channel.hpp"
#include "platform/tun_device.hpp"

namespace tessel::engine::tun {


// What the pump shares with the engine start and the SystemTCP handler.
struct PumpContext {
    std::shared_ptr<NatTable> nat;
    Ipv4 tun_ip = kTunAddress;
    Ipv4 peer_ip = kPeerAddress;
    std::uint16_t port = 0;  // the SystemTCP listener's
};

// Whether a UDP destination is one the pump never forwards: private, shared-address, loopback,
// link-local, the two local multicast blocks (224/8, 239/8) and broadcast (255/8).
bool is_unforwarded_udp_destination(std::uint32_t address);

// The rate limit of the NAT-full warning: one line per second of wall clock, however many
// threads race for it.
class OncePerSecond {
  public:
    explicit OncePerSecond(std::function<std::uint64_t()> unix_seconds = nullptr);
    bool due();

  private:
    std::function<std::uint64_t()> unix_seconds_;
    std::atomic<std::uint64_t> last_{0};
};

// The per-packet decisions of the pump, without the receive loop.
class PacketPump {
  public:
    PacketPump(std::shared_ptr<const PumpContext> context, WriterSender writer, UdpSender udp,
               TunCounters& counters, std::shared_ptr<TunDnsResponder> dns, OncePerSecond& nat_full_warning);

    // One packet as the adapter delivered it.
    void handle(PacketView packet);

  private:
    void handle_udp(PacketView datagram, std::size_t h, std::uint32_t destination);
    void handle_tcp(PacketView datagram, const Ipv4Header& ip);
    void to_writer(Packet packet);

    std::shared_ptr<const PumpContext> context_;
    const std::uint32_t tun_ip_;
    const std::uint32_t peer_ip_;
    WriterSender writer_;
    UdpSender udp_;
    TunCounters& counters_;
    std::shared_ptr<TunDnsResponder> dns_;
    OncePerSecond& nat_full_warning_;
};

// The process's NAT-full rate limit.
OncePerSecond& nat_full_warning();

// The thread body. Ends when the running flag is found clear (before each receive) or the
// session's receive fails; then it lets go of everything it was given, which closes the UDP
// channel when it held its last sender.
void tun_pump_loop(std::shared_ptr<platform::TunSession> session, std::shared_ptr<const PumpContext> context,
                   std::shared_ptr<RunFlag> running, WriterSender writer, UdpSender udp, TunCounters& counters,
                   std::shared_ptr<TunDnsResponder> dns);

}  // namespace tessel::engine::tun
