/*
 * Records what the shell asks of its window, tray icon, connection and account, and lets a test
 * play the other side. Requests end up in public counters, flags and copies that the test reads
 * directly. In the other direction the test calls a stored handler, or calls set(), which stores
 * the new state before it runs the watchers, so a watcher reading the port sees the new value.
 * Connection and account requests finish at once with a ready task; a Gate takes their place where
 * a step has to stay pending.
 */
#pragma once
// Stand-ins for what the shell drives: a window, a tray icon, the connection and the account,
// and a hook that answers only when the test lets it.
#include <QPointer>
#include <memory>
#include <optional>
#include <vector>

#include "account/account_state.hpp"
#include "foundation/log_service.hpp"
#include "foundation/task.hpp"
#include "shell/root/account_port.hpp"
#include "shell/screens/connection_port.hpp"
#include "shell/tray/tray_ports.hpp"

namespace brenlow::shell::testing {

// A wait the test ends with open(); until then whoever awaits it hangs.
class Gate {
  public:
    foundation::Task<void> wait() { return waitOn(state_.get()); }
    void open() {
        // The list is moved out and the flag set before any waiter resumes. A resolver may run the
        // awaiting code on the spot, and if that code waits here again it has to find the gate
        // open, not add to the list being walked.
        auto waiters = std::move(state_->waiters);
        state_->waiters.clear();
        state_->opened = true;
        for (auto& w : waiters) w(true);
    }
    bool opened() const { return state_->opened; }
    size_t waiting() const { return state_->waiters.size(); }

  private:
    struct State {
        bool opened = false;
        std::vector<std::function<void(bool)>> waiters;
    };
    // A plain pointer: the waiters' resolvers live in the state, so a frame never outlives it.
    static foundation::Task<void> waitOn(State* state) {
        // Nothing closes a gate again, so a wait that starts after open() finishes at once and is
        // not counted by waiting().
        if (state->opened) co_return;
        co_await foundation::Callback<bool>([state](foundation::Callback<bool>::Resolve r) {
            state->waiters.push_back(std::move(r));
        });
    }
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

class FakeWindow final : public tray::MainWindowPort {
  public:
    void showRestored() override {
        if (minimised) minimised = false;
        shown = true;
        ++shows;
    }
    void focus() override { ++focuses; }
    void hide() override { shown = false; }
    void minimise() override { minimised = true; }
    void applyFrameOptions() override { ++frameOptions; }
    void setClosePrevention(bool on) override { closePrevented = on; }
    void setEventListener(tray::WindowEvents e) override { events = std::move(e); }

    bool shown = true;
    bool minimised = false;
    bool closePrevented = false;
    int shows = 0;
    int focuses = 0;
    int frameOptions = 0;
    tray::WindowEvents events;
};

class FakeTrayIcon final : public tray::TrayIconPort {
  public:
    std::expected<void, QString> setIcon(const QString& path) override {
        // The path is kept even when the call then fails, so a test can see what was tried.
        iconPath = path;
        if (iconFails) return std::unexpected(QStringLiteral("icon file missing: ") + path);
        return {};
    }
    void setToolTip(const QString& text) override { toolTip = text; }
    std::expected<void, QString> setMenu(const std::vector<tray::TrayMenuItem>& items) override {
        // A refused menu still counts as a build, but the previous items stay in place.
        ++menuBuilds;
        if (menuFails) return std::unexpected(QStringLiteral("menu refused"));
        menu = items;
        return {};
    }
    void setHandlers(std::function<void()> a, std::function<void(const QString&)> item) override {
        activate = std::move(a);
        onItem = std::move(item);
    }
    bool hostAvailable() const override { return host; }

    bool iconFails = false;
    bool menuFails = false;
    bool host = true;
    QString iconPath;
    QString toolTip;
    int menuBuilds = 0;
    std::vector<tray::TrayMenuItem> menu;
    std::function<void()> activate;
    std::function<void(const QString&)> onItem;
};

class FakeConnection : public screens::ConnectionPort {
  public:
    foundation::ConnectionState connectionState() const override { return state; }
    // Counts the request and nothing more: the state stays as it is until the test calls set().
    foundation::Task<void> connect() override {
        ++connects;
        return foundation::Task<void>::ready();
    }
    foundation::Task<void> disconnect() override {
        ++disconnects;
        return foundation::Task<void>::ready();
    }
    void watch(QObject* receiver, std::function<void()> onChange) override {
        watchers.emplace_back(receiver, std::move(onChange));
    }
    void set(foundation::ConnectionStatus status) {
        // Replaces the whole state, so details left by an earlier status are gone.
        state = {status, {}, std::nullopt};
        // A receiver that has been destroyed leaves a null QPointer; its callback may refer to it
        // and is skipped.
        for (auto& [r, fn] : watchers)
            if (r) fn();
    }
    foundation::ConnectionState state;
    int connects = 0;
    int disconnects = 0;
    std::vector<std::pair<QPointer<QObject>, std::function<void()>>> watchers;
};

class FakeAccount final : public root::AccountPort {
  public:
    account::AccountState accountState() const override { return state; }
    foundation::Task<void> initAccount() override {
        ++inits;
        return foundation::Task<void>::ready();
    }
    void watch(QObject* receiver, std::function<void()> onChange) override {
        watchers.emplace_back(receiver, std::move(onChange));
    }
    void set(account::AccountState next) {
        state = std::move(next);
        for (auto& [r, fn] : watchers)
            if (r) fn();
    }
    // Sign-in and kind are set independently: ready(false) gives a signed-out state whose kind is
    // still account.
    static account::AccountState ready(bool signedIn, account::AccountKind kind = account::AccountKind::account) {
        account::AccountState s;
        s.initialized = true;
        s.status = account::AccountStatus::ready;
        s.signedIn = signedIn;
        s.kind = kind;
        return s;
    }
    account::AccountState state;
    int inits = 0;
    std::vector<std::pair<QPointer<QObject>, std::function<void()>>> watchers;
};

// The log lines of one level and tag.
inline QStringList logLines(const foundation::LogService& log, foundation::LogLevel level, const QString& tag) {
    QStringList out;
    for (const auto& e : log.snapshot())
        if (e.level == level && e.tag == tag) out << e.message;
    return out;
}

}  // namespace brenlow::shell::testing
