/*
 * Turns Qt's window and application events into plain callbacks. AppFrame passes close, minimise,
 * restore and activation to the listener the tray installs, while AppRoot reports the first frame
 * and later returns to the foreground through recordAppMount. Until a listener is set these window
 * events have no receiver, and a close that nothing prevents goes to a callback of its own.
 */
#include "shell/window/app_frame.hpp"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QVBoxLayout>
#include <QWindowStateChangeEvent>

#include "shell/window/window_setup.hpp"

namespace brenlow::shell::frame {

AppRoot::AppRoot(root::RootShellDeps shell, foundation::LogService& log,
                 std::function<void(const QString&)> recordAppMount, QWidget* parent)
    : QWidget(parent), log_(log), recordAppMount_(std::move(recordAppMount)) {
    auto* v = new QVBoxLayout(this);
    v->setContentsMargins(0, 0, 0, 0);
    shell_ = new root::RootShell(std::move(shell), this);
    v->addWidget(shell_);
    // After the first frame, while this root is still there (the shell goes with it).
    shell_->afterFirstFrame([this] {
        if (recordAppMount_) recordAppMount_(QStringLiteral("app_mount"));
    });
    // Being active already at construction counts as the first activation, so the next change from
    // inactive to active is reported. When started inactive, the sequence active, inactive, active
    // reports only the last step.
    wasActive_ = QGuiApplication::applicationState() == Qt::ApplicationActive;
    seenActive_ = wasActive_;
    connect(qApp, &QGuiApplication::applicationStateChanged, this,
            [this](Qt::ApplicationState state) { onApplicationStateChanged(state); });
}

void AppRoot::onApplicationStateChanged(Qt::ApplicationState state) {
    const bool active = state == Qt::ApplicationActive;
    // The first activation is the start, not a return.
    if (active && !wasActive_ && seenActive_) {
        log_.logInfo(QStringLiteral("App"), QStringLiteral("back to foreground"));
        if (recordAppMount_) recordAppMount_(QStringLiteral("foreground"));
    }
    wasActive_ = active;
    seenActive_ = seenActive_ || active;
}

AppFrame::AppFrame(root::RootShellDeps shell, foundation::LogService& log,
                   std::function<void(const QString&)> recordAppMount, QWidget* parent)
    : QWidget(parent, appWindowFlags()) {
    setWindowTitle(QStringLiteral("Brenlow"));
    auto* v = new QVBoxLayout(this);
    v->setContentsMargins(0, 0, 0, 0);
    root_ = new AppRoot(std::move(shell), log, std::move(recordAppMount), this);
    v->addWidget(root_);
}

void AppFrame::showRestored() {
    if (isMinimized())
        showNormal();
    else
        show();
}

void AppFrame::focus() {
    raise();
    activateWindow();
}

void AppFrame::applyFrameOptions() {
    // Changing the flags of a shown window hides it: only when they differ.
    if (windowFlags() != appWindowFlags()) {
        // Read before setWindowFlags, which hides the window; one that was not visible stays that
        // way.
        const bool shown = isVisible();
        setWindowFlags(appWindowFlags());
        if (shown) show();
    }
    setMinimumSize(WindowOptions::minimumSize);
}

void AppFrame::closeEvent(QCloseEvent* e) {
    if (closePrevention_) {
        // Ignoring the event keeps the window open; the listener then decides whether to hide or
        // minimise it.
        e->ignore();
        if (events_.close) events_.close();
        return;
    }
    e->accept();
    if (unpreventedClose_) unpreventedClose_();
}

void AppFrame::changeEvent(QEvent* e) {
    if (e->type() == QEvent::WindowStateChange) {
        const auto* change = static_cast<QWindowStateChangeEvent*>(e);
        // Only a change of the minimised bit counts: maximised to minimised gives was = false and
        // is = true and fires minimise, while normal to maximised fires neither callback.
        const bool was = change->oldState() & Qt::WindowMinimized;
        const bool is = windowState() & Qt::WindowMinimized;
        if (is && !was && events_.minimise) events_.minimise();
        if (was && !is && events_.restore) events_.restore();
    }
    QWidget::changeEvent(e);
}

bool AppFrame::event(QEvent* e) {
    // The activation is only observed here; QWidget still handles the event.
    if (e->type() == QEvent::WindowActivate && events_.focus) events_.focus();
    return QWidget::event(e);
}

}  // namespace brenlow::shell::frame
