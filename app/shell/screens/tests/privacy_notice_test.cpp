/*
 * Checks the gate that asks for agreement to the privacy notice: when it asks, what it stores and
 * what it returns. Its task stays open while the dialog is up and ends with true, false or an
 * error text; a stored acceptance makes later calls finish at once. Legal links go through a
 * scripted launcher, so a test decides which addresses open and sees which were tried. The dialog
 * tests click real widgets on a test host, and the snack bar runs on a fake clock.
 */
#include "shell/screens/privacy/privacy_notice.hpp"

#include <gtest/gtest.h>

#include <QLabel>
#include <QLayout>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include "account/session_store.hpp"
#include "screenshot.hpp"
#include "shell/kit/action_button.hpp"
#include "shell/screens/link_button.hpp"
#include "shell/screens/privacy/privacy_notice_dialog.hpp"
#include "test_host.hpp"
#include "testing/backend_env.hpp"
#include "testing/mock_backend_fixture.hpp"
#include "testing/qt_gtest.hpp"

namespace brenlow::shell::screens {
namespace {

using foundation::AppLanguage;
// Two different hosts, so a tried address shows whether the main host or the fallback was used.
const LegalPages kPages{QStringLiteral("legal.test"), QStringLiteral("mirror.test")};

// Answers from a list (true opens, false refuses), then refuses; keeps every address it was given.
class ScriptedLauncher : public platform::UrlLauncher {
  public:
    tessel::Status open(const std::string& url) override {
        tried << QString::fromStdString(url);
        const bool ok = !answers.empty() && answers.front();
        if (!answers.empty()) answers.erase(answers.begin());
        if (ok) return {};
        return std::unexpected(tessel::IoError(tessel::ErrorKind::Other, "no browser"));
    }
    // Used up from the front across calls. A leftover answer goes to the next open, so a test
    // should list no more than it will use.
    std::vector<bool> answers;
    QStringList tried;
};

TEST(LegalLinks, CandidatesByHost) {
    const struct {
        const char* address;
        // The given address comes first, unchanged. The mirror follows only when the whole host
        // matches, in any letter case, and keeps path and query, as in /privacy?x=1. A host that
        // merely begins with the known one gets no mirror, and text without a usable host gives an
        // empty list.
        QStringList expected;
    } cases[] = {
        {"https://legal.test/terms", {"https://legal.test/terms", "https://mirror.test/terms"}},
        {"https://LEGAL.test/privacy?x=1",
         {"https://LEGAL.test/privacy?x=1", "https://mirror.test/privacy?x=1"}},
        {"https://other.test/terms", {"https://other.test/terms"}},
        {"https://legal.test.evil/terms", {"https://legal.test.evil/terms"}},
        {"not an address", {}},
        {"", {}},
        {"https://", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(legalLinkCandidates(QString::fromUtf8(c.address), kPages), c.expected) << c.address;
}

TEST(LegalLinks, BuiltInFallbackLosesEverySchemePrefix) {
    // The prefix goes wherever it stands in the text, not just at the start.
    EXPECT_EQ(withoutHttpsPrefix(QStringLiteral("https://a.test https://b.test")),
              QStringLiteral("a.test b.test"));
    const LegalPages built = LegalPages::builtIn();
    // These checks compare the built-in parts with each other and name no host, so they hold when
    // the hosts change.
    EXPECT_FALSE(built.fallbackHost.isEmpty());
    EXPECT_FALSE(built.fallbackHost.contains(QStringLiteral("https:")));
    EXPECT_NE(built.fallbackHost, built.host);
    EXPECT_EQ(built.termsUrl(), QStringLiteral("https://") + built.host + QStringLiteral("/terms"));
    EXPECT_EQ(built.privacyUrl(), QStringLiteral("https://") + built.host + QStringLiteral("/privacy"));
    // value(1) gives an empty string when the list is too short, so a lost fallback fails the
    // comparison instead of reading out of range.
    EXPECT_EQ(legalLinkCandidates(built.termsUrl(), built).value(1),
              QStringLiteral("https://") + built.fallbackHost + QStringLiteral("/terms"));
}

class PrivacyNoticeTest : public ::testing::Test {
  protected:
    brenlow::testing::BackendState state;
    account::SessionStore sessions{state.prefs, *state.secrets, account::AccountDomains::fromEnvironment()};
    ScriptedLauncher launcher;
    PrivacyNotice notice{state.prefs, sessions, launcher, kPages};
    TestHost host{state.clock};

    // Looked up anew on each call and null when no dialog is open. Don't keep the result past an
    // answer, since the dialog is destroyed once the event loop runs.
    PrivacyNoticeDialog* dialog() {
        return dynamic_cast<PrivacyNoticeDialog*>(host.findChild<QWidget*>(QStringLiteral("privacy-notice")));
    }
    // Empty means the key was never written, which differs from a stored false.
    std::optional<bool> acked() const {
        return state.prefs.getBool(QString::fromLatin1(kPrivacyNoticeAckedKey));
    }
};

TEST_F(PrivacyNoticeTest, OpeningALinkFallsBackThenReports) {
    const ShellContext shell = host.context(kEn);
    // The main host refuses and the mirror opens. That counts as success, so no message appears.
    launcher.answers = {false, true};
    EXPECT_TRUE(notice.openLegalLink(shell, kPages.termsUrl()));
    EXPECT_EQ(launcher.tried, (QStringList{"https://legal.test/terms", "https://mirror.test/terms"}));
    EXPECT_TRUE(host.snack->message().isEmpty());

    launcher.tried.clear();
    // The answers are used up and this host has no mirror: one try, one refusal, then the report.
    EXPECT_FALSE(notice.openLegalLink(shell, QStringLiteral("https://other.test/x")));
    EXPECT_EQ(launcher.tried, QStringList{"https://other.test/x"});
    EXPECT_EQ(host.snack->message(), QStringLiteral("Unable to open the link, please try again later"));
    // The message lasts 4000 ms on the fake clock: still there at 3999, gone one later.
    state.clock.advance(3999);
    EXPECT_FALSE(host.snack->message().isEmpty());
    state.clock.advance(1);
    EXPECT_TRUE(host.snack->message().isEmpty());

    // A shell that is gone gets no snack bar.
    ShellContext gone = host.context(kZh);
    gone.window = nullptr;
    bool called = false;
    gone.showSnack = [&](const QString&, qint64) { called = true; };
    // The launcher refuses both hosts by now, so the call does reach the failure report; the null
    // window is what keeps showSnack from running.
    EXPECT_FALSE(notice.openLegalLink(gone, kPages.privacyUrl()));
    EXPECT_FALSE(called);
}

TEST_F(PrivacyNoticeTest, AgreeStoresAcceptanceAndIsNotAskedAgain) {
    host.show();
    auto first = notice.ensurePrivacyNoticeAccepted(host.context(kEn));
    // The dialog opens within the call and the task waits for a click, so both can be checked
    // before any event loop runs.
    ASSERT_FALSE(first.done());
    ASSERT_NE(dialog(), nullptr);
    QTest::qWait(30);
    shell::testing::saveScreenshot(host, QStringLiteral("screens/privacy-notice-en"));
    // A click beside the panel does not close it.
    QTest::mouseClick(dialog(), Qt::LeftButton, {}, QPoint(4, 4));
    EXPECT_FALSE(first.done());
    QTest::mouseClick(dialog()->agreeButton(), Qt::LeftButton);
    // The click ends the task at once, but the dialog goes only when the event loop runs, hence
    // the qWait before it is looked up again.
    ASSERT_TRUE(first.done());
    ASSERT_TRUE(first.result().has_value());
    EXPECT_TRUE(*first.result());
    EXPECT_EQ(acked(), std::optional<bool>(true));
    EXPECT_TRUE(host.snack->message().isEmpty());
    QTest::qWait(0);
    EXPECT_EQ(dialog(), nullptr);

    auto second = notice.ensurePrivacyNoticeAccepted(host.context(kEn));
    ASSERT_TRUE(second.done());
    EXPECT_EQ(second.result(), (std::expected<bool, QString>(true)));
    EXPECT_EQ(dialog(), nullptr);
}

TEST_F(PrivacyNoticeTest, DeclineLeavesItPendingWithTheRefusal) {
    // Both rounds use the same notice. Declining stores no answer, so the second round is asked
    // again.
    for (const AppLanguage lang : {kEn, kZh}) {
        host.show();
        auto answer = notice.ensurePrivacyNoticeAccepted(host.context(lang));
        ASSERT_NE(dialog(), nullptr);
        QTest::mouseClick(dialog()->declineButton(), Qt::LeftButton);
        ASSERT_TRUE(answer.done());
        EXPECT_EQ(answer.result(), (std::expected<bool, QString>(false)));
        EXPECT_FALSE(acked().has_value());
        EXPECT_TRUE(sessions.isPrivacyNoticePending());
        EXPECT_EQ(
            host.snack->message(),
            lang.pick(QStringLiteral("请先同意隐私与服务声明后再继续使用"),
                      QStringLiteral("Please agree to the privacy and service notice before continuing")));
        QTest::qWait(30);
        shell::testing::saveScreenshot(
            host, QStringLiteral("screens/privacy-declined-") + (lang.chinese ? "zh" : "en"));
        // Clears this round's message, so the next round can't pass on an old one.
        state.clock.advance(4000);
        EXPECT_TRUE(host.snack->message().isEmpty());
    }
}

TEST_F(PrivacyNoticeTest, LinksInsideTheDialogKeepItOpen) {
    host.show();
    // The order matters: English declines and Chinese agrees. The other way round, the stored
    // acceptance would leave the second round without a dialog.
    for (const AppLanguage lang : {kEn, kZh}) {
        const QString suffix = lang.chinese ? QStringLiteral("zh") : QStringLiteral("en");
        launcher.tried.clear();
        auto answer = notice.ensurePrivacyNoticeAccepted(host.context(lang));
        ASSERT_NE(dialog(), nullptr);
        EXPECT_EQ(dialog()->addresses()->text(),
                  QStringLiteral("https://legal.test/terms\nhttps://legal.test/privacy"));
        EXPECT_EQ(dialog()->termsLink()->label(),
                  lang.pick(QStringLiteral("查看服务条款"), QStringLiteral("View Terms")));
        EXPECT_EQ(dialog()->privacyLink()->label(),
                  lang.pick(QStringLiteral("查看隐私政策"), QStringLiteral("View Privacy Policy")));
        if (lang.chinese) {
            QTest::qWait(30);
            shell::testing::saveScreenshot(host, QStringLiteral("screens/privacy-notice-zh"));
        }
        // One refusal for each host, so the link fails completely and the message appears while
        // the dialog is still open.
        launcher.answers = {false, false};
        QTest::mouseClick(dialog()->privacyLink(), Qt::LeftButton);
        EXPECT_EQ(launcher.tried, (QStringList{"https://legal.test/privacy", "https://mirror.test/privacy"}));
        EXPECT_EQ(host.snack->message(),
                  lang.pick(QStringLiteral("无法打开链接，请稍后重试"),
                            QStringLiteral("Unable to open the link, please try again later")));
        QTest::qWait(30);
        shell::testing::saveScreenshot(host, QStringLiteral("screens/privacy-link-failed-") + suffix);
        // A failed link is no answer: the task keeps waiting and the dialog stays.
        EXPECT_FALSE(answer.done());
        ASSERT_NE(dialog(), nullptr);
        EXPECT_TRUE(dialog()->isVisible());
        // One answer is enough, as the main host opens and the mirror is not tried.
        launcher.answers = {true};
        QTest::mouseClick(dialog()->termsLink(), Qt::LeftButton);
        EXPECT_EQ(launcher.tried.back(), QStringLiteral("https://legal.test/terms"));
        // Lets the message about the failed link run out before the dialog is answered.
        state.clock.advance(4000);
        // Declined first: asked again next time; then agreed.
        QTest::mouseClick(lang.chinese ? dialog()->agreeButton() : dialog()->declineButton(), Qt::LeftButton);
        // The language doubles as the expected answer: false for English, which declined, and true
        // for Chinese, which agreed.
        EXPECT_EQ(answer.result(), (std::expected<bool, QString>(lang.chinese)));
        QTest::qWait(0);
        state.clock.advance(4000);
    }
    EXPECT_EQ(acked(), std::optional<bool>(true));
}

// The notice, 12, the links, 10, the addresses: the body takes the height its text needs at the
// dialog's width, with no room left over between its parts.
TEST_F(PrivacyNoticeTest, BodyKeepsTheGapsOfTheNotice) {
    host.show();
    for (const AppLanguage lang : {kEn, kZh}) {
        SCOPED_TRACE(lang.chinese ? "zh" : "en");
        auto answer = notice.ensurePrivacyNoticeAccepted(host.context(lang));
        ASSERT_NE(dialog(), nullptr);
        QTest::qWait(30);
        QScrollArea* area = dialog()->bodyArea();
        QWidget* body = area->widget();
        // Relies on the notice text being the first item of the body's layout.
        QWidget* text = body->layout()->itemAt(0)->widget();
        QLabel* addresses = dialog()->addresses();
        // Wrapped text needs a height that depends on its width, so it is measured at the width it
        // really has.
        EXPECT_EQ(text->height(), text->heightForWidth(text->width()));
        // What a person sees: from the text to the first link, and from the last link to the
        // addresses' first line.
        int linksTop = body->height(), linksBottom = 0;
        for (QWidget* link : {static_cast<QWidget*>(dialog()->termsLink()), static_cast<QWidget*>(dialog()->privacyLink())}) {
            // Mapped into the body's coordinates, because a link's own position is relative to its
            // parent, which need not be the body.
            const QRect r(link->mapTo(body, QPoint(0, 0)), link->size());
            linksTop = std::min(linksTop, r.top());
            // QRect::bottom() is top + height - 1, so 1 is added to get the edge: a link at 100
            // with height 20 has bottom() 119 and ends at 120.
            linksBottom = std::max(linksBottom, r.bottom() + 1);
        }
        EXPECT_EQ(linksTop - (text->y() + text->height()), 12);
        EXPECT_EQ(addresses->y() - linksBottom, 10);
        EXPECT_EQ(addresses->height(), addresses->sizeHint().height());
        // 16 pixels remain between the addresses and the end of the body; more would mean the body
        // is taller than its content.
        EXPECT_EQ(body->height() - (addresses->y() + addresses->height()), 16);
        // Scrolled to the end for the picture only; the measurements above are already taken.
        area->verticalScrollBar()->setValue(area->verticalScrollBar()->maximum());
        QTest::qWait(30);
        shell::testing::saveScreenshot(host,
                                       QStringLiteral("screens/privacy-notice-end-") + (lang.chinese ? "zh" : "en"));
        // Declining ends the round without storing an acceptance, so the dialog opens again in the
        // next language.
        QTest::mouseClick(dialog()->declineButton(), Qt::LeftButton);
        ASSERT_TRUE(answer.done());
        QTest::qWait(0);
        state.clock.advance(4000);
    }
}

TEST_F(PrivacyNoticeTest, AWindowThatGoesAwayIsNoAgreement) {
    // A window of its own, so it can be destroyed while the fixture's host lives on.
    auto window = std::make_unique<TestHost>(state.clock);
    window->show();
    auto answer = notice.ensurePrivacyNoticeAccepted(window->context(kEn));
    ASSERT_FALSE(answer.done());
    // Takes the dialog away while its question is open. The task may end only through the event
    // loop, so the test waits up to 5000 ms for it.
    window.reset();
    ASSERT_TRUE(brenlow::testing::waitUntil([&] { return answer.done(); }, 5000));
    EXPECT_EQ(answer.result(), (std::expected<bool, QString>(false)));
    EXPECT_FALSE(acked().has_value());

    // Not mounted at all: no dialog, no.
    ShellContext gone = host.context(kEn);
    gone.window = nullptr;
    auto none = notice.ensurePrivacyNoticeAccepted(gone);
    // With no window to ask in, the answer is there at once, without an event loop.
    ASSERT_TRUE(none.done());
    EXPECT_EQ(none.result(), (std::expected<bool, QString>(false)));
}

TEST_F(PrivacyNoticeTest, AFailedWriteEndsWithTheFailure) {
    // The preference file's folder is a regular file, so the write cannot succeed.
    QFile blocker(state.dir.filePath("blocker"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    foundation::PreferenceStore broken(state.dir.filePath("blocker/prefs.json"));
    account::SessionStore brokenSessions{broken, *state.secrets, account::AccountDomains::fromEnvironment()};
    // The last argument agrees at once in place of the dialog, so the gate goes straight on to the
    // write.
    PrivacyNotice gate{broken, brokenSessions, launcher, kPages,
                       [](const ShellContext&) { return foundation::Task<bool>::ready(true); }};
    auto answer = gate.ensurePrivacyNoticeAccepted(host.context(kEn));
    ASSERT_TRUE(answer.done());
    // A failed write is neither yes nor no: the caller gets an error whose text names the
    // preference key.
    ASSERT_FALSE(answer.result().has_value());
    EXPECT_TRUE(answer.result().error().contains(QStringLiteral("privacy_notice_acked_v3")));
}

}  // namespace
}  // namespace brenlow::shell::screens
