#pragma once
// HTTP/1 request heads as the local HTTP proxy reads them, and the framing of the requests that
// follow on one client connection, so that every request reaches its own target.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "net/bytes.hpp"

namespace tessel {

// A request head is at most this long, its closing blank line included.
inline constexpr std::size_t kMaxRequestHead = 8192;

enum class HeadProblem {
    Incomplete,      // no blank line yet: read more
    TooLarge,        // no blank line within kMaxRequestHead bytes
    BadRequestLine,  // not "METHOD SP target SP HTTP/x.y"
    BadHeader,       // a field line that is no "name: value", folded lines, a repeated Host
    BadFraming,      // a body length that cannot be told (bad Content-Length, unknown coding, both)
};

std::string_view head_problem_text(HeadProblem problem);

struct BodyFraming {
    enum class Kind {
        None,     // no body
        Length,   // Content-Length bytes
        Chunked,  // chunked transfer coding
    };
    Kind kind = Kind::None;
    std::uint64_t length = 0;
};

struct HttpHead {
    std::size_t size = 0;  // bytes of the head, the blank line included
    std::string method;
    std::string uri;                  // the request target exactly as sent
    std::optional<std::string> host;  // the Host field, surrounding blanks trimmed
    BodyFraming body;
    // After this request the connection carries another protocol (Upgrade), or CONNECT.
    bool leaves_http = false;

    bool is_connect() const { return method == "CONNECT"; }
};

// The bytes of the head that starts `bytes` (blank lines before the request line belong to it),
// or the reason there is none yet.
std::expected<std::size_t, HeadProblem> find_head_end(ByteView bytes);

// Parses the head at the start of `bytes`; bytes after it are not looked at.
std::expected<HttpHead, HeadProblem> parse_http_head(ByteView bytes);

// A host with an optional port as a target text: the port added when it has none. A bracketed
// IPv6 literal keeps its brackets.
std::string target_with_default_port(std::string_view host, std::uint16_t port);

// The target text of a request: CONNECT's request target (port 443 by default), otherwise the
// Host field (port 80 by default); none for a plain request without a usable Host.
std::optional<std::string> request_target(const HttpHead& head);

// Follows the requests a client sends on one connection, given to it in the pieces that were
// read. Requests for the connection's target pass through unchanged; the first head that names
// another target, or that cannot be parsed, stops it, and the bytes from there on are kept for
// the caller to act on. Body bytes are counted, not copied.
class HttpRequestFramer {
  public:
    enum class Step {
        Forward,  // send `forward` to the target and read on
        Stop,     // send `forward`; the rest is another request for take_rest()
        Fail,     // the body framing broke: end the connection
    };

    explicit HttpRequestFramer(std::string target);

    // `forward` receives views into `chunk` and into the framer, valid until the next call.
    Step feed(ByteView chunk, std::vector<ByteView>& forward);

    bool stopped() const { return stopped_; }
    // The bytes from the head that stopped the framer on.
    Bytes take_rest();
    const std::string& target() const { return target_; }

  private:
    enum class State { Head, Body, ChunkSize, ChunkData, ChunkDataEnd, Trailer, Raw };

    // A complete head at the framer's position: whether it continues to the same target.
    bool accept_head(ByteView head);

    std::string target_;
    State state_ = State::Head;
    std::uint64_t remaining_ = 0;
    bool after_body_raw_ = false;  // the request being forwarded leaves HTTP after its body
    bool saw_cr_ = false;
    std::size_t trailer_bytes_ = 0;
    Bytes head_;     // a head that began in an earlier piece
    Bytes pending_;  // the part of head_ forwarded by the current call
    std::string line_;
    bool stopped_ = false;
    Bytes rest_;
};

}  // namespace tessel
