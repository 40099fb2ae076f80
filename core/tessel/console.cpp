// The console run. Start-up is strictly sequential; a fatal error ends the process at once.

#include "tessel/console.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "config/config.hpp"
#include "runtime/io_error.hpp"
#include "runtime/log.hpp"
#include "runtime/log_setup.hpp"

namespace tessel {

const char* build_id();

namespace {

constexpr const char* kTarget = "tessel";

[[noreturn]] void fatal_exit(int status) {
    // _Exit runs no destructors or atexit handlers and may not flush, so buffered output is
    // written out first.
    std::fflush(nullptr);
    std::_Exit(status);
}

bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        // The lead byte gives the sequence length; 0 marks a stray continuation byte (0x80 to
        // 0xBF) or anything from 0xF8 up.
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        if (len == 0 || i + len > s.size()) return false;
        // The mask keeps the lead byte's payload bits. For E2 82 AC it is 0x0F, and cp goes 0x2,
        // 0x82, 0x20AC.
        std::uint32_t cp = len == 1 ? c : c & (0x7F >> len);
        for (std::size_t k = 1; k < len; ++k) {
            auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Refuses a code point written longer than needed (C0 80 would give 0), one above
        // 0x10FFFF, and the surrogates, which UTF-8 does not allow.
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += len;
    }
    return true;
}

Result<std::string> read_text_file(const std::string& path) {
    // Binary mode keeps the bytes as stored; on Windows, text mode would translate line endings
    // and stop at Ctrl+Z.
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail(IoError::from_errno(errno));
    std::ostringstream ss;
    ss << in.rdbuf();
    // An empty file leaves bad() false, so it is no error here and yields an empty string.
    if (in.bad()) return fail(IoError::from_errno(errno));
    auto text = ss.str();
    if (!valid_utf8(text)) return fail(ErrorKind::InvalidData, "stream did not contain valid UTF-8");
    return text;
}

}  // namespace

void run_console(const std::string& config_path) {
    // Installed before the file is read, because the failures below are reported through the log.
    log::install_console_logging(config_path);

    auto text = read_text_file(config_path);
    if (!text) {
        TLOG_ERROR(kTarget, "read config {}: {}", config_path, text.error().text);
        fatal_exit(1);
    }
    auto parsed = config::read_config_text(*text);
    if (!parsed) {
        TLOG_ERROR(kTarget, "parse config: {}", parsed.error());
        fatal_exit(1);
    }
    config::Config cfg = *parsed;
    // Done before effective_mode looks at cfg, so the mode is worked out without these entries.
    if (cfg.type == "anytls") cfg.anytls_entry_candidates.clear();

    const auto mode = config::effective_mode(cfg);
    const auto kind = config::normalize_node_kind(cfg.type);
    TLOG_INFO(kTarget, "Tessel core build: git={}", build_id());
    TLOG_INFO(kTarget, "Tessel: mode={} type={} server={}:{}", mode, kind, cfg.server, cfg.server_port);

    if (kind == "ovra") {
        TLOG_ERROR(kTarget, "unsupported node_type {}; expected ovra_v2 / anytls / morph", kind);
        fatal_exit(1);
    }
    // The outbound dialers and the proxies join the console run with the outbound and proxy work.
    TLOG_ERROR(kTarget, "console run: no outbound dialer for {} in this build", kind);
    fatal_exit(1);
}

}  // namespace tessel
