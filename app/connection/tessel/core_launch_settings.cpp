#include "connection/tessel/core_launch_settings.hpp"

#include <QCoreApplication>

#include "foundation/node_map.hpp"
#include "platform/app_paths.hpp"
#include "platform/service_folder.hpp"

namespace brenlow::connection {

QString CoreLaunchSettings::offsetPath() const { return foundation::joinPath(workFolder, QStringLiteral("service_event.offset")); }

QString appDataDir() {
    // A folder that cannot be made keeps its path: the start that needs it then says why.
    const auto work = platform::AppPaths::work_folder();
    return QString::fromStdString((work ? *work : platform::AppPaths::work_folder_path()).string());
}

CoreLaunchSettings CoreLaunchSettings::defaults() {
    CoreLaunchSettings s;
    const QString exeFolder = QCoreApplication::applicationDirPath();
    s.workFolder = appDataDir();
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
