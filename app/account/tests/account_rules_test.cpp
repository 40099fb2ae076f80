/*
 * Checks the account rules that need no server: how loosely typed input is normalised, what a
 * saved session consists of, and where the device id comes from. The pure functions are run over
 * tables of input and expected value, so a new edge case is usually one more row. The session and
 * device tests use temporary preferences and secrets, and their steps build on each other, so the
 * order within those tests matters.
 */
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <boost/json/parse.hpp>

#include "account/account_state.hpp"
#include "account/device_id.hpp"
#include "account/input_rules.hpp"
#include "account/session_store.hpp"
#include "foundation/secure_values.hpp"
#include "testing/backend_env.hpp"
#include "testing/mock_backend_fixture.hpp"
#include "testing/qt_gtest.hpp"

namespace brenlow::account {
namespace {

namespace json = boost::json;
using foundation::AccountKind;

const AccountDomains kDomains{QStringLiteral("trial.example"), QStringLiteral("u.example"), QStringLiteral("g.example")};

// A null pointer stands for an absent value and "" for an empty one; the tables need both, since
// the rules may treat them differently.
std::optional<QString> opt(const char* s) { return s ? std::optional<QString>(QString::fromUtf8(s)) : std::nullopt; }

TEST(AccountRules, KindDisplayIdAndIntegers) {
    struct KindCase {
        const char* kind;
        const char* user;
        bool ghost;
        AccountKind want;
    };
    // An explicit kind is trimmed, compared without regard to case and wins over the ghost flag,
    // as "  EMAIL " shows. Without a kind, a ghost_ address counts as trial just on the trial
    // domain, and the flag decides when there is no address either.
    const KindCase kinds[] = {
        {"TriAL", nullptr, false, AccountKind::trial},
        {"  EMAIL ", nullptr, true, AccountKind::account},
        {nullptr, "ghost_abc@trial.example", false, AccountKind::trial},
        {nullptr, "ghost_abc@other.example", false, AccountKind::account},
        {nullptr, nullptr, true, AccountKind::trial},
        {"", nullptr, false, AccountKind::account},
    };
    for (const auto& c : kinds)
        EXPECT_EQ(accountKindOf(opt(c.kind), opt(c.user), c.ghost, kDomains), c.want) << (c.kind ? c.kind : "-");

    EXPECT_EQ(displayIdOf(AccountKind::account, opt("  "), opt(" me@mail.example "), kDomains), opt("me@mail.example"));
    EXPECT_EQ(displayIdOf(AccountKind::account, std::nullopt, opt("u123@u.example"), kDomains), opt("u123"));
    EXPECT_EQ(displayIdOf(AccountKind::account, std::nullopt, opt("@g.example"), kDomains), opt("@g.example"));
    EXPECT_EQ(displayIdOf(AccountKind::trial, std::nullopt, opt("x@mail.example"), kDomains), std::nullopt);
    EXPECT_EQ(displayIdOf(AccountKind::trial, opt(" Shown "), std::nullopt, kDomains), opt("Shown"));

    struct IntCase {
        const char* json;
        qint64 want;
    };
    // Numbers are cut towards zero, so 3.9 gives 3 and -3.9 gives -3, while a string has to hold a
    // whole number: " 42 " gives 42 but "4.5" gives 0.
    const IntCase ints[] = {{R"(" 42 ")", 42}, {R"("4.5")", 0}, {"3.9", 3}, {"-3.9", -3}, {"true", 0}, {"null", 0}};
    for (const auto& c : ints) {
        const json::value v = json::parse(c.json);
        EXPECT_EQ(intOf(&v), c.want) << c.json;
    }
    EXPECT_EQ(intOf(nullptr), 0);
    const json::value zero = json::parse("0");
    EXPECT_EQ(positiveIntOrNull(&zero), std::nullopt);
}

TEST(AccountRules, InputRulesWhitelistAndRewards) {
    EXPECT_TRUE(isEmailFormat("a@b.co"));
    EXPECT_FALSE(isEmailFormat("a b@c.de"));
    EXPECT_FALSE(isEmailFormat("a@b"));
    EXPECT_TRUE(isSixDigitCode("012345"));
    EXPECT_FALSE(isSixDigitCode("12345"));
    EXPECT_FALSE(isSixDigitCode("1234567"));
    // Eight characters with a letter and a digit pass; the next two lines fail for lacking a digit
    // and for having just seven characters.
    EXPECT_TRUE(meetsPasswordRule("abcdefg1"));
    EXPECT_FALSE(meetsPasswordRule("abcdefgh"));
    EXPECT_FALSE(meetsPasswordRule("abc1234"));

    // The comma-separated form is split, trimmed and lower-cased, and blanks and repeats are
    // dropped, so these four pieces leave two suffixes, equal to those of the array form.
    const auto text = parseEmailWhitelist(json::parse(R"({"email_whitelist_suffix":" Mail.example, ,other.example,mail.example"})").as_object());
    const auto list = parseEmailWhitelist(json::parse(R"({"email_whitelist_suffix":["mail.example","other.example"]})").as_object());
    EXPECT_TRUE(text.enabled);
    EXPECT_EQ(text.suffixes, list.suffixes);
    EXPECT_EQ(text.suffixes, (QStringList{"mail.example", "other.example"}));
    for (const char* off : {R"({"email_whitelist_suffix":"0"})", R"({"email_whitelist_suffix":0})",
                            R"({"email_whitelist_suffix":false})", R"({})", R"({"email_whitelist_suffix":" , "})"})
        EXPECT_FALSE(parseEmailWhitelist(json::parse(off).as_object()).enabled) << off;
    // The address is trimmed and its domain compared without regard to case, but as a whole: a
    // subdomain of a listed domain is refused. A default, disabled whitelist lets addresses
    // through.
    EXPECT_TRUE(isEmailAllowed(text, " Me@MAIL.example "));
    EXPECT_FALSE(isEmailAllowed(text, "me@sub.mail.example"));
    EXPECT_FALSE(isEmailAllowed(text, "me@"));
    EXPECT_TRUE(isEmailAllowed({}, "me@anything.example"));

    struct Reward {
        const char* json;
        int hours;
    };
    // The first positive value is used, in the order invite_trial_reward_hour, try_out_hour, then
    // 168. So "0" and "soon" fall through to the second field, -5 with no second field gives 168,
    // and 36.9 is cut to 36.
    const Reward rewards[] = {
        {R"({"invite_trial_reward_hour":"0","try_out_hour":24})", 24},
        {R"({"invite_trial_reward_hour":"soon","try_out_hour":"12"})", 12},
        {R"({"invite_trial_reward_hour":-5})", 168},
        {R"({})", 168},
        {R"({"invite_trial_reward_hour":36.9})", 36},
    };
    for (const auto& r : rewards) EXPECT_EQ(parseInviteConfig(json::parse(r.json).as_object()).rewardHours, r.hours) << r.json;
}

TEST(AccountRules, InviteCodes) {
    struct Case {
        const char* text;
        const char* want;
    };
    // Codes come back in lower case. In a link, ref is preferred over code; with no code in the
    // query, the segment after "invite" or the last path segment is tried. Five characters or a
    // hyphen make a text invalid, which is also why /a/b yields nothing.
    const Case cases[] = {
        {" AbC123 ", "abc123"},
        {"https://x.example/register?invite_code=QWE789", "qwe789"},
        {"https://x.example/?ref=zzz111&code=aaa222", "zzz111"},
        {"www.x.example/a/invite/Abc123/more", "abc123"},
        {"https://x.example/abc123", "abc123"},
        {"https://x.example/invite/abc123?code=def456", "def456"},  // the query wins over the path
        {"abc12", nullptr},
        {"abc-12", nullptr},
        {"https://x.example/a/b", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) EXPECT_EQ(InviteCodeExtractor::extract(opt(c.text)), opt(c.want)) << c.text;
    EXPECT_EQ(inviteCodeFromInstallLink(opt("https://x.example/?invite_install=1&invite=abc123")), opt("abc123"));
    EXPECT_EQ(inviteCodeFromInstallLink(opt("https://x.example/?invite=abc123")), std::nullopt);
}

TEST(SessionStore, SaveLoadAndClearEverySecretOfTheSession) {
    testing::BackendState s;
    SessionStore store(s.prefs, *s.secrets, kDomains);
    EXPECT_TRUE(store.isPrivacyNoticePending());
    s.prefs.setBool("privacy_notice_acked_v3", true);
    EXPECT_FALSE(store.isPrivacyNoticePending());

    EXPECT_FALSE(store.loadSavedSession().has_value());
    EXPECT_EQ(store.requireAuthData().error().kind, AccountError::Kind::notLoggedIn);
    // Left over from an earlier account: saving a session with a blank email has to remove it, or
    // the trial session would load with someone else's address.
    s.prefs.setString("saved_account_email", "old@mail.example");
    store.saveSession(AccountKind::trial, "Bearer a", std::nullopt, opt("  "), "tok");
    EXPECT_FALSE(s.prefs.contains("saved_account_email"));
    EXPECT_EQ(s.prefs.getString("saved_account_kind_v2"), opt("trial"));
    EXPECT_EQ(s.prefs.getBool("saved_is_ghost_account"), true);

    store.saveSession(AccountKind::account, "Bearer b", opt(" Me "), opt(" me@mail.example "), "tok2");
    auto session = store.loadSavedSession();
    ASSERT_TRUE(session.has_value());
    EXPECT_EQ(session->token, "tok2");
    EXPECT_EQ(session->authData, "Bearer b");
    EXPECT_EQ(session->email, opt("me@mail.example"));
    EXPECT_EQ(session->kind, AccountKind::account);
    EXPECT_EQ(session->displayId, opt("Me"));
    EXPECT_EQ(store.requireAuthData().value(), "Bearer b");

    // A token without its Authorization value is no session.
    foundation::SecureValues(s.prefs, *s.secrets).write("secure_auth_data", "  ");
    EXPECT_FALSE(store.loadSavedSession().has_value());

    // These entries are not written by saveSession, yet they belong to the signed-in account, so
    // clearSession has to remove them too. The privacy acknowledgement checked at the end is not
    // tied to a session and stays.
    foundation::SecureValues(s.prefs, *s.secrets).write("secure_sub_config_cache_v1", "{}");
    foundation::SecureValues(s.prefs, *s.secrets).write("last_subscribe_grant_url", "https://h/?app_grant=g");
    s.prefs.setString("fast_path_winner_tag_v2", "a");
    store.clearSession();
    for (const char* key : {"secure_token", "secure_auth_data", "secure_sub_config_cache_v1", "last_subscribe_grant_url"})
        EXPECT_EQ(s.secrets->read(key).value(), std::nullopt) << key;
    for (const char* key : {"saved_account_email", "saved_account_kind_v2", "saved_is_ghost_account",
                            "saved_account_display_id_v2", "fast_path_winner_tag_v2"})
        EXPECT_FALSE(s.prefs.contains(key)) << key;
    EXPECT_TRUE(s.prefs.contains("privacy_notice_acked_v3"));
}

// Answers `reg query` with a scripted output.
class ScriptedReg : public platform::CommandRunner {
  public:
    tessel::Result<platform::CommandOutput> run(const std::string& program, const std::vector<std::string>& args,
                                                std::chrono::milliseconds limit) override {
        // Counted so that a test can tell whether the system was asked at all. The checks below
        // pin the exact command and its 2000 ms limit.
        calls++;
        EXPECT_EQ(program, "reg");
        EXPECT_EQ(args, (std::vector<std::string>{"query", "HKLM\\SOFTWARE\\Microsoft\\Cryptography", "/v", "MachineGuid"}));
        EXPECT_EQ(limit.count(), 2000);
        platform::CommandOutput o;
        o.exit_code = exitCode;
        o.out.assign(out.begin(), out.end());
        return o;
    }
    int exitCode = 0;
    std::string out;
    int calls = 0;
};

TEST(DeviceId, StoredPlatformOrRandom) {
    testing::BackendState s;
    auto& log = foundation::LogService::instance();
    ScriptedReg reg;
    reg.out = "\r\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Cryptography\r\n    MachineGuid    REG_SZ    1234-abcd\r\n";
    DeviceIdService ids(s.prefs, log, reg);
    // The expected id is the SHA-256 of the registry value with a "windows:" prefix, as 64
    // lower-case hex digits.
    const QString want = QString::fromLatin1(
        QCryptographicHash::hash("windows:1234-abcd", QCryptographicHash::Sha256).toHex());

    // The same service instance is used throughout while the stored value changes underneath, so
    // the id has to be read from the preferences on each call.
    auto run = [&]() {
        auto task = ids.deviceId();
        EXPECT_TRUE(testing::waitUntil([&] { return task.done(); }));
        return task.result();
    };
    // Not 64 hex digits: replaced by the machine's identifier.
    s.prefs.setString("device_id", "short");
    EXPECT_EQ(run(), want);
    EXPECT_EQ(s.prefs.getString("device_id"), want);
    // Upper case is written back lower-cased, without asking the system.
    s.prefs.setString("device_id", want.toUpper());
    const int before = reg.calls;
    EXPECT_EQ(run(), want);
    EXPECT_EQ(reg.calls, before);
    EXPECT_EQ(s.prefs.getString("device_id"), want);
    // No machine identifier: 64 random hex digits, kept.
    s.prefs.remove("device_id");
    // The scripted output still holds the valid MachineGuid line, so this also checks that output
    // from a failed command is ignored.
    reg.exitCode = 1;
    const QString random = run();
    EXPECT_TRUE(QRegularExpression("^[0-9a-f]{64}$").match(random).hasMatch()) << random;
    EXPECT_NE(random, want);
    // A second call returns the same digits, which shows that the random id was stored and not
    // drawn anew.
    EXPECT_EQ(run(), random);
}

}  // namespace
}  // namespace brenlow::account
