/*
 * Works out the default folders and file paths for launching tessel and reaching its service. The
 * user's work folder comes from the environment, the program and driver from beside the app, and
 * the service's files from a machine-wide folder.
 */
#include "connection/core_launch_settings.hpp"

#include <QCoreApplication>
#include <QDir>

#include "foundation/node_map.hpp"
#include "platform/service_folder.hpp"

namespace brenlow::connection {

QString CoreLaunchSettings::offsetPath() const { return foundation::joinPath(workFolder, QStringLiteral("service_event.offset")); }

// The lookup is passed in, so the choice of folder can be run without the real environment. With
// LOCALAPPDATA unset and APPDATA at C:/R, the result is C:/R/Brenlow.
QString appDataDir(const std::function<std::optional<QString>(const char*)>& env, const QString& executableFolder) {
    std::optional<QString> value = env("LOCALAPPDATA");
    if (!value) value = env("APPDATA");
    if (!value || value->isEmpty()) return executableFolder;
    const QString folder = foundation::joinPath(*value, QStringLiteral("Brenlow"));
    QDir().mkpath(folder);
    return folder;
}

CoreLaunchSettings CoreLaunchSettings::defaults() {
    CoreLaunchSettings s;
    // Qt needs the application object to exist before it can tell this path, so call defaults()
    // after creating it.
    const QString exeFolder = QCoreApplication::applicationDirPath();
    s.workFolder = appDataDir(
        [](const char* name) -> std::optional<QString> {
            // Unset and empty must stay apart: qEnvironmentVariable gives an empty string for
            // both, and then an absent LOCALAPPDATA would never lead on to APPDATA.
            if (!qEnvironmentVariableIsSet(name)) return std::nullopt;
            return qEnvironmentVariable(name);
        },
        exeFolder);
    s.coreExecutable = foundation::joinPath(exeFolder, QStringLiteral("tessel"));
    s.tunDriver = foundation::joinPath(exeFolder, QStringLiteral("wintun.dll"));
    // The service's files are the machine's, not this user's.
    const QString programData = QString::fromStdString(platform::service_data_folder().string());
    s.serviceLogPath = foundation::joinPath(programData, QStringLiteral("service.log"));
    s.serviceTokenPath = foundation::joinPath(programData, QStringLiteral("api-token"));
    s.language = foundation::AppLanguage::system();
    return s;
}

}  // namespace brenlow::connection
