#pragma once
// What the resolver tests share: code run inside a network namespace (worker threads started
// there stay there), the peers the tests start in it (dnsmasq, the test DoH server, a scripted
// UDP server), hand-made reply bytes, a movable clock and a resolver wired to all of them.

#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "engine/dns.hpp"
#include "support/log_capture.hpp"
#include "srs/rule_set_store.hpp"
#include "support/netns.hpp"
#include "support/process.hpp"
#include "support/test_ca.hpp"

namespace tessel::engine::testing {

using namespace std::chrono_literals;
using Ms = std::chrono::milliseconds;

using testing_support::inside;
using testing_support::LogCapture;

// Checks how many captured lines hold `needle`, when this program captures its log.
inline void expect_logged(std::string_view needle, std::size_t times = 1) {
    if (!LogCapture::active()) return;
    EXPECT_EQ(LogCapture::lines_with(needle).size(), times) << needle;
}

inline Ms elapsed_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<Ms>(std::chrono::steady_clock::now() - start);
}

// The reply a server would send for an A query: the query's ID and question, the given flags
// and one A record per address. Written here, not with the codec under test.
inline Bytes reply_for(const Bytes& query, std::vector<std::string> addresses, std::uint16_t flags = 0x8180,
                       std::optional<std::uint16_t> id = std::nullopt) {
    Bytes r(query);
    if (id) {
        r[0] = static_cast<std::uint8_t>(*id >> 8);
        r[1] = static_cast<std::uint8_t>(*id);
    }
    r[2] = static_cast<std::uint8_t>(flags >> 8);
    r[3] = static_cast<std::uint8_t>(flags);
    r[6] = 0;
    r[7] = static_cast<std::uint8_t>(addresses.size());
    for (const auto& a : addresses) {
        const auto b = boost::asio::ip::make_address_v4(a).to_bytes();
        const std::uint8_t rr[] = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, b[0], b[1], b[2], b[3]};
        r.insert(r.end(), std::begin(rr), std::end(rr));
    }
    return r;
}

// A query for `name` with a fixed ID, written by hand.
inline Bytes query_for(const std::string& name, std::uint16_t id = 0x1234, std::uint16_t qtype = 1) {
    Bytes q = {static_cast<std::uint8_t>(id >> 8),
               static_cast<std::uint8_t>(id),
               0x01,
               0x00,
               0,
               1,
               0,
               0,
               0,
               0,
               0,
               0};
    std::size_t start = 0;
    while (start <= name.size()) {
        auto dot = name.find('.', start);
        if (dot == std::string::npos) dot = name.size();
        q.push_back(static_cast<std::uint8_t>(dot - start));
        q.insert(q.end(), name.begin() + static_cast<std::ptrdiff_t>(start),
                 name.begin() + static_cast<std::ptrdiff_t>(dot));
        start = dot + 1;
    }
    q.push_back(0);
    q.insert(q.end(), {static_cast<std::uint8_t>(qtype >> 8), static_cast<std::uint8_t>(qtype), 0, 1});
    return q;
}

// dnsmasq as a domestic resolver on 127.0.0.1:<port>, answering from `--address` rules and
// NXDOMAIN for the rest; every query it receives is logged to its standard error.
class Dnsmasq {
  public:
    Dnsmasq(const testing_support::NetNs& ns, std::uint16_t port, const std::vector<std::string>& addresses)
        : port_(port) {
        std::vector<std::string> argv = {"dnsmasq",
                                         "--no-daemon",
                                         "--keep-in-foreground",
                                         "--no-resolv",
                                         "--no-hosts",
                                         fmt::format("--port={}", port),
                                         "--listen-address=127.0.0.1",
                                         "--bind-interfaces",
                                         "--log-queries",
                                         "--log-facility=-",
                                         "--conf-file=/dev/null",
                                         "--user=root",
                                         "--pid-file="};
        for (const auto& a : addresses)
            argv.push_back("--address=" + a);
        // Names without an address rule are refused locally rather than forwarded nowhere.
        argv.push_back("--local=/test/local/lan/");
        process_ = ns.spawn(argv);
        wait_ready(ns);
    }
    std::string server() const { return fmt::format("127.0.0.1:{}", port_); }
    // How many A queries for `name` it has logged so far.
    std::size_t queries_for(const std::string& name) {
        const std::string log = process_.err();
        std::size_t n = 0;
        const std::string needle = "query[A] " + name + " ";
        for (auto pos = log.find(needle); pos != std::string::npos; pos = log.find(needle, pos + 1))
            ++n;
        return n;
    }
    void stop() { process_.kill(); }

  private:
    void wait_ready(const testing_support::NetNs& ns) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            const bool up = inside(ns, [&] {
                const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
                timeval tv{0, 100000};
                ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
                sockaddr_in to{};
                to.sin_family = AF_INET;
                to.sin_port = htons(port_);
                to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                const auto q = query_for("ready.probe");
                ::sendto(fd, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
                std::uint8_t buf[512];
                const bool got = ::recv(fd, buf, sizeof buf, 0) > 0;
                ::close(fd);
                return got;
            });
            if (up) return;
            if (!process_.running()) break;
        }
        throw std::runtime_error("dnsmasq did not come up: " + process_.err());
    }
    std::uint16_t port_;
    testing_support::Process process_;
};

// A folder under the system's temporary folder, removed with everything in it when it goes.
struct TempDir {
    explicit TempDir(const std::string& tag)
        : path(std::filesystem::temp_directory_path() / fmt::format("brenlow-{}-{}", tag, ::getpid())) {}
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::filesystem::path path;
};

// The process's test CA, trusted through BRENLOW_EXTRA_CA; made before the first DoH
// configuration is built, which reads the variable once.
inline testing_support::TestCa& trusted_ca() {
    static TempDir dir("dns-ca");
    static testing_support::TestCa* ca = [] {
        auto* made = new testing_support::TestCa(dir.path);
        ::setenv("BRENLOW_EXTRA_CA", made->ca_pem().c_str(), 1);
        return made;
    }();
    return *ca;
}

// The test DoH server on 127.0.0.1:<port> with a certificate for `tls_name` from `ca`.
class DohServer {
  public:
    DohServer(const testing_support::NetNs& ns, std::uint16_t port,
              const std::vector<std::string>& extra_args, testing_support::TestCa& ca = trusted_ca(),
              const std::string& tls_name = "doh.test")
        : port_(port) {
        const auto leaf = ca.issue(fmt::format("doh-{}-{}", tls_name, port), {tls_name});
        std::vector<std::string> argv = {
            "python3",  std::string(BRENLOW_SOURCE_DIR) + "/testing/doh_server/doh_server.py",
            "--listen", fmt::format("127.0.0.1:{}", port),
            "--cert",   leaf.cert.string(),
            "--key",    leaf.key.string()};
        argv.insert(argv.end(), extra_args.begin(), extra_args.end());
        process_ = ns.spawn(argv);
        if (!process_.read_line_starting("READY", 10s))
            throw std::runtime_error("DoH server did not come up: " + process_.err());
    }
    DohEndpoint endpoint(const std::string& tls_name = "doh.test") const {
        return {fmt::format("127.0.0.1:{}", port_), tls_name};
    }

  private:
    std::uint16_t port_;
    testing_support::Process process_;
};

// A steady clock that tests can move forward.
class TestClock {
  public:
    Instant now() const { return std::chrono::steady_clock::now() + Ms(offset_ms_.load()); }
    void advance(Ms by) { offset_ms_ += by.count(); }
    std::function<Instant()> fn() {
        return [this] { return now(); };
    }

  private:
    std::atomic<std::int64_t> offset_ms_{0};
};

// A resolver whose every built-in upstream points at loopback ports of the test's namespace;
// its sockets are not bound to an interface.
struct TestResolver {
    explicit TestResolver(std::string primary, std::vector<std::string> domestic = {"127.0.0.1:5391"},
                          std::vector<DohEndpoint> doh = {{"127.0.0.1:5392", "doh.test"}},
                          std::chrono::milliseconds primary_wait = DnsResolverOptions{}.primary_wait,
                          std::chrono::milliseconds fallback_timeout = DnsResolverOptions{}.fallback_timeout)
        : store(std::move(primary)),
          resolver(DnsSettings{std::move(domestic), std::move(doh)}, store,
                   DnsResolverOptions{clock.fn(), &no_interface, primary_wait, fallback_timeout}) {}
    TestClock clock;
    ovra::InterfaceIndex no_interface;
    srs::RuleSetStore store;
    DnsResolver resolver;
};

}  // namespace tessel::engine::testing
