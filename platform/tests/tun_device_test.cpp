// The tun adapter and its session inside a fresh network namespace.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>

#include "platform/net_config.hpp"
#include "platform/tun_device.hpp"
#include "support/netns.hpp"

namespace platform {
namespace {

using testing_support::NetNs;
using namespace std::chrono_literals;
namespace ip = boost::asio::ip;

// The sessions in these tests are started with this capacity, a power of two (4 MiB).
// SessionStartRefusals expects it to show up as a queue length of 2048, so a new value here needs
// a new number there too.
constexpr std::uint32_t kCapacity = 0x400000;

// The state folder is the test's own, so no resolver copy of the machine is ever put back.
class TunDeviceTest : public ::testing::Test {
  protected:
    // A skip here leaves ns_ and state_ empty; gtest then leaves out the test body but still calls
    // TearDown, which has to cope with both.
    void SetUp() override {
        if (!NetNs::available()) GTEST_SKIP() << "needs root and iproute2";
        // The process id in the name keeps test processes that run at the same time out of each
        // other's state folder.
        state_ = std::filesystem::temp_directory_path() / ("brl-tun-state-" + std::to_string(::getpid()));
        std::filesystem::create_directories(state_);
        ::setenv("BRENLOW_STATE_DIR", state_.c_str(), 1);
        ns_.emplace(NetNs::create("tun"));
        // No IPv6 housekeeping packets into the adapter: an idle adapter stays silent.
        for (auto conf : {"all", "default"})
            ns_->must({"sysctl", "-q", "-w", std::string("net.ipv6.conf.") + conf + ".disable_ipv6=1"});
    }
    void TearDown() override {
        ns_.reset();
        ::unsetenv("BRENLOW_STATE_DIR");
        // The error code overload keeps a failed cleanup from throwing out of TearDown.
        std::error_code ec;
        std::filesystem::remove_all(state_, ec);
    }
    // Any non-zero exit code of ip counts as "no such link", so a failure of the command itself
    // also reads as false.
    bool link_exists(const std::string& name) {
        return ns_->run({"ip", "link", "show", name}).status.code == 0;
    }

    // Runs f within this test's network namespace; adapters, addresses and sockets must be made
    // there, or they would land in the machine's own network. An ASSERT in f leaves f alone, so
    // statements after inside() still run.
    template <class F>
    auto inside(F f) {
        return testing_support::inside(*ns_, std::move(f));
    }

    std::filesystem::path state_;
    // Optional because the namespace can only be made in SetUp, once it is known to be available.
    std::optional<NetNs> ns_;
};

// Loads the adapter library through the default search. The checks are EXPECTs because ASSERT
// cannot be used in a function that returns a value; a failed load is reported and comes back as
// null.
std::shared_ptr<AdapterLibrary> library() {
    LibrarySearch search;
    auto lib = load_adapter_library(&search);
    EXPECT_TRUE(lib) << lib.error().text;
    EXPECT_TRUE(search.loaded);
    EXPECT_TRUE(search.path.empty());  // the kernel driver is the default search's find
    return lib ? *lib : nullptr;
}

// The Internet checksum: the data is summed as big-endian 16-bit words, carries are folded back in
// and the result is inverted. Data that already contains its correct checksum sums to 0xffff and
// so gives 0, which is how the TCP test verifies packets. The 32-bit sum cannot overflow for
// anything of IP packet size.
std::uint16_t checksum(const std::uint8_t* p, std::size_t n) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i + 1 < n; i += 2)
        sum += static_cast<std::uint32_t>(p[i] << 8 | p[i + 1]);
    // An odd last byte is the high half of a word padded with zero: 0x64 adds 0x6400.
    if (n % 2) sum += static_cast<std::uint32_t>(p[n - 1] << 8);
    // One fold can carry again, hence the loop: 0x1ffff becomes 0x10000, and only the second turn
    // brings it to 1.
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

// An IPv4 UDP packet (UDP checksum left out, as IPv4 allows).
std::vector<std::uint8_t> udp_packet(ip::address_v4 src, std::uint16_t sport, ip::address_v4 dst,
                                     std::uint16_t dport, std::string_view payload) {
    // 20 bytes of IPv4 header plus 8 of UDP header, so "inbound" makes a packet of 35 bytes. The
    // zero fill also supplies the fields not set below, among them both checksums.
    std::vector<std::uint8_t> p(28 + payload.size(), 0);
    const auto total = static_cast<std::uint16_t>(p.size());
    p[0] = 0x45;
    p[2] = total >> 8;
    p[3] = total & 0xff;
    p[8] = 64;
    p[9] = IPPROTO_UDP;
    const auto s = src.to_bytes(), d = dst.to_bytes();
    std::copy(s.begin(), s.end(), p.begin() + 12);
    std::copy(d.begin(), d.end(), p.begin() + 16);
    // Must come after the other header fields are filled and while bytes 10 and 11 are still zero,
    // since the header checksum is computed with its own field as zero.
    const auto sum = checksum(p.data(), 20);
    p[10] = sum >> 8;
    p[11] = sum & 0xff;
    // The UDP length counts its own header: 15 for "inbound".
    const auto udp_len = static_cast<std::uint16_t>(8 + payload.size());
    p[20] = sport >> 8;
    p[21] = sport & 0xff;
    p[22] = dport >> 8;
    p[23] = dport & 0xff;
    p[24] = udp_len >> 8;
    p[25] = udp_len & 0xff;
    std::copy(payload.begin(), payload.end(), p.begin() + 28);
    return p;
}

// Call it within inside() and after the address is on the adapter, otherwise the bind fails. The
// caller closes the descriptor.
int udp_socket(const char* addr, std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    ::inet_pton(AF_INET, addr, &sa.sin_addr);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << std::strerror(errno);
    // A datagram that never arrives fails the test after five seconds instead of hanging it.
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

TEST_F(TunDeviceTest, CreateOpenAndRemoveOnRelease) {
    std::mutex mu;
    std::vector<std::pair<int, std::string>> driver_log;
    inside([&] {
        auto lib = library();
        ASSERT_TRUE(lib);
        set_adapter_logger(*lib, [&](int level, std::string_view m) {
            std::lock_guard lock(mu);
            driver_log.emplace_back(level, std::string(m));
        });

        auto none = open_tun_adapter(lib, "Ovra");
        ASSERT_FALSE(none);
        EXPECT_EQ(none.error().text, "WintunOpenAdapter failed");
        EXPECT_EQ(driver_log,
                  (std::vector<std::pair<int, std::string>>{{0, "Failed to find matching adapter name"}}));
        EXPECT_FALSE(link_exists("Ovra"));  // looking for it made none

        auto adapter = create_tun_adapter(lib, "Ovra", "utun");
        ASSERT_TRUE(adapter) << adapter.error().text;
        EXPECT_EQ((*adapter)->name(), "Ovra");
        auto index = NetConfig::open()->interface_index("Ovra");
        ASSERT_TRUE(index);
        EXPECT_EQ((*adapter)->ifindex(), *index);
        EXPECT_EQ((*adapter)->luid(), *index);
        // The high half of byte 6 holds a UUID's version, and 4 marks a random one: 0x4f >> 4 is
        // 4.
        EXPECT_EQ((*adapter)->guid()[6] >> 4, 4);
        // The first adapter is still held here, so its name is taken and the second creation must
        // fail with a system error code.
        auto other = create_tun_adapter(lib, "Ovra", "utun");
        EXPECT_FALSE(other);
        EXPECT_TRUE(other.error().text.starts_with("Failed to create adapter: ")) << other.error().text;
        EXPECT_NE(other.error().os_code, 0);

        // The comma matters: it matches the UP flag itself and not the end of LOWER_UP.
        const auto show = ns_->run({"ip", "-o", "link", "show", "Ovra"});
        EXPECT_NE(show.out.find(",UP"), std::string::npos) << show.out;
        // A tun interface that is not persistent disappears when its last descriptor closes, which
        // the release below depends on.
        EXPECT_EQ(ns_->run({"ip", "-d", "-o", "link", "show", "Ovra"}).out.find("persist on"),
                  std::string::npos);

        // Created by us, so the last holder's release removes it.
        adapter->reset();
        EXPECT_FALSE(link_exists("Ovra"));
    });
}

TEST_F(TunDeviceTest, StaleAdapterIsOpenedAndGoesWithItsHandle) {
    // An interface made by this command is persistent and stays without any process holding it,
    // like one left behind by an earlier run.
    ns_->must({"ip", "tuntap", "add", "mode", "tun", "name", "Ovra"});
    inside([&] {
        auto lib = library();
        ASSERT_TRUE(lib);
        // The stale interface blocks a creation until it is gone.
        EXPECT_FALSE(create_tun_adapter(lib, "Ovra", "utun"));
        auto stale = open_tun_adapter(lib, "Ovra");
        ASSERT_TRUE(stale) << stale.error().text;
        EXPECT_EQ((*stale)->ifindex(), *NetConfig::open()->interface_index("Ovra"));
        // Releasing the opened handle removes the interface even though this process did not
        // create it, which frees the name for the creation below.
        stale->reset();
        EXPECT_FALSE(link_exists("Ovra"));

        auto fresh = create_tun_adapter(lib, "Ovra", "utun");
        ASSERT_TRUE(fresh) << fresh.error().text;
        EXPECT_TRUE(link_exists("Ovra"));
    });
    // The namespace thread ended, and the adapter with it.
    EXPECT_FALSE(link_exists("Ovra"));
}

TEST_F(TunDeviceTest, PacketsBothWays) {
    inside([&] {
        auto adapter = create_tun_adapter(library(), "Ovra", "utun");
        ASSERT_TRUE(adapter) << adapter.error().text;
        auto net = NetConfig::open();
        ASSERT_TRUE(net);
        // The /30 holds two host addresses: .1 is the system's own, and .2 belongs to nobody, so
        // whatever is sent to it is routed into the adapter, where the test plays the peer.
        ASSERT_EQ(net->add_ipv4_address((*adapter)->ifindex(), ip::make_address_v4("172.19.0.1"), 30), 0u);
        auto session = start_tun_session(*adapter, kCapacity);
        ASSERT_TRUE(session) << session.error().text;
        auto& s = **session;
        std::vector<std::uint8_t> buffer;

        // Into the system: a datagram to the adapter's own address reaches a socket there.
        const int listener = udp_socket("172.19.0.1", 4700);
        ASSERT_TRUE(s.send(udp_packet(ip::make_address_v4("172.19.0.2"), 5555,
                                      ip::make_address_v4("172.19.0.1"), 4700, "inbound")));
        char got[64];
        sockaddr_in from{};
        socklen_t from_len = sizeof from;
        const auto n =
            ::recvfrom(listener, got, sizeof got, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
        ASSERT_EQ(n, 7) << std::strerror(errno);
        EXPECT_EQ(std::string_view(got, 7), "inbound");
        EXPECT_EQ(ntohs(from.sin_port), 5555);

        // Out of the system: a datagram to the peer is routed into the adapter.
        sockaddr_in peer{};
        peer.sin_family = AF_INET;
        peer.sin_port = htons(4800);
        ::inet_pton(AF_INET, "172.19.0.2", &peer.sin_addr);
        ASSERT_EQ(::sendto(listener, "outbound", 8, 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer), 8);
        ::close(listener);
        bool seen = false;
        // A wake may bring no packet, so the wait is repeated, up to 20 times, and each wake is
        // followed by reading until Empty.
        for (int turns = 0; turns < 20 && !seen; ++turns) {
            ASSERT_TRUE(s.wait_readable());
            for (;;) {
                auto r = s.try_receive(buffer);
                ASSERT_TRUE(r) << r.error().text;
                if (*r == TunSession::Receive::Empty) break;
                // 20 bytes of IPv4 header, 8 of UDP header and the 8 of "outbound".
                ASSERT_EQ(buffer.size(), 36u);
                ASSERT_EQ(buffer[9], IPPROTO_UDP);
                EXPECT_EQ(std::vector<std::uint8_t>(buffer.begin() + 16, buffer.begin() + 20),
                          (std::vector<std::uint8_t>{172, 19, 0, 2}));
                EXPECT_EQ(std::string(buffer.begin() + 28, buffer.end()), "outbound");
                seen = true;
            }
        }
        EXPECT_TRUE(seen);
        // Reading a drained session gives Empty as a normal result, not an error, and does not
        // block.
        auto r = s.try_receive(buffer);
        ASSERT_TRUE(r);
        EXPECT_EQ(*r, TunSession::Receive::Empty);
    });
}

// The kernel leaves the TCP checksum of what it routes into the adapter for the device to
// finish; the session hands it over complete, as an adapter without offloads would.
TEST_F(TunDeviceTest, ReceivedTcpCarriesItsWholeChecksum) {
    inside([&] {
        auto adapter = create_tun_adapter(library(), "Ovra", "utun");
        ASSERT_TRUE(adapter) << adapter.error().text;
        auto net = NetConfig::open();
        ASSERT_TRUE(net);
        ASSERT_EQ(net->add_ipv4_address((*adapter)->ifindex(), ip::make_address_v4("172.19.0.1"), 30), 0u);
        auto session = start_tun_session(*adapter, kCapacity);
        ASSERT_TRUE(session) << session.error().text;
        auto& s = **session;

        // Nobody answers at .2, so a blocking connect would stall the test. Non-blocking, it sends
        // the SYN the test wants to see and returns at once; its result is ignored for that
        // reason.
        const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ASSERT_GE(client, 0);
        sockaddr_in peer{};
        peer.sin_family = AF_INET;
        peer.sin_port = htons(4900);
        ::inet_pton(AF_INET, "172.19.0.2", &peer.sin_addr);
        (void)::connect(client, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
        std::vector<std::uint8_t> buffer;
        bool seen = false;
        for (int turns = 0; turns < 20 && !seen; ++turns) {
            ASSERT_TRUE(s.wait_readable());
            for (;;) {
                auto r = s.try_receive(buffer);
                ASSERT_TRUE(r) << r.error().text;
                if (*r == TunSession::Receive::Empty) break;
                // Anything shorter than two minimal headers of 20 bytes, or not TCP, is passed
                // over before its fields are read.
                if (buffer.size() < 40 || buffer[9] != IPPROTO_TCP) continue;
                // The low half of the first byte counts the IP header in 32-bit words: 0x45 gives
                // 5 * 4 = 20 bytes.
                const std::size_t h = (buffer[0] & 0x0f) * 4u;
                EXPECT_EQ(checksum(buffer.data(), h), 0);
                // TCP's checksum also covers a pseudo header: both addresses (bytes 12 to 19), a
                // zero, the protocol and the TCP length, followed by the segment itself. A 60-byte
                // packet with a 20-byte header has length 40, appended as 0x00 0x28.
                std::vector<std::uint8_t> pseudo(buffer.begin() + 12, buffer.begin() + 20);
                const std::size_t tcp = buffer.size() - h;
                pseudo.insert(pseudo.end(), {0, IPPROTO_TCP, static_cast<std::uint8_t>(tcp >> 8),
                                             static_cast<std::uint8_t>(tcp)});
                pseudo.insert(pseudo.end(), buffer.begin() + static_cast<std::ptrdiff_t>(h), buffer.end());
                EXPECT_EQ(checksum(pseudo.data(), pseudo.size()), 0);
                seen = true;
            }
        }
        ::close(client);
        EXPECT_TRUE(seen);
    });
}

TEST_F(TunDeviceTest, ShutdownWakesOneWait) {
    inside([&] {
        auto adapter = create_tun_adapter(library(), "Ovra", "utun");
        ASSERT_TRUE(adapter) << adapter.error().text;
        auto session = start_tun_session(*adapter, kCapacity);
        ASSERT_TRUE(session) << session.error().text;
        auto s = *session;

        // The lambda holds its own shared reference, so the session outlives the wait on the other
        // thread.
        auto waiting = std::async(std::launch::async, [s] { return s->wait_readable(); });
        // Still unfinished after 100 ms shows that the wait really blocks and that the wake comes
        // from set_shutdown.
        EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
        ASSERT_TRUE(s->set_shutdown());
        ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
        auto woke = waiting.get();
        ASSERT_FALSE(woke);
        EXPECT_EQ(woke.error().kind, tessel::ErrorKind::Interrupted);
        EXPECT_EQ(woke.error().text, "shutdown");

        // Auto-reset: two sets before a wait wake that one wait only.
        ASSERT_TRUE(s->set_shutdown());
        ASSERT_TRUE(s->set_shutdown());
        EXPECT_FALSE(s->wait_readable());
        auto again = std::async(std::launch::async, [s] { return s->wait_readable(); });
        EXPECT_EQ(again.wait_for(100ms), std::future_status::timeout);
        // This must release the second wait: the future's destructor waits for its task, so the
        // test would otherwise never end.
        ASSERT_TRUE(s->set_shutdown());
        ASSERT_EQ(again.wait_for(10s), std::future_status::ready);
    });
}

TEST_F(TunDeviceTest, SessionStartRefusals) {
    inside([&] {
        auto adapter = create_tun_adapter(library(), "Ovra", "utun");
        ASSERT_TRUE(adapter) << adapter.error().text;
        // Zero, a power of two below kCapacity, a value that is no power of two, and a power of
        // two above kCapacity.
        for (std::uint32_t bad : {0u, 0x10000u, 0x300000u, 0x8000000u}) {
            auto s = start_tun_session(*adapter, bad);
            ASSERT_FALSE(s) << bad;
            EXPECT_TRUE(s.error().text.starts_with("WintunStartSession failed")) << s.error().text;
        }
        auto first = start_tun_session(*adapter, kCapacity);
        ASSERT_TRUE(first) << first.error().text;
        EXPECT_FALSE(start_tun_session(*adapter, kCapacity));  // one session at a time
        // The session ends with its last holder, and only then can the adapter start another. The
        // one started on the next line is a temporary and ends with that statement, so the queue
        // length checked last is read with no session running.
        first->reset();
        EXPECT_TRUE(start_tun_session(*adapter, kCapacity));
        // The session's capacity is the kernel's queue towards us.
        EXPECT_NE(ns_->run({"ip", "-o", "link", "show", "Ovra"}).out.find("qlen 2048"), std::string::npos);
    });
}

}  // namespace
}  // namespace platform
