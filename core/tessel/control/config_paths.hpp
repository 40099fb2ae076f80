#pragma once
// Where the file paths that a control request's configuration names may lead. The process reads
// rule-set files only below its read roots, each step opened without following a link (see
// platform/confined_file.hpp), so what the caller could not read itself stays unread even if a
// folder is swapped after the check; and it writes its fake-IP state only to its own file,
// whatever a request names.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "srs/rule_set.hpp"

namespace tessel {

struct PathPolicy {
    // Rule-set files are read only strictly below these folders.
    std::vector<std::filesystem::path> read_roots;
    // The fake-IP state file this process keeps; none: a request's state file is dropped.
    std::optional<std::filesystem::path> state_file;
};

// Checks `geosite_srs_path` and `geoip_srs_path` (absolute, no "." or ".." steps, below a read
// root, none of the service's own files) and puts the policy's state file in place of a
// `fakeip_state_path`; empty members stay empty. A refused path gives a text that names the
// member, and `config` is left unchanged.
std::expected<void, std::string> confine_config_paths(config::Config& config, const PathPolicy& policy);

// The rule-set reader that holds every read to the policy's roots, at the time of the read.
srs::RuleSetReader confined_rule_set_reader(std::vector<std::filesystem::path> roots);

// Whether the last step names one of the service's own files (the API token, the owner record,
// the service log), their temporary and rotated forms included.
bool names_service_file(const std::filesystem::path& path);

// The installed service's policy: reads below the recorded work folder of the installing user,
// the fake-IP state in its data folder.
PathPolicy service_path_policy();

// <ProgramData>/Brenlow/service-owner.json: {"user": <id>, "work_folder": <path>}, written at
// installation.
std::filesystem::path service_owner_path();

// A console's policy: reads below the folder of its configuration file and the folders of the
// rule-set files that file names; the fake-IP state where that file puts it. Rewrites the
// rule-set paths of `config` to their resolved form, as the reader compares steps without
// resolving.
PathPolicy console_path_policy(config::Config& config, const std::filesystem::path& config_file);

}  // namespace tessel
