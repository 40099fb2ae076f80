#pragma once
// What the update dialog decides: its three states (idle, downloading, failed), the download
// with its progress, the verified start of the installer and the end of the app after it. An
// update the app cannot install (no valid published hash, no secure source) is never
// downloaded: the dialog says why and offers only "Exit App", which ends the process at once.
#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include "foundation/clock.hpp"
#include "foundation/language.hpp"
#include "foundation/log_service.hpp"
#include "foundation/preference_store.hpp"
#include "foundation/task.hpp"
#include "update/installer_launch.hpp"
#include "update/update_info.hpp"
#include "update/update_service.hpp"

namespace brenlow::shell::screens {

struct UpdateDialogDeps {
    foundation::PreferenceStore& prefs;
    foundation::Clock& clock;
    foundation::LogService& log;
    update::UpdateSettings settings;
    // Checks and starts the installer (the held, verified start by default).
    update::InstallerLauncher launcher = update::launchVerifiedInstaller;
    // Ends the app's process with the code (no tray exit steps).
    std::function<void(int code)> exitApp;
};

class UpdateDialogController : public QObject {
    Q_OBJECT
  public:
    UpdateDialogController(update::UpdateInfo info, foundation::AppLanguage language, UpdateDialogDeps deps,
                           QObject* parent = nullptr);
    ~UpdateDialogController() override;

    foundation::Task<void> startUpdateDownload();
    void exitApp();

    const update::UpdateInfo& info() const { return info_; }
    // False when the update cannot be installed; errorText then says why from the start.
    bool installable() const { return block_ == update::InstallBlock::none; }
    double progress() const { return progress_; }
    bool downloading() const { return downloading_; }
    const std::optional<QString>& errorText() const { return errorText_; }
    // "42%", or "Preparing..." before the first progress.
    QString progressText() const;

  signals:
    void changed();

  private:
    void fail(const QString& logText, const QString& shown);

    update::UpdateInfo info_;
    foundation::AppLanguage language_;
    UpdateDialogDeps deps_;
    update::InstallBlock block_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    double progress_ = 0;
    bool downloading_ = false;
    std::optional<QString> errorText_;
};

}  // namespace brenlow::shell::screens
