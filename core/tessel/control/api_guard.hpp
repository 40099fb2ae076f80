#pragma once
// What a control API request must show before any route sees it. Both APIs listen on loopback,
// where any web page the user opens can also send requests: a Host that is not our own
// address (DNS rebinding) or any Origin header (a page's fetch) is refused with 403. The service
// runs with the system's rights, so its API also wants "Authorization: Bearer <token>" with the
// token written at installation (401 otherwise); the console API wants one too: the token its
// parent gave it in BRENLOW_API_TOKEN, or else one it makes and prints for its user, since any
// local user could otherwise steer it, whoever runs it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "runtime/io_error.hpp"
#include "tessel/control/http_server.hpp"

namespace tessel {

class ApiGuard {
  public:
    // No token: Host and Origin only.
    static std::shared_ptr<ApiGuard> open(std::uint16_t port);
    // A token is required; without one (nullopt or empty) every request is refused with 401.
    static std::shared_ptr<ApiGuard> with_token(std::uint16_t port, std::optional<std::string> token,
                                                std::atomic<std::uint64_t>& refused);

    // The refusal, or nothing when the request may reach its route.
    std::optional<HttpResponse> check(const HttpRequest& req) const;

  private:
    ApiGuard() = default;
    void note_refusal(std::string_view why) const;

    std::uint16_t port_ = 0;
    bool token_required_ = false;
    std::string expected_authorization_;  // "Bearer <token>"; empty: nothing matches
    std::atomic<std::uint64_t>* refused_ = nullptr;
    mutable std::atomic<std::int64_t> last_warn_ms_{-1000000};
};

// The server's hook over a guard it keeps alive.
RequestGuard api_request_guard(std::shared_ptr<const ApiGuard> guard);

// 32 random bytes as 64 lower-case hex characters.
Result<std::string> make_api_token();

// The console's token: `env_token` (BRENLOW_API_TOKEN, how the app hands its child one) when set
// and not empty, else a fresh one (`made`), which the console prints for its user.
struct ConsoleApiToken {
    std::string token;
    bool made = false;
};
Result<ConsoleApiToken> console_api_token(const char* env_token);

// <ProgramData>/Brenlow/api-token.
std::filesystem::path api_token_path();
// The token as written at installation; whitespace around it is ignored. An empty file is an
// error like a missing one.
Result<std::string> read_api_token(const std::filesystem::path& path);

}  // namespace tessel
