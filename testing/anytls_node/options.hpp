#pragma once
// The node's command line.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace anytls_node {

struct Options {
    std::string listen = "127.0.0.1:0";
    std::string cert;
    std::string key;
    std::string password;
    unsigned threads = 4;
    // Refuse every client as if its password were wrong.
    bool bad_password_mode = false;
    // Cut every session this long after its handshake (0: never).
    std::uint64_t close_session_after_ms = 0;
    // Accept TCP connections, then never answer (not even the TLS handshake).
    bool stall = false;
    // A session stops answering once this many streams were opened on it (0: never).
    std::uint64_t stall_after_streams = 0;
    // A session without streams and without frames for this long is closed.
    std::uint64_t idle_session_ms = 300000;
    // Send a heart request on stream 0 this often (0: never).
    std::uint64_t heartbeat_ms = 0;
    // Every data frame to a client is preceded by an empty one for the same stream.
    bool empty_data_frames = false;
    // UDP over streams: answer every packet with its own payload (from the address it was sent
    // to) instead of sending it on; drop every Nth packet of a stream (0: none); end the stream
    // with FIN after N client packets (0: never).
    bool udp_echo = false;
    std::uint64_t udp_drop_every = 0;
    std::uint64_t uot_close_after = 0;
    // One line per session on standard output (server name, authentication, end).
    bool log_sessions = false;
    bool help = false;
};

// Errors are texts for the usage message.
std::optional<Options> parse_options(const std::vector<std::string>& args, std::string& error);
std::string usage_text();

}  // namespace anytls_node
