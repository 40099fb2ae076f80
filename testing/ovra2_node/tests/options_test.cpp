/*
 * Checks the command-line parser and the authentication policy built from its result. Tests pass
 * argument lists through a small helper, then compare either the parsed fields or the exact error
 * text. Nothing is bound or started, so the addresses and certificate file names only have to
 * parse.
 */
#include "ovra2_node/options.hpp"

#include <gtest/gtest.h>

#include "ovra2_node/tests/edge_psk.hpp"

namespace {

using namespace ovra2_node;

// Takes the vector by value so that tests can pass a braced list directly.
Result<NodeOptions> parse(std::vector<std::string> args) {
    return parse_options(args);
}

TEST(Options, ListenersTakeTheirKindFromSchemeOrDefault) {
    // Mixes the two accepted spellings, a value as the next argument and a value after "=", and
    // repeats --listen and --password to show that repeats add up in argument order.
    auto o = parse({"--edge-psk",
                    kEdgePsk,
                    "--carrier",
                    "tls",
                    "--listen",
                    "127.0.0.1:9001",
                    "--listen",
                    "native://0.0.0.0:9002",
                    "--listen=wss://[::1]:9003",
                    "--listen",
                    "honey_pot_wss://10.0.0.1:443",
                    "--cert",
                    "c.pem",
                    "--key",
                    "k.pem",
                    "--node-id",
                    "7",
                    "--password",
                    "a",
                    "--password",
                    "b",
                    "--status-port",
                    "9090",
                    "--delay-hello-ms=250",
                    "--reject-auth"});
    ASSERT_TRUE(o) << o.error().text;
    ASSERT_EQ(o->listens.size(), 4u);
    // The first address has no scheme, so it takes the kind from --carrier; the others name a
    // scheme, which wins over that default.
    EXPECT_EQ(o->listens[0].kind, CarrierKind::Tls);
    EXPECT_EQ(o->listens[1].kind, CarrierKind::Native);
    EXPECT_EQ(o->listens[1].at.host, "0.0.0.0");
    EXPECT_EQ(o->listens[2].kind, CarrierKind::Wss);
    // The brackets around an IPv6 host are stripped, leaving "::1" ready for address parsing.
    EXPECT_EQ(o->listens[2].at.host, "::1");
    EXPECT_EQ(o->listens[2].at.port, 9003);
    // The honey_pot_wss scheme yields the same kind as wss.
    EXPECT_EQ(o->listens[3].kind, CarrierKind::Wss);
    EXPECT_EQ(o->node_id, 7);
    EXPECT_EQ(o->passwords, (std::vector<std::string>{"a", "b"}));
    ASSERT_TRUE(o->status);
    // --status-port gives only a port; the host is filled in as loopback.
    EXPECT_EQ(o->status->host, "127.0.0.1");
    EXPECT_EQ(o->status->port, 9090);
    EXPECT_EQ(o->delay_hello_ms, 250u);
    EXPECT_TRUE(o->reject_auth);
    EXPECT_FALSE(o->accept_nothing);
    // The 64 hex digits are decoded in pairs, so "aa" becomes the byte 0xAA.
    EXPECT_EQ(o->edge_psk[0], 0xAA);

    // With neither a scheme nor --carrier, the kind falls back to Native.
    auto defaults = parse({"--edge-psk", kEdgePsk, "--listen", "127.0.0.1:1"});
    ASSERT_TRUE(defaults);
    EXPECT_EQ(defaults->listens[0].kind, CarrierKind::Native);
    EXPECT_EQ(defaults->passwords, std::vector<std::string>{""});
    EXPECT_EQ(defaults->ws_path, "/api/sync");
}

// Compares whole messages, so rewording an error in the parser means changing this table too.
// Several cases, such as "--node-id x", also lack a listener, yet expect the complaint about the
// argument: bad arguments are reported ahead of missing ones. Port 70000 fails because it exceeds
// 65535.
TEST(Options, MistakesAreReported) {
    struct Case {
        std::vector<std::string> args;
        std::string text;
    } cases[] = {
        {{"--listen", "127.0.0.1:1"}, "--edge-psk is required"},
        {{"--edge-psk", "abcd", "--listen", "127.0.0.1:1"}, "--edge-psk: needs 64 hex digits"},
        {{"--edge-psk", kEdgePsk}, "nothing to listen on (--listen, --udp)"},
        {{"--edge-psk", kEdgePsk, "--udp", "127.0.0.1:1"}, "--udp needs --aead-key"},
        {{"--edge-psk", kEdgePsk, "--listen", "tls://127.0.0.1:1"},
         "TLS and WebSocket listeners need --cert and --key"},
        {{"--edge-psk", kEdgePsk, "--listen", "quic://127.0.0.1:1"}, "--listen: unknown kind 'quic'"},
        {{"--edge-psk", kEdgePsk, "--listen", "127.0.0.1"}, "--listen: bad address '127.0.0.1' (host:port)"},
        {{"--edge-psk", kEdgePsk, "--listen", "127.0.0.1:70000"}, "--listen: port: bad number '70000'"},
        {{"--edge-psk", kEdgePsk, "--node-id", "x"}, "--node-id: bad number 'x'"},
        {{"--edge-psk", kEdgePsk, "--reject-auth=1"}, "--reject-auth takes no value"},
        {{"--edge-psk", kEdgePsk, "--bogus"}, "unknown option '--bogus'"},
        {{"--edge-psk"}, "--edge-psk needs a value"},
    };
    for (const auto& c : cases) {
        auto o = parse(c.args);
        ASSERT_FALSE(o) << c.text;
        EXPECT_EQ(o.error().text, c.text);
    }
    // Help succeeds without the key and listener that are otherwise required.
    auto help = parse({"--help"});
    ASSERT_TRUE(help);
    EXPECT_TRUE(help->help);
}

TEST(Options, AuthPolicyHoldsEveryPasswordsClientId) {
    auto o = parse({"--edge-psk", kEdgePsk, "--listen", "127.0.0.1:1", "--password", "x", "--password", "y",
                    "--node-id", "513", "--max-skew-s", "5"});
    ASSERT_TRUE(o);
    auto p = auth_policy(*o);
    // Client ids follow the order of the --password arguments.
    EXPECT_EQ(p.clients, (std::vector<ClientId>{client_id_of("x"), client_id_of("y")}));
    // 513 is 2 * 256 + 1, so an id cut down to one byte would show up here as 1.
    EXPECT_EQ(p.node_id, 513);
    EXPECT_EQ(p.max_skew_seconds, 5u);
}

}  // namespace
