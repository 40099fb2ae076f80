/*
 * Runs netsh through TunSystem and turns its exit code and two byte streams into one text or one
 * error. Output is decoded leniently and trimmed before it is judged or quoted.
 */
#include "engine/tun/netsh.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "engine/tun/tun_system.hpp"
#include "runtime/utf8_lossy.hpp"

namespace tessel::engine::tun {

namespace {

// Output of nothing but whitespace becomes empty, which is what makes run_netsh fall back to the
// error stream.
std::string trimmed_text(const std::vector<std::uint8_t>& bytes) {
    auto text = utf8_lossy(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    const auto* ws = " \t\r\n\f\v";
    const auto b = text.find_first_not_of(ws);
    if (b == std::string::npos) return {};
    return text.substr(b, text.find_last_not_of(ws) - b + 1);
}

}  // namespace

std::string netsh_status_text(std::uint32_t exit_code) {
    // Codes with the top bit set are easier to recognise in hexadecimal: 3221225786 becomes
    // 0xc000013a.
    if (exit_code >= 0x80000000u) return fmt::format("exit code: 0x{:x}", exit_code);
    return fmt::format("exit code: {}", exit_code);
}

Result<std::string> run_netsh(TunSystem& system, const std::vector<std::string>& args) {
    const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(kNetshTimeLimit);
    auto output = system.run_system_command("netsh", args, limit);
    const auto joined = fmt::format("{}", fmt::join(args, " "));
    if (!output) {
        // Only a timeout is reworded to name the command; other errors pass through unchanged,
        // keeping their kind and code.
        if (output.error().kind == ErrorKind::TimedOut)
            return fail(ErrorKind::TimedOut,
                        fmt::format("netsh {} timed out after {} ms", joined, limit.count()));
        return fail(std::move(output.error()));
    }
    auto out = trimmed_text(output->out);
    auto err = trimmed_text(output->err);
    if (output->exit_code == 0) return out.empty() ? err : out;
    return fail(ErrorKind::Other,
                fmt::format("netsh {} failed status={} stdout={} stderr={}", joined,
                            netsh_status_text(static_cast<std::uint32_t>(output->exit_code)), out, err));
}

}  // namespace tessel::engine::tun
