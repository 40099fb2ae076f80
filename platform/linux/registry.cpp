/*
 * Keeps registry-style values, each a 32-bit number or a text, in one JSON file. Nothing is
 * cached: a read parses the whole file again, while a write, or a remove that finds its entry,
 * changes the parsed tree and then replaces the file. Keys and names are folded to lower case on
 * the way in, so lookups ignore case. A store that does not parse as a JSON object makes the
 * operation fail before anything is saved.
 */
#include "platform/registry.hpp"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

#include <boost/json.hpp>

#include "env_path.hpp"
#include "platform/durable_file.hpp"
#include "platform/system_paths.hpp"

namespace platform {

namespace json = boost::json;

namespace {

std::string fold_case(std::string s) {
    // The lambda takes unsigned char because std::tolower is undefined for negative values other
    // than EOF, which a plain char above 0x7F can be.
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// File form: {"<key lower case>": {"<name lower case>": {"dword": n} | {"sz": "text"}}}.
class FileRegistry final : public Registry {
  public:
    explicit FileRegistry(std::filesystem::path file) : file_(std::move(file)) {}

    // A missing key, a missing name or an entry of another shape gives an empty optional; only a
    // failed load is an error.
    tessel::Result<std::optional<RegistryValue>> read(const std::string& key,
                                                      const std::string& name) override {
        auto doc = load();
        if (!doc) return tessel::fail(doc.error());
        auto* k = doc->if_contains(fold_case(key));
        if (k == nullptr || !k->is_object()) return std::optional<RegistryValue>{};
        auto* v = k->as_object().if_contains(fold_case(name));
        if (v == nullptr || !v->is_object()) return std::optional<RegistryValue>{};
        const auto& o = v->as_object();
        if (auto* d = o.if_contains("dword"); d && d->is_int64())
            return std::optional<RegistryValue>(static_cast<std::uint32_t>(d->as_int64()));
        if (auto* s = o.if_contains("sz"); s && s->is_string())
            return std::optional<RegistryValue>(std::string(s->as_string()));
        return std::optional<RegistryValue>{};
    }

    tessel::Status write(const std::string& key, const std::string& name,
                         const RegistryValue& value) override {
        auto doc = load();
        if (!doc) return tessel::fail(doc.error());
        json::object entry;
        // Widened to int64 because read() accepts only that kind; it holds the full range up to
        // 4294967295.
        if (auto* d = std::get_if<std::uint32_t>(&value))
            entry["dword"] = static_cast<std::int64_t>(*d);
        else
            entry["sz"] = std::get<std::string>(value);
        auto& k = (*doc)[fold_case(key)];
        // operator[] has just added a null for a new key, and as_object() needs an object.
        if (!k.is_object()) k = json::object{};
        k.as_object()[fold_case(name)] = std::move(entry);
        return save(*doc);
    }

    // Removing what is not there succeeds without rewriting the file.
    tessel::Status remove(const std::string& key, const std::string& name) override {
        auto doc = load();
        if (!doc) return tessel::fail(doc.error());
        auto* k = doc->if_contains(fold_case(key));
        if (k == nullptr || !k->is_object() || !k->as_object().contains(fold_case(name))) return {};
        k->as_object().erase(fold_case(name));
        return save(*doc);
    }

  private:
    tessel::Result<json::object> load() const {
        std::ifstream in(file_, std::ios::binary);
        // No file yet counts as an empty store, so the first write can create it.
        if (!in) return json::object{};
        std::stringstream ss;
        ss << in.rdbuf();
        boost::system::error_code ec;
        auto v = json::parse(ss.str(), ec);
        if (ec || !v.is_object())
            return tessel::fail(tessel::ErrorKind::InvalidData, "registry store unreadable");
        return std::move(v.as_object());
    }

    tessel::Status save(const json::object& doc) const {
        // The user's settings (HKCU), in a folder of the user's own.
        (void)SystemPaths::create_user_folders(file_.parent_path());
        auto temp = file_;
        temp += ".tmp";
        return replace_file_durably(file_, temp, json::serialize(doc));
    }

    std::filesystem::path file_;
};

}  // namespace

std::unique_ptr<Registry> open_registry(const std::filesystem::path& file) {
    return std::make_unique<FileRegistry>(file);
}

std::filesystem::path default_registry_file() {
    if (auto p = env_path("BRENLOW_REGISTRY_FILE")) return *p;
    return SystemPaths::state_dir() / "registry.json";
}

}  // namespace platform
