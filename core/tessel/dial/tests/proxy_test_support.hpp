#pragma once
// Loopback helpers for the local proxy tests: blocking clients with time limits, a captured
// log, and the environment a test listener runs with (its own router, counters and dialer).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "engine/router.hpp"
#include "engine/rules.hpp"
#include "ovra2/tcp.hpp"
#include "runtime/log_filter.hpp"
#include "runtime/log_setup.hpp"
#include "support/log_capture.hpp"
#include "tessel/dial/dial_trait.hpp"

namespace tessel::proxy_testing {

using namespace std::chrono_literals;

// A blocking TCP client of the loopback listener at `port`.
class Client {
  public:
    explicit Client(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    }
    // Takes over a connected descriptor.
    static Client adopt(int fd) {
        Client c;
        c.fd_ = fd;
        c.connected_ = true;
        return c;
    }
    Client(Client&& o) noexcept : fd_(std::exchange(o.fd_, -1)), connected_(o.connected_) {}
    Client(const Client&) = delete;
    ~Client() {
        if (fd_ >= 0) ::close(fd_);
    }

    bool connected() const { return connected_; }
    int fd() const { return fd_; }

    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    void shutdown_send() { ::shutdown(fd_, SHUT_WR); }
    // Closes with a reset instead of an orderly end.
    void reset() {
        const linger l{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        ::close(fd_);
        fd_ = -1;
    }

    // Reads until `want` bytes arrived, the stream ended or `limit` passed.
    std::string read(std::size_t want, std::chrono::milliseconds limit = 5s) {
        std::string out;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        char buf[65536];
        while (out.size() < want) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left <= 0ms) break;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            const ssize_t n = ::recv(fd_, buf, std::min(sizeof buf, want - out.size()), 0);
            if (n <= 0) {
                eof_ = true;
                break;
            }
            out.append(buf, static_cast<std::size_t>(n));
        }
        return out;
    }
    // Everything up to the end of the stream (or the limit).
    std::string read_to_end(std::chrono::milliseconds limit = 5s) { return read(SIZE_MAX, limit); }
    // Whether the peer ended the stream within `limit` (bytes before the end are dropped).
    bool closed_within(std::chrono::milliseconds limit) {
        read_to_end(limit);
        return eof_;
    }
    bool saw_eof() const { return eof_; }

  private:
    Client() = default;
    int fd_ = -1;
    bool connected_ = false;
    bool eof_ = false;
};

using testing_support::LogCapture;

inline boost::asio::awaitable<Result<ovra2::ReadyStream>> refuse_open(ovra2::SharedOvra2Config) {
    co_return fail(ErrorKind::ConnectionRefused, "test node refused");
}

// A dialer whose every dial fails, as a node that cannot be reached.
inline SharedDialer refusing_dialer(boost::asio::any_io_executor ex) {
    auto config = std::make_shared<ovra2::Ovra2ClientConfig>();
    config->server = "127.0.0.1:9";
    config->entry_candidates = {"127.0.0.1:9"};
    return make_dialer(ovra2::new_ovra2_pool(
        std::move(ex), config, [](const ovra2::SharedOvra2Config& c) { return refuse_open(c); }));
}

// A router over the built-in rules with `extra` in front of the default base list.
inline std::unique_ptr<engine::RouterSlot> router_with(
    const std::vector<config::RuleDef>& extra,
    std::shared_ptr<const engine::GeoLookup> geo = engine::no_geo_sets()) {
    auto slot = std::make_unique<engine::RouterSlot>(geo);
    slot->install(engine::build_router(engine::builtin_prefix_rules(), {}, engine::parse_rules(extra),
                                       engine::default_base_rules(), geo));
    return slot;
}

// A GeoIP set that is loaded and holds no address: sniffing is on, no geo rule matches.
class EmptyGeoIp final : public engine::GeoLookup {
  public:
    bool geosite_contains(std::string_view) const override { return false; }
    bool geoip_contains(std::uint32_t) const override { return false; }
    bool geoip_loaded() const override { return true; }
};

// `n` bytes from a generator seeded with `seed`; a tail short of 8 bytes stays zero.
inline std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937_64 gen(seed);
    std::string out(n, '\0');
    for (std::size_t i = 0; i + 8 <= n; i += 8) {
        const std::uint64_t v = gen();
        std::memcpy(out.data() + i, &v, 8);
    }
    return out;
}

}  // namespace tessel::proxy_testing
