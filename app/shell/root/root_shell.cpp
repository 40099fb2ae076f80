/*
 * Builds the window's widget tree, switches it between the login page and the three tabs as the
 * account changes, and lets the connection status drive the glow. The ports' watch callbacks carry
 * no data: the shell reads the state anew and leaves the glow or the content alone when its status
 * or page kind is the same. ShellBackdrop paints from the shell's glow level and pulse value. The
 * first paint queues a single call that runs the deferred actions and then starts the start-up
 * coroutine with the steps from startupSteps.
 */
#include "shell/root/root_shell.hpp"

#include <QEasingCurve>
#include <QPainter>
#include <QRadialGradient>
#include <QResizeEvent>
#include <QScrollArea>
#include <QStackedLayout>
#include <QVBoxLayout>
#include <algorithm>
#include <utility>

#include "foundation/app_version.hpp"
#include "shell/chrome/chrome_widgets.hpp"
#include "shell/kit/app_palette.hpp"
#include "shell/kit/underlay.hpp"
#include "shell/screens/account_predicates.hpp"
#include "shell/screens/snack_bar.hpp"
#include "shell/tray/tray_controller.hpp"

namespace brenlow::shell::root {

using foundation::ConnectionStatus;
using foundation::Task;

bool shellBusy(const account::AccountState& state) {
    return !(state.initialized && state.status != account::AccountStatus::loading);
}

namespace {

QEasingCurve glowEaseOutCubic() {
    QEasingCurve c(QEasingCurve::BezierSpline);
    // The curve starts at (0, 0) by itself; its last point has to be (1, 1) so that the glow ends
    // on its target.
    c.addCubicBezierSegment(QPointF(0.215, 0.61), QPointF(0.355, 1.0), QPointF(1, 1));
    return c;
}

constexpr int kBottomBarHeight = 88;

}  // namespace

// Layers 1 and 2: the still page backdrop (painted once per size) and the glow over it. The node
// list draws its part of them itself, from its own copy, so that scrolling repaints the list alone.
class ShellBackdrop : public QWidget, public kit::Underlay {
  public:
    ShellBackdrop(const RootShell& shell, QWidget* parent) : QWidget(parent), shell_(shell) {
        // Qt no longer clears the widget before painting, so paintLayers has to cover all of it;
        // the background fill in the cached pixmap does.
        setAttribute(Qt::WA_OpaquePaintEvent);
    }
    // Set by RootShell::syncBackgroundAnimation; at 0 the pulse value has no effect on the glow.
    double amplitude = 0;

    // `area` is in this widget's coordinates and its top left lands on the painter's origin: for
    // an area at (0, 100), backdrop point (0, 100) is drawn at (0, 0). The clip is set after the
    // translation, since it uses backdrop coordinates too.
    void paintUnderlay(QPainter& p, const QRect& area) const override {
        p.save();
        p.translate(-area.topLeft());
        p.setClipRect(area);
        paintLayers(p);
        p.restore();
    }
    // The look is compared when a caller asks, not when it changes, so several changes between two
    // calls raise the number once. An unchanged number means that an earlier copy still matches.
    quint64 underlayGeneration() const override {
        const Look now{size(), glowOpacityNow(), theme_};
        if (!(now == look_)) {
            look_ = now;
            ++generation_;
        }
        return generation_;
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        paintLayers(p);
    }
    void changeEvent(QEvent* e) override {
        const auto t = e->type();
        if (t == QEvent::PaletteChange || t == QEvent::StyleChange || t == QEvent::LanguageChange) {
            // A new palette changes neither size nor glow; this counter is what makes the look
            // differ, and the cached backdrop has to be painted again as well.
            ++theme_;
            aurora_.invalidate();
        }
        QWidget::changeEvent(e);
    }

  private:
    // What the layers show; the list's copy is redrawn when it changes.
    struct Look {
        QSize size;
        double glow = -1;
        quint64 theme = 0;
        bool operator==(const Look&) const = default;
    };

    // The glow's opacity now, or -1 while it draws nothing.
    double glowOpacityNow() const {
        const double level = shell_.glowLevel();
        // One fixed value for every invisible level, whatever the pulse does, so that an unseen
        // glow does not raise the generation.
        if (level < kGlowVisibleLevel) return -1;
        return glowOpacity(level, shell_.pulseClock().value(), amplitude);
    }

    void paintLayers(QPainter& p) const {
        p.drawPixmap(0, 0, aurora_.get(size(), devicePixelRatioF(), [](QPainter& painter, QSizeF s) {
            painter.fillRect(QRectF(QPointF(), s), kit::color(kit::AppPalette::background));
            kit::AuroraPainter().paint(painter, s);
        }));
        const double v = glowOpacityNow();
        if (v < 0) return;
        // In a window of 1000 by 800 the centre comes to (625, 20) and the radius to 1.25 * 800 =
        // 1000.
        const double w = width(), h = height();
        // Right of and above the centre, wider than the window, so the top edge glows.
        QRadialGradient g(QPointF(w / 2 + 0.25 * w / 2, h / 2 - 0.95 * h / 2), 1.25 * std::min(w, h));
        g.setSpread(QGradient::PadSpread);
        // The opacity is passed times 100: 0.075 gives 7.5 at the centre and 3 at the 0.4 stop.
        g.setColorAt(0, kit::at(kit::AppPalette::accentBright, 100 * v));
        g.setColorAt(0.4, kit::at(kit::AppPalette::accent, 100 * 0.4 * v));
        g.setColorAt(1.0, Qt::transparent);
        p.setRenderHint(QPainter::Antialiasing);
        p.fillRect(rect(), g);
    }

    const RootShell& shell_;
    mutable kit::PaintCache aurora_;
    quint64 theme_ = 0;
    // Mutable, like the cache and the generation, because the const paint and query methods bring
    // them up to date.
    mutable Look look_;
    mutable quint64 generation_ = 0;
};

// status_ is read through deps_, not the moved-from parameter, which relies on deps_ being
// declared before status_.
RootShell::RootShell(RootShellDeps deps, QWidget* parent)
    : QWidget(parent), deps_(std::move(deps)), status_(deps_.connection.connectionState().status) {
    setAttribute(Qt::WA_OpaquePaintEvent);
    deps_.log.logInfo(
        QStringLiteral("App"),
        QStringLiteral("Brenlow v%1 started (windows)").arg(QLatin1StringView(foundation::kAppVersion)));

    glowAnim_.setDuration(600);
    glowAnim_.setEasingCurve(glowEaseOutCubic());
    // The callback uses body_, which is created further down; the animation is therefore not
    // started before the end of the constructor.
    connect(&glowAnim_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        glowLevel_ = v.toDouble();
        body_->update();
    });
    // Ticks of an invisible glow cause no repaint.
    connect(&pulse_, &PulseClock::ticked, this, [this] {
        if (glowLevel_ >= kGlowVisibleLevel) body_->update();
    });

    // The shell context stays empty here, since context() captures snack_; it is filled in once
    // the snack bar exists.
    tabArgs_ = TabArgs{deps_.language, [this] { selectPage(1); }, {}};

    body_ = new ShellBackdrop(*this, this);
    auto* column = new QVBoxLayout(body_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    titleBar_ = new chrome::TitleBar(body_);
    column->addWidget(titleBar_);
    auto* area = new QWidget(body_);
    contentStack_ = new QStackedLayout(area);
    contentStack_->setContentsMargins(0, 0, 0, 0);
    column->addWidget(area, 1);

    loginArea_ = new QScrollArea(area);
    loginArea_->setFrameShape(QFrame::NoFrame);
    loginArea_->setWidgetResizable(true);
    // Neither the viewport nor the scroll area fills its background, so that the backdrop shows
    // through around the form.
    loginArea_->viewport()->setAutoFillBackground(false);
    loginArea_->setAutoFillBackground(false);
    loginArea_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    contentStack_->addWidget(loginArea_);

    tabsHost_ = new QWidget(area);
    // The bottom bar floats over the tabs and is not part of tabStack_, so it is placed by hand at
    // each resize of the host.
    tabsHost_->installEventFilter(this);
    tabStack_ = new QStackedLayout(tabsHost_);
    tabStack_->setContentsMargins(0, 0, 0, 0);
    const auto lang = deps_.language;
    navBar_ = new chrome::BottomNavBar(
        {lang.pick(QStringLiteral("连接"), QStringLiteral("CONNECT")), lang.pick(QStringLiteral("订阅"), QStringLiteral("PLAN")),
         lang.pick(QStringLiteral("账户"), QStringLiteral("ACCOUNT"))},
        {chrome::Glyph::connect, chrome::Glyph::plan, chrome::Glyph::account}, [this](int j) { selectPage(j); },
        tabsHost_);
    contentStack_->addWidget(tabsHost_);

    const account::AccountState account = deps_.account.accountState();
    auto* indicator = new chrome::BootstrapIndicator(false);
    overlay_ = new chrome::BusyOverlay(deps_.clock, shellBusy(account), indicator, body_, 700, this);
    // Whichever of the two paints first is the first frame (the opaque body hides this widget).
    indicator->installEventFilter(this);
    body_->installEventFilter(this);
    snack_ = new screens::SnackBar(deps_.clock, this);
    tabArgs_.shell = context();

    // Subscribed after the widgets are made, because the callbacks use the overlay, the backdrop
    // and the stacks.
    deps_.connection.watch(this, [this] { onConnectionChanged(); });
    deps_.account.watch(this, [this] { onAccountChanged(); });
    if (deps_.watchNodeList) deps_.watchNodeList(this, [this] { refreshContent(); });

    // A connection that is already up (or on its way) gets its glow from 0 on the first build.
    animateGlowTo(glowLevelFor(status_));
    // Behind the start-up indicator the content is not seen: built after the first frame (the
    // login page alone loads fonts and lays out a form), so that the window shows sooner.
    if (overlay_->showingIndicator())
        afterFirstFrame([this] { refreshContent(); });
    else
        refreshContent();
}

RootShell::~RootShell() = default;

// The message callback holds a weak pointer, so a tab or dialog that still has its copy after the
// snack bar is gone does nothing with it.
screens::ShellContext RootShell::context() {
    QPointer<screens::SnackBar> snack = snack_;
    return screens::ShellContext{this, deps_.language, [snack](const QString& m, qint64 ms) {
                                     if (snack) snack->showMessage(m, ms);
                                 }};
}

bool RootShell::showingIndicator() const { return overlay_->showingIndicator(); }

QWidget* RootShell::tab(int index) const { return index >= 0 && index < 3 ? tabs_[index].data() : nullptr; }

// The fill covers the whole widget, as WA_OpaquePaintEvent demands.
void RootShell::paintEvent(QPaintEvent*) {
    QPainter(this).fillRect(rect(), kit::color(kit::AppPalette::background));
    runStartupOnce();
}

void RootShell::resizeEvent(QResizeEvent* e) {
    // The overlay is sized by hand to the whole shell, and the snack bar is raised again to stay
    // above it.
    overlay_->setGeometry(rect());
    snack_->raise();
    QWidget::resizeEvent(e);
}

// Watches the tab host for resizes, and the indicator and the backdrop for their first paint.
// Events are observed and not consumed, so the watched widgets still handle them.
bool RootShell::eventFilter(QObject* watched, QEvent* event) {
    if (watched == tabsHost_ && event->type() == QEvent::Resize) placeNavBar();
    if (event->type() == QEvent::Paint && watched != tabsHost_) runStartupOnce();
    return QWidget::eventFilter(watched, event);
}

void RootShell::placeNavBar() {
    navBar_->setGeometry(0, tabsHost_->height() - kBottomBarHeight, tabsHost_->width(), kBottomBarHeight);
    navBar_->raise();
}

// The index is kept even while the login page shows, and showTabs applies it later. For example,
// selectPage(2) before signing in makes ACCOUNT the tab that opens afterwards.
void RootShell::selectPage(int index) {
    if (index == pageIndex_) return;
    pageIndex_ = index;
    navBar_->setIndex(index);
    if (content_ == Content::tabs) {
        if (QWidget* t = tabs_[std::clamp(index, 0, 2)]) tabStack_->setCurrentWidget(t);
        // QStackedLayout raises the page it makes current, which would cover the bar.
        navBar_->raise();
    }
}

void RootShell::syncBackgroundAnimation(ConnectionStatus status) {
    // The qualifier picks the free function; unqualified, the name would find this method.
    root::syncBackgroundAnimation(pulse_, status);
    body_->amplitude = pulseAmplitudeFor(status);
}

// Notices that leave the status alone end early. The tray menu depends on connected or not, so it
// is rebuilt for connecting to connected, but not for disconnected to connecting.
void RootShell::onConnectionChanged() {
    const ConnectionStatus previous = status_;
    status_ = deps_.connection.connectionState().status;
    if (previous == status_) return;
    syncBackgroundAnimation(status_);
    animateGlowTo(glowLevelFor(status_));
    const bool wasConnected = previous == ConnectionStatus::connected;
    const bool isConnected = status_ == ConnectionStatus::connected;
    if (wasConnected != isConnected && deps_.tray) {
        if (auto rebuilt = deps_.tray->rebuildTrayMenu(); !rebuilt)
            deps_.log.logError(QStringLiteral("Tray"), QStringLiteral("update menu failed: ") + rebuilt.error());
    }
}

// A new target starts from the level reached so far, so the glow does not jump: turned back at
// 0.05 on the way to 0.1, it fades from 0.05 to 0. The same target again leaves a running fade
// alone. The exact comparison works because the targets are the constants of glowLevelFor.
void RootShell::animateGlowTo(double target) {
    if (target == glowTarget_) return;
    glowTarget_ = target;
    glowAnim_.stop();
    glowAnim_.setStartValue(glowLevel_);
    glowAnim_.setEndValue(target);
    glowAnim_.start();
}

void RootShell::onAccountChanged() {
    overlay_->setBusy(shellBusy(deps_.account.accountState()));
    refreshContent();
}

void RootShell::refreshContent() {
    const bool login = screens::needsLogin(deps_.account.accountState());
    const Content next = login ? Content::login : Content::tabs;
    // content_ starts as login, so without contentBuilt_ a first call that needs the login page
    // would look like no change and build nothing. The check also makes the call deferred to the
    // first frame harmless if an account change has already built the content.
    if (contentBuilt_ && next == content_) return;
    contentBuilt_ = true;
    content_ = next;
    if (login)
        showLogin();
    else
        showTabs();
}

void RootShell::showLogin() {
    // The tabs hold the account's data: they go with the sign-out. Deleted from the event loop,
    // since this may run inside one of their own calls.
    for (auto& t : tabs_)
        if (t) {
            // Hidden now because deletion waits for the event loop. The pointer is cleared at once
            // so that showTabs builds a new tab even while the old one still exists.
            t->hide();
            t->deleteLater();
            t = nullptr;
        }
    // An existing login page is kept, with what was typed into it; a new one is built after
    // showTabs has dropped the last.
    if (!login_ && deps_.loginPage) {
        auto* holder = new QWidget;
        auto* v = new QVBoxLayout(holder);
        v->setContentsMargins(16, 0, 16, 16);
        // The stretches above and below centre the form vertically.
        v->addStretch(1);
        login_ = deps_.loginPage(holder, tabArgs_);
        if (login_) v->addWidget(login_);
        v->addStretch(1);
        loginArea_->setWidget(holder);
        // Has to follow setWidget, which turns the widget's background fill on.
        loginArea_->widget()->setAutoFillBackground(false);
    }
    contentStack_->setCurrentWidget(loginArea_);
}

void RootShell::showTabs() {
    // The login page (and what was typed into it) goes once signed in.
    if (QWidget* holder = loginArea_->takeWidget()) {
        holder->hide();
        holder->deleteLater();
    }
    // Cleared without waiting for the deletion, so that a quick sign-out builds a new page instead
    // of keeping the one about to go.
    login_ = nullptr;
    // The order has to match the page indexes: 0 connect, 1 plan, 2 account.
    const TabFactory* factories[3] = {&deps_.connectTab, &deps_.planTab, &deps_.accountTab};
    for (int i = 0; i < 3; ++i) {
        // Tabs that exist are kept and a missing factory leaves its slot null, which the later
        // uses check for.
        if (tabs_[i] || !*factories[i]) continue;
        tabs_[i] = (*factories[i])(tabsHost_, tabArgs_);
        if (tabs_[i]) tabStack_->addWidget(tabs_[i]);
    }
    if (QWidget* t = tabs_[std::clamp(pageIndex_, 0, 2)]) tabStack_->setCurrentWidget(t);
    navBar_->setIndex(pageIndex_);
    contentStack_->setCurrentWidget(tabsHost_);
    // Comes after the page is made current, since that raised the page over the bar.
    placeNavBar();
}

bool RootShell::isConnectedForTray() const {
    return deps_.connection.connectionState().status == ConnectionStatus::connected;
}

// Starts a connection only for a signed-in account with a running subscription. Otherwise it
// selects the page where the user can go on: ACCOUNT (2) when a login is needed, PLAN (1) when the
// subscription has expired.
void RootShell::connectFromTray() {
    const account::AccountState account = deps_.account.accountState();
    if (screens::needsLogin(account)) {
        selectPage(2);
        return;
    }
    if (screens::isSubscriptionExpired(account, deps_.clock.wallMs())) {
        selectPage(1);
        return;
    }
    deps_.connection.connect();  // started; the window is not shown
}

Task<void> RootShell::onTrayDisconnect() { return deps_.connection.disconnect(); }

void RootShell::runStartupOnce() {
    if (startupScheduled_) return;
    // Set before queueing, because the shell, the backdrop and the indicator can all report a
    // paint before the queued call runs.
    startupScheduled_ = true;
    // After the first frame has gone out.
    QMetaObject::invokeMethod(
        this,
        [this] {
            // The list is moved out first, so an action that calls afterFirstFrame does not change
            // the vector being looped over. These actions run before the start-up, so deferred
            // content is built by then.
            for (auto& action : std::exchange(firstFrameActions_, {})) action();
            startup_ = runShellStartup(startupSteps(), deps_.clock, deps_.log);
        },
        Qt::QueuedConnection);
}

// The steps run across awaits and the tray keeps its callbacks, so they hold a weak pointer and
// check it at each call instead of capturing `this`. A hook that is not set leaves its step empty,
// and runShellStartup skips it.
StartupSteps RootShell::startupSteps() {
    QPointer<RootShell> self = this;
    StartupSteps s;
    s.mounted = [self] { return !self.isNull(); };
    s.syncAnimation = [self] {
        if (self) self->syncBackgroundAnimation(self->deps_.connection.connectionState().status);
    };
    if (deps_.startUpdateCheck) {
        // Works in two stages: calling the step starts the check at once, and the function it
        // returns shows the prompt later. If the shell is gone by then the answer is false, which
        // the sequence reads as no mandatory update.
        s.startUpdateCheck = [self, start = deps_.startUpdateCheck]() -> UpdatePrompt {
            UpdatePromptFor prompt = start();
            if (!prompt) return {};
            return [self, prompt]() -> Task<std::expected<bool, QString>> {
                if (!self) return Task<std::expected<bool, QString>>::ready(false);
                return prompt(self->context());
            };
        };
    }
    s.cleanupStaleProxy = deps_.cleanupStaleProxy;
    if (deps_.tray) {
        s.initTray = [self, tray = deps_.tray]() -> std::expected<void, QString> {
            tray->initTray(tray::TrayCallbacks{
                .isConnected = [self] { return self && self->isConnectedForTray(); },
                .connect =
                    [self] {
                        if (self) self->connectFromTray();
                    },
                .disconnect = [self]() -> Task<void> { return self ? self->onTrayDisconnect() : Task<void>::ready(); },
            });
            return {};
        };
    }
    if (deps_.ensurePrivacyNoticeAccepted) {
        s.ensurePrivacyNoticeAccepted = [self, ask = deps_.ensurePrivacyNoticeAccepted] {
            // False counts as declined, so the sequence ends without initialising the account.
            if (!self) return Task<std::expected<bool, QString>>::ready(false);
            return ask(self->context());
        };
    }
    // Captures the port itself and not the shell, so the port has to outlive the start-up.
    AccountPort* account = &deps_.account;
    s.initAccount = [account] { return account->initAccount(); };
    return s;
}

}  // namespace brenlow::shell::root
