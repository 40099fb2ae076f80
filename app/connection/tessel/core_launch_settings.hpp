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

// The work folder: "Brenlow" in the user's local application-data folder (LOCALAPPDATA, else the
// user's own folder that the service records for that user too), created 0700 when missing; never
// the executable's folder nor one that all users share.
QString appDataDir();

}  // namespace brenlow::connection
