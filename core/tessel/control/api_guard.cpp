/*
 * Decides whether a request to the local control API may be served, and makes or loads the token
 * it must carry. ApiGuard::check tests Host, then Origin, then the bearer token, and returns
 * either a refusal or nothing, which lets the request through. A guard from open stops after the
 * first two tests; one from with_token also counts and logs its token refusals.
 */
#include "tessel/control/api_guard.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <boost/json/object.hpp>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "platform/service_folder.hpp"
#include "runtime/log.hpp"

namespace tessel {

namespace {

constexpr const char* kApiLog = "tessel::api";

HttpResponse refusal(unsigned status, std::string_view text) {
    HttpResponse r = HttpResponse::error(text);
    r.status = status;
    return r;
}

bool equal_in_constant_time(std::string_view a, std::string_view b) {
    // The length is no secret: every token has 64 characters.
    if (a.size() != b.size() || a.empty()) return false;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::int64_t steady_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string_view trim(std::string_view s) {
    const auto ws = " \t\r\n";
    const auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace

std::shared_ptr<ApiGuard> ApiGuard::open(std::uint16_t port) {
    std::shared_ptr<ApiGuard> g(new ApiGuard());
    g->port_ = port;
    return g;
}

std::shared_ptr<ApiGuard> ApiGuard::with_token(std::uint16_t port, std::optional<std::string> token,
                                               std::atomic<std::uint64_t>& refused) {
    auto g = open(port);
    g->token_required_ = true;
    // With a missing or empty token the expected value stays unset while a token is still
    // required, so every request is refused, not let through.
    if (token && !token->empty()) g->expected_authorization_ = "Bearer " + *token;
    // Only the address is kept: the counter must outlive the guard.
    g->refused_ = &refused;
    return g;
}

std::optional<HttpResponse> ApiGuard::check(const HttpRequest& req) const {
    const auto hosts = req.header("host");
    // The match is exact and includes the port: for port 9000, "localhost:9000" passes, while
    // "localhost", "LOCALHOST:9000" or two Host headers are refused.
    const bool own_host = hosts.size() == 1 && (hosts[0] == fmt::format("127.0.0.1:{}", port_) ||
                                                hosts[0] == fmt::format("localhost:{}", port_));
    if (!own_host) return refusal(403, "request refused: Host is not this API's address");
    // Browsers add Origin to cross-site requests such as a page's POST.
    if (!req.header("origin").empty()) return refusal(403, "request refused: requests from web pages are not served");
    if (!token_required_) return std::nullopt;

    const auto auth = req.header("authorization");
    if (auth.size() == 1 && equal_in_constant_time(auth[0], expected_authorization_)) return std::nullopt;
    // Reached only when a token is required, so refused_ has been set by with_token.
    note_refusal(auth.empty() ? "no token" : "wrong token");
    return refusal(401, "request refused: missing or wrong API token");
}

void ApiGuard::note_refusal(std::string_view why) const {
    const auto total = refused_->fetch_add(1, std::memory_order_relaxed) + 1;
    // A flood of refused requests must not flood the log: one line a second at most.
    const auto now = steady_ms();
    auto last = last_warn_ms_.load(std::memory_order_relaxed);
    if (now - last < 1000) return;
    // Of several threads that read the same last value, one wins the exchange and logs. After a
    // line at 5000 ms, a refusal at 5400 ms is only counted and one at 6000 ms is logged again.
    if (!last_warn_ms_.compare_exchange_strong(last, now, std::memory_order_relaxed)) return;
    TLOG_WARN(kApiLog, "API request refused ({}); {} refused so far", why, total);
}

RequestGuard api_request_guard(std::shared_ptr<const ApiGuard> guard) {
    return [guard](const HttpRequest& req) { return guard->check(req); };
}

Result<std::string> make_api_token() {
    unsigned char bytes[32];
    if (RAND_bytes(bytes, sizeof bytes) != 1) return fail(ErrorKind::Other, "no random bytes for the API token");
    std::string hex;
    hex.reserve(64);
    // Two digits per byte, zero-padded, so 32 bytes always give 64 characters.
    for (unsigned char b : bytes) hex += fmt::format("{:02x}", b);
    // Wipes the raw bytes from the stack; unlike a plain memset, this call is not optimised away.
    OPENSSL_cleanse(bytes, sizeof bytes);
    return hex;
}

Result<ConsoleApiToken> console_api_token(const char* env_token) {
    // An empty variable counts as unset. The flag is false for a token from the environment and
    // true for one made here.
    if (env_token != nullptr && *env_token != '\0') return ConsoleApiToken{std::string(env_token), false};
    auto made = make_api_token();
    if (!made) return fail(std::move(made.error()));
    return ConsoleApiToken{std::move(*made), true};
}

std::filesystem::path api_token_path() { return platform::service_data_folder() / "api-token"; }

Result<std::string> read_api_token(const std::filesystem::path& path) {
    // O_NOFOLLOW makes the open fail if the last path component is a symbolic link.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        auto e = IoError::from_errno(errno);
        e.text = fmt::format("{}: {}", path.string(), e.text);
        return fail(e);
    }
    std::string text;
    char buf[256];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // errno must be read before close, which may overwrite it.
            auto e = IoError::from_errno(errno);
            ::close(fd);
            e.text = fmt::format("{}: {}", path.string(), e.text);
            return fail(e);
        }
        // The size is tested before appending, so text holds at most 4096 + 256 = 4352 bytes.
        if (n == 0 || text.size() > 4096) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    // Drops a trailing newline; a file with nothing but whitespace counts as empty.
    const auto token = trim(text);
    if (token.empty()) return fail(ErrorKind::InvalidData, fmt::format("{}: empty token file", path.string()));
    return std::string(token);
}

}  // namespace tessel
