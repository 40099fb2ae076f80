// The sync token for any key, clock reading and nonce: before 1970 it fails with the distance in
// its text; otherwise the token has its four fields in their shapes, the seconds match the clock
// and the MAC verifies over the two middle fields.
#include <charconv>

#include "crypto/bytes.hpp"
#include "crypto/digest.hpp"
#include "ovra2/records.hpp"
#include "support/fuzz_input.hpp"

using namespace tessel::ovra2;
using testing_support::FuzzInput;

namespace {

bool lower_hex(std::string_view s, std::size_t n) {
    return s.size() == n && std::all_of(s.begin(), s.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput in(data, size);
    const EdgeKey key = in.array<32>();
    const auto nonce = in.array<16>();
    const auto ticks = static_cast<std::int64_t>(in.u64());
    const std::chrono::system_clock::time_point now{std::chrono::system_clock::duration(ticks)};

    const auto token = sync_token_at(key, now, nonce);
    if (ticks < 0) {
        FUZZ_CHECK(!token);
        FUZZ_CHECK(token.error().text.starts_with("time before epoch: "));
        FUZZ_CHECK(token.error().text.ends_with("s"));
        return 0;
    }
    FUZZ_CHECK(token.has_value());
    const std::string_view t = *token;
    FUZZ_CHECK(t.starts_with("v1:"));
    const auto c1 = t.find(':', 3);
    FUZZ_CHECK(c1 != std::string_view::npos);
    const auto c2 = t.find(':', c1 + 1);
    FUZZ_CHECK(c2 != std::string_view::npos);
    const std::string_view secs = t.substr(3, c1 - 3);
    const std::string_view nonce_hex = t.substr(c1 + 1, c2 - c1 - 1);
    const std::string_view mac_hex = t.substr(c2 + 1);
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(secs.data(), secs.data() + secs.size(), value);
    FUZZ_CHECK(ec == std::errc{} && end == secs.data() + secs.size());
    FUZZ_CHECK(value == unix_seconds(now));
    FUZZ_CHECK(lower_hex(nonce_hex, 32) && nonce_hex == tessel::crypto::to_hex(nonce));
    FUZZ_CHECK(lower_hex(mac_hex, 64));
    const std::string_view signed_text = t.substr(3, c2 - 3);
    const auto mac = tessel::crypto::hmac_sha256(key, tessel::crypto::as_bytes(signed_text));
    FUZZ_CHECK(mac_hex == tessel::crypto::to_hex(mac));
    return 0;
}
