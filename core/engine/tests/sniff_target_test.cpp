#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "engine/sniffer.hpp"
#include "sniff_fixtures.inc"
#include "test_values.hpp"

namespace tessel::engine {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// What the client does on its side of the accepted connection.
struct Step {
    Bytes data;
    // The wait comes after the write, which keeps the next step's data from arriving together with
    // this one.
    std::chrono::milliseconds pause_after{0};
};
// KeepOpen leaves the socket alone until the sniff is over, Close ends the client's sending side,
// and Reset drops the connection with an RST.
enum class Then { KeepOpen, Close, Reset };

// A sniff's result with the target its caller goes on with: the sniffed name with the
// connection's own port, else the target as it was written.
struct Sniffed : SniffResult {
    std::string target;
};

class SniffTargetTest : public ::testing::Test {
  protected:
    // Runs one sniff of a loopback connection to `target` whose client sends `steps`, then `then`.
    Sniffed sniff(std::string target, std::vector<Step> steps, Then then = Then::KeepOpen,
                  std::chrono::milliseconds limit = 500ms) {
        // Throws if the target does not parse, so each test has to pass one that does.
        const net::Target typed = net::Target::parse(target).value();
        asio::io_context io;
        // Port 0 lets the system pick a free port, which the client then reads from
        // local_endpoint().
        tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
        tcp::socket client(io);
        // The blocking connect can come before accept() on the same thread because the acceptor is
        // already listening and the system completes the handshake from its backlog.
        client.connect(acceptor.local_endpoint());
        tcp::socket server = acceptor.accept();

        asio::co_spawn(io, client_side(client, std::move(steps), then), asio::detached);
        std::optional<SniffResult> result;
        const auto start = std::chrono::steady_clock::now();
        // The lambda captures locals by reference, which holds because io.run() finishes the
        // coroutine before this function returns.
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                result = co_await sniff_target(server, typed, limit, failures, counters);
                // Ends the client whatever its script still had to send. A later write then fails,
                // and its exception is dropped because client_side was spawned detached.
                client.close();
            },
            asio::detached);
        io.run();
        // Covers the client's remaining pauses as well as the sniff, since io.run() returns only
        // when both coroutines are done.
        elapsed = std::chrono::steady_clock::now() - start;
        // An exception inside sniff_target would also be dropped by detached; it shows up here, as
        // value() throws on the result that was never set.
        Sniffed out{std::move(result).value(), target};
        if (out.name) out.target = net::Target::named(*out.name, typed.port()).text();
        return out;
    }

    // Takes the steps by value so that they live in the coroutine frame, where the buffers of
    // async_write point. The client is a reference and has to outlive io.run().
    static asio::awaitable<void> client_side(tcp::socket& client, std::vector<Step> steps, Then then) {
        asio::steady_timer timer(client.get_executor());
        for (const auto& step : steps) {
            co_await asio::async_write(client, asio::buffer(step.data), asio::use_awaitable);
            timer.expires_after(step.pause_after);
            co_await timer.async_wait(asio::use_awaitable);
        }
        if (then == Then::Close) client.shutdown(tcp::socket::shutdown_send);
        if (then == Then::Reset) {
            // Lingering for zero seconds makes close() send an RST instead of an orderly end of
            // stream, so the other side sees an error and not an end.
            client.set_option(asio::socket_base::linger(true, 0));
            client.close();
        }
    }

    std::uint64_t get(const std::atomic<std::uint64_t>& c) const { return c.load(); }

    SniffFailureCache failures;
    SniffCounters counters;
    std::chrono::steady_clock::duration elapsed{};
    const Ipv4 dest = asio::ip::make_address_v4("10.0.0.1");
};

TEST_F(SniffTargetTest, SilentClientTimesOutAndCountsAFailure) {
    auto r = sniff("10.0.0.1:443", {}, Then::KeepOpen, 150ms);
    EXPECT_EQ(r.target, "10.0.0.1:443");
    EXPECT_TRUE(r.peeked.empty());
    EXPECT_FALSE(r.sniffed);
    EXPECT_EQ(r.name, std::nullopt);
    EXPECT_GE(elapsed, 150ms);
    EXPECT_LT(elapsed, 1000ms);
    EXPECT_EQ(get(counters.sniff_miss), 1u);
    EXPECT_EQ(get(counters.sniff_miss_timeout), 1u);
    EXPECT_EQ(failures.size(), 1u);

    // The two further sniffs use 50 ms to keep the test short. The failure at 150 ms is the first
    // of three, so the address is skipped only after the last one.
    sniff("10.0.0.1:443", {}, Then::KeepOpen, 50ms);
    EXPECT_FALSE(sniff_skip_cached(failures, dest, 443));
    sniff("10.0.0.1:443", {}, Then::KeepOpen, 50ms);
    EXPECT_TRUE(sniff_skip_cached(failures, dest, 443));
}

TEST_F(SniffTargetTest, ServerNameSplitOverTwoReads) {
    const Bytes hello = bytes(kOpensslHelloUpperDot);
    const Bytes first(hello.begin(), hello.begin() + 100);
    const Bytes second(hello.begin() + 100, hello.end());
    // An earlier failure is planted so that the empty cache at the end shows that a found name
    // clears it.
    record_sniff_failure(failures, dest, 443);

    // The first 100 bytes are an unfinished hello, and the 50 ms pause makes the sniffer keep them
    // and read again.
    auto r = sniff("10.0.0.1:443", {{first, 50ms}, {second}});
    EXPECT_EQ(r.target, "www.example.test:443");
    EXPECT_EQ(r.name, "www.example.test");
    EXPECT_EQ(r.peeked, hello);
    EXPECT_TRUE(r.sniffed);
    EXPECT_EQ(get(counters.sniff_tls), 1u);
    EXPECT_EQ(get(counters.sniff_override), 1u);
    EXPECT_EQ(get(counters.sniff_miss), 0u);
    EXPECT_EQ(failures.size(), 0u);

    // The target already has the sniffed name, so nothing is overridden and the counter stays at
    // 1.
    auto same = sniff("example.test:443", {{bytes(kCurlHello)}});
    EXPECT_EQ(same.target, "example.test:443");
    EXPECT_EQ(get(counters.sniff_override), 1u);
}

TEST_F(SniffTargetTest, HostHeaderNeverChangesThePort) {
    // curl wrote "Host: example.test:28446"; the connection itself went to port 80.
    auto r = sniff("10.0.0.1:80", {{bytes(kCurlHttpGet)}});
    EXPECT_EQ(r.target, "example.test:80");
    EXPECT_EQ(r.name, "example.test");
    EXPECT_TRUE(r.sniffed);
    EXPECT_EQ(r.peeked, bytes(kCurlHttpGet));
    EXPECT_EQ(get(counters.sniff_http), 1u);
    EXPECT_EQ(get(counters.sniff_override), 1u);

    // A Host value without a port does not bring in port 80 either; 8080 comes from the
    // connection.
    auto plain = sniff("10.0.0.1:8080", {{text("GET / HTTP/1.1\r\nHost: a.example\r\n\r\n")}});
    EXPECT_EQ(plain.target, "a.example:8080");
}

TEST_F(SniffTargetTest, SkipListedNamesLeaveTheTarget) {
    struct Case {
        const char* host;
        const char* target;  // after sniffing 10.0.0.1:443
    } cases[] = {
        {"Api.Push.Apple.Com", "10.0.0.1:443"},
        {"x.dns.apple.com.", "10.0.0.1:443"},
        // The list is matched against the whole Host value, port included.
        {"Api.Push.Apple.Com:443", "api.push.apple.com:443"},
    };
    for (const auto& c : cases) {
        counters.reset();
        // Clearing before recording leaves exactly one failure under this key, whatever the
        // previous case did. A used name then empties the cache and a skipped one leaves the entry
        // in place.
        clear_sniff_failure(failures, dest, 443);
        record_sniff_failure(failures, dest, 443);
        // Compares text through string_view, since == on two char pointers would compare
        // addresses.
        const bool skipped = std::string_view(c.target) == "10.0.0.1:443";
        auto r = sniff("10.0.0.1:443", {{text(std::string("GET / HTTP/1.1\r\nHost: ") + c.host + "\r\n\r\n")}});
        EXPECT_EQ(r.target, c.target) << c.host;
        // The two results differ for a skipped name: sniffed says that a name was read, while name
        // stays empty because it is not to be used.
        EXPECT_EQ(r.name.has_value(), !skipped) << c.host;
        EXPECT_TRUE(r.sniffed) << c.host;
        EXPECT_FALSE(r.peeked.empty()) << c.host;
        EXPECT_EQ(get(counters.sniff_http), 1u) << c.host;
        EXPECT_EQ(get(counters.sniff_override), skipped ? 0u : 1u) << c.host;
        // A skipped name neither clears nor counts a failure.
        EXPECT_EQ(failures.size(), skipped ? 1u : 0u) << c.host;
    }
}

// Three spellings of port 80 must add up under one key. Keyed by their text they would be three
// entries with one failure each, and nothing would be skipped.
TEST_F(SniffTargetTest, FailuresAreKeyedByThePortReadWithLeadingZeros) {
    auto r = sniff("10.0.0.1:0000000080", {}, Then::Close);
    EXPECT_EQ(r.target, "10.0.0.1:0000000080");
    sniff("10.0.0.1:+0080", {}, Then::Close);
    sniff("10.0.0.1:80", {}, Then::Close);
    EXPECT_EQ(failures.size(), 1u);
    EXPECT_TRUE(sniff_skip_cached(failures, dest, 80));
}

TEST_F(SniffTargetTest, ReportsWhyNothingWasFound) {
    struct Case {
        const char* what;
        std::vector<Step> steps;
        Then then;
        // Points to the member of SniffCounters that this case must raise, next to the general
        // sniff_miss.
        std::atomic<std::uint64_t> SniffCounters::*reason;
        // True where the sniff ended still waiting for bytes, through the limit, a close or a
        // reset. Bytes that settle the question as a miss record no failure.
        bool records_failure;
    } cases[] = {
        {"hello without a name",
         {{bytes(kOpensslHelloNoSni)}},
         Then::KeepOpen,
         &SniffCounters::sniff_miss_no_sni,
         false},
        {"complete head without Host",
         {{text("GET / HTTP/1.1\r\nAccept: */*\r\n\r\n")}},
         Then::KeepOpen,
         &SniffCounters::sniff_miss_not_protocol,
         false},
        {"other protocol",
         {{text("SSH-2.0-client\r\n")}},
         Then::KeepOpen,
         &SniffCounters::sniff_miss_not_protocol,
         false},
        {"open head until the limit",
         {{text("GET / HTTP/1.1\r\nAccept: */*\r\n")}},
         Then::KeepOpen,
         &SniffCounters::sniff_miss_parse,
         true},
        {"open head then close",
         {{text("GET / HTTP/1.1\r\n")}},
         Then::Close,
         &SniffCounters::sniff_miss_parse,
         true},
        {"end of stream", {}, Then::Close, &SniffCounters::sniff_miss_eof, true},
        {"reset", {}, Then::Reset, &SniffCounters::sniff_miss_error, true},
    };
    for (auto& c : cases) {
        counters.reset();
        clear_sniff_failure(failures, dest, 443);
        // Passes a copy of the steps, because their data is needed again below to build the
        // expected bytes.
        auto r = sniff("10.0.0.1:443", c.steps, c.then, 200ms);
        EXPECT_EQ(r.target, "10.0.0.1:443") << c.what;
        EXPECT_FALSE(r.sniffed) << c.what;
        EXPECT_EQ(get(counters.sniff_miss), 1u) << c.what;
        EXPECT_EQ(get(counters.*c.reason), 1u) << c.what;
        EXPECT_EQ(failures.size(), c.records_failure ? 1u : 0u) << c.what;
        Bytes sent;
        for (const auto& s : c.steps)
            sent.insert(sent.end(), s.data.begin(), s.data.end());
        // A miss must still hand back everything the client sent, unchanged and in order.
        EXPECT_EQ(r.peeked, sent) << c.what;
    }
}

TEST_F(SniffTargetTest, StopsReadingAtTheBufferGoal) {
    std::string head = "GET / HTTP/1.1\r\n";
    // Adds whole header lines until there are at least 1400 bytes, and no blank line, so the head
    // stays open and the probe keeps asking for more.
    while (head.size() < 1400)
        head += "X-Filler: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\r\n";
    const std::string more(600, 'b');
    // The first two writes come to at least 2000 bytes, and reading must stop there. The 30 ms
    // pauses keep the three writes apart.
    auto r = sniff("10.0.0.1:80", {{text(head), 30ms}, {text(more), 30ms}, {text("never read")}},
                   Then::KeepOpen, 2000ms);
    EXPECT_EQ(r.peeked.size(), head.size() + more.size());
    // Far below the limit of 2000 ms, so it was the amount of data and not the timeout that ended
    // the sniff.
    EXPECT_LT(elapsed, 1000ms);
    EXPECT_EQ(get(counters.sniff_miss_parse), 1u);
}

}  // namespace
}  // namespace tessel::engine
