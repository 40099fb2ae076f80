/*
 * Resolves the file paths a configuration names and accepts them only strictly below a permitted
 * root. service_path_roots supplies the installed service's roots, reading the owner file afresh
 * on each call, and confine_config_paths resolves roots and paths alike, so that is_below compares
 * like with like.
 */
#include "tessel/config_paths.hpp"

#include <fstream>
#include <sstream>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "platform/system_paths.hpp"

namespace tessel {

namespace fs = std::filesystem;

namespace {

// Strictly below `root`, component by component (so "/data/Brenlow2" is not inside
// "/data/Brenlow").
bool is_below(const fs::path& p, const fs::path& root) {
    auto pi = p.begin();
    for (auto ri = root.begin(); ri != root.end(); ++ri, ++pi) {
        if (ri->empty()) continue;  // the empty last element of a root with a trailing slash
        if (pi == p.end() || *pi != *ri) return false;
    }
    // The root is used up here, so a non-empty component must be left over: below /data/Brenlow,
    // the path /data/Brenlow/a.json has a.json left and passes, while /data/Brenlow itself has
    // nothing left and fails.
    for (; pi != p.end(); ++pi)
        if (!pi->empty()) return true;
    return false;
}

}  // namespace

std::expected<void, std::string> confine_config_paths(config::Config& config, std::span<const fs::path> roots) {
    std::vector<fs::path> resolved_roots;
    for (const auto& root : roots) {
        std::error_code ec;
        auto r = fs::weakly_canonical(root, ec);
        // A root that cannot be resolved is dropped, which only narrows what is accepted; with no
        // roots left, every non-empty path is refused.
        if (!ec && !r.empty()) resolved_roots.push_back(std::move(r));
    }
    struct Member {
        const char* name;
        std::string* value;
        // Held apart from config until all the checks are done, so refusing the third path does
        // not leave the first two rewritten.
        std::string resolved;
    };
    Member members[] = {{"fakeip_state_path", &config.fakeip_state_path, {}},
                        {"geosite_srs_path", &config.geosite_srs_path, {}},
                        {"geoip_srs_path", &config.geoip_srs_path, {}}};
    for (auto& m : members) {
        if (m.value->empty()) continue;
        // Links are followed as far as the path exists: a link inside a root that leads out is out.
        std::error_code ec;
        const auto p = fs::weakly_canonical(fs::path(*m.value), ec);
        if (ec) return std::unexpected(fmt::format("{} cannot be resolved: {}", m.name, ec.message()));
        bool inside = false;
        for (const auto& root : resolved_roots) inside = inside || is_below(p, root);
        if (!inside) return std::unexpected(fmt::format("{} is outside the service's folders", m.name));
        m.resolved = p.string();
    }
    for (auto& m : members)
        if (!m.value->empty()) *m.value = std::move(m.resolved);
    return {};
}

fs::path service_owner_path() { return platform::SystemPaths::program_data() / "Brenlow" / "service-owner.json"; }

std::vector<fs::path> service_path_roots() {
    std::vector<fs::path> roots{platform::SystemPaths::program_data() / "Brenlow"};
    std::ifstream in(service_owner_path());
    // Without a readable owner file, valid JSON and a non-empty work_folder string, the data
    // folder stays the sole root and no error is reported.
    if (!in) return roots;
    std::stringstream ss;
    ss << in.rdbuf();
    boost::json::error_code ec;
    auto v = boost::json::parse(ss.str(), ec);
    if (ec || !v.is_object()) return roots;
    const auto* folder = v.as_object().if_contains("work_folder");
    if (folder != nullptr && folder->is_string() && !folder->as_string().empty())
        roots.emplace_back(std::string(folder->as_string()));
    return roots;
}

}  // namespace tessel
