#pragma once
// Every process-wide setting of the app, read once at start-up by the composition root and passed
// on: the backend's bases and keys, the account's e-mail domains, the configuration builder's
// defaults, where tessel, its files and the service are, and the app's own folders. Production
// values unless the environment's test settings (the README lists them) say otherwise.

#include <QString>

#include <filesystem>

#include "account/account_state.hpp"
#include "connection/config/core_config_builder.hpp"
#include "connection/tessel/core_launch_settings.hpp"
#include "connection/stats/stats_poller.hpp"
#include "foundation/app_version.hpp"
#include "foundation/backend_settings.hpp"
#include "foundation/language.hpp"

namespace brenlow::app {

struct AppSettings {
    foundation::BackendSettings backend;
    account::AccountDomains domains;
    connection::CoreConfigSettings config;
    connection::CoreLaunchSettings launch;
    connection::StatsPollSettings stats;
    // The preference file and the folder of the secret store; empty when the platform gave none.
    QString preferenceFile;
    std::filesystem::path secretsFolder;
    // Why the folders above are missing, for the start-up log.
    QString folderError;
    // The app's own executable and folder: what an elevated relaunch starts.
    std::filesystem::path executable;
    std::filesystem::path executableFolder;
    QString appVersion = QString::fromLatin1(foundation::kAppVersion);
    foundation::AppLanguage language = foundation::AppLanguage::system();

    // Needs the application object (for the executable's folder).
    static AppSettings fromEnvironment();
};

}  // namespace brenlow::app
