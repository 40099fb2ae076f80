#pragma once
// The update check and the installer download. The check asks the backend's version record on
// ranked bases (kind "update", its own lock); the download tries the published installer URLs in
// order of their HEAD response time, keeps a partial file with a resume record so a cut download
// continues with a range request, and notices a changed file by its validator. Only https
// sources are used (http on loopback only when the settings allow it, for tests).
//
// A stateless object: a new one per use is as good as a kept one.
#include <QString>
#include <QStringList>
#include <QUrl>
#include <boost/json/object.hpp>
#include <expected>
#include <functional>
#include <optional>

#include "foundation/clock.hpp"
#include "foundation/log_service.hpp"
#include "foundation/preference_store.hpp"
#include "foundation/task.hpp"
#include "update/update_info.hpp"

namespace brenlow::update {

struct UpdateSettings {
    QString defaultPanelBase;  // the same built-in base the panel requests fall back to
    bool allowLoopbackHttp = false;
    qint64 versionTimeoutMs = 10'000;
    qint64 probeTimeoutMs = 3'000;
    qint64 headTimeoutMs = 15'000;
    qint64 idleTimeoutMs = 30'000;
    // The most an installer may take when the version record names no size.
    qint64 maxDownloadBytes = 512LL * 1024 * 1024;
    QString folder;  // where the user's own download folder is made; empty: tempFolder()

    // BRENLOW_UPDATE_ALLOW_LOOPBACK_HTTP=1 and BRENLOW_UPDATE_IDLE_MS over the defaults.
    static UpdateSettings fromEnvironment(QString defaultPanelBase);
};

inline const QString kInstallerFileName = QStringLiteral("Brenlow-update.exe");

class UpdateService {
  public:
    UpdateService(foundation::PreferenceStore& prefs, foundation::Clock& clock, foundation::LogService& log,
                  UpdateSettings settings);

    foundation::Task<std::optional<boost::json::object>> fetchVersionInfo();
    // An update the app cannot install is offered only when it is mandatory (its dialog says
    // why); an optional one is logged and not offered.
    foundation::Task<std::optional<UpdateInfo>> checkForUpdate();
    // What keeps the app from installing `info`: its own mark, else a missing hash, else no
    // source the download would use.
    InstallBlock installBlock(const UpdateInfo& info) const;

    foundation::Task<QStringList> rankDownloadSources(QStringList urls);
    // Whole milliseconds of a HEAD answered with 200 to 399; nothing otherwise.
    foundation::Task<std::optional<qint64>> probeDownloadSource(QString url);
    // The finished installer's path, or the error of the last source that failed. A body past
    // `size` (the published size; when absent, the settings' limit) is cut off as a failure.
    foundation::Task<std::expected<QString, QString>> downloadUpdate(
        QStringList urls, QString fileName, std::function<void(double)> onProgress,
        std::optional<qint64> size = std::nullopt);

    bool isAllowedSource(const QUrl& url) const;
    // The user's own folder for the download inside the base folder, made when missing: no other
    // user can take its name first or put files into it.
    std::expected<QString, QString> downloadFolder() const;

  private:
    static foundation::Task<std::optional<boost::json::object>> fetchVersionInfoWith(UpdateService self);
    static foundation::Task<std::optional<UpdateInfo>> checkForUpdateWith(UpdateService self);
    static foundation::Task<std::optional<qint64>> probeDownloadSourceWith(UpdateService self, QString url);
    static foundation::Task<QStringList> rankDownloadSourcesWith(UpdateService self, QStringList urls);
    static foundation::Task<std::expected<QString, QString>> downloadUpdateWith(
        UpdateService self, QStringList urls, QString fileName, std::function<void(double)> onProgress,
        std::optional<qint64> size);
    foundation::PreferenceStore& prefs_;
    foundation::Clock& clock_;
    foundation::LogService& log_;
    UpdateSettings settings_;
};

}  // namespace brenlow::update
