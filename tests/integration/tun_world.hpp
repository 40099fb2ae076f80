#pragma once
// The world of tessel's TUN mode tests. Two namespaces joined by a veth: "upstream" is the
// gateway and holds nginx (HTTP and HTTPS), dnsmasq as the domestic and system resolver, and the
// test node; "client" has a default route through the upstream, a second interface with routes
// of its own, and tessel in TUN mode. Programs in the client use the system resolver and routes
// like any application, so everything they do passes through the adapter.
//
// nginx logs the peer address of every request: a request that came through the node comes from
// the upstream's own address, one sent Direct from the client's.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "crypto/x25519.hpp"
#include "support/netns.hpp"
#include "support/process.hpp"
#include "support/test_ca.hpp"

namespace tun_world {

using namespace std::chrono_literals;

inline constexpr const char* kPsk = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
inline constexpr const char* kAeadKey = "202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f";
inline constexpr const char* kUpIp = "198.51.100.1";
inline constexpr const char* kClientIp = "198.51.100.2";
inline constexpr std::uint16_t kNodePort = 9001, kNodeStatusPort = 9090;
// The ovra2 node's datagram channel, and the port of the second node of a switch.
inline constexpr std::uint16_t kNodeUdpPort = 9002, kSecondNodePort = 9003;
// Proxied by the catch-all rule, and sent Direct by an address rule.
inline constexpr const char* kWebIp = "203.0.113.80";
inline constexpr const char* kDirectIp = "203.0.113.81";
inline constexpr const char* kRejectIp = "203.0.113.82";  // rejected by an address rule
inline constexpr const char* kWebHost = "web.test";
inline constexpr const char* kDirectHost = "direct.test";
inline constexpr const char* kRejectHost = "blocked.test";
inline constexpr const char* kTunDns = "172.19.0.2";
// The resolver for UDP tests: on the web and direct addresses, off port 53, which tessel
// answers itself.
inline constexpr std::uint16_t kUdpDnsPort = 5353;
inline constexpr const char* kUdpDnsName = "udp.test";
inline constexpr const char* kUdpDnsAnswer = "192.0.2.53";
inline constexpr std::uint32_t kMorphAuthId = 77;
inline constexpr std::uint64_t kBigFileSize = 6ull << 20;
// Short NAT sweeps, so a connection can be held idle past the limit within the test.
inline constexpr auto kNatSweep = 300ms;
inline constexpr auto kNatIdle = 1000ms;

enum class Protocol { Ovra2, AnyTls, Morph };

struct Backend {
    const char* name;
    Protocol protocol;
    const char* carrier;  // ovra2 only
};

// A further node on the upstream, for tests that switch between nodes.
struct ExtraNode {
    Backend backend;
    std::uint16_t port;
    std::uint16_t status_port = 0;  // ovra2 only
};

inline const Backend kNative{"ovra2_native", Protocol::Ovra2, "native"};

inline void PrintTo(const Backend& b, std::ostream* os) { *os << b.name; }

// What a world runs beyond the TCP tests' needs.
struct Options {
    // ovra2: "native" gives the node a datagram channel on kNodeUdpPort and tessel the native
    // lane; anything else leaves tessel on the stream lane.
    std::string udp_lane_mode;
    std::vector<std::string> node_args;  // added to the node's command line
    bool udp_resolver = false;           // dnsmasq on kWebIp and kDirectIp, port kUdpDnsPort
    bool second_anytls_node = false;     // an AnyTLS node on kSecondNodePort
    std::vector<ExtraNode> extra_nodes;  // started after the node, in this order
};

std::filesystem::path bin(const char* program);
std::string read_file(const std::filesystem::path& p);
bool programs_available(std::string* missing);

#define SKIP_WITHOUT_NAMESPACES()                                                       \
    do {                                                                                \
        if (!::testing_support::NetNs::available())                                     \
            GTEST_SKIP() << "needs root and network namespaces";                        \
        std::string missing;                                                            \
        if (!::tun_world::programs_available(&missing)) GTEST_SKIP() << "no " << missing; \
    } while (0)

// The two namespaces, their servers and the node; tessel is started by the tests.
class TunWorld {
  public:
    explicit TunWorld(const Backend& backend, Options options = {})
        : backend_(backend), options_(std::move(options)) {}

    void build();
    // Stops whatever still runs; the namespaces go with their last programs.
    void tear_down();
    static void stop(testing_support::Process& p);

    // tessel's configuration for a node of the given kind on the upstream at `port`.
    boost::json::object node_config(const Backend& backend, std::uint16_t port) const;
    boost::json::object tessel_config() const { return node_config(backend_, kNodePort); }
    // The environment tessel runs with in this world (state folder, resolvers, trust, NAT).
    std::map<std::string, std::string> tessel_env() const;
    testing_support::Process spawn_tessel(const boost::json::object& config);
    // Starts tessel and waits until the adapter carries the split routes and the API answers.
    void start_tessel();
    bool tun_up();
    // SIGINT: tessel ends with 0, and without a sanitizer report.
    void stop_tessel();

    std::string routes() const { return cl_->run({"ip", "route"}).out; }
    std::string resolv_conf() const { return read_file(cl_etc_ / "resolv.conf"); }

    boost::json::object stats() const;
    static std::uint64_t stat(const boost::json::object& s, const char* key) {
        return s.at(key).to_number<std::uint64_t>();
    }
    // POST to tessel's API with a JSON body; the parsed answer.
    boost::json::value post(const std::string& path, const boost::json::value& body) const;

    struct Reply {
        int code = -1;  // curl's exit code
        int status = 0;
        std::string body;
        std::string error;
    };
    Reply curl(std::vector<std::string> args) const;

    // nginx's log: one "<peer address> <host> <uri>" line per request.
    std::vector<std::string> access_log() const;

    // How often the node was asked for each target; nothing for the Morph node, which keeps
    // no record of its targets (nginx's log tells where its requests came from).
    std::optional<std::map<std::string, std::uint64_t>> node_targets();
    std::uint64_t node_requests();
    // The ovra2 node's status: one object per listener address.
    boost::json::object ovra2_status(std::uint16_t status_port = kNodeStatusPort) const;
    // Starts the node again, with its first command line, after it ended or was killed.
    void restart_node();

    const testing_support::NetNs& up() const { return *up_; }
    const testing_support::NetNs& cl() const { return *cl_; }
    const std::string& page() const { return page_; }
    const std::string& big() const { return big_; }
    testing_support::Process& tessel() { return tessel_; }
    testing_support::Process& node() { return node_; }
    testing_support::Process& dnsmasq() { return dnsmasq_; }
    testing_support::Process& second_node() { return second_node_; }
    testing_support::Process& extra_node(std::size_t i) { return extra_nodes_.at(i); }
    const std::filesystem::path& root() const { return root_; }
    const Backend& backend() const { return backend_; }

  private:
    void start_dnsmasq();
    void start_udp_resolver();
    void start_nginx();
    std::vector<std::string> node_argv(const Backend& backend, std::uint16_t port, std::string* ready,
                                       std::uint16_t status_port = kNodeStatusPort);
    void start_node();

    Backend backend_;
    Options options_;
    std::optional<testing_support::NetNs> up_, cl_;
    std::filesystem::path up_etc_, cl_etc_, root_;
    std::unique_ptr<testing_support::TestCa> ca_;
    testing_support::LeafFiles leaf_;
    // One key pair for every Morph node of the world, made with the first.
    std::optional<tessel::crypto::X25519KeyPair> morph_keys_;
    std::string page_, big_;
    testing_support::Process dnsmasq_, udp_dns_, nginx_, node_, second_node_, tessel_;
    std::vector<testing_support::Process> extra_nodes_;
    std::string api_;
};

// Worlds that the tests of one program share instead of building one each. A world goes back on
// the shelf after a test that passed; the next test gets it only while it is as it was built
// (tessel running when the world was built with it, else no tessel and the client's routes and
// resolver untouched), otherwise a new one. The program's end tears every shelved world down.
class WorldShelf {
  public:
    static WorldShelf& instance();

    // The world for these settings, in `out`; fatal failures of a build are the caller's
    // (ASSERT_NO_FATAL_FAILURE around the call).
    void take(const Backend& backend, const Options& options, bool with_tessel, TunWorld*& out,
              const std::string& variant = {});
    // After the test: on the shelf again, or torn down when the test failed.
    void give_back(TunWorld* world, bool failed);
    void clear();

  private:
    struct Entry {
        std::string key;
        bool with_tessel = false;
        std::unique_ptr<TunWorld> world;
        std::string routes, resolv;
    };
    bool as_built(Entry& e) const;
    std::vector<Entry> entries_;
};

}  // namespace tun_world
