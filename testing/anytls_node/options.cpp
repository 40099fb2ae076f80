/*
 * Turns the argument list into an Options value in one pass from left to right, stopping at the
 * first bad argument with a text in `error`. Plain flags set a bool, while options with a value
 * consume the following argument through two lambdas, the numeric one built on the textual one.
 * The check that depends on several options together runs after the loop, once everything has been
 * read. A repeated option overwrites its earlier value.
 */
#include "anytls_node/options.hpp"

#include <charconv>

namespace anytls_node {

namespace {

// The whole text must be a decimal number: from_chars accepts no leading space or sign here and
// reports overflow through `ec`. The end check refuses a tail, so "250ms" fails although 250 has
// already been written to `out`.
bool to_number(const std::string& text, std::uint64_t& out) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc{} && end == text.data() + text.size();
}

}  // namespace

std::optional<Options> parse_options(const std::vector<std::string>& args, std::string& error) {
    Options o;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Advances the loop's own `i`, so the loop continues after the value. `a` stays bound to
        // the option, which keeps its name right in error texts. The next argument is taken
        // whatever it looks like, even if it starts with dashes.
        const auto value = [&](std::string& out) {
            if (i + 1 >= args.size()) {
                error = a + " needs a value";
                return false;
            }
            out = args[++i];
            return true;
        };
        const auto number = [&](std::uint64_t& out) {
            std::string text;
            if (!value(text)) return false;
            if (!to_number(text, out)) {
                error = a + ": not a number: " + text;
                return false;
            }
            return true;
        };
        bool ok = true;
        if (a == "--listen")
            ok = value(o.listen);
        else if (a == "--cert")
            ok = value(o.cert);
        else if (a == "--key")
            ok = value(o.key);
        else if (a == "--password")
            ok = value(o.password);
        else if (a == "--threads") {
            std::uint64_t n = 0;
            ok = number(n);
            // Zero becomes one thread. A failed parse may also end up here with 0, but the `ok`
            // check below then drops the whole result.
            o.threads = n ? static_cast<unsigned>(n) : 1;
        } else if (a == "--bad-password-mode")
            o.bad_password_mode = true;
        else if (a == "--close-session-after-ms")
            ok = number(o.close_session_after_ms);
        else if (a == "--stall")
            o.stall = true;
        else if (a == "--stall-after-streams")
            ok = number(o.stall_after_streams);
        else if (a == "--idle-session-ms")
            ok = number(o.idle_session_ms);
        else if (a == "--heartbeat-ms")
            ok = number(o.heartbeat_ms);
        else if (a == "--empty-data-frames")
            o.empty_data_frames = true;
        else if (a == "--udp-echo")
            o.udp_echo = true;
        else if (a == "--udp-drop-every")
            ok = number(o.udp_drop_every);
        else if (a == "--uot-close-after")
            ok = number(o.uot_close_after);
        else if (a == "--log-sessions")
            o.log_sessions = true;
        else if (a == "--help" || a == "-h")
            o.help = true;
        else {
            error = "unknown argument " + a;
            return std::nullopt;
        }
        if (!ok) return std::nullopt;
    }
    // Asking for help lifts the requirement, so "--help" alone parses successfully.
    if (!o.help && (o.cert.empty() || o.key.empty())) {
        error = "--cert and --key are required";
        return std::nullopt;
    }
    return o;
}

std::string usage_text() {
    return "usage: anytls_node --cert PEM --key PEM [--password TEXT] [--listen IP:PORT] [--threads N]\n"
           "                   [--bad-password-mode] [--close-session-after-ms N] [--stall]\n"
           "                   [--stall-after-streams N] [--idle-session-ms N] [--heartbeat-ms N]\n"
           "                   [--empty-data-frames] [--log-sessions] [--udp-echo]\n"
           "                   [--udp-drop-every N] [--uot-close-after N]\n"
           "Prints \"LISTEN <ip>:<port>\" once it accepts connections. With --log-sessions every\n"
           "UDP-over-stream stream ends with \"UDP id=<id> up_packets=<n> up_bytes=<n>\n"
           "down_packets=<n> down_bytes=<n> dropped=<n>\" (payload bytes; up is client to node).\n";
}

}  // namespace anytls_node
