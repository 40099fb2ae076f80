/*
 * Checks the sign-in rules in two layers: pure functions over account and connection state, then
 * the form object that submits a login. The rule tests walk small tables of inputs and expected
 * answers. The form tests hand the form a login function whose answer PendingLogin holds back, so
 * they can look at the form while a request is open and then finish it by hand.
 */
#include "shell/screens/login/login_form.hpp"

#include <gtest/gtest.h>

#include "shell/screens/account_predicates.hpp"
#include "test_host.hpp"
#include "testing/qt_gtest.hpp"

namespace brenlow::shell::screens {
namespace {

using account::AccountResult;
using account::AccountState;
using account::AccountStatus;
using foundation::AppLanguage;
using foundation::ConnectionStatus;

// expiredAt is in seconds, while the predicates take the current time in milliseconds. The default
// leaves the account without an expiry.
AccountState signedIn(std::optional<qint64> expiredAt = std::nullopt) {
    AccountState s;
    s.initialized = true;
    s.status = AccountStatus::ready;
    s.signedIn = true;
    s.expiredAt = expiredAt;
    return s;
}

TEST(AccountPredicates, LoginAndExpiry) {
    // Being signed in is not enough: a trial account still needs a login.
    AccountState trial = signedIn();
    trial.kind = account::AccountKind::trial;
    EXPECT_TRUE(needsLogin(AccountState{}));
    EXPECT_TRUE(needsLogin(trial));
    EXPECT_FALSE(needsLogin(signedIn()));

    const qint64 now = 1'800'000'000'000;
    // The expiry second itself counts as expired, to the millisecond.
    const struct {
        // Null, zero and negative values mean no expiry. Otherwise 1'800'000'000 s is compared as
        // 1'800'000'000'000 ms, so it has expired at now but not at now - 1.
        std::optional<qint64> expiredAt;
        qint64 nowMs;
        bool expired;
    } cases[] = {
        {std::nullopt, now, false},
        {0, now, false},
        {-5, now, false},
        {1'799'999'999, now, true},
        {1'800'000'000, now, true},
        {1'800'000'000, now - 1, false},
        {1'800'000'001, now, false},
        {1'900'000'000, now, false},
        {1, 1000, true},
        {1, 999, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isSubscriptionExpired(signedIn(c.expiredAt), c.nowMs), c.expired)
            << c.expiredAt.value_or(-1) << " at " << c.nowMs;

    // Connecting needs both a full login and a running subscription. 1'700'000'000 s lies before
    // now; the trial and the empty account have no expiry and fail on the login alone.
    EXPECT_TRUE(connectAllowed(signedIn(1'900'000'000), now));
    EXPECT_FALSE(connectAllowed(signedIn(1'700'000'000), now));
    EXPECT_FALSE(connectAllowed(trial, now));
    EXPECT_FALSE(connectAllowed(AccountState{}, now));
}

TEST(LoginPageRules, ContentBusyAndShownErrors) {
    const struct {
        ConnectionStatus status;
        // Connected gives the same content whatever this says. In the other rows it decides: true
        // gives manualLogin, false gives login.
        bool needsLogin;
        LoginContent content;
    } contents[] = {
        {ConnectionStatus::connected, true, LoginContent::connected},
        {ConnectionStatus::connected, false, LoginContent::connected},
        {ConnectionStatus::connecting, true, LoginContent::manualLogin},
        {ConnectionStatus::error, true, LoginContent::manualLogin},
        {ConnectionStatus::disconnected, false, LoginContent::login},
        {ConnectionStatus::disconnecting, false, LoginContent::login},
    };
    for (const auto& c : contents)
        EXPECT_EQ(loginContentFor(c.status, c.needsLogin), c.content)
            << connectionStatusName(c.status).toStdString();
    EXPECT_EQ(loginContentKey(LoginContent::manualLogin), QStringLiteral("manual-login"));

    AccountState s;
    EXPECT_TRUE(loginPageBusy(s));  // the initial state waits
    s.initialized = true;
    s.status = AccountStatus::loading;
    EXPECT_TRUE(loginPageBusy(s));
    // Once initialized, these statuses release the page. Error is among them, so a failed login
    // can be tried again.
    for (AccountStatus ready : {AccountStatus::idle, AccountStatus::ready, AccountStatus::error}) {
        s.status = ready;
        EXPECT_FALSE(loginPageBusy(s));
    }

    EXPECT_EQ(shownConnectionError({ConnectionStatus::error, "x", QStringLiteral("dial failed")}),
              std::optional<QString>(QStringLiteral("dial failed")));
    // Blank or absent detail shows nothing, and neither does text left over from an earlier
    // failure once the status is no longer error.
    EXPECT_FALSE(shownConnectionError({ConnectionStatus::error, "x", QStringLiteral("   ")}));
    EXPECT_FALSE(shownConnectionError({ConnectionStatus::error, "x", std::nullopt}));
    EXPECT_FALSE(shownConnectionError({ConnectionStatus::disconnected, "x", QStringLiteral("old error")}));

    // The account's error, trimmed, goes before the form's own message. A blank one falls through
    // to that message, and with neither the text is empty.
    AccountState failed;
    failed.error = QStringLiteral("  Wrong password  ");
    EXPECT_EQ(loginNoticeText(failed, QStringLiteral("Email is required")), QStringLiteral("Wrong password"));
    failed.error = QStringLiteral(" ");
    EXPECT_EQ(loginNoticeText(failed, QStringLiteral("Email is required")),
              QStringLiteral("Email is required"));
    EXPECT_EQ(loginNoticeText(AccountState{}, std::nullopt), QString());
}

TEST(LoginPageRules, FormChecksInOrder) {
    const struct {
        const char* email;
        const char* password;
        // The email is checked first, so two empty fields report the email. Spaces alone count as
        // empty, but spaces around real text are accepted.
        std::optional<LoginField> field;
    } cases[] = {
        {"", "", LoginField::email},
        {"   ", "secret", LoginField::email},
        {"me@mail.example", "", LoginField::password},
        {"me@mail.example", " \t ", LoginField::password},
        {"me@mail.example", " secret ", std::nullopt},
        {"  me@mail.example ", "x", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto problem = checkLoginForm(QString::fromUtf8(c.email), QString::fromUtf8(c.password), kEn);
        // Must stop on a mismatch: the comparison below dereferences c.field, which is empty for
        // the valid rows.
        ASSERT_EQ(problem.has_value(), c.field.has_value()) << c.email << "/" << c.password;
        if (problem) {
            EXPECT_EQ(problem->field, *c.field);
        }
    }
    EXPECT_EQ(checkLoginForm("", "", kEn)->message, QStringLiteral("Email is required"));
    EXPECT_EQ(checkLoginForm("", "", kZh)->message, QStringLiteral("请输入邮箱"));
    EXPECT_EQ(checkLoginForm("a@b.c", "", kEn)->message, QStringLiteral("Password is required"));
    EXPECT_EQ(checkLoginForm("a@b.c", "", kZh)->message, QStringLiteral("请输入密码"));
}

TEST(LoginPageRules, PulseEasesBetweenItsBounds) {
    EXPECT_DOUBLE_EQ(connectedPulseValue(0), 0.6);
    EXPECT_DOUBLE_EQ(connectedPulseValue(1), 1.0);
    EXPECT_NEAR(connectedPulseValue(0.5), 0.8, 1e-6);
    // A straight line would rise by exactly 0.04 in the first tenth, so a smaller rise shows the
    // easing.
    EXPECT_LT(connectedPulseValue(0.1) - 0.6, 0.4 * 0.1);  // slow out of the ends
    // Starts below the 0.6 minimum so that the first of the 21 samples passes; after that no
    // sample may fall below the one before.
    double last = 0;
    for (int i = 0; i <= 20; ++i) {
        const double v = connectedPulseValue(i / 20.0);
        EXPECT_GE(v, last);
        last = v;
    }
}

// A login the test answers when it likes.
struct PendingLogin {
    std::vector<std::pair<QString, QString>> calls;
    // Filled when the login coroutine reaches its callback, and replaced by the next call.
    foundation::Callback<AccountResult<void>>::Resolve resolve;
    // The returned function captures this, so the PendingLogin must outlive its use.
    LoginForm::Login fn() {
        return [this](QString email, QString password) -> foundation::Task<AccountResult<void>> {
            calls.emplace_back(email, password);
            // After this wait the body uses no captures, which matters when the form and its login
            // function are destroyed before the answer comes.
            co_return co_await foundation::Callback<AccountResult<void>>(
                [this](auto r) { resolve = std::move(r); });
        };
    }
};

TEST(LoginFormSubmit, OneRequestAtATimeWithThePasswordAsTyped) {
    PendingLogin login;
    int changes = 0;
    QStringList snacks;
    std::vector<LoginField> focused;
    LoginForm form(login.fn(), kEn,
                   {.changed = [&] { ++changes; },
                    .showSuccess = [&](const QString& m) { snacks << m; },
                    .focusField = [&](LoginField f) { focused.push_back(f); }});

    // Refused before any request: the error is set, the email gets the focus and the login
    // function is not called.
    form.submitLogin("   ", "pw");
    EXPECT_EQ(form.pageError(), std::optional<QString>("Email is required"));
    EXPECT_EQ(focused, std::vector<LoginField>{LoginField::email});
    EXPECT_TRUE(login.calls.empty());

    auto first = form.submitLogin("  me@mail.example ", "  pass 1234 ");
    // The first request is still waiting, so this call finishes at once and adds no entry to
    // calls.
    auto second = form.submitLogin("me@mail.example", "other");
    ASSERT_EQ(login.calls.size(), 1u);
    EXPECT_EQ(login.calls[0], (std::pair<QString, QString>("me@mail.example", "  pass 1234 ")));
    EXPECT_TRUE(form.submitting());
    // Starting a valid request has cleared the error of the refused one.
    EXPECT_FALSE(form.pageError());
    EXPECT_TRUE(second.done());

    // Resolving runs the waiting coroutine before it returns, so the task is done on the next line
    // without an event loop.
    login.resolve(std::unexpected(
        account::AccountError{account::AccountError::Kind::request, "Exception: Wrong password"}));
    ASSERT_TRUE(first.done());
    EXPECT_FALSE(form.submitting());
    EXPECT_EQ(form.pageError(), std::optional<QString>(kEn.userMessageFor("Exception: Wrong password")));
    EXPECT_FALSE(form.pageError()->startsWith("Exception"));
    EXPECT_TRUE(snacks.isEmpty());

    auto third = form.submitLogin("me@mail.example", "pass1234");
    // The third call stored a new resolve; an empty expected means success.
    login.resolve({});
    ASSERT_TRUE(third.done());
    EXPECT_EQ(snacks, QStringList{"Success"});
    EXPECT_FALSE(form.pageError());
    EXPECT_FALSE(form.submitting());
    // A lower bound over the refused submit and the two requests that ran, so an extra
    // notification does not fail the test.
    EXPECT_GE(changes, 5);
}

TEST(LoginFormSubmit, AFormGoneDuringTheRequestIsLeftAlone) {
    PendingLogin login;
    bool touched = false;
    auto form =
        std::make_unique<LoginForm>(login.fn(), kZh,
                                    LoginForm::Hooks{.changed = [&] { touched = true; },
                                                     .showSuccess = [&](const QString&) { touched = true; }});
    auto task = form->submitLogin("me@mail.example", "pass1234");
    // Submitting may already have called changed, so the flag is cleared to watch only what
    // happens after the form is destroyed.
    touched = false;
    auto resolve = login.resolve;
    form.reset();
    resolve({});
    // The coroutine still runs to its end, but it must not call the hooks of the destroyed form.
    EXPECT_TRUE(task.done());
    EXPECT_FALSE(touched);
}

}  // namespace
}  // namespace brenlow::shell::screens
