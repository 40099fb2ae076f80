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
    // One line per session on standard output (server name, authentication, end).
    bool log_sessions = false;
    bool help = false;
};

// Errors are texts for the usage message.
std::optional<Options> parse_options(const std::vector<std::string>& args, std::string& error);
std::string usage_text();

}  // namespace anytls_node
