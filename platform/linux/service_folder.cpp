#include "platform/service_folder.hpp"

#include "env_path.hpp"

namespace platform {

std::filesystem::path service_data_folder() {
    if (auto p = env_path("PROGRAMDATA")) return *p / "Brenlow";
    const auto state = env_path("BRENLOW_STATE_DIR").value_or("/var/lib/brenlow");
    return state / "ProgramData" / "Brenlow";
}

}  // namespace platform
