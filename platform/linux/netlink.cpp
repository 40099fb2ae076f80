/*
 * Builds rtnetlink messages, sends them to the kernel and takes the answers apart. A Request grows
 * from a blank header, first the family header and then attributes, and is sealed with its length
 * and sequence number just before sending. RouteSocket::exchange() repeats run_once() while a dump
 * comes back interrupted, and run_once() matches replies to the request by sequence number. The
 * callback sees messages only after the exchange has ended well, usually wrapping them in
 * Attributes, which are views into the received buffers and must not outlive them.
 */
#include "netlink.hpp"

#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace platform::netlink {

namespace {

constexpr int kDumpAttempts = 3;

}  // namespace

Request::Request(std::uint16_t type, std::uint16_t flags) : bytes_(NLMSG_HDRLEN, 0) {
    auto* h = reinterpret_cast<nlmsghdr*>(bytes_.data());
    h->nlmsg_type = type;
    // Without an acknowledgement a request that is not a dump would have no end marker.
    if ((flags & NLM_F_DUMP) != NLM_F_DUMP) flags |= NLM_F_ACK;
    h->nlmsg_flags = static_cast<std::uint16_t>(flags | NLM_F_REQUEST);
}

void Request::append(const void* data, std::size_t len) {
    const auto at = bytes_.size();
    // Netlink parts start on 4-byte boundaries, so the tail is padded with zeros.
    bytes_.resize(at + NLMSG_ALIGN(len), 0);
    std::memcpy(bytes_.data() + at, data, len);
}

void Request::attr(std::uint16_t type, const void* data, std::size_t len) {
    rtattr a{};
    a.rta_type = type;
    // The stored length leaves out the padding: "eth0" with its NUL is 5 bytes, giving rta_len 9
    // in a space of 12.
    a.rta_len = static_cast<unsigned short>(RTA_LENGTH(len));
    const auto at = bytes_.size();
    bytes_.resize(at + RTA_SPACE(len), 0);
    std::memcpy(bytes_.data() + at, &a, sizeof a);
    if (len != 0) std::memcpy(bytes_.data() + at + RTA_LENGTH(0), data, len);
}

void Request::attr_string(std::uint16_t type, std::string_view text) {
    // A string_view need not end in NUL, so the copy supplies the one that is sent.
    std::string with_nul(text);
    attr(type, with_nul.c_str(), with_nul.size() + 1);
}

bool Request::is_dump() const {
    const auto* h = reinterpret_cast<const nlmsghdr*>(bytes_.data());
    return (h->nlmsg_flags & NLM_F_DUMP) == NLM_F_DUMP;
}

// May be called again for a resend, replacing the sequence number. The returned view points into
// the request and is invalidated by adding more to it.
Bytes Request::seal(std::uint32_t seq) {
    auto* h = reinterpret_cast<nlmsghdr*>(bytes_.data());
    h->nlmsg_len = static_cast<std::uint32_t>(bytes_.size());
    h->nlmsg_seq = seq;
    return Bytes(bytes_.data(), bytes_.size());
}

// A message too short for its family header, or with nothing after it, yields an empty set.
Attributes::Attributes(const nlmsghdr& msg, std::size_t family_header_len) {
    const auto start = NLMSG_LENGTH(family_header_len);
    if (msg.nlmsg_len < start) return;
    const auto* base = reinterpret_cast<const std::uint8_t*>(&msg);
    const auto offset = NLMSG_ALIGN(start);
    if (msg.nlmsg_len <= offset) return;
    parse(Bytes(base + offset, msg.nlmsg_len - offset));
}

Attributes::Attributes(Bytes block) {
    parse(block);
}

void Attributes::parse(Bytes block) {
    std::size_t pos = 0;
    while (block.size() - pos >= sizeof(rtattr)) {
        rtattr a;
        std::memcpy(&a, block.data() + pos, sizeof a);
        // A length below the attribute header, such as 0, would keep the loop from advancing.
        if (a.rta_len < sizeof(rtattr) || a.rta_len > block.size() - pos) break;
        // The top bits flag nesting and byte order; the type is what is left.
        const std::uint16_t type = a.rta_type & NLA_TYPE_MASK;
        if (type >= by_type_.size()) by_type_.resize(type + 1u);
        // The first attribute of a type wins; later duplicates are ignored.
        if (!by_type_[type])
            by_type_[type] = Bytes(block.data() + pos + RTA_LENGTH(0), a.rta_len - RTA_LENGTH(0));
        pos += RTA_ALIGN(a.rta_len);
    }
}

std::optional<Bytes> Attributes::get(std::uint16_t type) const {
    if (type >= by_type_.size()) return std::nullopt;
    return by_type_[type];
}

std::optional<std::uint32_t> Attributes::u32(std::uint16_t type) const {
    auto v = get(type);
    // Longer values are accepted and their first four bytes used, in host byte order.
    if (!v || v->size() < sizeof(std::uint32_t)) return std::nullopt;
    std::uint32_t out;
    std::memcpy(&out, v->data(), sizeof out);
    return out;
}

std::optional<std::string> Attributes::string(std::uint16_t type) const {
    auto v = get(type);
    if (!v) return std::nullopt;
    std::string out(reinterpret_cast<const char*>(v->data()), v->size());
    // Cuts at the first NUL, since the kernel counts the terminator in the attribute's length.
    if (auto nul = out.find('\0'); nul != std::string::npos) out.resize(nul);
    return out;
}

tessel::Result<RouteSocket> RouteSocket::open() {
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return tessel::fail(tessel::IoError::from_errno(errno));
    // From here the object owns the descriptor, so a failing bind closes it on return.
    RouteSocket s(fd);
    // The port id stays 0, which lets the kernel assign a unique one.
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
        return tessel::fail(tessel::IoError::from_errno(errno));
    // Errors then carry only the header of the failed request back, not the whole request.
    const int one = 1;
    ::setsockopt(fd, SOL_NETLINK, NETLINK_CAP_ACK, &one, sizeof one);
    return s;
}

RouteSocket& RouteSocket::operator=(RouteSocket&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(o.fd_, -1);
        // The numbering belongs to the socket: carrying it over keeps late answers to old requests
        // distinguishable.
        seq_ = o.seq_;
    }
    return *this;
}

RouteSocket::~RouteSocket() {
    if (fd_ >= 0) ::close(fd_);
}

tessel::Status RouteSocket::send(Bytes message) {
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    for (;;) {
        const auto n = ::sendto(fd_, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&kernel),
                                sizeof kernel);
        if (n >= 0) return {};
        if (errno != EINTR) return tessel::fail(tessel::IoError::from_errno(errno));
    }
}

// Returns the size of one datagram from the kernel; the buffer may be larger, so the caller trims
// it.
tessel::Result<std::size_t> RouteSocket::receive(std::vector<std::uint8_t>& buffer) {
    for (;;) {
        // Peek first: a dump datagram can be larger than any fixed buffer.
        const auto want = ::recv(fd_, nullptr, 0, MSG_PEEK | MSG_TRUNC);
        if (want < 0) {
            if (errno == EINTR) continue;
            return tessel::fail(tessel::IoError::from_errno(errno));
        }
        // The size stays at least 1, so the buffer always has storage to receive into.
        buffer.resize(static_cast<std::size_t>(want) > 0 ? static_cast<std::size_t>(want) : 1);
        sockaddr_nl from{};
        socklen_t from_len = sizeof from;
        const auto n =
            ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
        if (n < 0) {
            if (errno == EINTR) continue;
            return tessel::fail(tessel::IoError::from_errno(errno));
        }
        // Only the kernel speaks for the routing table.
        if (from.nl_pid != 0) continue;
        return static_cast<std::size_t>(n);
    }
}

// True means finished and delivered, false a dump the kernel marked as inconsistent and worth
// repeating. Any error drops the replies collected so far.
tessel::Result<bool> RouteSocket::run_once(Request& request,
                                           const std::function<void(const nlmsghdr&)>& on_reply) {
    const auto seq = ++seq_;
    if (auto sent = send(request.seal(seq)); !sent) return tessel::fail(sent.error());

    // Replies are held until the exchange ended well, so an interrupted dump hands nothing on.
    std::vector<std::vector<std::uint8_t>> datagrams;
    // Positions are kept as indexes because the datagrams vector may reallocate as it grows.
    std::vector<std::pair<std::size_t, std::size_t>> replies;  // datagram, offset
    bool interrupted = false;
    for (;;) {
        std::vector<std::uint8_t> buffer;
        auto n = receive(buffer);
        if (!n) return tessel::fail(n.error());
        buffer.resize(*n);
        datagrams.push_back(std::move(buffer));
        const auto& d = datagrams.back();

        std::size_t pos = 0;
        bool finished = false;
        while (d.size() - pos >= NLMSG_HDRLEN) {
            nlmsghdr h;
            std::memcpy(&h, d.data() + pos, sizeof h);
            if (h.nlmsg_len < NLMSG_HDRLEN || h.nlmsg_len > d.size() - pos) break;
            const auto here = pos;
            pos += NLMSG_ALIGN(h.nlmsg_len);
            if (h.nlmsg_seq != seq) continue;  // a late answer to an earlier request
            if (h.nlmsg_flags & NLM_F_DUMP_INTR) interrupted = true;
            if (h.nlmsg_type == NLMSG_ERROR) {
                if (h.nlmsg_len < NLMSG_LENGTH(sizeof(int)))
                    return tessel::fail(tessel::IoError::from_errno(EPROTO));
                int error = 0;
                std::memcpy(&error, d.data() + here + NLMSG_HDRLEN, sizeof error);
                // The kernel sends negated errno values: -17 becomes EEXIST, while 0 is the plain
                // acknowledgement.
                if (error != 0) return tessel::fail(tessel::IoError::from_errno(-error));
                finished = true;
                break;
            }
            if (h.nlmsg_type == NLMSG_DONE) {
                // The end of a dump may carry a status of its own, which can still turn it into a
                // failure.
                if (h.nlmsg_len >= NLMSG_LENGTH(sizeof(int))) {
                    int error = 0;
                    std::memcpy(&error, d.data() + here + NLMSG_HDRLEN, sizeof error);
                    if (error < 0) return tessel::fail(tessel::IoError::from_errno(-error));
                }
                finished = true;
                break;
            }
            if (h.nlmsg_type == NLMSG_NOOP || h.nlmsg_type == NLMSG_OVERRUN) continue;
            replies.emplace_back(datagrams.size() - 1, here);
        }
        if (finished) break;
    }
    if (interrupted && request.is_dump()) return false;

    for (auto [di, offset] : replies) {
        // Datagram buffers come from operator new and message offsets are 4-aligned.
        on_reply(*reinterpret_cast<const nlmsghdr*>(datagrams[di].data() + offset));
    }
    return true;
}

// Only interrupted dumps are repeated; other errors return at once. With three attempts allowed,
// the third interruption gives EAGAIN. Each attempt is sealed with a new sequence number, so
// leftovers of the previous one are skipped.
tessel::Status RouteSocket::exchange(Request& request, const std::function<void(const nlmsghdr&)>& on_reply) {
    for (int attempt = 0;; ++attempt) {
        auto done = run_once(request, on_reply);
        if (!done) return tessel::fail(done.error());
        if (*done) return {};
        if (attempt + 1 >= kDumpAttempts) return tessel::fail(tessel::IoError::from_errno(EAGAIN));
    }
}

}  // namespace platform::netlink
