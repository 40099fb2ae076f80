// open_carrier against the scripted node: the opening sequence of each carrier, what the node
// sees of it, and the failures with their texts, phases and reports.

#include "ovra2/carrier_open.hpp"

#include <gtest/gtest.h>

#include "ovra2/records.hpp"
#include "ovra2/tcp.hpp"
#include "scripted_node.hpp"
#include "support.hpp"

namespace tessel::ovra2 {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ovra2_test::NodeScript;
using ovra2_test::ScriptedNode;

// The result starts as a failure, so an open that never ran cannot pass for a success.
struct Opened {
    Result<CarrierOpen> result = fail(ErrorKind::Other, "not run");
    std::uint8_t phase = 0;
};

asio::awaitable<Opened> open_once(std::string candidate, Ovra2ClientConfig config, EntryRaceState* state,
                                  std::optional<std::string> key) {
    auto phase = new_open_phase();
    auto shared = std::make_shared<const Ovra2ClientConfig>(std::move(config));
    // The candidate is copied here because the next call moves it away; using it after that call
    // would read a moved-from string.
    EntryAttempt attempt{candidate, std::move(key), "race"};
    Opened out;
    out.result = co_await open_carrier(std::move(candidate), std::move(attempt), shared, phase, *state);
    // The phase object is shared with open_carrier, so after a failure it still tells which step
    // was reached, and the tests below assert on that.
    out.phase = phase->load();
    co_return out;
}

// The target hello, then bytes both ways through the node's echo.
asio::awaitable<std::string> echo_through(CarrierStream& s) {
    // The client id comes from the same "pw" as in the fixture's script, so the node and the
    // client agree on it.
    const TargetHelloRequest hello{"example.test", 8443, {}, derive_client_id("pw")};
    auto said = co_await write_target_hello(s, hello);
    // An error text is returned in place of the echo, so a failed comparison in the test prints
    // the cause.
    if (!said) co_return said.error().text;
    const std::string msg = "hello through the carrier";
    auto sent =
        co_await write_all_carrier(s, {reinterpret_cast<const std::uint8_t*>(msg.data()), msg.size()});
    if (!sent) co_return sent.error().text;
    // Sized to the message: the exact read ends only when the whole echo is back, however the
    // bytes were split on the way.
    std::vector<std::uint8_t> back(msg.size());
    auto got = co_await read_exact_carrier(s, back);
    if (!got) co_return got.error().text;
    co_return std::string(back.begin(), back.end());
}

// Pairs a scripted node with a client config for the same carrier and runs each open to its end on
// the fixture's runtime. The race state lasts for a whole test, so opens under the same key share
// one entry; tests that must tell their reports apart pass different keys.
class CarrierOpenTest : public ::testing::Test {
  protected:
    NodeScript script(CarrierKind kind) {
        NodeScript s;
        s.carrier = kind;
        s.edge_psk = ovra2_test::test_psk();
        s.client_id = derive_client_id("pw");
        s.node_id = 7;
        return s;
    }
    // Reports are filed under the key, which is why tests that rely on the default look up
    // entry("k") afterwards.
    Opened open(const ScriptedNode& node, Ovra2ClientConfig config, std::optional<std::string> key = "k") {
        return rt_.block_on(open_once(node.address(), std::move(config), &state_, std::move(key)));
    }
    Ovra2ClientConfig config_for(const ScriptedNode& node, CarrierKind kind) {
        return ovra2_test::test_config(node.address(), kind);
    }

    // A TLS set-up on a loaded machine can outlast the product's quick band; these tests are
    // about the exchange, so any set-up counts as quick.
    EntryRaceState state_{EntryRaceTimes{.carrier_ready_band = 60s, .carrier_slow_band = 120s}};
    // Declared after state_ and so destroyed before it: the coroutines this runtime runs hold a
    // pointer to that state.
    runtime::Runtime rt_{2};
};

TEST_F(CarrierOpenTest, EachCarrierCompletesTheHelloExchange) {
    for (auto kind : {CarrierKind::Native, CarrierKind::CarrierTls, CarrierKind::HoneyPotWss}) {
        SCOPED_TRACE(std::string(carrier_kind_name(kind)));
        ScriptedNode node(script(kind));
        // A key per carrier keeps the winner reported for one from showing up in the look-up for
        // the next.
        const std::string key = "k-" + std::string(carrier_kind_name(kind));
        auto opened = open(node, config_for(node, kind), key);
        ASSERT_TRUE(opened.result) << opened.result.error().text;
        EXPECT_EQ(opened.phase, static_cast<std::uint8_t>(OpenPhaseValue::Done));
        EXPECT_TRUE(opened.result->retain);
        EXPECT_EQ(opened.result->stream.kind(), kind);
        // Must run before the node's observations are read, since the target host and port reach
        // the node only with the hello sent here.
        EXPECT_EQ(rt_.block_on(echo_through(opened.result->stream)), "hello through the carrier");

        const auto seen = node.observed().at(0);
        EXPECT_TRUE(seen.auth_ok);
        EXPECT_EQ(seen.target_host, "example.test");
        EXPECT_EQ(seen.target_port, 8443);
        if (kind == CarrierKind::CarrierTls) {
            ASSERT_EQ(seen.padding_records.size(), 8u);
            for (auto size : seen.padding_records) {
                EXPECT_GE(size, 405u);
                EXPECT_LE(size, 1005u);
            }
            EXPECT_EQ(seen.alpn, "h2,http/1.1");
        } else {
            EXPECT_TRUE(seen.padding_records.empty());
        }
        if (kind == CarrierKind::HoneyPotWss) {
            EXPECT_EQ(seen.alpn, "http/1.1");
            EXPECT_EQ(seen.ws_path, "/api/sync");
            EXPECT_EQ(seen.user_agent, kBrowserUserAgent);
            EXPECT_TRUE(seen.token_ok) << seen.sync_token;
        }
        // A quick TLS carrier is remembered as the key's winner; native makes no such report.
        const auto entry = state_.entry(key);
        if (kind == CarrierKind::Native)
            EXPECT_FALSE(entry);
        else
            EXPECT_EQ(entry->winner, node.address());
    }
}

TEST_F(CarrierOpenTest, ServerNameFallsBackToTheServerHost) {
    // A blank carrier name: the certificate must then match the server's address.
    ScriptedNode node(script(CarrierKind::CarrierTls));
    auto config = config_for(node, CarrierKind::CarrierTls);
    // Spaces and a tab instead of an empty string, so a check for emptiness alone would not pass
    // this test.
    config.carrier_sni = " \t ";
    auto opened = open(node, config);
    EXPECT_TRUE(opened.result) << opened.result.error().text;

    struct Case {
        const char* server;
        const char* host;
    };
    // Brackets and port are removed from an IPv6 address, and a text without a port stays whole.
    // With the bracket left open the text is cut at its last colon, so "[fe80::1" gives "[fe80:".
    for (const auto& c : {Case{"[::1]:443", "::1"}, Case{"a.b:1", "a.b"}, Case{"noport", "noport"},
                          Case{"[fe80::1", "[fe80:"}})
        EXPECT_EQ(carrier_host(c.server), c.host) << c.server;
}

TEST_F(CarrierOpenTest, ServerHelloBodyMayBeEmptyButNotShort) {
    auto empty = script(CarrierKind::Native);
    // A header announcing 0 bytes is a complete server hello, so the open must succeed without
    // waiting for a body.
    empty.server_hello_body = 0;
    ScriptedNode quick(empty);
    auto ok = open(quick, config_for(quick, CarrierKind::Native));
    EXPECT_TRUE(ok.result);

    auto cut = script(CarrierKind::Native);
    // The header announces 300 bytes but 200 follow, so the body read ends 100 bytes short. The
    // phase asserted below shows that the header itself had been accepted.
    cut.server_hello_body = 300;
    cut.hello_body_sent = 200;
    ScriptedNode node(cut);
    auto opened = open(node, config_for(node, CarrierKind::Native));
    ASSERT_FALSE(opened.result);
    EXPECT_EQ(opened.result.error().kind, ErrorKind::UnexpectedEof);
    EXPECT_EQ(opened.result.error().text, "early eof");
    EXPECT_EQ(opened.phase, static_cast<std::uint8_t>(OpenPhaseValue::ReadBody));
    EXPECT_TRUE(state_.entry("k")->candidate_cooldowns.contains(node.address()));  // ready_failed
}

TEST_F(CarrierOpenTest, RefusedUpgradeIsPermissionDenied) {
    auto s = script(CarrierKind::HoneyPotWss);
    s.upgrade_status = 403;
    ScriptedNode node(s);
    auto opened = open(node, config_for(node, CarrierKind::HoneyPotWss));
    ASSERT_FALSE(opened.result);
    EXPECT_EQ(opened.result.error().kind, ErrorKind::PermissionDenied);
    EXPECT_EQ(opened.result.error().text, "ovra2 wss upgrade status=403 Forbidden");
    // The upgrade belongs to setting up the carrier, so a refusal leaves the phase at Connect,
    // before any step of the hello exchange.
    EXPECT_EQ(opened.phase, static_cast<std::uint8_t>(OpenPhaseValue::Connect));
    EXPECT_TRUE(state_.entry("k")->candidate_cooldowns.contains(node.address()));  // carrier_failed
}

TEST_F(CarrierOpenTest, CertificatesAreVerifiedUnlessInsecure) {
    for (auto kind : {CarrierKind::CarrierTls, CarrierKind::HoneyPotWss}) {
        SCOPED_TRACE(std::string(carrier_kind_name(kind)));
        // Each carrier puts its own prefix before the TLS error. Only the prefix is compared,
        // because the rest of the text comes from the verification failure.
        const std::string prefix = kind == CarrierKind::CarrierTls ? "carrier_tls: " : "honey_pot_wss tls: ";
        auto s = script(kind);
        s.stranger_cert = true;
        ScriptedNode stranger(s);
        auto refused = open(stranger, config_for(stranger, kind));
        ASSERT_FALSE(refused.result);
        // A certificate failure is of kind Other, which sets it apart from the InvalidInput of a
        // name that cannot be used at all.
        EXPECT_EQ(refused.result.error().kind, ErrorKind::Other);
        EXPECT_TRUE(refused.result.error().text.starts_with(prefix)) << refused.result.error().text;

        // Same node and same certificate as the refused open, so the flag and the name set here
        // are what make the difference.
        auto insecure = config_for(stranger, kind);
        insecure.insecure_skip_verify = true;
        // An arbitrary name as well, so the accepted open covers the name check and not only the
        // check of the issuer.
        insecure.carrier_sni = "any.name.test";
        auto accepted = open(stranger, insecure);
        EXPECT_TRUE(accepted.result) << accepted.result.error().text;

        // A trusted certificate for another name fails too.
        ScriptedNode trusted(script(kind));
        auto wrong_name = config_for(trusted, kind);
        wrong_name.carrier_sni = "other.test";
        auto mismatch = open(trusted, wrong_name);
        ASSERT_FALSE(mismatch.result);
        EXPECT_TRUE(mismatch.result.error().text.starts_with(prefix)) << mismatch.result.error().text;
    }
}

TEST_F(CarrierOpenTest, UnusableServerNamesFailBeforeTls) {
    ScriptedNode node(script(CarrierKind::CarrierTls));
    auto config = config_for(node, CarrierKind::CarrierTls);
    // The space and the exclamation mark make this unusable as a server name, so the open fails on
    // the client's side with the name quoted in the error.
    config.carrier_sni = "bad name!";
    auto tls = open(node, config, "k-tls");
    ASSERT_FALSE(tls.result);
    EXPECT_EQ(tls.result.error().kind, ErrorKind::InvalidInput);
    EXPECT_EQ(tls.result.error().text, "bad ovra2 carrier_tls sni: bad name!");

    // The same bad name now goes through the other carrier, whose error calls it a host and not an
    // sni.
    config.carrier = CarrierKind::HoneyPotWss;
    auto wss = open(node, config, "k-wss");
    ASSERT_FALSE(wss.result);
    EXPECT_EQ(wss.result.error().text, "bad ovra2 honey_pot_wss host: bad name!");
    EXPECT_FALSE(state_.entry("k-tls"));  // no report for a name that never reached the node
    EXPECT_FALSE(state_.entry("k-wss"));
}

TEST_F(CarrierOpenTest, RefusedConnectStartsARefusalCooldown) {
    std::string closed_address;
    {
        // The node lives only in this block: its address is read while it listens, and the open
        // below then finds nobody on that port. Moving the open inside the block would make the
        // connect succeed.
        ScriptedNode gone(script(CarrierKind::Native));
        closed_address = gone.address();
    }
    auto opened = rt_.block_on(open_once(
        closed_address, ovra2_test::test_config(closed_address, CarrierKind::Native), &state_, "k"));
    ASSERT_FALSE(opened.result);
    // Checks for a refusal in particular, since a timeout would also fail the open but would not
    // show that the refusal was recognised.
    EXPECT_TRUE(is_refusal(opened.result.error())) << opened.result.error().text;
    // The cooldown is looked up by address and time, without the key.
    EXPECT_TRUE(state_.is_refusal_cooling(closed_address, Clock::now()));

    // Without a cache key the same failure leaves no trace.
    EntryRaceState fresh;
    auto single = rt_.block_on(open_once(
        closed_address, ovra2_test::test_config(closed_address, CarrierKind::Native), &fresh, std::nullopt));
    EXPECT_FALSE(single.result);
    EXPECT_FALSE(fresh.refusal(closed_address));
}

}  // namespace
}  // namespace tessel::ovra2
