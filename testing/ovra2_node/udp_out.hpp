#pragma once
// The node's outbound UDP socket of one client flow (a datagram session or a UDP-over-stream
// connection): dual-stack where the system has IPv6, else IPv4; destination names are resolved
// once per flow.

#include <cstdint>
#include <map>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "ovra2_node/wire.hpp"

namespace ovra2_node {

namespace asio = boost::asio;
using udp = asio::ip::udp;

// The drop fault of one client flow: every Nth datagram is lost; 0 loses none.
class EveryNth {
  public:
    explicit EveryNth(std::uint32_t n) : n_(n) {}
    // Whether the next datagram is the one to lose.
    bool next() {
        if (n_ == 0 || ++seen_ < n_) return false;
        seen_ = 0;
        return true;
    }

  private:
    std::uint32_t n_;
    std::uint32_t seen_ = 0;
};

class UdpOut {
  public:
    static Result<UdpOut> open(asio::any_io_executor ex);

    asio::awaitable<Status> send(const std::string& host, std::uint16_t port, ByteView payload);
    udp::socket& socket() { return socket_; }

  private:
    UdpOut(udp::socket s, bool v6) : socket_(std::move(s)), v6_(v6) {}
    asio::awaitable<Result<udp::endpoint>> destination(const std::string& host, std::uint16_t port);

    udp::socket socket_;
    bool v6_;
    std::map<std::string, udp::endpoint> names_;
};

}  // namespace ovra2_node
