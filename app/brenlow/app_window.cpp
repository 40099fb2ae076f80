/*
 * Joins the composition's services to the widgets and hooks the shell asks for. The shell receives
 * one struct of references and callbacks from `appDeps()`; calling a page hook builds that page
 * with its dependencies and notes the top-level window it belongs to. That remembered window is
 * the shared state: the administrator dialog and the support chat open over it and depend on a
 * page having been built first. Pages belong to their Qt parents, while the services they refer to
 * stay with the composition or with this object.
 */
#include "brenlow/app_window.hpp"

#include <QCoreApplication>
#include <QEvent>
#include <QSysInfo>
#include <QUrl>

#include <memory>
#include <utility>

#include "account/payment_urls.hpp"
#include "foundation/node_model.hpp"
#include "platform/process_launcher.hpp"
#include "shell/screens/account/account_tab.hpp"
#include "shell/screens/account/invite_card.hpp"
#include "shell/screens/account/invite_card_model.hpp"
#include "shell/screens/account/register_controller.hpp"
#include "shell/screens/account/register_dialog.hpp"
#include "shell/screens/account/reset_password_controller.hpp"
#include "shell/screens/account/reset_password_dialog.hpp"
#include "shell/screens/connect/connect_tab.hpp"
#include "shell/screens/connect/mode_selectors.hpp"
#include "shell/screens/login/login_page.hpp"
#include "shell/screens/plan/plan_tab.hpp"
#include "shell/screens/privacy/legal_links.hpp"
#include "shell/screens/support/support_chat_page.hpp"
#include "shell/screens/update/update_dialog_controller.hpp"
#include "shell/window/app_wiring.hpp"
#include "update/update_service.hpp"

namespace brenlow::app {

using foundation::Task;
using shell::root::TabArgs;
using shell::screens::ShellContext;

namespace {

// Keeps a full page over the whole of its parent as the parent is resized.
class FillParent final : public QObject {
  public:
    // The page must already have a parent, which is used here without a check. The filter reports
    // only later resizes, so the first geometry is set by hand. Being a child of the page, this
    // object goes away with it, and Qt then drops the filter.
    explicit FillParent(QWidget* page) : QObject(page), page_(page) {
        page_->parentWidget()->installEventFilter(this);
        page_->setGeometry(page_->parentWidget()->rect());
    }

  protected:
    // The parent is looked up again on each event, so if the page is moved to another parent,
    // resizes of the old one no longer affect it.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Resize && watched == page_->parentWidget())
            page_->setGeometry(page_->parentWidget()->rect());
        // False lets the parent handle its own resize as usual; true would swallow the event and
        // leave its layout stale.
        return false;
    }

  private:
    QWidget* page_;
};

}  // namespace

std::unique_ptr<platform::UrlLauncher> platformUrlLauncher() {
    return platform::system_url_launcher(
        std::shared_ptr<platform::ProcessLauncher>(platform::system_process_launcher()));
}

// The members mostly keep references into the composition, so it must be fully built before this
// runs. The update settings take the first default API base; `value(0)` gives a default value
// instead of failing when the list is empty. The administrator dialog gets a function and not a
// pointer, because no window exists yet and the answer changes later.
AppWindow::AppWindow(AppComposition& composition, platform::UrlLauncher& urls)
    : c_(composition),
      urls_(urls),
      connectionPort_(composition.connection()),
      accountPort_(composition.accountNotifier()),
      orders_(composition.panel(), composition.sessions()),
      privacy_(composition.preferences(), composition.sessions(), urls,
               shell::screens::LegalPages::builtIn()),
      update_(shell::screens::UpdateDialogDeps{
          .prefs = composition.preferences(),
          .clock = composition.clock(),
          .log = composition.log(),
          .settings = update::UpdateSettings::fromEnvironment(
              composition.settings().backend.defaultApiBases.value(0)),
          .exitApp = [](int code) { shell::frame::endProcess(code); },
      }),
      admin_(composition.elevation(), composition.language(), [this] { return window(); }) {
    // The administrator dialog opens only where the presenter has a window to show it over.
    c_.setNavigatorContext([this] { return admin_.hasWindow(); });
}

// The predicate set in the constructor captures `this`, and the composition outlives this object.
// Without clearing it, a later query would call into a destroyed window.
AppWindow::~AppWindow() {
    c_.setNavigatorContext({});
}

// Nothing is built or started here: the hooks run when the shell calls them, and they capture
// `this`, so the returned struct is only usable while this object lives.
shell::frame::AppDeps AppWindow::appDeps() {
    return shell::frame::AppDeps{
        .clock = c_.clock(),
        .log = c_.log(),
        .connection = connectionPort_,
        .account = accountPort_,
        .loginPage = [this](QWidget* parent, const TabArgs& args) { return loginPage(parent, args); },
        .connectTab = [this](QWidget* parent, const TabArgs& args) { return connectTab(parent, args); },
        .planTab = [this](QWidget* parent, const TabArgs& args) { return planTab(parent, args); },
        .accountTab = [this](QWidget* parent, const TabArgs& args) { return accountTab(parent, args); },
        .watchNodeList =
            [this](QObject* receiver, std::function<void()> onChange) {
                // The list controller belongs to the composition, so the reference is still valid
                // when the receiver's destruction triggers `unwatch`.
                auto& nodes = c_.nodeList();
                const int id = nodes.watch([onChange = std::move(onChange)](const auto&) { onChange(); });
                // Ties the subscription to the receiver's life. Without it, the next node change
                // would call `onChange` for a widget that no longer exists.
                QObject::connect(receiver, &QObject::destroyed, [&nodes, id] { nodes.unwatch(id); });
            },
        .startUpdateCheck =
            [this] {
                // The check begins as soon as the shell calls this hook; the prompt comes later,
                // when the shell calls the returned function with a context to show it in.
                update_.startCheck();
                return shell::root::UpdatePromptFor(
                    [this](ShellContext shell) { return promptUpdate(std::move(shell)); });
            },
        .cleanupStaleProxy = [this] { return shell::frame::cleanupStaleProxyWith(&c_.systemProxy()); },
        .ensurePrivacyNoticeAccepted =
            [this](ShellContext shell) { return privacy_.ensurePrivacyNoticeAccepted(std::move(shell)); },
        // The composition's start: whether the app runs elevated, a pending elevated relaunch
        // finished.
        .initPlatformInfo = [this] { return c_.start(); },
        .pickUpPendingInviteCode = [this] { (void)c_.accountNotifier().pickUpPendingInviteCode(); },
        .resumeElevationAtStartup = {},
        .recordAppMount =
            [this](const QString& mark) {
                // Each mark only switches its flag on, and other marks are ignored. Nothing in
                // this hook switches a flag off again.
                if (mark == QLatin1String("app_mount")) c_.setWindowAvailable(true);
                if (mark == QLatin1String("foreground")) c_.setAppResumed(true);
            },
        .quit =
            shell::tray::QuitSteps{
                .stopCoreForExit = [this] { return c_.core().stopForExit(AppComposition::kExitStopLimitMs); },
                .disableSystemProxyOnExit = [this] { return c_.systemProxy().disableSystemProxyOnExit(); },
                // The loop ends; main then finishes the composition's shutdown within its own bound.
                .exitProcess = [](int code) { QCoreApplication::exit(code); },
            },
        .trayIconPath = {},
        .proposedLocale = {},
    };
}

// The account state is taken once, so kind, id and e-mail describe the same moment. The modes are
// the selected ones, independent of the connection: while connecting with TUN selected,
// `connected` is false and `tunEngine` is true.
account::DiagnosticSnapshot AppWindow::diagnosticSnapshot() const {
    const account::AccountState account = c_.accountNotifier().state();
    return account::DiagnosticSnapshot{
        .osVersion = QSysInfo::prettyProductName(),
        .kind = account.kind,
        .displayId = account.displayId,
        .email = account.email,
        .selectedNodeTag = c_.nodeList().state().selectedTag,
        .connected = c_.connection().state().status == foundation::ConnectionStatus::connected,
        .globalRouting = c_.routingMode().mode() == foundation::RoutingMode::global,
        .tunEngine = c_.engineMode().mode() == foundation::EngineMode::tun,
    };
}

// The shell may hand over an inner widget, so its top-level ancestor is stored. Arguments without
// a window leave the earlier one in place, and the QPointer turns null by itself when that window
// is destroyed.
void AppWindow::rememberWindow(const TabArgs& args) {
    if (args.shell.window) window_ = args.shell.window->window();
}

// The page is owned by `parent`, so the caller must not delete it separately. The register dialog
// gets a function for the account state, so it reads the state at the time of asking and not the
// one from when the page was built.
QWidget* AppWindow::loginPage(QWidget* parent, const TabArgs& args) {
    rememberWindow(args);
    auto& notifier = c_.accountNotifier();
    return new shell::screens::LoginPage(
        shell::screens::LoginPage::Deps{
            .clock = c_.clock(),
            .account = notifier,
            .connection = connectionPort_,
            .language = args.language,
            .openRegisterDialog = shell::screens::registerDialogOpener(shell::screens::RegisterDialogDeps{
                .clock = c_.clock(),
                .prefs = c_.preferences(),
                .ports = shell::screens::registerPortsFor(notifier, c_.accountService()),
                .language = args.language,
                .accountState = [&notifier] { return notifier.state(); },
            }),
            .openResetPasswordDialog =
                shell::screens::resetPasswordDialogOpener(shell::screens::ResetDialogDeps{
                    .clock = c_.clock(),
                    .ports = shell::screens::resetPortsFor(notifier),
                    .language = args.language,
                }),
            .showSnack = args.shell.showSnack,
        },
        parent);
}

// Unlike the login page, which gets the connection port, this tab works on the connection
// controller itself.
QWidget* AppWindow::connectTab(QWidget* parent, const TabArgs& args) {
    rememberWindow(args);
    return new shell::screens::connect::ConnectTab(
        shell::screens::connect::ConnectTab::Deps{
            .clock = c_.clock(),
            .controller = c_.connection(),
            .nodes = c_.nodeList(),
            .routing = c_.routingMode(),
            .stats = c_.stats(),
            .notifier = c_.accountNotifier(),
            .language = args.language,
            .goToPlan = args.goToPlan,
            .showSnack = args.shell.showSnack,
        },
        parent);
}

// The card needs the model when it is constructed, so the model is made first without a parent and
// handed to the card afterwards. The service is captured by reference and must outlive both.
QWidget* AppWindow::inviteCard(QWidget* parent, const ShellContext& shell) {
    auto& service = c_.accountService();
    auto* model = new shell::screens::InviteCardModel(shell::screens::InviteCodeSource{
        .ensureInviteCode = [&service] { return service.ensureInviteCode(); },
        .fetchInviteConfig = [&service] { return service.fetchInviteConfig(); },
    });
    // Watching covers changes from here on; the next call supplies the state that already holds,
    // so an account signed in before the card was built is known to the model at once.
    model->watch(c_.accountNotifier());
    model->setAccount(c_.accountNotifier().state());
    auto* card = new shell::screens::InviteCard(
        shell::screens::InviteCard::Deps{
            .model = *model,
            .shell = shell,
            .siteRoot = shell::screens::webSiteRootFromEnvironment(),
            .copyText = {},
        },
        parent);
    // The model lives as long as the card that shows it.
    model->setParent(card);
    return card;
}

// Orders go through the member `orders_`, so the service outlives any single tab or sheet. The
// invite card's callback copies the shell context, because `args` is only a reference and may be
// gone when the tab calls it.
QWidget* AppWindow::planTab(QWidget* parent, const TabArgs& args) {
    rememberWindow(args);
    auto& notifier = c_.accountNotifier();
    return new shell::screens::plan::PlanTab(
        shell::screens::plan::PlanTab::Deps{
            .account = notifier,
            .clock = c_.clock(),
            .shell = args.shell,
            .sheet =
                shell::screens::plan::PlansSheetDeps{
                    .orders = orders_,
                    .clock = c_.clock(),
                    .log = c_.log(),
                    .language = args.language,
                    .refreshAccount = [&notifier] { return notifier.refreshAccount(true); },
                    .openUrl = account::browserOpener(urls_),
                    .webCheckoutBase = c_.settings().backend.orderPageBase,
                    .urlPolicy = account::PaymentUrlPolicy::fromEnvironment(),
                },
            .inviteCard = [this, shell = args.shell](QWidget* p) { return inviteCard(p, shell); },
        },
        parent);
}

// The callbacks copy the language for the same reason as in `planTab`, while the engine controller
// is captured by reference because the composition keeps it. Opening a link is best effort here:
// the result is dropped, so a failure is not shown to the user.
QWidget* AppWindow::accountTab(QWidget* parent, const TabArgs& args) {
    rememberWindow(args);
    auto& engine = c_.engineMode();
    return new shell::screens::AccountTab(
        shell::screens::AccountTab::Deps{
            .clock = c_.clock(),
            .account = c_.accountNotifier(),
            .shell = args.shell,
            .legalPages = privacy_.pages(),
            .openUrl = [this](const QUrl& url) { (void)urls_.open(url.toString().toStdString()); },
            .engineSelector = [&engine, language = args.language](QWidget* p) -> QWidget* {
                return new shell::screens::connect::EngineSelector(engine, language, p);
            },
            .openSupportChat = [this, language = args.language] { openSupportChat(language); },
        },
        parent);
}

// Does nothing while no window is known, which is the case before the first page is built and
// after the window is destroyed.
void AppWindow::openSupportChat(foundation::AppLanguage language) {
    QWidget* over = window();
    if (!over) return;
    // Pushed over the whole window; Back takes it away again.
    auto shown = std::make_shared<QPointer<QWidget>>();
    // The Back callback has to exist before the page does, so it captures a shared holder that is
    // filled after construction. The holder becomes null if the window destroys the page first.
    // Deletion is deferred because Back is handled from within the page, which must not be
    // destroyed while its own code is still running.
    auto* page = new shell::screens::SupportChatPage(
        shell::screens::SupportChatPage::Options{
            .deps =
                account::SupportChatDeps{
                    .prefs = c_.preferences(),
                    .secrets = c_.secrets(),
                    .clock = c_.clock(),
                    .log = c_.log(),
                    .diagnostics = [this] { return diagnosticSnapshot(); },
                    .language = language,
                },
            .onBack =
                [shown] {
                    if (*shown) (*shown)->deleteLater();
                },
        },
        over);
    *shown = page;
    // No pointer is kept, since the page owns the object.
    new FillParent(page);
    // A child added to a window that is already visible stays hidden until shown, and raising it
    // puts it above its siblings.
    page->show();
    page->raise();
}

// Adapts the plain bool of the update prompt to the result type the shell expects. The value tells
// whether the update is mandatory, and this function itself never returns the error side. The task
// is held in a local so that it lives in the coroutine frame until the prompt has finished.
Task<std::expected<bool, QString>> AppWindow::promptUpdate(ShellContext shell) {
    Task<bool> prompting = update_.prompt(std::move(shell));
    const bool mandatory = co_await prompting;
    co_return mandatory;
}

}  // namespace brenlow::app
