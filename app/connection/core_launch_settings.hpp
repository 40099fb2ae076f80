#pragma once
// Where the core launcher finds tessel, its files and the service, as the composition root gives
// them: production values from the platform's folders, tests point them at their own.

#include <QString>

#include <functional>
#include <optional>

#include "foundation/language.hpp"

namespace brenlow::connection {

struct CoreLaunchSettings {
    QString workFolder;
    QString coreExecutable;  // the tessel program started as the child
    QString tunDriver;       // the TUN driver library a TUN start needs beside the app
    QString serviceLogPath;  // the service's lifecycle log
    QString serviceTokenPath;  // the token the service wrote at installation
    quint16 servicePort = 53490;
    quint16 httpProxyPort = 7890;
    // The language of texts built outside the screens (the system locale's).
    foundation::AppLanguage language;

    QString serviceBase() const { return QStringLiteral("http://127.0.0.1:") + QString::number(servicePort); }
    QString configPath() const { return workFolder + QStringLiteral("/config.json"); }
    QString offsetPath() const;

    // The platform's folders: the work folder, tessel beside the app, the service's files
    // under ProgramData (the machine's, whichever user runs the app).
    static CoreLaunchSettings defaults();
};

// The work folder: "Brenlow" under LOCALAPPDATA, else (only when that variable is absent) under
// APPDATA, created when missing; the executable's folder when the chosen value is empty.
QString appDataDir(const std::function<std::optional<QString>(const char*)>& env, const QString& executableFolder);

}  // namespace brenlow::connection
