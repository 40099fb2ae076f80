/*
 * Joins the Brenlow folder name onto the program data path.
 */
#include "platform/service_folder.hpp"

#include "platform/system_paths.hpp"

namespace platform {

std::filesystem::path service_data_folder() {
    return SystemPaths::program_data() / "Brenlow";
}

}  // namespace platform
