// The account screens' decisions without a window: the checks and their order, the texts, the
// e-mail code cooldown on a manual clock, the invite prefill and the invite card's values.
#include <gtest/gtest.h>

#include "foundation/clock.hpp"
#include "foundation/preference_store.hpp"
#include "shell/screens/account/account_tab_model.hpp"
#include "shell/screens/account/cancel_account_controller.hpp"
#include "shell/screens/account/invite_card_model.hpp"
#include "shell/screens/account/register_controller.hpp"
#include "shell/screens/account/reset_password_controller.hpp"
#include "testing/qt_gtest.hpp"

namespace brenlow::shell::screens {
namespace {

using account::AccountError;
using account::AccountResult;
using account::AccountState;
using account::EmailWhitelist;
using foundation::AppLanguage;
using foundation::Callback;
using foundation::Task;

// The flag is the language's Chinese switch: false picks the English text, true the Chinese one.
const AppLanguage kEnglish{false};
const AppLanguage kChinese{true};

// Names the expectation for input that passes, so those rows stand out from the rows carrying an
// error text.
std::optional<QString> none() {
    return std::nullopt;
}

// Several rows break two fields at once, so the expected text shows which check ran first. The
// order pinned here is e-mail present, e-mail format, domain, code present, code length, password
// present, password strength, confirmation. Moving a check in checkRegistration changes which
// message the user sees first.
TEST(AccountFormRules, RegistrationChecksInOrder) {
    const EmailWhitelist open;
    const EmailWhitelist listed{true, {QStringLiteral("mail.example")}};
    // Padding and capitals are deliberate: this input passes against the whitelist entry
    // mail.example, so the checks must trim the e-mail and the code and ignore case in the domain.
    // The empty invite code passes because an invite is optional.
    const RegisterInput good{" Me@Mail.Example ", " 123456 ", "", "pass1234", "pass1234"};
    // Works on a copy of the good input, so a row differs from it by its own change and rows
    // cannot affect one another.
    auto with = [&](auto change) {
        RegisterInput in = good;
        change(in);
        return in;
    };
    struct Case {
        RegisterInput input;
        EmailWhitelist whitelist;
        std::optional<QString> en;
    };
    // The two strength rows fail for different reasons: abcdefgh has eight characters but no
    // digit, while abc1234 has letters and digits but seven characters.
    const std::vector<Case> cases{
        {good, listed, none()},
        {with([](auto& i) { i.email = "someone@elsewhere.example"; }), open, none()},
        {with([](auto& i) {
             i.email = "   ";
             i.code = "";
         }),
         open, "Email is required"},
        {with([](auto& i) {
             i.email = "me@mail";
             i.code = "";
         }),
         open, "Invalid email format"},
        {with([](auto& i) {
             // The domain after the at sign must equal a listed one. A subdomain of mail.example
             // does not match, and this is reported before the empty code.
             i.email = "me@sub.mail.example";
             i.code = "";
         }),
         listed, "Email domain is not allowed. Use: @mail.example"},
        {with([](auto& i) {
             i.code = "  ";
             i.password = "";
         }),
         open, "Email code is required"},
        {with([](auto& i) { i.code = "12345"; }), open, "Enter the 6-digit verification code"},
        {with([](auto& i) { i.code = "1234567"; }), open, "Enter the 6-digit verification code"},
        {with([](auto& i) {
             // A password of four spaces counts as missing, and this is reported before the
             // differing confirmation.
             i.password = "    ";
             i.confirm = "x";
         }),
         open, "Password is required"},
        {with([](auto& i) { i.password = i.confirm = "abcdefgh"; }), open,
         "Password must be at least 8 characters with both letters and numbers"},
        {with([](auto& i) { i.password = i.confirm = "abc1234"; }), open,
         "Password must be at least 8 characters with both letters and numbers"},
        {with([](auto& i) { i.confirm = "pass12345"; }), open, "Passwords do not match"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(checkRegistration(c.input, c.whitelist, kEnglish), c.en)
            << c.input.email << "/" << c.input.code;
    // With more than one allowed domain the message lists them in whitelist order, each with an at
    // sign, joined by a comma and a space.
    const EmailWhitelist two{true, {QStringLiteral("a.example"), QStringLiteral("b.example")}};
    EXPECT_EQ(checkRegisterEmail("x@c.example", two, kChinese),
              QStringLiteral("邮箱后缀不在白名单内，请使用：@a.example, @b.example"));
    EXPECT_EQ(checkRegistration(with([](auto& i) { i.code = "12"; }), open, kChinese),
              QStringLiteral("请输入 6 位数字验证码"));
}

// The reset form takes an e-mail or an account name: a value without an at sign passes as a name,
// while me@mail has one and must then be a full address. Unlike registration, the code is not held
// to six digits.
TEST(AccountFormRules, ResetAndCancelChecksInOrder) {
    struct Case {
        QString value;
        ResetInput input;
        std::optional<QString> en;
    };
    const ResetInput good{"", "12345", "pass1234", "pass1234"};  // five digits: only emptiness counts
    const std::vector<Case> cases{
        {"me@mail.example", good, none()},
        {"alice", good, none()},  // an account name without an at sign
        {"", good, "Please enter your email"},
        {"me@mail", good, "Invalid email format"},
        {"alice", {"", " ", "pass1234", "pass1234"}, "Email code is required"},
        {"alice", {"", "1", "  ", "  "}, "Password is required"},
        {"alice",
         {"", "1", "password", "password"},
         "Password must be at least 8 characters with both letters and numbers"},
        {"alice", {"", "1", "pass1234", "pass4321"}, "Passwords do not match"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(checkPasswordReset(c.value, c.input, kEnglish), c.en) << c.value;
    EXPECT_EQ(checkPasswordReset("", good, kChinese), QStringLiteral("请输入邮箱号"));

    // The empty password and the differing confirmation are wrong here too, so the e-mail check
    // must come first.
    EXPECT_EQ(checkCancelAccount({"  ", "", "x"}, kEnglish), QStringLiteral("Email is required"));
    EXPECT_EQ(checkCancelAccount({"me@mail.example", "", ""}, kEnglish),
              QStringLiteral("Password is required"));
    // One-letter passwords get as far as the comparison, so the cancel form applies no strength
    // rule. The password is an existing one, and the service judges it.
    EXPECT_EQ(checkCancelAccount({"me@mail.example", "a", "b"}, kChinese), QStringLiteral("两次密码不一致"));
    EXPECT_EQ(checkCancelAccount({"me@mail.example", "   ", "   "}, kEnglish),
              std::nullopt);  // spaces are a password

    // With a masked address and an account name the target is fixed: whatever was typed is ignored
    // and the name goes out. The masked address is for display and could not be sent.
    ResetTarget fixed{QStringLiteral("m***@mail.example"), QStringLiteral("alice")};
    EXPECT_EQ(fixed.valueFor(" typed@mail.example "), "alice");
    // The account name alone does not fix the target. Without a masked address to show, the typed
    // e-mail is used, trimmed.
    ResetTarget noRecovery{std::nullopt, QStringLiteral("alice")};
    EXPECT_FALSE(noRecovery.fixed());
    EXPECT_EQ(noRecovery.valueFor(" typed@mail.example "), "typed@mail.example");
}

TEST(AccountFormRules, TextsOfTheTabAndTheInviteCard) {
    struct Reward {
        int hours;
        QString en, zh;
    };
    // Hours that divide evenly by 24 are shown as days: 168 / 24 = 7 and 48 / 24 = 2. 36 does not
    // divide, so it stays in hours. Zero falls back to the default of 168 hours, and one day or
    // one hour takes the singular in English.
    for (const auto& r : std::vector<Reward>{{168, "7 days", "7 天"},
                                             {24, "1 day", "1 天"},
                                             {36, "36 hours", "36 小时"},
                                             {1, "1 hour", "1 小时"},
                                             {0, "7 days", "7 天"},
                                             {48, "2 days", "2 天"}}) {
        EXPECT_EQ(
            inviteRewardText(kEnglish, r.hours),
            "When a friend downloads and registers from your link, your account gets " + r.en + " extra");
        EXPECT_EQ(inviteRewardText(kChinese, r.hours),
                  QStringLiteral("好友通过你的链接下载并注册后，你的账号有效期增加 ") + r.zh);
    }
    // None and its Chinese counterpart for an unknown code are placeholder texts the card shows in
    // place of a code. They must not end up in a link, so the plain site address comes back.
    const QString root = "https://www.site.example/";
    EXPECT_EQ(inviteLink(root, "abc123"), "https://www.site.example/?invite_code=abc123");
    EXPECT_EQ(inviteLink(root, "None"), root);
    EXPECT_EQ(inviteLink(root, "未知"), root);

    // A fresh state has no name, plan or expiry. The first two read as unknown, but a missing
    // expiry means the account does not run out.
    AccountState s;
    EXPECT_EQ(accountHeaderName(s, kEnglish), "Unknown");
    EXPECT_EQ(accountPlanText(s, kChinese), QStringLiteral("未知"));
    EXPECT_EQ(accountExpiryText(s, kEnglish), "Unlimited");
    EXPECT_EQ(accountExpiryText(s, kChinese), QStringLiteral("不限"));
    s.displayId = "  alice ";
    EXPECT_EQ(accountHeaderName(s, kEnglish), "alice");
    s.maskedRecoveryEmail = " a***@mail.example ";
    EXPECT_EQ(accountHeaderName(s, kEnglish), "a***@mail.example");  // wins over the display id
    s.planName = "  ";
    EXPECT_EQ(accountPlanText(s, kEnglish), "Unknown");
    s.planName = " Pro ";
    EXPECT_EQ(accountPlanText(s, kEnglish), "Pro");
    // The expected text comes from formatExpiry itself, so this pins which value is shown and not
    // how a date is laid out.
    s.expiredAt = 1900000000;
    EXPECT_EQ(accountExpiryText(s, kEnglish), foundation::formatExpiry(1900000000).value());

    // Zero seconds left shows the button's normal label. A running countdown shows the bare number
    // with an s, in Chinese as well.
    EXPECT_EQ(sendCodeLabel(0, kEnglish), "Send Code");
    EXPECT_EQ(sendCodeLabel(0, kChinese), QStringLiteral("发送验证码"));
    EXPECT_EQ(sendCodeLabel(41, kChinese), "41s");
}

// Starts from a trial that qualifies and changes one property at a time, so each refusal has a
// single cause.
TEST(AccountFormRules, TrialNoticeOnlyForAUsableTrial) {
    const qint64 now = 1'700'000'000;
    AccountState t;
    t.kind = account::AccountKind::trial;
    t.totalBytes = 100;
    t.usedBytes = 10;
    EXPECT_TRUE(willClaimTrial(t, now));
    // One second left is still usable, while an expiry equal to now already counts as over.
    t.expiredAt = now + 1;
    EXPECT_TRUE(willClaimTrial(t, now));
    t.expiredAt = now;
    EXPECT_FALSE(willClaimTrial(t, now));
    // Zero stands for no expiry, not for a moment long past.
    t.expiredAt = 0;
    EXPECT_TRUE(willClaimTrial(t, now));
    // Usage equal to the total means nothing is left: 100 of 100 is used up, where 10 of 100 was
    // not.
    t.usedBytes = 100;
    EXPECT_FALSE(willClaimTrial(t, now));
    // Usage goes back to zero so that the account kind is the one reason left for the refusal.
    t.usedBytes = 0;
    t.kind = account::AccountKind::account;
    EXPECT_FALSE(willClaimTrial(t, now));
}

// Account answers the test hands out when it likes.
template <class T>
struct Pending {
    // Arguments are noted at the moment of the call, before an answer exists, so a test can check
    // what was sent while the request is still open.
    std::vector<QString> calls;
    // One resolver per unanswered call, oldest first.
    std::vector<std::function<void(T)>> waiting;
    // Notes the call and returns a task that stays suspended until answer() resolves it.
    Task<T> next(QString call) {
        calls.push_back(std::move(call));
        // The coroutine takes the pointer as a parameter and captures nothing. Parameters are
        // copied into the coroutine frame, whereas captures would live in this temporary lambda,
        // which is gone once next() returns.
        return [](Pending* self) -> Task<T> {
            Callback<T> answer([self](std::function<void(T)> r) { self->waiting.push_back(std::move(r)); });
            co_return co_await answer;
        }(this);
    }
    // Completes the oldest open call, so several outstanding requests are answered in the order
    // they were made. With none waiting the test fails here instead of reading an empty vector.
    void answer(T value) {
        ASSERT_FALSE(waiting.empty());
        // The resolver leaves the list before it runs, because resuming the caller may start
        // another request and append to the same vector.
        auto r = std::move(waiting.front());
        waiting.erase(waiting.begin());
        r(std::move(value));
    }
};

// A default-constructed result holds no error, which is what success looks like for a call without
// a value.
AccountResult<void> ok() {
    return {};
}
AccountResult<void> failure(QString message) {
    return std::unexpected(AccountError{AccountError::Kind::request, std::move(message)});
}

// Everything that outlives a dialog: clock, stored preferences, pending invite code and invite
// field text. Calling open() twice on one rig therefore acts like closing the dialog and opening
// it again. The ports capture this, so the rig must outlive the controllers it hands out.
struct RegisterRig {
    foundation::ManualClock clock;
    foundation::PreferenceStore prefs;
    Pending<AccountResult<void>> sends, registrations;
    Pending<EmailWhitelist> whitelists;
    std::optional<QString> pending;
    bool locked = false;
    QString inviteField;
    int finished = 0;

    std::unique_ptr<RegisterController> open(AppLanguage lang = kEnglish) {
        RegisterPorts ports{
            .sendEmailCode = [this](QString e) { return sends.next(e); },
            .registerAccount =
                [this](QString e, QString c, std::optional<QString> i, QString p) {
                    // Joins the arguments into one string for a single comparison. An absent
                    // invite code appears as a dash, which keeps it apart from an empty one.
                    return registrations.next(e + "|" + c + "|" + i.value_or("-") + "|" + p);
                },
            .fetchEmailWhitelist = [this] { return whitelists.next("whitelist"); },
            .readPendingInviteCode = [this] { return pending; },
            .isPendingInviteCodeLocked = [this] { return locked; },
        };
        auto c = std::make_unique<RegisterController>(
            ports, clock, prefs, lang,
            RegisterController::Fields{[this] { return inviteField; },
                                       [this](const QString& t) { inviteField = t; }});
        // Connected before open(), so no signal can be missed.
        QObject::connect(c.get(), &RegisterController::finished, [this] { ++finished; });
        c->open();
        return c;
    }
};

TEST(RegisterControllerTest, CodeCooldownSurvivesReopeningAndEndsWithItsDeadline) {
    RegisterRig rig;
    auto dialog = rig.open();
    // Opening the dialog asks for the whitelist without any action by the user.
    ASSERT_EQ(rig.whitelists.calls.size(), 1u);
    rig.whitelists.answer(EmailWhitelist{true, {"mail.example"}});
    EXPECT_EQ(dialog->emailHint(), "@mail.example");

    // With the whitelist loaded, a foreign domain is refused locally and no request leaves the
    // controller.
    dialog->sendCode("me@other.example");
    EXPECT_EQ(dialog->statusText(), QStringLiteral("Email domain is not allowed. Use: @mail.example"));
    EXPECT_TRUE(rig.sends.calls.empty());

    // The address goes out trimmed and in lower case. While the request runs the button is off,
    // and the earlier domain error is cleared.
    dialog->sendCode("  Me@Mail.Example ");
    EXPECT_EQ(rig.sends.calls, std::vector<QString>{"me@mail.example"});
    EXPECT_TRUE(dialog->sendingCode());
    EXPECT_FALSE(dialog->sendCodeEnabled());
    EXPECT_FALSE(dialog->statusText().has_value());
    rig.sends.answer(ok());
    EXPECT_EQ(dialog->statusText(), QStringLiteral("Code sent. Check your email."));
    EXPECT_EQ(dialog->statusTone(), StatusTone::info);
    EXPECT_EQ(dialog->cooldownSeconds(), 60);
    // What is stored is the wall-clock deadline in milliseconds, not the seconds left. A later
    // controller can then work out the remainder however long the dialog was closed.
    EXPECT_EQ(rig.prefs.getInt(kRegisterCooldownKey), rig.clock.wallMs() + 60000);

    rig.clock.advance(20000);
    EXPECT_EQ(dialog->cooldownSeconds(), 40);
    // Closing must leave no timer behind. The countdown carries on through the stored deadline
    // alone.
    dialog->close();
    dialog.reset();
    EXPECT_EQ(rig.clock.pendingTimers(), 0);

    // The new controller reads the deadline: 60 s less the 20 s that passed leaves 40.
    auto again = rig.open();
    EXPECT_EQ(again->cooldownSeconds(), 40);
    EXPECT_FALSE(again->sendCodeEnabled());
    // 20 s and 39 s make 59, so one second is left and the key must still be there. The next
    // second reaches the deadline, which opens the button, removes the key and stops the timer.
    rig.clock.advance(39000);
    EXPECT_EQ(again->cooldownSeconds(), 1);
    EXPECT_TRUE(rig.prefs.contains(kRegisterCooldownKey));
    rig.clock.advance(1000);
    EXPECT_EQ(again->cooldownSeconds(), 0);
    EXPECT_TRUE(again->sendCodeEnabled());
    EXPECT_FALSE(rig.prefs.contains(kRegisterCooldownKey));
    EXPECT_EQ(rig.clock.pendingTimers(), 0);
}

TEST(RegisterControllerTest, PastDeadlineAndFailedRequestLeaveSendCodeOpen) {
    RegisterRig rig;
    // A deadline one millisecond in the past must not block the button or show a leftover second.
    rig.prefs.setInt(kRegisterCooldownKey, rig.clock.wallMs() - 1);
    auto dialog = rig.open(kChinese);
    EXPECT_EQ(dialog->cooldownSeconds(), 0);
    EXPECT_TRUE(dialog->sendCodeEnabled());
    // The whitelist request is still unanswered here and the address passes, so a slow whitelist
    // does not hold up Send Code.
    dialog->sendCode("me@mail.example");
    rig.sends.answer(failure("Request failed, please check your network (HTTP 502)"));
    EXPECT_EQ(dialog->statusTone(), StatusTone::error);
    EXPECT_TRUE(dialog->statusText().has_value());
    // A failed request starts no countdown, so the user can try again at once.
    EXPECT_EQ(dialog->cooldownSeconds(), 0);
    EXPECT_TRUE(dialog->sendCodeEnabled());
}

TEST(RegisterControllerTest, PendingInviteCodePrefillsOnlyABlankField) {
    RegisterRig rig;
    rig.pending = "abc123";
    rig.locked = true;
    auto first = rig.open();
    EXPECT_EQ(rig.inviteField, "abc123");
    EXPECT_TRUE(first->inviteLocked());

    // Text already in the field wins over the pending code. The lock goes with the prefill, so the
    // field stays editable although the stored code is still marked locked.
    rig.inviteField = "mine42";
    auto typed = rig.open();
    EXPECT_EQ(rig.inviteField, "mine42");
    EXPECT_FALSE(typed->inviteLocked());

    rig.inviteField.clear();
    rig.pending.reset();  // an invalid stored code reads as none
    auto without = rig.open();
    EXPECT_TRUE(rig.inviteField.isEmpty());
    EXPECT_FALSE(without->inviteLocked());
}

TEST(RegisterControllerTest, SubmitsOnceAndStaysQuietAfterClosing) {
    RegisterRig rig;
    auto dialog = rig.open();
    rig.whitelists.answer(EmailWhitelist{});
    // The e-mail and code are trimmed and a blank invite code becomes absent, but the space inside
    // the password is part of it and must survive.
    const RegisterInput input{" Me@Mail.Example ", " 246810 ", "  ", "pass 1234", "pass 1234"};
    dialog->submit(input);
    dialog->submit(input);  // a second tap while the first runs
    ASSERT_EQ(rig.registrations.calls, std::vector<QString>{"me@mail.example|246810|-|pass 1234"});
    EXPECT_TRUE(dialog->submitting());
    // A failed answer ends the submitting state, so the same input can be sent again below. No
    // finished signal is emitted, which keeps the dialog open.
    rig.registrations.answer(failure("Incorrect email verification code"));
    EXPECT_FALSE(dialog->submitting());
    EXPECT_EQ(dialog->statusText(), kEnglish.userMessageFor("Incorrect email verification code"));
    EXPECT_EQ(rig.finished, 0);

    dialog->submit(input);
    // Closed before the answer arrives: the late success must neither emit finished nor change the
    // status, so the text of the first failure is still there.
    dialog->close();
    rig.registrations.answer(ok());
    EXPECT_EQ(rig.finished, 0);
    EXPECT_EQ(dialog->statusText(), kEnglish.userMessageFor("Incorrect email verification code"));

    auto second = rig.open();
    second->submit({"me@mail.example", "246810", "ABC123", "pass1234", "pass1234"});
    // The controller passes the invite code on as typed. The list also holds the two earlier
    // submissions, hence the look at the last entry.
    EXPECT_EQ(rig.registrations.calls.back(), "me@mail.example|246810|ABC123|pass1234");
    rig.registrations.answer(ok());
    EXPECT_EQ(rig.finished, 1);
}

TEST(ResetPasswordControllerTest, FixedTargetCountdownLivesWithTheDialog) {
    foundation::ManualClock clock;
    Pending<AccountResult<void>> sends, resets;
    // The reset port takes the code before the e-mail, while ResetInput starts with the e-mail.
    // The joined strings below follow the port.
    ResetPorts ports{[&](QString e) { return sends.next(e); },
                     [&](QString c, QString e, QString p) { return resets.next(c + "|" + e + "|" + p); }};
    auto dialog = std::make_unique<ResetPasswordController>(
        ports, ResetTarget{QStringLiteral("a***@mail.example"), QStringLiteral("alice")}, clock, kEnglish);
    // Nothing was typed, as the dialog has no e-mail field for a fixed target. The account name is
    // what goes out.
    dialog->sendCode(QString());
    ASSERT_EQ(sends.calls, std::vector<QString>{"alice"});
    sends.answer(ok());
    EXPECT_EQ(dialog->statusText(), QStringLiteral("Code sent. Check your email."));
    EXPECT_EQ(dialog->cooldownSeconds(), 60);
    clock.advance(5000);
    EXPECT_EQ(dialog->cooldownSeconds(), 55);

    dialog->submit({QString(), "", "pass1234", "pass1234"});
    EXPECT_EQ(dialog->statusText(), QStringLiteral("Email code is required"));
    // The code is trimmed, and five digits are accepted here because its length is left to the
    // service.
    dialog->submit({QString(), " 12345 ", "pass1234", "pass1234"});
    ASSERT_EQ(resets.calls, std::vector<QString>{"12345|alice|pass1234"});
    resets.answer(failure("Incorrect email verification code"));
    EXPECT_EQ(dialog->statusText(), kEnglish.userMessageFor("Incorrect email verification code"));
    EXPECT_FALSE(dialog->submitting());
    // Destroying the controller without calling close() must also stop the countdown timer.
    dialog.reset();
    EXPECT_EQ(clock.pendingTimers(), 0);

    // Opened again: Send Code at once; the typed e-mail is what goes out.
    ResetPasswordController fresh(ports, ResetTarget{}, clock, kEnglish);
    EXPECT_TRUE(fresh.sendCodeEnabled());
    // Both attempts are refused locally, so the one recorded request is still that of the earlier
    // dialog.
    fresh.sendCode("  ");
    EXPECT_EQ(fresh.statusText(), QStringLiteral("Please enter your email"));
    fresh.sendCode("me@mail");
    EXPECT_EQ(fresh.statusText(), QStringLiteral("Invalid email format"));
    EXPECT_EQ(sends.calls.size(), 1u);
    int finished = 0;
    QObject::connect(&fresh, &ResetPasswordController::finished, [&] { ++finished; });
    // The e-mail is trimmed but keeps its capitals, unlike in registration, which sends it in
    // lower case.
    fresh.submit({" Me@Mail.Example ", "1", "pass1234", "pass1234"});
    EXPECT_EQ(resets.calls.back(), "1|Me@Mail.Example|pass1234");
    resets.answer(ok());
    EXPECT_EQ(finished, 1);
    EXPECT_EQ(fresh.statusText(), QStringLiteral("Success"));
}

TEST(CancelAccountControllerTest, ErrorsStayAndAClosedDialogShowsNoToast) {
    Pending<AccountResult<void>> cancels;
    CancelAccountController dialog([&](QString e, QString p) { return cancels.next(e + "|" + p); }, kEnglish);
    std::vector<QString> toasts;
    QObject::connect(&dialog, &CancelAccountController::finished,
                     [&](const QString& t) { toasts.push_back(t); });
    // Three spaces are a valid password here and reach the service unchanged, while the e-mail is
    // trimmed.
    dialog.submit({" me@mail.example ", "   ", "   "});
    ASSERT_EQ(cancels.calls, std::vector<QString>{"me@mail.example|   "});
    EXPECT_TRUE(dialog.submitting());
    cancels.answer(failure("Incorrect email or password"));
    EXPECT_EQ(dialog.errorText(), kEnglish.userMessageFor("Incorrect email or password"));
    EXPECT_FALSE(dialog.submitting());
    // A new attempt clears the previous error straight away, before its answer is in.
    dialog.submit({"me@mail.example", "pw", "pw"});
    EXPECT_FALSE(dialog.errorText().has_value());
    cancels.answer(ok());
    EXPECT_EQ(toasts, std::vector<QString>{"Account canceled"});

    CancelAccountController closing([&](QString e, QString p) { return cancels.next(e + "|" + p); },
                                    kChinese);
    QObject::connect(&closing, &CancelAccountController::finished,
                     [&](const QString& t) { toasts.push_back(t); });
    closing.submit({"me@mail.example", "pw", "pw"});
    // Closing silences the controller, not the request. The list keeps the one toast from the
    // first dialog.
    closing.close();
    cancels.answer(ok());  // the request still completes
    EXPECT_EQ(toasts.size(), 1u);
}

// The model asks for a code just for a signed-in account that is not a trial, and asks again after
// a failure or for another account. The reward loads on its own, whatever the account does.
TEST(InviteCardModelTest, CodeFollowsTheSignedInAccountAndRewardFallsBack) {
    Pending<AccountResult<std::optional<QString>>> codes;
    Pending<account::InviteConfig> rewards;
    InviteCardModel model({[&] { return codes.next("ensure"); }, [&] { return rewards.next("config"); }});
    // 168 hours is the value shown until the configuration arrives.
    EXPECT_EQ(model.rewardHours(), 168);  // loading
    AccountState out;
    model.setAccount(out);
    EXPECT_TRUE(codes.calls.empty());
    EXPECT_EQ(model.codeText(kEnglish), "None");
    EXPECT_FALSE(model.codeValid());

    // A trial counts as signed in but has no invite code to ask for, so no request is made.
    AccountState trial;
    trial.signedIn = true;
    trial.kind = account::AccountKind::trial;
    model.setAccount(trial);
    EXPECT_TRUE(codes.calls.empty());

    AccountState me;
    me.signedIn = true;
    me.email = "me@mail.example";
    model.setAccount(me);
    ASSERT_EQ(codes.calls.size(), 1u);
    // While the request runs the code reads as unknown. None is kept for the case where there is
    // no account to have a code.
    EXPECT_EQ(model.codeText(kChinese), QStringLiteral("未知"));
    // Just the message differs, so the model must recognise the account by its identity and not by
    // comparing whole states.
    me.message = "Account ready";
    model.setAccount(me);  // the same account again: no new request
    EXPECT_EQ(codes.calls.size(), 1u);
    codes.answer(std::unexpected(AccountError{AccountError::Kind::request, "boom"}));
    EXPECT_EQ(model.codePhase(), InvitePhase::failed);
    EXPECT_EQ(model.codeText(kEnglish), "Unknown");
    EXPECT_FALSE(model.codeValid());
    model.setAccount(me);  // a later state tries again
    ASSERT_EQ(codes.calls.size(), 2u);
    codes.answer(std::optional<QString>("abc123"));
    EXPECT_TRUE(model.codeValid());
    EXPECT_EQ(model.codeText(kEnglish), "abc123");

    // Another e-mail is another account: the code abc123 no longer applies and a third request
    // starts.
    AccountState other = me;
    other.email = "you@mail.example";
    model.setAccount(other);
    ASSERT_EQ(codes.calls.size(), 3u);
    model.setAccount(out);  // signed out before the answer: the late code is dropped
    codes.answer(std::optional<QString>("zzz999"));
    EXPECT_EQ(model.codeText(kEnglish), "None");

    // The reward is applied although nobody is signed in by now, and it replaces the default of
    // 168.
    rewards.answer(account::InviteConfig{36});
    EXPECT_EQ(model.rewardHours(), 36);
}

}  // namespace
}  // namespace brenlow::shell::screens
