// reg query|add|delete of current-user values, as the app runs them:
//   reg query  <key> /v <name>
//   reg add    <key> /v <name> /t REG_DWORD|REG_SZ /d <data> /f
//   reg delete <key> /v <name> /f
// answered in the format and with the exit codes of the Windows tool.

#include <fcntl.h>
#include <sys/file.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <map>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "app_forms.hpp"
#include "owned_fd.hpp"
#include "platform/registry.hpp"

namespace platform {

namespace reg_impl {

constexpr std::string_view kDone = "The operation completed successfully.\n";
constexpr std::string_view kMissing =
    "ERROR: The system was unable to find the specified registry key or value.\n";

CommandOutput syntax_error(std::string_view verb) {
    return form_output(1, {},
                       crlf(fmt::format("ERROR: Invalid syntax.\nType \"REG {} /?\" for usage.\n", verb)));
}

// Filled by read_args(). Switch names are lower case, and /v, /t and /d are never stored without a
// value, so they may be dereferenced once contains() has found them.
struct RegArgs {
    std::string verb;
    std::string subkey;                                          // below HKEY_CURRENT_USER
    std::map<std::string, std::optional<std::string>> switches;  // "/v" -> name, "/f" -> none
};

// The key's root must be the current user's: the only hive the store holds.
std::optional<std::string> current_user_subkey(std::string_view key) {
    for (std::string_view root : {"HKCU", "HKEY_CURRENT_USER"}) {
        if (key.size() > root.size() && key[root.size()] == '\\' &&
            same_word(key.substr(0, root.size()), root)) {
            auto rest = key.substr(root.size() + 1);
            while (!rest.empty() && rest.back() == '\\')
                rest.remove_suffix(1);
            if (rest.empty()) return std::nullopt;
            return std::string(rest);
        }
    }
    return std::nullopt;
}

std::optional<RegArgs> read_args(const FormArgs& args) {
    if (args.size() < 2) return std::nullopt;
    RegArgs r;
    r.verb = args[0];
    auto sub = current_user_subkey(args[1]);
    if (!sub) return std::nullopt;
    r.subkey = *sub;
    for (std::size_t i = 2; i < args.size(); ++i) {
        std::string sw = args[i];
        for (auto& c : sw)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (sw == "/f") {
            if (!r.switches.emplace(sw, std::nullopt).second) return std::nullopt;
        } else if (sw == "/v" || sw == "/t" || sw == "/d") {
            // The next word is taken as the value whatever it looks like, so /v /f names a value
            // called /f. A repeated switch is refused because emplace does not overwrite.
            if (i + 1 >= args.size() || !r.switches.emplace(sw, args[i + 1]).second) return std::nullopt;
            ++i;
        } else {
            return std::nullopt;
        }
    }
    return r;
}

bool allowed_switches(const RegArgs& r, std::initializer_list<std::string_view> allowed) {
    for (const auto& [k, v] : r.switches)
        if (std::find(allowed.begin(), allowed.end(), k) == allowed.end()) return false;
    return true;
}

// reg reads a DWORD's data in decimal or, after 0x, in hexadecimal.
std::optional<std::uint32_t> dword_of(std::string_view text) {
    int base = 10;
    // A bare 0x is too short for this branch and stays decimal, where parsing stops at the x and
    // the text is refused. With 0x1F the rest, 1F, gives 31.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        base = 16;
    }
    std::uint32_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, base);
    // The whole text must be consumed, so 12a fails; 4294967296 is out of range, and -1 is not
    // accepted for an unsigned type.
    if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return v;
}

bool printable(std::string_view s) {
    // query prints a value on one line; a line break in its name or data would split it.
    return std::none_of(s.begin(), s.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

CommandOutput store_error(const tessel::IoError& e) {
    return form_output(1, {}, crlf("ERROR: " + e.text + "\n"));
}

CommandOutput query(Registry& reg, const RegArgs& r) {
    if (!allowed_switches(r, {"/v"}) || !r.switches.contains("/v")) return syntax_error("QUERY");
    const auto& name = *r.switches.at("/v");
    auto v = reg.read(r.subkey, name);
    if (!v) return store_error(v.error());
    // The read has three outcomes: an error, no such value, or a value. The test above catches the
    // first, this one the second.
    if (!*v) return form_output(1, {}, crlf(kMissing));
    std::string type, data;
    if (const auto* d = std::get_if<std::uint32_t>(&**v)) {
        type = "REG_DWORD";
        // Printed with the 0x prefix, 31 as 0x1f, a form that dword_of reads back.
        data = fmt::format("{:#x}", *d);
    } else {
        type = "REG_SZ";
        data = std::get<std::string>(**v);
    }
    return form_output(
        0, crlf(fmt::format("\nHKEY_CURRENT_USER\\{}\n    {}    {}    {}\n\n", r.subkey, name, type, data)));
}

CommandOutput add(Registry& reg, const RegArgs& r) {
    if (!allowed_switches(r, {"/v", "/t", "/d", "/f"}) || !r.switches.contains("/v"))
        return syntax_error("ADD");
    const auto& name = *r.switches.at("/v");
    // Without /t the value is a string, and without /d its data is empty: fine for REG_SZ, while a
    // REG_DWORD then fails in dword_of.
    const std::string type = r.switches.contains("/t") ? *r.switches.at("/t") : "REG_SZ";
    const std::string data = r.switches.contains("/d") ? *r.switches.at("/d") : "";
    if (name.empty() || !printable(name) || !printable(data)) return syntax_error("ADD");
    RegistryValue value;
    if (same_word(type, "REG_DWORD")) {
        auto d = dword_of(data);
        if (!d) return syntax_error("ADD");
        value = *d;
    } else if (same_word(type, "REG_SZ")) {
        value = data;
    } else {
        return form_output(1, {}, crlf("ERROR: Invalid type or type not supported.\n"));
    }
    if (!r.switches.contains("/f")) {
        // Without /f the tool asks before overwriting; with no one to answer it gives up.
        auto existing = reg.read(r.subkey, name);
        if (!existing) return store_error(existing.error());
        if (*existing)
            return form_output(1, crlf(fmt::format("Value {} exists, overwrite(Yes/No)? \n", name)),
                               crlf("ERROR: The operation was canceled by the user.\n"));
    }
    if (auto w = reg.write(r.subkey, name, value); !w) return store_error(w.error());
    return form_output(0, crlf(kDone));
}

CommandOutput remove(Registry& reg, const RegArgs& r) {
    // /f is required here even if the value does not exist, whereas add misses it only when there
    // is something to overwrite.
    if (!allowed_switches(r, {"/v", "/f"}) || !r.switches.contains("/v") || !r.switches.contains("/f"))
        return syntax_error("DELETE");
    const auto& name = *r.switches.at("/v");
    // Looked up first, so that an absent value is answered with kMissing and nothing is removed.
    auto existing = reg.read(r.subkey, name);
    if (!existing) return store_error(existing.error());
    if (!*existing) return form_output(1, {}, crlf(kMissing));
    if (auto d = reg.remove(r.subkey, name); !d) return store_error(d.error());
    return form_output(0, crlf(kDone));
}

}  // namespace reg_impl

CommandOutput run_reg(const FormArgs& args) {
    using namespace reg_impl;
    auto r = read_args(args);
    // With no words at all there is no verb to name; otherwise the first word is echoed as it was
    // typed, even if it is not one of the three verbs.
    if (!r) return args.empty() ? unknown_form("reg", args) : syntax_error(args[0]);
    const auto file = default_registry_file();
    // The store is read, changed and rewritten whole: writers that overlap (the app runs its
    // writes together, and other processes may too) take turns, or one would undo another.
    static std::mutex in_process;
    // Held until the return, so a query also waits for a writer in another thread.
    std::lock_guard turn(in_process);
    std::error_code ec;
    // The folder has to exist before the lock file can be created in it.
    std::filesystem::create_directories(file.parent_path(), ec);
    const auto lock_path = file.string() + ".lock";
    Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (lock.get() >= 0)
        while (::flock(lock.get(), LOCK_EX) != 0 && errno == EINTR) {
        }
    // Opened only after the wait for the lock, and declared after it, so the registry object is
    // destroyed before the lock is released.
    auto reg = open_registry(file);
    if (same_word(r->verb, "query")) return query(*reg, *r);
    if (same_word(r->verb, "add")) return add(*reg, *r);
    if (same_word(r->verb, "delete")) return remove(*reg, *r);
    // Reached by a verb outside the three whose key and switches were well formed; with malformed
    // ones it got the syntax error above.
    return unknown_form("reg", args);
}

}  // namespace platform
