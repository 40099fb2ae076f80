#pragma once
// The decisions of the cancel-account dialog: its three checks in their fixed order and the single
// submit that hands the cancellation to the account notifier (which stops a running connection
// first). A dialog closed meanwhile lets the request finish but shows nothing.
#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include "account/account_notifier.hpp"
#include "foundation/language.hpp"
#include "foundation/task.hpp"

namespace brenlow::shell::screens {

using CancelAccount =
    std::function<foundation::Task<account::AccountResult<void>>(QString email, QString password)>;

struct CancelInput {
    QString email;
    QString password;
    QString confirm;
};

// Blank e-mail, empty password (not trimmed: spaces are a password), mismatch.
std::optional<QString> checkCancelAccount(const CancelInput& input, foundation::AppLanguage language);

class CancelAccountController : public QObject {
    Q_OBJECT
  public:
    CancelAccountController(CancelAccount cancel, foundation::AppLanguage language,
                            QObject* parent = nullptr);
    ~CancelAccountController() override;

    void close() { open_ = false; }
    foundation::Task<void> submit(CancelInput input);

    bool submitting() const { return submitting_; }
    const std::optional<QString>& errorText() const { return errorText_; }
    bool isOpen() const { return open_; }

  signals:
    void changed();
    // Cancelled: the dialog closes and the toast says so.
    void finished(const QString& toast);

  private:
    CancelAccount cancel_;
    foundation::AppLanguage language_;
    bool open_ = true;
    bool submitting_ = false;
    std::optional<QString> errorText_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace brenlow::shell::screens
