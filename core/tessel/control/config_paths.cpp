/*
 * Decides which files a configuration may make the process read or write. A policy is built first,
 * from the service's owner record or from the console's own configuration; confine_config_paths
 * then checks a configuration against it, and the rule-set reader applies the same test again when
 * a file is opened. Both go through readable_under, so the two checks cannot drift apart.
 */
#include "tessel/control/config_paths.hpp"

#include <fstream>
#include <sstream>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "platform/service_folder.hpp"
#include "platform/confined_file.hpp"

namespace tessel {

namespace fs = std::filesystem;

namespace {

constexpr auto kReadTimeLimit = std::chrono::seconds(10);

// With no roots the answer is false, so an empty policy refuses. The service's own files are
// refused even inside a root.
bool readable_under(const fs::path& p, const std::vector<fs::path>& roots) {
    if (names_service_file(p)) return false;
    for (const auto& root : roots)
        if (platform::lexically_below(p, root)) return true;
    return false;
}

// weakly_canonical also accepts a path whose last steps do not exist yet.
fs::path resolved_or_given(const fs::path& p) {
    std::error_code ec;
    auto r = fs::weakly_canonical(fs::absolute(p, ec), ec);
    return ec || r.empty() ? p : r;
}

}  // namespace

bool names_service_file(const fs::path& path) {
    const auto name = path.filename().string();
    // Matching by prefix also covers names such as "service.log.1".
    for (const char* own : {"api-token", "service-owner.json", "service.log"})
        if (name.starts_with(own)) return true;
    return false;
}

// The loop only checks; the one write to `config` comes after both paths have passed, so a refusal
// changes nothing.
std::expected<void, std::string> confine_config_paths(config::Config& config, const PathPolicy& policy) {
    for (const auto& [name, value] : {std::pair{"geosite_srs_path", &config.geosite_srs_path},
                                      std::pair{"geoip_srs_path", &config.geoip_srs_path}}) {
        if (value->empty()) continue;
        if (!readable_under(fs::path(*value), policy.read_roots))
            return std::unexpected(fmt::format("{} is outside the service's folders", name));
    }
    if (!config.fakeip_state_path.empty())
        config.fakeip_state_path = policy.state_file ? policy.state_file->string() : std::string{};
    return {};
}

// The returned function owns its roots and does not depend on the policy's lifetime.
srs::RuleSetReader confined_rule_set_reader(std::vector<fs::path> roots) {
    return [roots = std::move(roots)](const std::string& path, std::size_t max_bytes)
               -> Result<std::vector<std::uint8_t>> {
        if (!readable_under(fs::path(path), roots))
            return fail(ErrorKind::PermissionDenied, "outside the service's folders");
        return platform::read_confined_file(path, platform::ConfinedReadLimits{max_bytes, kReadTimeLimit});
    };
}

fs::path service_owner_path() { return platform::service_data_folder() / "service-owner.json"; }

PathPolicy service_path_policy() {
    PathPolicy policy;
    // Set before the early returns: a missing or malformed owner record still gives a state file,
    // but no read roots.
    policy.state_file = platform::service_data_folder() / "fakeip-state.json";
    std::ifstream in(service_owner_path());
    if (!in) return policy;
    std::stringstream ss;
    ss << in.rdbuf();
    boost::json::error_code ec;
    auto v = boost::json::parse(ss.str(), ec);
    if (ec || !v.is_object()) return policy;
    const auto* folder = v.as_object().if_contains("work_folder");
    if (folder != nullptr && folder->is_string() && !folder->as_string().empty())
        policy.read_roots.emplace_back(std::string(folder->as_string()));
    return policy;
}

PathPolicy console_path_policy(config::Config& config, const fs::path& config_file) {
    PathPolicy policy;
    policy.read_roots.push_back(resolved_or_given(config_file).parent_path());
    for (auto* value : {&config.geosite_srs_path, &config.geoip_srs_path}) {
        if (value->empty()) continue;
        const auto resolved = resolved_or_given(*value);
        *value = resolved.string();
        // The folder is the root, not the file, because a path must lie strictly below its root.
        policy.read_roots.push_back(resolved.parent_path());
    }
    if (!config.fakeip_state_path.empty()) policy.state_file = fs::path(config.fakeip_state_path);
    return policy;
}

}  // namespace tessel
