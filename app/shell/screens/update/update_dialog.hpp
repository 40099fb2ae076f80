#pragma once
// The modal dialog of an offered update: the running and the new version, the release notes,
// and only two ways out: leave the app, or download and start the installer. While the download
// runs it shows its progress and no buttons. A tap outside does nothing; Escape puts an optional
// update aside (not while it downloads). A mandatory update the app cannot install says why and
// offers only leaving the app.
#include <QLabel>
#include <QVariantAnimation>
#include <QWidget>

#include "foundation/task.hpp"
#include "shell/kit/dialog_frame.hpp"
#include "shell/screens/shell_context.hpp"
#include "shell/screens/update/update_dialog_controller.hpp"

namespace brenlow::shell::kit {
class ActionButton;
}

namespace brenlow::shell::screens {

class TextView;

// A thin bar: the downloaded fraction, or a sweeping segment while it is not known yet. It
// animates only while shown and indeterminate.
class DownloadProgressBar : public QWidget {
    Q_OBJECT

  public:
    explicit DownloadProgressBar(QWidget* parent = nullptr);
    void setProgress(double value);
    double progress() const { return value_; }
    bool animating() const { return sweep_.state() == QAbstractAnimation::Running; }
    QSize sizeHint() const override { return QSize(200, 4); }

  protected:
    void paintEvent(QPaintEvent*) override;
    void showEvent(QShowEvent*) override;
    void hideEvent(QHideEvent*) override;

  private:
    void syncAnimation();
    double value_ = 0;
    QVariantAnimation sweep_;
};

class UpdateDialog : public kit::DialogFrame {
    Q_OBJECT

  public:
    UpdateDialog(update::UpdateInfo info, QString runningVersion, foundation::AppLanguage language,
                 UpdateDialogDeps deps, QWidget* window);

    UpdateDialogController& controller() const { return *controller_; }
    kit::ActionButton* exitButton() const { return exit_; }
    kit::ActionButton* updateButton() const { return update_; }
    QWidget* progressArea() const { return progressArea_; }
    DownloadProgressBar* progressBar() const { return bar_; }
    QString progressLabel() const;
    TextView* errorView() const { return error_; }
    QWidget* notesArea() const { return notes_; }

  private:
    void refresh();
    UpdateDialogController* controller_;
    kit::ActionButton* exit_ = nullptr;
    kit::ActionButton* update_ = nullptr;
    QWidget* progressArea_ = nullptr;
    DownloadProgressBar* bar_ = nullptr;
    QLabel* percent_ = nullptr;
    TextView* error_ = nullptr;
    QWidget* notes_ = nullptr;
};

// Opens the dialog over the shell's window; answers when it goes away (it never closes by
// itself): false, as it has no result of its own.
foundation::Task<bool> showUpdateDialog(ShellContext shell, update::UpdateInfo info, QString runningVersion,
                                        UpdateDialogDeps deps);

// The start-up sequence's prompt: waits for the running check, shows nothing without an update
// or once the shell is gone; a mandatory update is waited on (true), an optional one is shown and
// the sequence goes on beneath it (false).
foundation::Task<bool> showUpdatePrompt(ShellContext shell,
                                        foundation::Task<std::optional<update::UpdateInfo>> pending,
                                        UpdateDialogDeps deps);

}  // namespace brenlow::shell::screens
