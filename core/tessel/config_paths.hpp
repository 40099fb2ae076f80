#pragma once
// File paths that a control request's configuration names are confined to the folders the
// service may use (its own data folder and the work folder of the user who installed it), so a
// caller of the API cannot make the service read or write anywhere else.

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "config/config.hpp"

namespace tessel {

// Resolves `fakeip_state_path`, `geosite_srs_path` and `geoip_srs_path` (after links are
// followed) and rewrites them to the resolved paths; empty members stay empty. A path outside
// every root is refused with a text that names the member, and `config` is left unchanged.
std::expected<void, std::string> confine_config_paths(config::Config& config,
                                                      std::span<const std::filesystem::path> roots);

// The roots of the installed service: its data folder and the recorded work folder of the
// installing user.
std::vector<std::filesystem::path> service_path_roots();

// <ProgramData>/Brenlow/service-owner.json: {"user": <id>, "work_folder": <path>}, written at
// installation.
std::filesystem::path service_owner_path();

}  // namespace tessel
