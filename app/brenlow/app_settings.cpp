/*
 * Reads every settings group in turn, then adjusts the results. The driver path and the language
 * are written only after `launch` and `config` have been assigned whole, because those assignments
 * would overwrite them.
 */
#include "brenlow/app_settings.hpp"

#include <QCoreApplication>
#include <QDir>

#include "platform/app_paths.hpp"

namespace brenlow::app {

AppSettings AppSettings::fromEnvironment() {
    AppSettings s;
    s.backend = foundation::backendSettings();
    s.domains = account::AccountDomains::fromEnvironment();
    s.config = connection::CoreConfigSettings::fromEnvironment();
    s.launch = connection::CoreLaunchSettings::defaults();
    s.stats = connection::StatsPollSettings::fromEnvironment();
    // The TUN driver of this platform is the kernel's tun device, not a library beside the app.
    s.launch.tunDriver = QStringLiteral("/dev/net/tun");
    s.language = foundation::AppLanguage::system();
    s.launch.language = s.language;
    s.config.chineseSystem = s.language.chinese;
    // On failure both paths stay empty and only `folderError` is filled; the rest of the settings
    // are still returned, so a caller must check the paths before using them.
    if (auto folder = platform::AppPaths::preference_folder()) {
        s.preferenceFile =
            QDir(QString::fromStdString(folder->string())).filePath(QStringLiteral("preferences.json"));
        s.secretsFolder = *folder / "secrets";
    } else {
        s.folderError = QString::fromStdString(folder.error().text);
    }
    s.executable = QCoreApplication::applicationFilePath().toStdString();
    s.executableFolder = QCoreApplication::applicationDirPath().toStdString();
    return s;
}

}  // namespace brenlow::app
