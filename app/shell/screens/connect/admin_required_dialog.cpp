/*
 * Builds the administrator prompt and manages its lifetime. The presenter listens to the elevation
 * controller: an open request creates one dialog over the current window, and its button taps are
 * forwarded back to the controller as the user's answer. A close the controller asked for is not
 * reported back to it, whereas destruction from elsewhere, such as the window going away, is. The
 * tracked dialog pointer decides whether a request opens, is ignored or has something to close.
 */
#include "shell/screens/connect/admin_required_dialog.hpp"

#include <QVBoxLayout>

#include "connection/elevation_controller.hpp"
#include "shell/kit/action_button.hpp"
#include "shell/kit/app_palette.hpp"
#include "shell/screens/connect/connect_icons.hpp"
#include "shell/screens/link_button.hpp"
#include "shell/screens/text_view.hpp"

namespace brenlow::shell::screens::connect {

using kit::AppPalette;

namespace {

// Wrapped text that takes its height from its width alone, so a narrow first layout pass leaves
// no tall minimum behind.
class AdminText : public TextView {
  public:
    using TextView::TextView;
    QSize minimumSizeHint() const override { return QSize(0, 0); }
};

// Runs before the dialog object exists, because its result feeds the base constructor, so the
// buttons cannot be wired to the handlers here. They get object names by which the constructor
// body finds them.
kit::DialogFrame::Content adminContent(const connection::AdminRequiredTexts& t) {
    auto* body = new QWidget;
    auto* v = new QVBoxLayout(body);
    v->setContentsMargins(18, 16, 18, 18);
    v->setSpacing(8);
    const auto style = kit::textStyle(14, 400, std::nullopt, 1.5);
    v->addWidget(new AdminText(t.firstLine, style, kit::color(AppPalette::textSecondary)));
    v->addWidget(new AdminText(t.secondLine, style, kit::color(AppPalette::textSecondary)));
    auto* useProxy =
        new LinkButton(t.useSystemProxy, {.linkIcon = false, .maxLines = 1, .align = Qt::AlignHCenter});
    useProxy->setObjectName(QStringLiteral("admin-use-system-proxy"));
    // The empty action is a placeholder until the dialog's constructor sets the real one.
    auto* confirm = new kit::ActionButton(t.confirm, [] {}, {.primary = true});
    confirm->setObjectName(QStringLiteral("admin-confirm"));
    return {.title = t.title,
            .icon = adminShieldIcon(),
            .body = body,
            .actions = {useProxy, confirm},
            .maxWidth = 420};
}
}  // namespace

AdminRequiredDialog::AdminRequiredDialog(foundation::AppLanguage language, Handlers handlers, QWidget* window)
    : DialogFrame(adminContent(connection::adminRequiredTexts(language)), window),
      handlers_(std::move(handlers)) {
    setObjectName(QStringLiteral("admin-required"));
    // These names must match the ones set in adminContent: a mismatch makes findChild return null,
    // and the setOnTap calls below dereference the result.
    useProxy_ = findChild<LinkButton*>(QStringLiteral("admin-use-system-proxy"));
    confirm_ = findChild<kit::ActionButton*>(QStringLiteral("admin-confirm"));
    // Both always enabled.
    useProxy_->setOnTap([this] {
        if (handlers_.useSystemProxy) handlers_.useSystemProxy();
    });
    confirm_->setOnTap([this] {
        if (handlers_.confirm) handlers_.confirm();
    });
}

AdminDialogPresenter::AdminDialogPresenter(connection::ElevationController& elevation,
                                           foundation::AppLanguage language, std::function<QWidget*()> window,
                                           QObject* parent)
    : QObject(parent), elevation_(elevation), language_(language), window_(std::move(window)) {
    connect(&elevation_, &connection::ElevationController::adminDialogRequested, this, [this] { open(); });
    connect(&elevation_, &connection::ElevationController::adminDialogCloseRequested, this,
            [this] { close(); });
}

AdminDialogPresenter::~AdminDialogPresenter() {
    if (dialog_) {
        // Deleting the dialog emits destroyed, which would otherwise call the controller while the
        // presenter is being torn down.
        QObject::disconnect(dialog_, nullptr, this, nullptr);
        delete dialog_.data();
    }
}

bool AdminDialogPresenter::hasWindow() const {
    return window_ && window_();
}

void AdminDialogPresenter::open() {
    QWidget* window = window_ ? window_() : nullptr;
    // A request while a dialog is already up changes nothing and reports no close, since that
    // dialog is still open.
    if (!window || dialog_) {
        // Asked with nowhere to show it: the prompt counts as closed again.
        if (!dialog_) elevation_.adminDialogClosed();
        return;
    }
    // The braces fill Handlers in declaration order: system proxy first, then confirm.
    dialog_ = new AdminRequiredDialog(language_,
                                      {[this] { elevation_.useSystemProxyInstead(); },
                                       [this] {
                                           auto confirming = elevation_.confirmElevation();
                                           (void)confirming;
                                       }},
                                      window);
    // However it goes (an answer, or its window going away), the controller hears of the close.
    connect(dialog_, &QObject::destroyed, this, [this] { elevation_.adminDialogClosed(); });
    dialog_->show();
    dialog_->raise();
    dialog_->setFocus();
}

void AdminDialogPresenter::close() {
    if (!dialog_) return;
    // The controller closed it and knows; a new request may open the next one at once.
    QObject::disconnect(dialog_, nullptr, this, nullptr);
    dialog_->hide();
    // Deferred deletion lets a button handler still on the stack finish before its button is
    // destroyed.
    dialog_->deleteLater();
    // Cleared by hand because the QPointer stays set until the deferred deletion runs, and open()
    // would ignore a new request until then.
    dialog_ = nullptr;
}

}  // namespace brenlow::shell::screens::connect
