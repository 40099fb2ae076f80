// UDP through tessel's TUN mode, in the world of tun_world.hpp: applications in the client send
// datagrams to servers in the upstream, Direct or through the node's UDP lane (ovra2 native
// datagrams, UDP over an ovra2 stream, UDP over an AnyTLS stream), and a node without a lane
// refuses them.
//
// The servers are the test's own sockets in the upstream. Each datagram carries its number and
// a pattern derived from it and its direction, so that loss, duplication and damage are told
// apart on both ends.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <optional>
#include <span>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "support/netns.hpp"
#include "tun_world.hpp"

namespace json = boost::json;
using namespace std::chrono_literals;
using namespace tun_world;
using testing_support::NetNs;
using testing_support::Process;

namespace {

enum class LaneKind { Ovra2Native, Ovra2Uot, AnyTlsUot };

struct Lane {
    const char* name;
    LaneKind kind;
    Backend backend;
    const char* udp_lane_mode;
};

const Backend kAnyTls{"anytls", Protocol::AnyTls, ""};
const Lane kNativeLane{"ovra2_native", LaneKind::Ovra2Native, kNative, "native"};
const Lane kLanes[] = {
    kNativeLane,
    {"ovra2_uot", LaneKind::Ovra2Uot, kNative, "auto"},
    {"anytls_uot", LaneKind::AnyTlsUot, kAnyTls, ""},
};

void PrintTo(const Lane& l, std::ostream* os) { *os << l.name; }

Options lane_options(const Lane& lane) {
    Options o;
    o.udp_lane_mode = lane.udp_lane_mode;
    return o;
}

constexpr std::uint32_t kCount = 10000;

std::size_t datagram_size(std::uint32_t seq) { return 16 + (seq * 37u) % 1185u; }

// Its number (big-endian), its direction ('U' to the server, 'D' back), then the pattern.
std::vector<std::uint8_t> make_datagram(std::uint32_t seq, char dir) {
    std::vector<std::uint8_t> d(datagram_size(seq));
    for (int i = 0; i < 4; ++i) d[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(seq >> (24 - 8 * i));
    d[4] = static_cast<std::uint8_t>(dir);
    for (std::size_t i = 5; i < d.size(); ++i)
        d[i] = static_cast<std::uint8_t>(seq * 131u + i * 7u + static_cast<unsigned>(dir));
    return d;
}

// The datagram's number when it arrived whole and unaltered with direction `dir`.
std::optional<std::uint32_t> check_datagram(std::span<const std::uint8_t> d, char dir) {
    if (d.size() < 5) return std::nullopt;
    const std::uint32_t seq = (std::uint32_t{d[0]} << 24) | (std::uint32_t{d[1]} << 16) |
                              (std::uint32_t{d[2]} << 8) | std::uint32_t{d[3]};
    const auto want = make_datagram(seq, dir);
    if (d.size() != want.size() || !std::equal(d.begin(), d.end(), want.begin())) return std::nullopt;
    return seq;
}

sockaddr_in address(const char* ip, std::uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    ::inet_pton(AF_INET, ip, &sa.sin_addr);
    return sa;
}

// A UDP socket made inside `ns`, bound to `ip` (any address when null) with a port of the
// system's choice, and connected to to_ip:to_port when that is given.
int udp_socket(const NetNs& ns, const char* ip, const char* to_ip = nullptr, std::uint16_t to_port = 0) {
    return testing_support::inside(ns, [&] {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int buffer = 4 << 20;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
        const auto here = address(ip ? ip : "0.0.0.0", 0);
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&here), sizeof here) != 0)
            throw std::runtime_error(std::string("bind: ") + std::strerror(errno));
        if (to_ip) {
            const auto there = address(to_ip, to_port);
            if (::connect(fd, reinterpret_cast<const sockaddr*>(&there), sizeof there) != 0)
                throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
        }
        return fd;
    });
}

std::uint16_t local_port(int fd) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    return ntohs(sa.sin_port);
}

// Answers every intact datagram with the reply pattern of its number, from its own thread.
class EchoServer {
  public:
    EchoServer(const NetNs& ns, const char* ip) : fd_(udp_socket(ns, ip)), port_(local_port(fd_)) {
        thread_ = std::thread([this] { serve(); });
    }
    ~EchoServer() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    EchoServer(const EchoServer&) = delete;
    EchoServer& operator=(const EchoServer&) = delete;

    std::uint16_t port() const { return port_; }
    std::uint32_t distinct() const { return distinct_; }
    std::uint32_t duplicates() const { return duplicates_; }
    std::uint32_t damaged() const { return damaged_; }

  private:
    void serve() {
        std::vector<std::uint8_t> buf(65536);
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) != 1) continue;
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n < 0) continue;
            const auto seq = check_datagram(std::span(buf.data(), static_cast<std::size_t>(n)), 'U');
            if (!seq || *seq >= seen_.size()) {
                ++damaged_;
                continue;
            }
            if (seen_[*seq]) {
                ++duplicates_;
            } else {
                seen_[*seq] = true;
                ++distinct_;
            }
            const auto reply = make_datagram(*seq, 'D');
            ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&from), len);
        }
    }

    int fd_;
    std::uint16_t port_;
    std::vector<bool> seen_ = std::vector<bool>(kCount);
    std::atomic<std::uint32_t> distinct_{0}, duplicates_{0}, damaged_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

struct Tally {
    std::uint32_t sent = 0, echoed = 0, duplicates = 0, damaged = 0;
    std::string error;
};

// Sends datagrams first .. first + count - 1 on the connected `fd`, at most a window of them
// awaiting their replies at a time, and counts the replies. A quiet spell frees the window
// (its datagrams are taken as lost); after the last send it ends the exchange.
Tally exchange(int fd, std::uint32_t first, std::uint32_t count) {
    constexpr std::size_t kWindow = 32;
    constexpr int kQuietMs = 300;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    std::vector<bool> got(count);
    std::vector<std::uint8_t> buf(65536);
    std::size_t awaiting = 0;
    Tally t;
    while (std::chrono::steady_clock::now() < deadline) {
        while (t.sent < count && awaiting < kWindow) {
            const auto d = make_datagram(first + t.sent, 'U');
            if (::send(fd, d.data(), d.size(), 0) != static_cast<ssize_t>(d.size())) {
                t.error = fmt::format("send of datagram {}: {}", first + t.sent, std::strerror(errno));
                return t;
            }
            ++t.sent;
            ++awaiting;
        }
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, kQuietMs) != 1) {
            if (t.sent == count) return t;
            awaiting = 0;
            continue;
        }
        for (ssize_t n; (n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT)) >= 0;) {
            if (awaiting) --awaiting;
            const auto seq = check_datagram(std::span(buf.data(), static_cast<std::size_t>(n)), 'D');
            if (!seq || *seq < first || *seq - first >= count) {
                ++t.damaged;
            } else if (got[*seq - first]) {
                ++t.duplicates;
            } else {
                got[*seq - first] = true;
                ++t.echoed;
            }
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            t.error = std::string("recv: ") + std::strerror(errno);
            return t;
        }
    }
    t.error = "the exchange ran out of time";
    return t;
}

// Where datagrams were dropped, for the message of a lossy exchange: every non-zero counter of
// the drop and UDP families.
std::string loss_counters(const TunWorld& w) {
    std::string out;
    for (const auto& [key, value] : w.stats()) {
        const std::string k(key);
        const bool relevant = k.find("Drop") != std::string::npos || k.find("udp") != std::string::npos ||
                              k.find("Udp") != std::string::npos || k.find("Uot") != std::string::npos;
        const bool zero = value.is_number() && value.to_number<double>() == 0;
        if (relevant && !zero && !(value.is_string() && value.get_string().empty()))
            out += fmt::format("{}={} ", k, boost::json::serialize(value));
    }
    return out;
}

// An exchange on a fresh flow from the client to `server` at ip, with no loss beyond 1 %.
Tally expect_exchange(const TunWorld& w, const char* ip, const EchoServer& server, std::uint32_t first,
                      std::uint32_t count, int* fd_out = nullptr) {
    const int fd = udp_socket(w.cl(), nullptr, ip, server.port());
    const auto t = exchange(fd, first, count);
    EXPECT_EQ(t.error, "");
    EXPECT_EQ(t.sent, count);
    EXPECT_GE(t.echoed, count - count / 100) << "replies lost: " << count - t.echoed << " of " << count << "\n"
                                             << loss_counters(w);
    EXPECT_EQ(t.damaged, 0u);
    EXPECT_EQ(t.duplicates, 0u);
    if (fd_out)
        *fd_out = fd;
    else
        ::close(fd);
    return t;
}

std::uint64_t member(const json::object& o, const char* key) {
    const auto* v = o.if_contains(key);
    return v ? v->to_number<std::uint64_t>() : 0;
}

// Datagrams that reached the ovra2 node's datagram channel.
std::uint64_t native_datagrams(const TunWorld& w) {
    const auto status = w.ovra2_status();
    const auto* channel = status.if_contains(fmt::format("udp:{}:{}", kUpIp, kNodeUdpPort));
    return channel ? member(channel->as_object(), "datagrams") : 0;
}

// UDP packets that reached the ovra2 node over its streams.
std::uint64_t uot_packets(const TunWorld& w) {
    std::uint64_t n = 0;
    for (const auto& [listener, counters] : w.ovra2_status()) n += member(counters.as_object(), "uot_packets_up");
    return n;
}

// Datagram streams an AnyTLS node has opened.
std::uint64_t anytls_udp_streams(Process& node) {
    std::uint64_t n = 0;
    std::istringstream lines(node.out());
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with("STREAM ") && line.find("udp-over-tcp.arpa") != std::string::npos) ++n;
    return n;
}

// What the lane has carried, as its node counts it.
std::uint64_t lane_meter(TunWorld& w, const Lane& lane) {
    switch (lane.kind) {
        case LaneKind::Ovra2Native:
            return native_datagrams(w);
        case LaneKind::Ovra2Uot:
            return uot_packets(w);
        case LaneKind::AnyTlsUot:
            return anytls_udp_streams(w.node());
    }
    return 0;
}

class UdpTest : public ::testing::Test {
  protected:
    void SetUp() override {
        SKIP_WITHOUT_NAMESPACES();
        host_resolv_ = read_file("/etc/resolv.conf");
    }
    // A world of its own for the test.
    void start(const Backend& backend, Options options) {
        own_.emplace(backend, std::move(options));
        world_ = &*own_;
        ASSERT_NO_FATAL_FAILURE(world_->build());
        ASSERT_NO_FATAL_FAILURE(world_->start_tessel());
    }
    // The world of a lane, which the resolver and the datagram tests of that lane share (with the
    // resolver beside the servers for all of them); each test counts only what it sent itself.
    void start_shared(const Lane& lane) {
        auto options = lane_options(lane);
        options.udp_resolver = true;
        ASSERT_NO_FATAL_FAILURE(WorldShelf::instance().take(lane.backend, options, true, world_, lane.name));
    }
    void TearDown() override {
        if (own_)
            own_->tear_down();
        else
            WorldShelf::instance().give_back(world_, HasFailure());
        if (!host_resolv_.empty()) {
            EXPECT_EQ(read_file("/etc/resolv.conf"), host_resolv_) << "the host's resolver changed";
        }
    }
    std::optional<TunWorld> own_;
    TunWorld* world_ = nullptr;
    std::string host_resolv_;
};

class UdpLaneTest : public UdpTest, public ::testing::WithParamInterface<Lane> {};

TEST_P(UdpLaneTest, ResolverOffPort53AnswersDirectAndThroughTheLane) {
    ASSERT_NO_FATAL_FAILURE(start_shared(GetParam()));
    auto& w = *world_;
    const struct {
        const char* name;
        const char* ip;
        bool proxied;
    } cases[] = {
        {"direct", kDirectIp, false},
        {"proxied", kWebIp, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = lane_meter(w, GetParam());
        const auto r = w.cl().run({"dig", "+time=3", "+tries=2", "+short", "-p", std::to_string(kUdpDnsPort),
                                   std::string("@") + c.ip, kUdpDnsName, "A"});
        EXPECT_EQ(r.out, std::string(kUdpDnsAnswer) + "\n") << r.err;
        const auto after = lane_meter(w, GetParam());
        if (c.proxied) {
            EXPECT_GT(after, before) << "the query did not take the lane";
        } else {
            EXPECT_EQ(after, before) << "a Direct query went through the lane";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Lanes, UdpLaneTest, ::testing::ValuesIn(kLanes),
                         [](const ::testing::TestParamInfo<Lane>& info) { return std::string(info.param.name); });

struct Path {
    const char* name;
    Lane lane;        // the node's lane
    const char* ip;   // the server: proxied or Direct
};

const Path kPaths[] = {
    {"direct", kNativeLane, kDirectIp},
    {"ovra2_native", kLanes[0], kWebIp},
    {"ovra2_uot", kLanes[1], kWebIp},
    {"anytls_uot", kLanes[2], kWebIp},
};

void PrintTo(const Path& p, std::ostream* os) { *os << p.name; }

class UdpPathTest : public UdpTest, public ::testing::WithParamInterface<Path> {};

TEST_P(UdpPathTest, TenThousandDatagramsEachWayArriveIntact) {
    const auto& path = GetParam();
    ASSERT_NO_FATAL_FAILURE(start_shared(path.lane));
    auto& w = *world_;
    const bool direct = std::string_view(path.ip) == kDirectIp;
    EchoServer server(w.up(), path.ip);
    const auto before = w.stats();
    const auto meter_before = lane_meter(w, path.lane);
    const auto start = std::chrono::steady_clock::now();
    const auto t = expect_exchange(w, path.ip, server, 0, kCount);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(server.distinct(), kCount - kCount / 100) << "datagrams lost on the way up";
    EXPECT_LE(t.echoed, server.distinct());
    EXPECT_EQ(server.damaged(), 0u);
    EXPECT_EQ(server.duplicates(), 0u);

    const auto after = w.stats();
    auto moved = [&](const char* key) { return TunWorld::stat(after, key) - TunWorld::stat(before, key); };
    EXPECT_GE(moved("udpFwd"), server.distinct());
    const auto meter = lane_meter(w, path.lane) - meter_before;
    if (direct) {
        EXPECT_EQ(meter, 0u) << "Direct datagrams went through the node";
        EXPECT_EQ(moved("ovra2UdpRxPackets"), 0u);
    } else {
        switch (path.lane.kind) {
            case LaneKind::Ovra2Native:
                EXPECT_GE(moved("ovra2UdpRxPackets"), t.echoed);
                EXPECT_GE(meter, server.distinct());
                break;
            case LaneKind::Ovra2Uot:
                EXPECT_EQ(moved("ovra2UotEstablished"), 1u);
                EXPECT_GE(meter, server.distinct());
                break;
            case LaneKind::AnyTlsUot:
                EXPECT_EQ(meter, 1u) << "one flow, one datagram stream";
                break;
        }
    }
    std::cout << "[ udp      ] " << path.name << ": " << kCount << " datagrams each way in "
              << std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() << " ms, " << kCount - server.distinct()
              << " lost up, " << server.distinct() - t.echoed << " lost down\n";
}

INSTANTIATE_TEST_SUITE_P(Paths, UdpPathTest, ::testing::ValuesIn(kPaths),
                         [](const ::testing::TestParamInfo<Path>& info) { return std::string(info.param.name); });

// A Morph node has no UDP lane: tessel answers a proxied datagram with port unreachable, which a
// connected socket reports as a refused connection. A server listens there, so the refusal can
// only be tessel's. Direct datagrams still pass.
TEST_F(UdpTest, MorphNodeRefusesProxiedDatagrams) {
    ASSERT_NO_FATAL_FAILURE(start(Backend{"morph", Protocol::Morph, ""}, {}));
    auto& w = *world_;
    EchoServer direct(w.up(), kDirectIp), proxied(w.up(), kWebIp);
    expect_exchange(w, kDirectIp, direct, 0, 100);

    const int fd = udp_socket(w.cl(), nullptr, kWebIp, proxied.port());
    const auto d = make_datagram(0, 'U');
    int error = 0;
    for (int attempt = 0; attempt < 5 && error == 0; ++attempt) {
        if (::send(fd, d.data(), d.size(), 0) < 0) {
            error = errno;
            break;
        }
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 1000) != 1) continue;
        std::uint8_t buf[2048];
        error = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT) < 0 ? errno : -1;
    }
    ::close(fd);
    EXPECT_EQ(error, ECONNREFUSED) << (error > 0 ? std::strerror(error) : "no refusal");
    EXPECT_EQ(proxied.distinct(), 0u) << "a proxied datagram left";
    EXPECT_EQ(w.stats().at("lastPumpDrop").as_string(), "udp_unsupported_morph");
}

// A node switch leaves running flows on the lane they started with; new flows take the new one.
TEST_F(UdpTest, FlowKeepsItsLaneAcrossANodeSwitch) {
    auto options = lane_options(kNativeLane);
    options.second_anytls_node = true;
    ASSERT_NO_FATAL_FAILURE(start(kNative, options));
    auto& w = *world_;
    EchoServer server(w.up(), kWebIp);
    constexpr std::uint32_t kBatch = 200;

    int old_flow = -1;
    expect_exchange(w, kWebIp, server, 0, kBatch, &old_flow);
    ASSERT_GE(native_datagrams(w), kBatch - kBatch / 100);
    ASSERT_EQ(anytls_udp_streams(w.second_node()), 0u);

    const auto switched = w.post("/switch", w.node_config(kAnyTls, kSecondNodePort));
    ASSERT_EQ(switched, (json::object{{"ok", true}})) << w.tessel().out();

    struct {
        std::uint64_t native, anytls;
    } before{native_datagrams(w), anytls_udp_streams(w.second_node())};
    {
        SCOPED_TRACE("the flow of before the switch");
        const auto t = exchange(old_flow, kBatch, kBatch);
        ::close(old_flow);
        EXPECT_EQ(t.error, "");
        EXPECT_GE(t.echoed, kBatch - kBatch / 100);
        EXPECT_GE(native_datagrams(w) - before.native, t.echoed) << "the old flow left the native lane";
        EXPECT_EQ(anytls_udp_streams(w.second_node()), before.anytls) << "the old flow moved to the new node";
    }
    before = {native_datagrams(w), anytls_udp_streams(w.second_node())};
    {
        SCOPED_TRACE("a flow of after the switch");
        expect_exchange(w, kWebIp, server, 2 * kBatch, kBatch);
        EXPECT_EQ(native_datagrams(w), before.native) << "the new flow took the old node's lane";
        EXPECT_EQ(anytls_udp_streams(w.second_node()), before.anytls + 1);
    }
}

}  // namespace
