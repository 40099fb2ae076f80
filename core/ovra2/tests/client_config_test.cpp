/*
 * Checks how a general client config becomes the settings of an ovra2 client, and which inputs
 * make that fail. The build tests start from base_config, change the fields they are about, and
 * compare what build_ovra2_config returns, either the settings or the error. The client id,
 * transport and path helpers are also called directly with edge cases. The path helper and the
 * build differ on a path without a leading slash, so their tables are not interchangeable.
 */
#include "ovra2/client_config.hpp"

#include <gtest/gtest.h>

#include "config/config.hpp"
#include "crypto/digest.hpp"

namespace tessel::ovra2 {
namespace {

// 64 hex digits for 32 bytes, each byte equal to its index, so a swapped or shifted byte shows up
// in the loop that compares edge_psk[i] with i.
const std::string psk_hex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

// A config that builds as it stands, so when a test changes a field and the build fails, that
// field is the cause.
config::Config base_config() {
    config::Config c;
    c.server = "edge.example.net";
    c.server_port = 8443;
    c.ovra_v2_edge_psk = psk_hex;
    c.password = "secret";
    return c;
}

TEST(Ovra2ClientConfig, BuiltFromConfig) {
    auto c = base_config();
    c.node_id = 0x1234;
    c.ovra_v2_carrier_insecure_skip_verify = true;
    c.ovra_v2_transport = "wss";
    // The address passed in differs from c.server on purpose: it is joined with server_port to
    // give the server to dial, while the host name from the config is still used for carrier_sni,
    // as no SNI field is set.
    auto built = build_ovra2_config(c, "203.0.113.7", {"203.0.113.7:8443", "198.51.100.2:8443"});
    ASSERT_TRUE(built) << built.error().text;
    EXPECT_EQ(built->server, "203.0.113.7:8443");
    EXPECT_EQ(built->entry_candidates, (std::vector<std::string>{"203.0.113.7:8443", "198.51.100.2:8443"}));
    EXPECT_EQ(built->carrier, CarrierKind::HoneyPotWss);
    EXPECT_EQ(built->carrier_sni, "edge.example.net");
    EXPECT_EQ(built->ws_path, "/api/sync");
    for (std::size_t i = 0; i < 32; ++i)
        EXPECT_EQ(built->edge_psk[i], i);
    // Nothing in this test sets a pool size, so 16 is what an untouched config gives.
    EXPECT_EQ(built->pool_size, 16u);
    EXPECT_EQ(built->node_id, 0x1234);
    EXPECT_TRUE(built->insecure_skip_verify);
    EXPECT_EQ(built->client_id, derive_client_id("secret"));
}

TEST(Ovra2ClientConfig, ClientIdIsHashPrefixOfUntrimmedPassword) {
    for (std::string_view password : {"", "secret", " secret "}) {
        SCOPED_TRACE(password);
        const auto digest = crypto::sha256(crypto::as_bytes(password));
        const auto id = derive_client_id(password);
        // Walks only the length of the id, so the id is compared with the first bytes of the
        // longer digest.
        EXPECT_TRUE(std::equal(id.begin(), id.end(), digest.begin()));
    }
    EXPECT_NE(derive_client_id("secret"), derive_client_id(" secret "));
}

TEST(Ovra2ClientConfig, BadEdgeKeyFailsTheBuild) {
    struct Case {
        std::string psk;
        const char* text;
    };
    // The "zz" row still has 64 characters, so only its digits are wrong. The padded row has 66
    // characters yet reports a bad digit, not a length, so decoding fails before the 32-byte check
    // is reached.
    const Case cases[] = {
        {"", "bad ovra_v2_edge_psk: expected 32 bytes, got 0"},
        {psk_hex.substr(2), "bad ovra_v2_edge_psk: expected 32 bytes, got 31"},
        {psk_hex + "00", "bad ovra_v2_edge_psk: expected 32 bytes, got 33"},
        {"zz" + psk_hex.substr(2), "bad ovra_v2_edge_psk: invalid digit found in string"},
        // The key is not trimmed before decoding.
        {" " + psk_hex + " ", "bad ovra_v2_edge_psk: invalid digit found in string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.psk);
        auto cfg = base_config();
        cfg.ovra_v2_edge_psk = c.psk;
        auto built = build_ovra2_config(cfg, "203.0.113.7", {});
        ASSERT_FALSE(built);
        EXPECT_EQ(built.error().kind, ErrorKind::InvalidInput);
        EXPECT_EQ(built.error().text, c.text);
    }
}

TEST(Ovra2ClientConfig, CarrierKindFromTransport) {
    struct Case {
        std::string_view transport;
        CarrierKind kind;
    };
    // Case and outer blanks are ignored, but a blank inside, as in "t ls", is not. Unknown or
    // empty text falls back to Native without an error. The last row is padded with Unicode spaces
    // that take several bytes in UTF-8, so trimming byte by byte would miss them.
    const Case cases[] = {
        {" TLS ", CarrierKind::CarrierTls},
        {"Cross", CarrierKind::CarrierTls},
        {"carrier_tls", CarrierKind::CarrierTls},
        {"WebSocket", CarrierKind::HoneyPotWss},
        {"wss\t", CarrierKind::HoneyPotWss},
        {"HONEY_POT_WSS", CarrierKind::HoneyPotWss},
        {"native", CarrierKind::Native},
        {"quic", CarrierKind::Native},
        {"", CarrierKind::Native},
        {"t ls", CarrierKind::Native},
        {"\u3000tls\u00a0", CarrierKind::CarrierTls},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.transport);
        EXPECT_EQ(carrier_kind_from_transport(c.transport), c.kind);
    }
    EXPECT_EQ(carrier_kind_name(CarrierKind::Native), "native");
    EXPECT_EQ(carrier_kind_name(CarrierKind::CarrierTls), "carrier_tls");
    EXPECT_EQ(carrier_kind_name(CarrierKind::HoneyPotWss), "honey_pot_wss");
}

TEST(Ovra2ClientConfig, CarrierSniAndWsPathChoice) {
    struct Case {
        const char* name;
        std::string carrier_sni, sni, ws_path;
        std::string want_sni, want_path;
    };
    // The name is the first of carrier_sni, sni and server that is not blank; the first two are
    // trimmed.
    const Case cases[] = {
        {"carrier sni trimmed", "  cdn.example.com ", "other.example", "", "cdn.example.com", "/api/sync"},
        {"falls back to sni", "", " front.example ", " /x ", "front.example", "/x"},
        // The server text is taken exactly as written, even with blanks around it.
        {"blank names give server", "   ", "  ", "   ", " Edge.Example.NET ", "/api/sync"},
        {"path kept without slash", "", "", "ws", " Edge.Example.NET ", "ws"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto cfg = base_config();
        cfg.server = " Edge.Example.NET ";
        cfg.ovra_v2_carrier_sni = c.carrier_sni;
        cfg.sni = c.sni;
        cfg.ovra_v2_ws_path = c.ws_path;
        auto built = build_ovra2_config(cfg, "192.0.2.1", {});
        ASSERT_TRUE(built);
        EXPECT_EQ(built->carrier_sni, c.want_sni);
        EXPECT_EQ(built->ws_path, c.want_path);
    }
}

TEST(Ovra2ClientConfig, WsPathOrDefault) {
    struct Case {
        std::string_view in, out;
    };
    // Unlike the build above, which keeps "ws" as it is, this helper puts the missing slash in
    // front and gives "/ws".
    const Case cases[] = {
        {"", "/api/sync"}, {"   ", "/api/sync"}, {"ws", "/ws"},
        {"/x", "/x"},      {" /a/b ", "/a/b"},   {"a/b", "/a/b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(ws_path_or_default(c.in), c.out);
    }
}

}  // namespace
}  // namespace tessel::ovra2
