/*
 * Turns command-line text into a checked NodeOptions, and that in turn into the AuthPolicy used
 * for authentication. parse_options first walks the arguments left to right, storing most values
 * at once but keeping listener texts raw. After the walk it resolves those texts against the
 * default carrier and checks the rules that span several options. The small parsers above it
 * report failures as Result errors with text for the user, and the first error ends the parse.
 * Nothing here opens a file or a socket, so file names and hosts are taken as text only.
 */
#include "ovra2_node/options.hpp"

#include <charconv>
#include <limits>

#include <fmt/format.h>

namespace ovra2_node {

namespace {

using tessel::ErrorKind;
using tessel::fail;

// Each kind has a short and a long spelling, matched case-sensitively. Unknown text gives nullopt
// and not an error, because the callers word the message for --carrier and --listen differently.
std::optional<CarrierKind> carrier_from_text(std::string_view text) {
    if (text == "native" || text == "tcp") return CarrierKind::Native;
    if (text == "tls" || text == "carrier_tls") return CarrierKind::Tls;
    if (text == "wss" || text == "honey_pot_wss") return CarrierKind::Wss;
    return std::nullopt;
}

// Reads into 64 bits and compares with `max` before narrowing, so a value too large for T is
// refused and does not wrap: port "70000" exceeds 65535 and fails, where a bare cast would give
// 4464. `name` only labels the error text.
template <class T>
Result<T> parse_number(std::string_view name, std::string_view text, T max = std::numeric_limits<T>::max()) {
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // from_chars stops at the first character it cannot use and still reports success, so the end
    // pointer has to be checked too: "80x" parses as 80 but leaves the "x". Signs and leading
    // spaces are refused as well.
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || v > max)
        return fail(ErrorKind::InvalidInput, fmt::format("{}: bad number '{}'", name, text));
    return static_cast<T>(v);
}

// Takes exactly 64 digits in either case, without a 0x prefix, two per byte and first pair first.
// The errors name the option but do not echo the text, which keeps key material out of the output.
Result<Key32> parse_key(std::string_view name, std::string_view hex) {
    Key32 out;
    if (hex.size() != 64) return fail(ErrorKind::InvalidInput, fmt::format("{}: needs 64 hex digits", name));
    for (std::size_t i = 0; i < 32; ++i) {
        std::uint8_t b = 0;
        auto [end, ec] = std::from_chars(hex.data() + 2 * i, hex.data() + 2 * i + 2, b, 16);
        // A pair such as "4g" converts its first digit without an error, so only the end pointer
        // shows that the second one was not used.
        if (ec != std::errc{} || end != hex.data() + 2 * i + 2)
            return fail(ErrorKind::InvalidInput, fmt::format("{}: not hexadecimal", name));
        out[i] = b;
    }
    return out;
}

}  // namespace

// Gives the long spellings, which carrier_from_text also accepts, so a printed name can be used
// again as a KIND.
std::string_view carrier_name(CarrierKind kind) {
    switch (kind) {
        case CarrierKind::Native:
            return "native";
        case CarrierKind::Tls:
            return "carrier_tls";
        case CarrierKind::Wss:
            return "honey_pot_wss";
    }
    // Reached only by a value outside the enum; the switch covers each named kind.
    return "native";
}

// Splits the text without resolving or validating the host. Brackets are dropped: in "[::1]:443"
// the closing bracket is at index 4, so the host is the three characters from index 1, "::1", and
// the port text starts at index 6.
Result<HostPort> parse_host_port(std::string_view text) {
    HostPort out;
    std::string_view port_text;
    if (text.starts_with('[')) {
        auto close = text.find(']');
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return fail(ErrorKind::InvalidInput, fmt::format("bad address '{}'", text));
        out.host = std::string(text.substr(1, close - 1));
        port_text = text.substr(close + 2);
    } else {
        // Searching from the right keeps earlier colons in the host, so "::1:443" gives host "::1"
        // and port 443. A text with nothing before its only colon, such as ":80", is refused.
        auto colon = text.rfind(':');
        if (colon == std::string_view::npos || colon == 0)
            return fail(ErrorKind::InvalidInput, fmt::format("bad address '{}' (host:port)", text));
        out.host = std::string(text.substr(0, colon));
        port_text = text.substr(colon + 1);
    }
    // An empty port text fails here, while 0 passes, as the usage text promises a free port for
    // it.
    auto port = parse_number<std::uint16_t>("port", port_text);
    if (!port) return fail(port.error());
    out.port = *port;
    return out;
}

// When a single-value option is repeated the last one wins, while --listen, --udp and --password
// add up. Problems in one argument are reported before those that concern the options as a whole.
Result<NodeOptions> parse_options(std::span<const std::string> args) {
    NodeOptions o;
    std::optional<CarrierKind> default_kind;
    std::vector<std::string> raw_listens;
    bool have_psk = false;

    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string_view arg = args[i];
        std::string inline_value;
        bool has_inline = false;
        // Splits at the first '=' only, so "--password=a=b" keeps the value "a=b" and
        // "--password=" gives an empty one. Short options are not split: "-v=1" stays whole and
        // ends up as an unknown option.
        if (auto eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
            inline_value = std::string(arg.substr(eq + 1));
            arg = arg.substr(0, eq);
            has_inline = true;
        }
        // Without an inline value this takes the next argument and advances `i`, so the loop does
        // not read it again as an option. Call it once per option at most. The next argument is
        // taken whatever it looks like: "--password --udp" sets the password to "--udp".
        auto value = [&]() -> Result<std::string> {
            if (has_inline) return inline_value;
            if (i + 1 >= args.size())
                return fail(ErrorKind::InvalidInput, fmt::format("{} needs a value", arg));
            return args[++i];
        };
        // Switches refuse an inline value, so "--verbose=false" is an error and cannot turn the
        // switch on by mistake.
        auto flag = [&](bool& target) -> Status {
            if (has_inline) return fail(ErrorKind::InvalidInput, fmt::format("{} takes no value", arg));
            target = true;
            return {};
        };
        // Only the switch branches assign this. Branches with a value return their own errors and
        // leave it at its default, which counts as success.
        Status step;
        if (arg == "--help" || arg == "-h") {
            step = flag(o.help);
        } else if (arg == "--listen") {
            auto v = value();
            if (!v) return fail(v.error());
            raw_listens.push_back(*v);
        } else if (arg == "--carrier") {
            auto v = value();
            if (!v) return fail(v.error());
            default_kind = carrier_from_text(*v);
            if (!default_kind)
                return fail(ErrorKind::InvalidInput, fmt::format("--carrier: unknown kind '{}'", *v));
        } else if (arg == "--udp") {
            auto v = value();
            if (!v) return fail(v.error());
            auto hp = parse_host_port(*v);
            if (!hp) return fail(ErrorKind::InvalidInput, "--udp: " + hp.error().text);
            o.udp.push_back(*hp);
        } else if (arg == "--edge-psk" || arg == "--aead-key") {
            auto v = value();
            if (!v) return fail(v.error());
            auto key = parse_key(arg, *v);
            if (!key) return fail(key.error());
            // edge_psk is a plain array with no unset state, so have_psk records that it was
            // given. aead_key is an optional and needs no such flag.
            if (arg == "--edge-psk") {
                o.edge_psk = *key;
                have_psk = true;
            } else {
                o.aead_key = *key;
            }
        } else if (arg == "--password") {
            auto v = value();
            if (!v) return fail(v.error());
            o.passwords.push_back(*v);
        } else if (arg == "--node-id") {
            auto v = value();
            if (!v) return fail(v.error());
            auto n = parse_number<std::uint16_t>(arg, *v);
            if (!n) return fail(n.error());
            o.node_id = *n;
        } else if (arg == "--ws-path") {
            auto v = value();
            if (!v) return fail(v.error());
            o.ws_path = ws_path_normalized(*v);
        } else if (arg == "--cert" || arg == "--key") {
            auto v = value();
            if (!v) return fail(v.error());
            (arg == "--cert" ? o.cert_file : o.key_file) = *v;
        } else if (arg == "--status-port") {
            auto v = value();
            if (!v) return fail(v.error());
            Result<HostPort> hp =
                v->find(':') == std::string::npos ? parse_host_port("127.0.0.1:" + *v) : parse_host_port(*v);
            if (!hp) return fail(ErrorKind::InvalidInput, "--status-port: " + hp.error().text);
            o.status = *hp;
        } else if (arg == "--threads") {
            auto v = value();
            if (!v) return fail(v.error());
            auto n = parse_number<unsigned>(arg, *v, 256);
            if (!n) return fail(n.error());
            // Zero is raised to one worker, and parse_number has already refused values above 256.
            o.threads = *n == 0 ? 1 : *n;
        } else if (arg == "--max-skew-s") {
            auto v = value();
            if (!v) return fail(v.error());
            auto n = parse_number<std::uint64_t>(arg, *v);
            if (!n) return fail(n.error());
            o.max_skew_seconds = *n;
        } else if (arg == "--delay-hello-ms") {
            auto v = value();
            if (!v) return fail(v.error());
            auto n = parse_number<std::uint32_t>(arg, *v);
            if (!n) return fail(n.error());
            o.delay_hello_ms = *n;
        } else if (arg == "--udp-drop-every" || arg == "--uot-close-after") {
            auto v = value();
            if (!v) return fail(v.error());
            auto n = parse_number<std::uint32_t>(arg, *v);
            if (!n) return fail(n.error());
            (arg == "--udp-drop-every" ? o.udp_drop_every : o.uot_close_after) = *n;
        } else if (arg == "--udp-echo") {
            step = flag(o.udp_echo);
        } else if (arg == "--udp-wrong-source") {
            step = flag(o.udp_wrong_source);
        } else if (arg == "--udp-refuse") {
            step = flag(o.udp_refuse);
        } else if (arg == "--reject-auth") {
            step = flag(o.reject_auth);
        } else if (arg == "--close-after-hello") {
            step = flag(o.close_after_hello);
        } else if (arg == "--accept-nothing") {
            step = flag(o.accept_nothing);
        } else if (arg == "--verbose" || arg == "-v") {
            step = flag(o.verbose);
        } else {
            return fail(ErrorKind::InvalidInput, fmt::format("unknown option '{}'", arg));
        }
        if (!step) return fail(step.error());
    }
    // Help skips the checks below, so --help works without a key or listener. It still comes after
    // the loop, so a bad argument next to it is reported as an error.
    if (o.help) return o;

    // Resolved only now so that --carrier applies wherever it stands, even after the --listen it
    // affects.
    for (const auto& raw : raw_listens) {
        ListenerOption entry;
        entry.kind = default_kind.value_or(CarrierKind::Native);
        std::string_view text = raw;
        if (auto scheme = text.find("://"); scheme != std::string_view::npos) {
            auto kind = carrier_from_text(text.substr(0, scheme));
            if (!kind)
                return fail(ErrorKind::InvalidInput,
                            fmt::format("--listen: unknown kind '{}'", text.substr(0, scheme)));
            entry.kind = *kind;
            text = text.substr(scheme + 3);
        }
        auto hp = parse_host_port(text);
        if (!hp) return fail(ErrorKind::InvalidInput, "--listen: " + hp.error().text);
        entry.at = *hp;
        o.listens.push_back(entry);
    }
    // A datagram channel alone is enough to start, but the edge key is required even then.
    if (o.listens.empty() && o.udp.empty())
        return fail(ErrorKind::InvalidInput, "nothing to listen on (--listen, --udp)");
    if (!have_psk) return fail(ErrorKind::InvalidInput, "--edge-psk is required");
    if (!o.udp.empty() && !o.aead_key) return fail(ErrorKind::InvalidInput, "--udp needs --aead-key");
    if ((o.udp_wrong_source || o.udp_refuse) && o.udp.empty())
        return fail(ErrorKind::InvalidInput, "--udp-wrong-source and --udp-refuse need --udp");
    bool needs_tls = false;
    for (const auto& l : o.listens)
        needs_tls = needs_tls || l.kind != CarrierKind::Native;
    // One TLS or WebSocket listener is enough to need both files. Only the presence of the names
    // is checked.
    if (needs_tls && (o.cert_file.empty() || o.key_file.empty()))
        return fail(ErrorKind::InvalidInput, "TLS and WebSocket listeners need --cert and --key");
    // Keeps the password list from being empty, so auth_policy yields at least one client id. Once
    // a password is given, the empty one is accepted only if it is listed too.
    if (o.passwords.empty()) o.passwords.emplace_back();
    return o;
}

// The defaults quoted in this text are written by hand and have to be kept in step with the
// initializers in NodeOptions.
std::string usage_text() {
    return R"(ovra2_node: an ovra2 node for tests and benchmarks.

Usage: ovra2_node --edge-psk HEX --listen [KIND://]HOST:PORT ... [options]

Listeners (each repeatable, at least one):
  --listen [KIND://]HOST:PORT  a TCP listener; KIND is native (plain TCP), tls (or carrier_tls)
                               or wss (or honey_pot_wss: WebSocket over TLS). Without KIND://
                               the --carrier kind is used. Port 0 picks a free port.
  --carrier KIND               default kind of --listen (default native)
  --udp HOST:PORT              a native datagram channel (needs --aead-key)

Identity and keys:
  --edge-psk HEX               32-byte edge key, 64 hex digits (required)
  --aead-key HEX               32-byte datagram key, 64 hex digits
  --password TEXT              an accepted password (repeatable); without one only the empty
                               password is accepted. Client ids are SHA-256(password)[0..16].
  --node-id N                  node id the client hello and datagrams must carry (default 0)
  --max-skew-s N               accepted clock difference of the client hello time and the
                               X-Sync-Token time, in seconds (default 300)
  --ws-path PATH               WebSocket upgrade path (default /api/sync)
  --cert FILE, --key FILE      TLS certificate chain and private key, PEM (tls and wss)

Reporting:
  --status-port [HOST:]PORT    HTTP status on HOST (default 127.0.0.1): GET answers a JSON object
                               with one member per listener address; TCP listeners report
                               carrier, accepted, authed, auth_failed, ws_rejected, targets,
                               target_errors, uot, padding_records, open, ready (authenticated
                               streams waiting for a target hello), bytes_up, bytes_down, the UDP
                               over stream counters uot_packets_up, uot_bytes_up, uot_packets_down,
                               uot_bytes_down, uot_dropped and the maps target_hosts, sni, alpn,
                               user_agents; datagram channels, as "udp:HOST:PORT", report
                               datagrams, authed, bad, sessions, replies, bytes_up, bytes_down
                               and dropped (payload bytes; up is client to node).
  --verbose                    one line per connection event on standard error
  --threads N                  worker threads (default 4)

Fault switches (for every listener):
  --delay-hello-ms N           wait N ms before the server hello
  --reject-auth                read the client hello, then close without an answer
  --close-after-hello          close right after the server hello
  --accept-nothing             accept TCP connections but never answer (no TLS, no hello)

UDP (datagram channels and UDP over streams):
  --udp-echo                   answer every datagram with its own payload, from the address the
                               client sent it to, instead of sending it on to that address
  --udp-drop-every N           drop every Nth datagram a client flow sends (a datagram session
                               or a UDP-over-stream connection); 0: none
  --udp-wrong-source           datagram replies leave from another UDP port of the node
  --udp-refuse                 close the datagram port once bound: clients get ICMP port
                               unreachable (the UDP line still names the port)
  --uot-close-after N          close a UDP-over-stream connection after N client packets

Standard output gets one "LISTEN <kind> <host:port>" line per TCP listener,
"UDP <host:port>" per datagram channel, "STATUS <host:port>" and then "READY".
SIGINT or SIGTERM ends the node.
)";
}

// Derives one client id per password, in order and with repeats kept. It adds no default itself:
// options that did not come from parse_options and hold no password give a policy without clients.
AuthPolicy auth_policy(const NodeOptions& options) {
    AuthPolicy p;
    p.edge_psk = options.edge_psk;
    p.node_id = options.node_id;
    p.max_skew_seconds = options.max_skew_seconds;
    for (const auto& pw : options.passwords)
        p.clients.push_back(client_id_of(pw));
    return p;
}

}  // namespace ovra2_node
