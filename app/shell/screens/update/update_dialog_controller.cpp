/*
 * Decides whether an offered update may be installed and, if so, takes it from download to
 * installer start to app exit. The constructor asks for the install block once; a blocked update
 * gets its error text there and every later start is refused. Otherwise startUpdateDownload drives
 * the state and emits changed() after each step, and both failure paths end in fail(), which makes
 * a new attempt possible. The download can outlive the controller, so code that runs after a wait
 * checks the shared alive flag before it touches a member.
 */
#include "shell/screens/update/update_dialog_controller.hpp"

namespace brenlow::shell::screens {

using foundation::Task;

namespace {

// Has no default branch: noHash and none leave the switch and share the text below it. The
// constructor calls this only for a blocked update, so none is not shown to the user.
QString blockedText(update::InstallBlock block, const foundation::AppLanguage& language) {
    switch (block) {
        case update::InstallBlock::malformedHash:
            return language.pick(QStringLiteral("此更新发布的校验值无效，无法安全安装，请稍后重试"),
                                 QStringLiteral("This update's published checksum is invalid, it cannot be "
                                                "installed safely, please try again later"));
        case update::InstallBlock::noSecureSource:
            return language.pick(QStringLiteral("此更新没有安全的下载链接，无法安全安装，请稍后重试"),
                                 QStringLiteral("This update has no secure download link, it cannot be "
                                                "installed safely, please try again later"));
        case update::InstallBlock::noHash:
        case update::InstallBlock::none:
            break;
    }
    return language.pick(QStringLiteral("此更新未发布校验值，无法安全安装，请稍后重试"),
                         QStringLiteral("This update has no published checksum, it cannot be installed "
                                        "safely, please try again later"));
}

}  // namespace

// The initialiser order matters: block_ is worked out from info_ and deps_, which the class
// declares before it. It must read the members, as the parameters are already moved from.
UpdateDialogController::UpdateDialogController(update::UpdateInfo info, foundation::AppLanguage language,
                                               UpdateDialogDeps deps, QObject* parent)
    : QObject(parent),
      info_(std::move(info)),
      language_(language),
      deps_(std::move(deps)),
      block_(update::UpdateService(deps_.prefs, deps_.clock, deps_.log, deps_.settings).installBlock(info_)) {
    if (!installable()) errorText_ = blockedText(block_, language_);
}

// Tells a download still under way that the controller is gone. The flag itself lives on in the
// copies held by the coroutine and its progress callback.
UpdateDialogController::~UpdateDialogController() {
    *alive_ = false;
}

// The fraction is cut, not rounded: 0.999 gives "99%", and 0.004 gives "0%" rather than the
// preparing text, which is kept for zero and below.
QString UpdateDialogController::progressText() const {
    if (progress_ <= 0) return language_.pick(QStringLiteral("准备下载..."), QStringLiteral("Preparing..."));
    return QString::number(static_cast<int>(progress_ * 100)) + QLatin1Char('%');
}

void UpdateDialogController::exitApp() {
    if (deps_.exitApp) deps_.exitApp(0);
}

// Clears downloading_ before changed() goes out, so a listener that redraws on the signal sees the
// failed state and the user can start again.
void UpdateDialogController::fail(const QString& logText, const QString& shown) {
    deps_.log.logError(QStringLiteral("Update"), logText);
    downloading_ = false;
    errorText_ = shown;
    emit changed();
}

Task<void> UpdateDialogController::startUpdateDownload() {
    if (downloading_ || !installable()) co_return;
    // A copy in the coroutine's frame: reading alive_ through this after the wait would touch a
    // destroyed controller.
    auto alive = alive_;
    downloading_ = true;
    errorText_.reset();
    emit changed();
    const QString failedText = language_.pick(QStringLiteral("下载失败，请检查网络后重试"),
                                              QStringLiteral("Download failed, please check your network"));
    update::UpdateService service(deps_.prefs, deps_.clock, deps_.log, deps_.settings);
    auto downloading = service.downloadUpdate(
        info_.downloadUrls, update::kInstallerFileName,
        [this, alive](double p) {
            if (!*alive) return;
            progress_ = p;
            emit changed();
        },
        info_.size);
    const std::expected<QString, QString> path = co_await downloading;
    // Nothing below may run once the controller is gone: no error shown, no installer started, no
    // exit.
    if (!*alive) co_return;
    if (!path) {
        fail(QStringLiteral("Download failed: ") + path.error(), failedText);
        co_return;
    }
    const update::LaunchResult launched = deps_.launcher(*path, info_.sha256);
    if (!launched) {
        // An installer that fails verification is shown with the same text as a failed download;
        // other launch errors have their own text with the cause added.
        if (launched.error().kind == update::LaunchFailure::Kind::unverified) {
            fail(QStringLiteral("Download failed: ") + launched.error().text, failedText);
        } else {
            fail(QStringLiteral("Launch installer failed: ") + launched.error().text,
                 language_.pick(QStringLiteral("启动安装程序失败"),
                                QStringLiteral("Failed to launch installer")) +
                     QStringLiteral(": ") + language_.userMessageFor(launched.error().text));
        }
        co_return;
    }
    // downloading_ stays true after a successful launch, so a further start is refused while the
    // app is on its way out.
    if (deps_.exitApp) deps_.exitApp(0);
}

}  // namespace brenlow::shell::screens

#include "moc_update_dialog_controller.cpp"
