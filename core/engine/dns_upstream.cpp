#include "engine/dns_upstream.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "engine/direct.hpp"
#include "engine/log_targets.hpp"
#include "ovra/host_lookup.hpp"
#include "platform/protect_socket.hpp"
#include "runtime/log.hpp"

namespace tessel::engine {
namespace {

constexpr std::size_t kMaxReply = 512;

using Clock = std::chrono::steady_clock;

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

sockaddr_in to_sockaddr(const boost::asio::ip::tcp::endpoint& ep) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(ep.port());
    sa.sin_addr.s_addr = htonl(ep.address().to_v4().to_uint());
    return sa;
}

// Milliseconds left until `deadline`, rounded up so that a wait never ends early.
int remaining_ms(Clock::time_point deadline) {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

}  // namespace

std::optional<UpstreamResult> judge_upstream_reply(ByteView reply, ByteView query) {
    if (!dns_reply_is_for(reply, query)) return std::nullopt;
    auto answer = parse_dns_answer(reply, query);
    if (!answer.empty()) return UpstreamResult(std::move(answer));
    if (dns_reply_denies_name(reply, query)) return std::unexpected(UpstreamFailure::NoSuchName);
    return std::unexpected(UpstreamFailure::Failed);
}

UpstreamResult udp_dns_query(ByteView query, std::string_view server, std::chrono::milliseconds timeout) {
    return udp_dns_query(query, server, timeout, DIRECT_IFINDEX.load());
}

UpstreamResult udp_dns_query(ByteView query, std::string_view server, std::chrono::milliseconds timeout,
                             std::uint32_t ifindex) {
    const auto failed = std::unexpected(UpstreamFailure::Failed);
    if (timeout <= std::chrono::milliseconds::zero()) return failed;

    Fd s{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
    if (s.fd < 0) return failed;
    sockaddr_in any{};
    any.sin_family = AF_INET;
    if (::bind(s.fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) return failed;
    if (ifindex != 0) {
        if (auto bound = platform::bind_to_interface(s.fd, ifindex); !bound) {
            TLOG_DEBUG(kDnsLog, "[DNS] protect_dns_socket({}) failed: {}", server, bound.error().text);
            return failed;
        }
    }

    const auto endpoint = ovra::parse_socket_addr(server);
    if (!endpoint || !endpoint->address().is_v4()) return failed;
    const sockaddr_in to = to_sockaddr(*endpoint);
    if (::sendto(s.fd, query.data(), query.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) !=
        static_cast<ssize_t>(query.size()))
        return failed;

    const auto deadline = Clock::now() + timeout;
    // One byte more than the limit, so that MSG_TRUNC tells an oversized datagram apart even
    // where the kernel would not report its full length.
    std::array<std::uint8_t, kMaxReply + 1> buf{};
    for (;;) {
        const int wait = remaining_ms(deadline);
        if (wait == 0) return failed;
        pollfd p{s.fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, wait);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return failed;

        sockaddr_in from{};
        socklen_t from_len = sizeof from;
        const ssize_t n = ::recvfrom(s.fd, buf.data(), buf.size(), MSG_TRUNC,
                                     reinterpret_cast<sockaddr*>(&from), &from_len);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return failed;
        }
        if (from.sin_family != AF_INET || from.sin_addr.s_addr != to.sin_addr.s_addr ||
            from.sin_port != to.sin_port)
            continue;
        if (static_cast<std::size_t>(n) > kMaxReply) return failed;
        auto verdict = judge_upstream_reply(ByteView(buf.data(), static_cast<std::size_t>(n)), query);
        if (!verdict) continue;
        return std::move(*verdict);
    }
}

}  // namespace tessel::engine
