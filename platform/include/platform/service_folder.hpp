#pragma once
// The folder of the installed service's own files (its API token, its lifecycle log):
// <ProgramData>\Brenlow, one folder for the whole machine, the same whichever account asks. On
// Linux it is where the service, running as root, keeps them: PROGRAMDATA when set, else the
// ProgramData folder below BRENLOW_STATE_DIR or /var/lib/brenlow; a normal user's own state
// folder never holds them.

#include <filesystem>

namespace platform {

std::filesystem::path service_data_folder();

}  // namespace platform
