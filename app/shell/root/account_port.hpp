#pragma once
// What the root shell needs of the account: the one account state, word of its changes and the
// start-up initialisation. NotifierAccountPort adapts the account notifier.
#include <QObject>
#include <functional>

#include "account/account_notifier.hpp"
#include "account/account_state.hpp"
#include "foundation/task.hpp"

namespace brenlow::shell::root {

class AccountPort {
  public:
    virtual ~AccountPort() = default;
    virtual account::AccountState accountState() const = 0;
    // Not forced.
    virtual foundation::Task<void> initAccount() = 0;
    // Calls `onChange` after every state change for as long as `receiver` lives.
    virtual void watch(QObject* receiver, std::function<void()> onChange) = 0;
};

class NotifierAccountPort final : public AccountPort {
  public:
    explicit NotifierAccountPort(account::AccountNotifier& notifier) : notifier_(notifier) {}
    account::AccountState accountState() const override { return notifier_.state(); }
    foundation::Task<void> initAccount() override { return notifier_.initAccount(false); }
    void watch(QObject* receiver, std::function<void()> onChange) override {
        QObject::connect(&notifier_, &account::AccountNotifier::stateChanged, receiver,
                         [onChange = std::move(onChange)] { onChange(); });
    }

  private:
    account::AccountNotifier& notifier_;
};

}  // namespace brenlow::shell::root
