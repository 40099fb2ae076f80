// netsh winhttp show|set|reset proxy. The machine's WinHTTP proxy is one setting, kept here in
// winhttp.json in the ProgramData folder: {"proxy": "<server list>", "bypass": "<list>"}, absent
// for direct access.

#include <algorithm>
#include <fstream>
#include <optional>
#include <sstream>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "app_forms.hpp"
#include "platform/durable_file.hpp"
#include "platform/system_paths.hpp"

namespace platform {

namespace winhttp_impl {

namespace json = boost::json;
namespace fs = std::filesystem;

struct WinHttpProxy {
    std::string proxy;
    std::string bypass;
};

fs::path setting_file() {
    return SystemPaths::program_data() / "winhttp.json";
}

// Nothing for direct access; an unreadable file counts as direct, as a damaged setting would.
std::optional<WinHttpProxy> load() {
    std::ifstream in(setting_file(), std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream ss;
    ss << in.rdbuf();
    boost::system::error_code ec;
    auto v = json::parse(ss.str(), ec);
    if (ec || !v.is_object()) return std::nullopt;
    const auto* proxy = v.as_object().if_contains("proxy");
    if (proxy == nullptr || !proxy->is_string() || proxy->as_string().empty()) return std::nullopt;
    WinHttpProxy p{std::string(proxy->as_string()), {}};
    if (const auto* b = v.as_object().if_contains("bypass"); b && b->is_string()) p.bypass = b->as_string();
    return p;
}

tessel::Status store(const std::optional<WinHttpProxy>& p) {
    const auto file = setting_file();
    std::error_code ec;
    if (!p) {
        fs::remove(file, ec);
        if (ec) return tessel::fail(tessel::IoError::from_error_code(ec));
        return {};
    }
    fs::create_directories(file.parent_path(), ec);
    json::object o;
    o["proxy"] = p->proxy;
    if (!p->bypass.empty()) o["bypass"] = p->bypass;
    auto temp = file;
    temp += ".tmp";
    return replace_file_durably(file, temp, json::serialize(o));
}

std::string settings_text(const std::optional<WinHttpProxy>& p) {
    if (!p) return crlf("\nCurrent WinHTTP proxy settings:\n\n    Direct access (no proxy server).\n\n");
    return crlf(fmt::format(
        "\nCurrent WinHTTP proxy settings:\n\n    Proxy Server(s) :  {}\n    Bypass List     :  {}\n\n",
        p->proxy, p->bypass.empty() ? "(none)" : p->bypass));
}

std::string unquoted(std::string v) {
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') return v.substr(1, v.size() - 2);
    return v;
}

bool plain(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](unsigned char c) { return c > ' ' && c != 0x7f; });
}

// set proxy proxy-server=<list> [bypass-list=<list>], or the same two values by position.
std::optional<WinHttpProxy> read_set(const FormArgs& args) {
    WinHttpProxy p;
    bool have_server = false, have_bypass = false;
    std::size_t position = 0;
    for (std::size_t i = 3; i < args.size(); ++i) {
        const auto& a = args[i];
        const auto eq = a.find('=');
        std::string key = eq == std::string::npos ? "" : a.substr(0, eq);
        if (same_word(key, "proxy-server") && !have_server) {
            p.proxy = unquoted(a.substr(eq + 1));
            have_server = true;
        } else if (same_word(key, "bypass-list") && !have_bypass) {
            p.bypass = unquoted(a.substr(eq + 1));
            have_bypass = true;
        } else if (key.empty() && position == 0 && !have_server) {
            p.proxy = unquoted(a);
            have_server = true;
            ++position;
        } else if (key.empty() && position == 1 && !have_bypass) {
            p.bypass = unquoted(a);
            have_bypass = true;
            ++position;
        } else {
            return std::nullopt;
        }
    }
    if (!have_server || p.proxy.empty() || !plain(p.proxy) || !plain(p.bypass)) return std::nullopt;
    return p;
}

CommandOutput write_failed(const tessel::IoError& e) {
    return form_output(1, crlf(fmt::format("Error writing proxy settings. ({}) {}\n", e.os_code, e.text)));
}

}  // namespace winhttp_impl

CommandOutput run_winhttp(const FormArgs& args) {
    using namespace winhttp_impl;
    if (args.size() < 3 || !same_word(args[0], "winhttp") || !same_word(args[2], "proxy"))
        return unknown_form("netsh", args);
    const auto& verb = args[1];
    if (same_word(verb, "show") && args.size() == 3) return form_output(0, settings_text(load()));
    if (same_word(verb, "reset") && args.size() == 3) {
        if (auto s = store(std::nullopt); !s) return write_failed(s.error());
        return form_output(0, settings_text(std::nullopt));
    }
    if (same_word(verb, "set")) {
        auto p = read_set(args);
        if (!p)
            return form_output(1, {},
                               crlf("The syntax supplied for this command is not valid. Check help for the "
                                    "correct syntax.\n"));
        if (auto s = store(p); !s) return write_failed(s.error());
        return form_output(0, settings_text(p));
    }
    return unknown_form("netsh", args);
}

}  // namespace platform
