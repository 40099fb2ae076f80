#pragma once
// A route netlink socket (NETLINK_ROUTE) and the message form it speaks: a header, a family
// header (rtmsg, ifinfomsg, ifaddrmsg), then type-length-value attributes.

#include <linux/netlink.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/io_error.hpp"

namespace platform::netlink {

using Bytes = std::span<const std::uint8_t>;

// One request under construction. The family header comes first, then the attributes.
class Request {
  public:
    Request(std::uint16_t type, std::uint16_t flags);

    template <class FamilyHeader>
    void header(const FamilyHeader& h) {
        append(&h, sizeof h);
    }
    void attr(std::uint16_t type, const void* data, std::size_t len);
    void attr_u32(std::uint16_t type, std::uint32_t value) { attr(type, &value, sizeof value); }
    // The text with its terminating NUL, as the kernel expects names.
    void attr_string(std::uint16_t type, std::string_view text);

    bool is_dump() const;
    // The finished message with its length and sequence number filled in.
    Bytes seal(std::uint32_t seq);

  private:
    void append(const void* data, std::size_t len);
    std::vector<std::uint8_t> bytes_;
};

// The attributes of one message (or of a nested block), indexed by type; the first of a type
// wins. Views into the message, valid while it is.
class Attributes {
  public:
    // The attributes that follow a family header of `family_header_len` bytes.
    Attributes(const nlmsghdr& msg, std::size_t family_header_len);
    // The attributes packed in `block` (a nested attribute, the tail of a next-hop entry).
    explicit Attributes(Bytes block);

    std::optional<Bytes> get(std::uint16_t type) const;
    std::optional<std::uint32_t> u32(std::uint16_t type) const;
    std::optional<std::string> string(std::uint16_t type) const;

  private:
    void parse(Bytes block);
    std::vector<std::optional<Bytes>> by_type_;
};

// The family header of a message, when the message is long enough to hold one.
template <class FamilyHeader>
const FamilyHeader* family_header(const nlmsghdr& msg) {
    if (msg.nlmsg_len < NLMSG_LENGTH(sizeof(FamilyHeader))) return nullptr;
    return static_cast<const FamilyHeader*>(NLMSG_DATA(&msg));
}

class RouteSocket {
  public:
    // Bound in the network namespace of the calling thread.
    static tessel::Result<RouteSocket> open();
    RouteSocket(RouteSocket&& o) noexcept : fd_(std::exchange(o.fd_, -1)), seq_(o.seq_) {}
    RouteSocket& operator=(RouteSocket&& o) noexcept;
    ~RouteSocket();

    // Sends the request and hands every reply message to `on_reply`, until the kernel's
    // acknowledgement or the end of a dump. A kernel error ends it as that OS error. A dump
    // that the kernel marks as interrupted by a concurrent change is run again.
    tessel::Status exchange(Request& request, const std::function<void(const nlmsghdr&)>& on_reply);

  private:
    explicit RouteSocket(int fd) : fd_(fd) {}
    tessel::Status send(Bytes message);
    // Reads one datagram from the kernel into `buffer`.
    tessel::Result<std::size_t> receive(std::vector<std::uint8_t>& buffer);
    tessel::Result<bool> run_once(Request& request, const std::function<void(const nlmsghdr&)>& on_reply);

    int fd_ = -1;
    std::uint32_t seq_ = 0;
};

}  // namespace platform::netlink
