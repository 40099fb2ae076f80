/*
 * Follows log lines from raw text to ticket: which are dropped, how secrets and addresses are
 * masked, how entries are folded, cut, split and kept in a bounded ring, and when errors lead to
 * an automatic ticket. The rule tests call the functions directly; the service tests drive a
 * `LogService` with a manual clock and a submitter that stands in for the ticket backend. Delays
 * and cooldowns run on that clock, so a test has to advance it before a scheduled ticket appears.
 * Masking has to come before cutting and splitting, and several tests are built around that order.
 * Keyword checks for start errors come last.
 */
#include "foundation/log_service.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "testing/qt_gtest.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/system/error_code.hpp>

namespace brenlow::foundation {
namespace {

namespace json = boost::json;

// A log service with its surroundings captured: echoed lines land in `console`, and the submitter
// records the ticket and reports success at once. `log` is declared last because it is given the
// clock and a callback into this object; members are destroyed in reverse order, so it goes before
// the things it uses.
struct Fixture {
    ManualClock clock;
    QStringList console;
    std::vector<std::pair<QString, QString>> tickets;  // device, message
    LogService log{clock, [this](const QString& line) { console << line; },
                   LogService::Settings{.osVersion = "10.0"}};

    Fixture() {
        // A level set in the developer's shell would change what is echoed, and the console counts
        // below assume the default.
        qunsetenv("BRENLOW_CONSOLE_LEVEL");
        log.setDiagnosticsSubmitter([this](const QString& device, const QString& msg, auto done) {
            tickets.emplace_back(device, msg);
            done(TicketOutcome{true, std::nullopt, std::nullopt});
        });
    }
    // Counts lines that contain `needle`, not occurrences within a line, so the result is how many
    // times something was echoed.
    int consoleCount(const QString& needle) const {
        int n = 0;
        for (const auto& l : console)
            n += l.contains(needle) ? 1 : 0;
        return n;
    }
};

// Rows often come in pairs that differ in one respect. "pump started" is dropped at info and kept
// at warn; an info line from a noisy tag is kept once it mentions trouble, as "read timeout on
// lane" or dialErr=2 do, while dialErr=0 is not trouble. Phases are matched as text in JSON,
// single-quoted and key=value form, so an extra space after the colon in the NodeAuto row is
// enough to keep the line.
TEST(LogRules, DropFilter) {
    struct Case {
        LogLevel level;
        const char* tag;
        const char* message;
        bool dropped;
    } cases[] = {
        {LogLevel::debug, "Conn", "anything", true},
        {LogLevel::info, "Tunnel", "pump started", true},
        {LogLevel::warn, "Tunnel", "pump started", false},
        {LogLevel::info, "Tunnel", "read timeout on lane", false},
        {LogLevel::info, "UDP", "flow opened", true},
        {LogLevel::info, "PreRank", "ranked 3", true},
        {LogLevel::info, "API", "probe result: base=1 ms=30", true},
        {LogLevel::info, "API", "using locked lowest-latency API", true},
        {LogLevel::info, "API", "probe result: handshake failed", false},
        {LogLevel::info, "App", "back to foreground", true},
        {LogLevel::info, "RegionAuto", "post-connect: region auto disabled", true},
        {LogLevel::info, "RegionAuto", "switchRegion noop for HK", true},
        {LogLevel::info, "UrlTest", R"({"phase":"start","nodeCount":3})", true},
        {LogLevel::info, "UrlTest", R"({"phase":"done","resultCount":3})", false},
        {LogLevel::info, "FastPath", R"({"phase":"pick_start_tag","tag":"a"})", true},
        {LogLevel::info, "FastPath", "phase=global_auto_pool size=3", true},
        {LogLevel::info, "FastPath", "{'phase':'cache_cold_pre_rank'}", true},
        {LogLevel::info, "FastPath", R"({"phase":"post_connect_urltest"})", false},
        {LogLevel::info, "NodeAuto", R"({"phase":"check_start"})", true},
        {LogLevel::info, "NodeAuto", R"({"phase": "check_start"})", false},
        {LogLevel::info, "ExtLog", "all good", true},
        {LogLevel::info, "ExtLog", "连接失败", false},
        {LogLevel::info, "NativeNE", "ECONNRESET seen", false},
        {LogLevel::info, "Network", "path none/other", true},
        {LogLevel::info, "Conn", "srs=missing routing eff=rule", false},
        {LogLevel::info, "Tunnel", "srs=missing routing eff=proxy_all", true},
        {LogLevel::info, "Tunnel", "stats dialErr=0 pumpDrop=0", true},
        {LogLevel::info, "Tunnel", "stats dialErr=2", false},
        {LogLevel::info, "Conn", "connected", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(logrules::shouldDrop(c.level, c.tag, c.message), c.dropped) << c.tag << " " << c.message;
}

// Many rows mark where masking must stop. "Bearer short" stays because the word is too short for a
// credential, "tokens" stays because the key has to match in full, and :80 stays while :12345
// goes. An address written as one number is masked after a scheme, before a port or after a key
// such as ip=, but left alone in running text. Removing a bracketed duration leaves the spaces on
// both sides, hence the double spaces expected.
TEST(LogRules, Sanitise) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"\x1b[31mred\x1b[0m [1;32mgreen[0m", "red green"},
        {"took [12 345.6ms] ok", "took  ok"},
        {"at 2025-03-07 09:05:01 done", "at  done"},
        {"GET /sub?token=abc123&flag=1&app_grant=xyz",
         "GET /sub?token=<redacted>&flag=1&app_grant=<redacted>"},
        {"url ?Access_Token=t1 &refresh_token=t2 &AUTH=t3 &authorization=t4",
         "url ?Access_Token=<redacted> &refresh_token=<redacted> &AUTH=<redacted> &authorization=<redacted>"},
        {"Bearer abcdefgh1234", "Bearer <redacted>"},
        {"Bearer short", "Bearer short"},
        {"authorization: a1b2c3d4e5f6 X-Sync-Token=zzzzzzzzzz",
         "authorization: <redacted> X-Sync-Token=<redacted>"},
        {"dial 10.0.0.1:443 failed", "dial * failed"},
        {"fake 198.18.3.4 used", "fake * used"},
        {"v6 fc00::1a and [2001:db8::1]:8443", "v6 * and *"},
        {"host node1.example.com:8443 down", "host * down"},
        {"leftover :12345 and :80", "leftover  and :80"},
        // A number after a quoted key is a JSON member, not a port.
        {R"({"delayMs":8000,'cachedMs':12000})", R"({"delayMs":8000,'cachedMs':12000})"},
        {"login password=hunter2 user=x; Passwd: s3cr3t",
         "login password=<redacted> user=x; Passwd: <redacted>"},
        {"cfg sub_token=t0k3n psk=\"a b\"", "cfg sub_token=<redacted> psk=<redacted>"},
        {R"(reply {"token":"abc\"123","password":12345,'secret': 'x',"tokens":2})",
         R"(reply {"token":"<redacted>","password":"<redacted>",'secret': '<redacted>',"tokens":2})"},
        {R"(body "{\"token\":\"t-1\",\"n\":2}")", R"(body "{\"token\":\"<redacted>\",\"n\":2}")"},
        {"fetch https://sub.example.com/s/AbC1_2.x?flag=1 /S/q",
         "fetch https://*/s/<redacted>?flag=1 /S/<redacted>"},
        {"Authorization: Basic dXNlcjpwYXNz", "Authorization: Basic <redacted>"},
        {R"({"Authorization":"Basic dXNlcjpwYXNz"})", R"({"Authorization":"<redacted>"})"},
        {"sent Basic dXNlcjpwYXNz", "sent Basic <redacted>"},
        {"mail alice.smith+vpn@example.org failed", "mail *@* failed"},
        {"get https://bob:pw@panel.example.com/x", "get https://*@*/x"},
        {"dial http://3232235777/ and http://0xC0A80101:80/", "dial http://*/ and http://*/"},
        {"dial 3232235777:8443, 0x7f000001 and 0xc0.0xa8.0x1.1:443", "dial *, * and *"},
        {"peer ip=3232235777 server: 167772161", "peer ip=* server: *"},
        // A bare decimal number is a count or a time as often as an address.
        {"sent 3232235777 bytes in 1234 ms", "sent 3232235777 bytes in 1234 ms"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(logrules::sanitize(c.in), QString::fromUtf8(c.out)) << c.in;
}

TEST(LogRules, SanitiseMasksLongHexRunsCookiesAndKeyHeaders) {
    // 32 digits is the shortest run that is masked; the row with 31 digits checks the other side
    // of that limit. Capital A to F in the second half show that both letter cases count as one
    // run.
    const std::string hex32 = "0123456789abcdef0123456789ABCDEF";
    const std::string hex64 = hex32 + hex32;
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        // Hexadecimal runs of 32 digits or more, anywhere: alone, inside a word, after any key.
        {"psk " + hex64 + " loaded", "psk <redacted> loaded"},
        {"id=x" + hex32 + "y", "id=x<redacted>y"},
        {"sha256:" + hex64, "sha256:<redacted>"},
        {R"({"edge":")" + hex64 + R"("})", R"({"edge":"<redacted>"})"},
        {"short " + hex32.substr(0, 31) + " kept", "short " + hex32.substr(0, 31) + " kept"},
        // Cookies, in a request or a reply, as a header line or a JSON member.
        {"Cookie: sid=abc123; theme=dark", "Cookie: <redacted>"},
        {"reply Set-Cookie: sid=abc; Path=/; HttpOnly\nnext line", "reply Set-Cookie: <redacted>\nnext line"},
        {"headers cookie:a=1\nAccept: */*", "headers cookie:<redacted>\nAccept: */*"},
        {R"({"cookie":"a=1; b=2","n":1})", R"({"cookie":"<redacted>","n":1})"},
        {R"({"Set-Cookie": "sid=x; Secure"})", R"({"Set-Cookie": "<redacted>"})"},
        // Header names that end in "key".
        {"X-Api-Key: k-123 sent", "X-Api-Key: <redacted> sent"},
        {"api-key:abc, next", "api-key:<redacted>, next"},
        {R"({"X-Goog-Api-Key":"AIzaXyz"})", R"({"X-Goog-Api-Key":"<redacted>"})"},
        {"keyboard: us layout", "keyboard: us layout"},
    };
    // A cookie header is masked to the end of its line, because its values are separated by
    // semicolons and spaces. A key header loses a single value, so " sent" and ", next" survive.
    for (const auto& c : cases)
        EXPECT_EQ(logrules::sanitize(QString::fromStdString(c.in)), QString::fromStdString(c.out)) << c.in;

    // An event's member of such a name is redacted whole.
    const auto ev = logrules::sanitizeEventFields(
        json::object{{"Cookie", "sid=1"}, {"x-api-key", "k"}, {"set-cookie", "a=b"}, {"mode", "x"}});
    // Member names match whatever their letter case: "Cookie" here, "set-cookie" below.
    EXPECT_EQ(ev.at("Cookie"), "<redacted>");
    EXPECT_EQ(ev.at("x-api-key"), "<redacted>");
    EXPECT_EQ(ev.at("set-cookie"), "<redacted>");
    EXPECT_EQ(ev.at("mode"), "x");
}

// The limit is 600 characters plus "..." for a warning; exactly 600 stays untouched, and an error
// keeps its full 2000.
TEST(LogService, TruncatesNonErrorsAfterSanitising) {
    Fixture f;
    // Letters that are no hexadecimal digits: a long run of those would be masked.
    f.log.logWarn("Conn", QString(601, 'p'));
    f.log.logWarn("Conn", QString(600, 'q'));
    f.log.logError("Conn", QString(2000, 'r'));
    // A token that straddles the cut is still recognised and redacted.
    f.log.logWarn("Check", QString(590, ' ') + "x?token=SECRETSECRET");
    auto ring = f.log.snapshot();
    ASSERT_EQ(ring.size(), 4u);
    EXPECT_EQ(ring[0].message, QString(600, 'p') + "...");
    EXPECT_EQ(ring[1].message.size(), 600);
    EXPECT_EQ(ring[2].message.size(), 2000);
    EXPECT_FALSE(ring[3].message.contains("SECRET"));
    // 590 spaces and the 8 characters of "x?token=" make 598, so the cut at 600 leaves two
    // characters of "<redacted>". Seeing "<r" shows that the mask was in place before the cut.
    EXPECT_TRUE(ring[3].message.endsWith("x?token=<r..."));
}

// Diagnostic tags carry JSON that is meant for machines, but the host and the address inside it
// must be masked like those in plain text.
TEST(LogService, DiagnosticTagsAreSanitisedToo) {
    Fixture f;
    for (const char* tag : {"FastPath", "NodeAuto", "UrlTest", "CoreLifecycle", "ConnectTrace"})
        f.log.logWarn(tag, R"({"phase":"x","resultCount":1,"server":"n1.example.com:443","ip":"10.1.2.3"})");
    for (const auto& e : f.log.snapshot()) {
        EXPECT_FALSE(e.message.contains("example.com")) << e.tag;
        EXPECT_FALSE(e.message.contains("10.1.2.3")) << e.tag;
    }
}

// Secrets in every shape that reaches the ring, by each way in: a line, an event member, a
// start-up failure; none of them survives in the ring or a ticket (the upload text is checked
// with the account tests, which build it).
TEST(LogService, SecretsReachNoLineTicketOrUpload) {
    struct Case {
        const char* text;
        const char* secret;
    } cases[] = {
        {"login failed password=hunter2", "hunter2"},
        {R"(reply {"token":"tk-77aa","ok":false})", "tk-77aa"},
        {R"(reply {"password":"pw-9911"})", "pw-9911"},
        {"fetch https://h.example/s/subTok42 failed", "subTok42"},
        {"Authorization: Basic dXNlcjpwYXNz refused", "dXNlcjpwYXNz"},
        {"account alice.smith@example.org banned", "alice.smith"},
        {"dial 3232235777:443 refused", "3232235777"},
        {"dial http://0xC0A80101/ refused", "C0A80101"},
        {"dial 10.9.8.7:443 refused", "10.9.8.7"},
    };
    // Each case gets a fresh fixture: the clock does not move here, so in a shared one the
    // cooldown for start-up failures would suppress the ticket from the second case on.
    for (const auto& c : cases) {
        Fixture f;
        f.log.logWarn("Conn", c.text);
        // The same text goes in as a direct member here and inside an object in an array below, so
        // masking has to reach nested values.
        f.log.logEvent("CoreLifecycle", json::object{{"phase", "x"}, {"detail", c.text}});
        f.log.logEvent("FastPath",
                       json::object{{"phase", "y"}, {"nodes", json::array{{json::object{{"tag", c.text}}}}}});
        f.log.reportStartupFailure(c.text, "HK 01");
        ASSERT_EQ(f.tickets.size(), 1u) << c.text;
        EXPECT_FALSE(f.tickets[0].second.contains(c.secret)) << f.tickets[0].second.toStdString();
        for (const auto& e : f.log.snapshot())
            EXPECT_FALSE(e.message.contains(c.secret)) << e.message.toStdString();
        // One line, two events and the start-up failure make four entries. The count guards the
        // loop above, which would also pass if an entry had been dropped or folded away.
        EXPECT_EQ(f.log.snapshot().size(), 4u);
    }
}

// Masking works on the event's values, so the result must still parse as JSON: durations stay
// numbers, while hosts and the numeric address become the string "*".
TEST(LogService, EventsStayJsonWithTheirNumbers) {
    Fixture f;
    json::object ev{{"phase", "switch_done"},
                    {"delayMs", 8000},
                    {"cachedMs", 12000},
                    {"cooldownMs", 30000},
                    {"server", "n1.example.com:443"},
                    {"serverIp", 3232235777LL},
                    {"login", json::object{{"password", "pw"}, {"mode", "x"}}},
                    {"hosts", json::array{"10.1.2.3", "a.example.net"}}};
    f.log.logEvent("NodeAuto", ev);
    // Long enough to be split: the pieces join to one JSON text.
    json::object big = ev;
    // The padding makes the text long enough for three pieces, and `latencyMs` is added after it
    // so that it ends up near the end of the split text.
    big["pad"] = std::string(1200, 'p');
    big["latencyMs"] = 1500;
    f.log.logEvent("CoreLifecycle", big);
    const auto ring = f.log.snapshot();
    ASSERT_EQ(ring.size(), 4u);
    QString joined;
    // Entry 0 is the short event. The others start with "chunk=i/n ", and taking what follows the
    // first space removes that prefix while keeping later spaces.
    for (std::size_t i = 1; i < ring.size(); ++i)
        joined += ring[i].message.section(' ', 1);
    for (const QString& text : {ring[0].message, joined}) {
        boost::system::error_code ec;
        const auto parsed = json::parse(text.toStdString(), ec);
        ASSERT_FALSE(ec) << text.toStdString();
        const auto& o = parsed.as_object();
        EXPECT_EQ(o.at("delayMs"), 8000);
        EXPECT_EQ(o.at("cachedMs"), 12000);
        EXPECT_EQ(o.at("cooldownMs"), 30000);
        EXPECT_EQ(o.at("server"), "*");
        // The value went in as a number; the member's name is what marks it as an address, since
        // `delayMs` and the other numbers are left alone.
        EXPECT_EQ(o.at("serverIp"), "*");
        EXPECT_EQ(json::serialize(o.at("login")), R"({"password":"<redacted>","mode":"x"})");
        EXPECT_EQ(json::serialize(o.at("hosts")), R"(["*","*"])");
    }
    // Found only if the last piece was joined too.
    EXPECT_EQ(json::parse(joined.toStdString()).as_object().at("latencyMs"), 1500);
}

TEST(LogService, FoldsQuickRepeatsAndEchoesOnce) {
    Fixture f;
    // Logs at 0, 1 and 2 s and leaves the clock at 3 s. The repeats raise the count on the first
    // entry and are not echoed again.
    for (int i = 0; i < 3; ++i) {
        f.log.logWarn("Check", "probe failed");
        f.clock.advance(1'000);
    }
    auto ring = f.log.snapshot();
    ASSERT_EQ(ring.size(), 1u);
    EXPECT_EQ(ring[0].repeatCount, 3);
    EXPECT_EQ(f.consoleCount("[WRN] [Check] probe failed"), 1);

    // Another line between: repeats add nothing to the ring.
    f.log.logWarn("Check", "other");
    // The line is no longer the newest entry, so this repeat neither adds an entry nor raises the
    // count, which stays at 3.
    f.log.logWarn("Check", "probe failed");
    ring = f.log.snapshot();
    ASSERT_EQ(ring.size(), 2u);
    EXPECT_EQ(ring[0].repeatCount, 3);
    // More than 10 s after it was last seen: a new entry.
    f.clock.advance(10'000);
    // Now at 13 s. The line was last counted at 2 s and swallowed at 3 s, so it starts afresh with
    // a count of 1.
    f.log.logWarn("Check", "probe failed");
    ring = f.log.snapshot();
    ASSERT_EQ(ring.size(), 3u);
    EXPECT_EQ(ring[2].repeatCount, 1);

    // Tunnel lines are kept at warn, echoed, never folded.
    f.log.logWarn("Tunnel", "x");
    f.log.logWarn("Tunnel", "x");
    // Three entries from before plus two Tunnel lines; folding would have left four.
    EXPECT_EQ(f.log.snapshot().size(), 5u);
    EXPECT_EQ(f.consoleCount("[WRN] [Tunnel] x"), 2);
    // An info line is not echoed at the default level.
    f.log.logInfo("Conn", "quiet");
    EXPECT_EQ(f.consoleCount("quiet"), 0);
}

TEST(LogService, IntervalsFollowTheMonotonicClock) {
    Fixture f;
    f.log.logWarn("Check", "probe failed");
    // The wall clock jumps an hour while monotonic time stands still. Measured by wall time the
    // repeat would look an hour old and become a new entry.
    f.clock.setWallMs(f.clock.wallMs() + 3'600'000);  // the user sets the system clock forward
    f.log.logWarn("Check", "probe failed");
    ASSERT_EQ(f.log.snapshot().size(), 1u);
    EXPECT_EQ(f.log.snapshot()[0].repeatCount, 2);

    f.log.reportStartupFailure("spawn failed", "A");
    // Sets the wall clock back two hours. By wall time the second failure would come before the
    // first, and the cooldown would seem far from over.
    f.clock.setWallMs(f.clock.wallMs() - 7'200'000);
    // 121 s of monotonic time is enough for the cooldown to end, so the second failure gets its
    // own ticket.
    f.clock.advance(121'000);
    f.log.reportStartupFailure("spawn failed", "A");
    EXPECT_EQ(f.tickets.size(), 2u);
}

TEST(LogService, RingKeepsNewest600) {
    Fixture f;
    for (int i = 0; i < 650; ++i)
        f.log.logInfo("Core", "line " + QString::number(i));
    auto ring = f.log.snapshot();
    ASSERT_EQ(ring.size(), 600u);
    // 650 lines into 600 places push out the oldest 50, numbers 0 to 49.
    EXPECT_EQ(ring.front().message, "line 50");
    EXPECT_EQ(ring.back().message, "line 649");
}

// One error is not enough; the second schedules a ticket 30 s later. The delay is checked to the
// millisecond, with nothing sent at 29'999 and the ticket sent at 30'000.
TEST(LogService, TwoWorthyErrorsScheduleOneDelayedTicket) {
    Fixture f;
    f.log.logError("Conn", "dial failed one");
    EXPECT_FALSE(f.log.autoTicketScheduled());
    f.log.logError("Conn", "dial failed two");
    EXPECT_TRUE(f.log.autoTicketScheduled());
    f.log.logError("Conn", "dial failed three");
    f.clock.advance(29'999);
    EXPECT_TRUE(f.tickets.empty());
    f.clock.advance(1);
    ASSERT_EQ(f.tickets.size(), 1u);
    // The text still says 2 errors, although a third arrived while the ticket was waiting.
    EXPECT_EQ(f.tickets[0].first, "📱 Windows 10.0\n📦 Brenlow 1.1.1.15\n🤖 auto-ticket (2 errors)");
    EXPECT_EQ(f.tickets[0].second, "[auto-ticket] Client accumulated 2 errors, submitting logs for review");
    EXPECT_EQ(f.consoleCount("[LogService] auto-ticket submitted (2 errors)"), 1);
    // The third error does not lead to a ticket of its own in the ten minutes that follow.
    f.clock.advance(600'000);
    EXPECT_EQ(f.tickets.size(), 1u);
}

// The clock is a local of its own so that it outlives the service, which is the situation where a
// timer left running would call into a destroyed object.
TEST(LogService, AServiceThatGoesCancelsItsPendingTicket) {
    ManualClock clock;
    int tickets = 0;
    auto log = std::make_unique<LogService>(
        clock, [](const QString&) {}, LogService::Settings{});
    log->setDiagnosticsSubmitter([&tickets](const QString&, const QString&, auto done) {
        ++tickets;
        done(TicketOutcome{true, std::nullopt, std::nullopt});
    });
    log->logError("Conn", "dial failed one");
    log->logError("Conn", "dial failed two");
    ASSERT_TRUE(log->autoTicketScheduled());
    log.reset();
    // Twice the 30 s delay, so the ticket would have been sent by now if its timer had survived.
    clock.advance(60'000);
    EXPECT_EQ(tickets, 0);
}

// A stuck core needs no second error and no 30 s wait.
TEST(LogService, CriticalDataPlaneErrorTicketsImmediately) {
    Fixture f;
    f.log.logError("Core", "watchdog: core stuck for 20s");
    // Advancing by 0 runs timers that are already due without letting time pass.
    f.clock.advance(0);
    ASSERT_EQ(f.tickets.size(), 1u);
    EXPECT_TRUE(f.tickets[0].second.contains("data-plane blocking critical error"));
}

// A failed speed test, a missing network and a switch that kept the old exit are conditions a
// ticket would not help with. They leave the counter at 0, and the console notes the suppression
// once for each.
TEST(LogService, NonWorthyErrorsAreNotCounted) {
    Fixture f;
    f.log.logError("Check", "URLTest all failed (3 nodes)");
    f.log.logError("Core", "network is unreachable active=null");
    f.log.logError("Tessel", "switch failed code=pre_swap_probe_timeout old_egress_retained=true");
    EXPECT_EQ(f.log.countedErrors(), 0);
    EXPECT_EQ(f.consoleCount("[LogService] auto-ticket suppressed for non-ticket error"), 3);
}

TEST(LogService, FourthUpdateNetworkErrorWithinTenMinutesEscalates) {
    Fixture f;
    for (int i = 0; i < 3; ++i) {
        // The number makes each text different, so the lines are not repeats of one another.
        f.log.logError("Update", "download failed " + QString::number(i) + ": network is unreachable");
        f.clock.advance(60'000);
    }
    EXPECT_EQ(f.log.countedErrors(), 0);
    f.log.logError("Update", "download failed 3: network is unreachable");
    // The first three network errors at 0, 60 and 120 s count for nothing. The fourth, at 180 s,
    // raises the counter straight to 2, the number that schedules a ticket, so the usual 30 s
    // delay follows.
    EXPECT_EQ(f.log.countedErrors(), 2);
    EXPECT_TRUE(f.log.autoTicketScheduled());
    EXPECT_EQ(f.consoleCount("escalated to auto-ticket"), 1);
    f.clock.advance(30'000);
    ASSERT_EQ(f.tickets.size(), 1u);
}

TEST(LogService, StartupFailureTicketHasCooldown) {
    Fixture f;
    f.log.setVpnPermissionTest([](const QString& d) { return d.contains("VPN_DENIED"); });
    f.log.reportStartupFailure("spawn failed", "HK 01");
    f.clock.advance(60'000);
    // A different detail does not get round the cooldown: 60 s after the first ticket this one is
    // suppressed, with a note on the console.
    f.log.reportStartupFailure("spawn failed again", "HK 01");
    ASSERT_EQ(f.tickets.size(), 1u);
    EXPECT_EQ(f.tickets[0].second,
              "[auto-ticket] Core startup failed, submitting diagnostics immediately\n"
              R"({"phase":"start_core_failed","startTag":"HK 01","detail":"spawn failed","iosVersion":""})");
    EXPECT_TRUE(f.tickets[0].first.endsWith("(core startup failure)"));
    EXPECT_EQ(f.consoleCount("[LogService] startup-failure ticket suppressed by cooldown"), 1);
    f.clock.advance(60'000);
    // The permission check recognises this failure, so no ticket is sent, but a line in the ring
    // records that the upload was skipped.
    f.log.reportStartupFailure("VPN_DENIED", "HK 01");
    EXPECT_EQ(f.tickets.size(), 1u);
    EXPECT_TRUE(f.log.snapshot().back().message.contains("startup_failure_upload_skipped"));
}

TEST(LogService, FailedTicketIsReportedOnConsole) {
    Fixture f;
    f.log.setDiagnosticsSubmitter([](const QString&, const QString&, auto done) {
        done(TicketOutcome{false, 413, QStringLiteral("too large")});
    });
    f.log.reportStartupFailure("x", "t");
    // The status code and the submitter's message are joined in one line, so both have to reach
    // the console.
    EXPECT_EQ(f.consoleCount("[LogService] auto-ticket failed: 413 too large"), 1);
}

TEST(LogService, LongEventsAreChunked) {
    Fixture f;
    json::object ev;
    ev["phase"] = "x";
    ev["resultCount"] = 1;
    // Pad the JSON text to exactly 1200 characters.
    const std::string base = json::serialize(json::object{{"phase", "x"}, {"resultCount", 1}, {"pad", ""}});
    ev["pad"] = std::string(1200 - base.size(), 'p');
    ASSERT_EQ(json::serialize(ev).size(), 1200u);
    f.log.logEvent("CoreLifecycle", ev);
    auto ring = f.log.snapshot();
    // A piece holds 520 characters of JSON: 1200 is 520 + 520 + 160.
    ASSERT_EQ(ring.size(), 3u);
    EXPECT_TRUE(ring[0].message.startsWith("chunk=1/3 {\"phase\""));
    EXPECT_TRUE(ring[1].message.startsWith("chunk=2/3 p"));
    EXPECT_TRUE(ring[2].message.startsWith("chunk=3/3 p"));
    // "chunk=3/3 " is 10 characters long and comes on top of the 160 left for the last piece.
    EXPECT_EQ(ring[2].message.size(), 10 + 160);

    // A long test result keeps every piece, though only the first names its result count.
    Fixture u;
    // An info line from this tag is dropped when it lacks a result count, so judging the pieces
    // one by one would lose the second and third.
    u.log.logEvent("UrlTest", ev);
    EXPECT_EQ(u.log.snapshot().size(), 3u);

    Fixture g;
    // 560 characters still go out whole and without a prefix, although that is more than the 520 a
    // piece holds.
    ev["pad"] = std::string(560 - base.size(), 'p');
    g.log.logEvent("CoreLifecycle", ev);
    ASSERT_EQ(g.log.snapshot().size(), 1u);
    EXPECT_EQ(g.log.snapshot()[0].message.size(), 560);
}

TEST(LogService, LongEventIsSanitisedBeforeItIsSplit) {
    // A token across the first piece boundary: split first, each half would pass the patterns.
    const std::string token = "tok0123456789abcdef";
    json::object ev;
    ev["phase"] = "x";
    ev["pad"] = "";
    ev["url"] = "GET https://panel/sub?token=" + token + " HTTP/1.1";
    ev["tail"] = std::string(700, 'q');
    // Where the token starts while the pad is empty. The pad comes before it in the text, so each
    // character added there moves the token by one.
    const auto at = json::serialize(ev).find(token);
    // Places the token at 512, 8 characters before the boundary at 520. Splitting first would put
    // "tok01234" at the end of one piece and "56789abcdef" at the start of the next, which is why
    // both ends are searched for below.
    ev["pad"] = std::string(520 - 8 - at, 'p');
    ASSERT_EQ(json::serialize(ev).find(token), 512u);
    Fixture f;
    f.log.logEvent("CoreLifecycle", ev);
    const auto ring = f.log.snapshot();
    ASSERT_EQ(ring.size(), 3u);
    for (const auto& e : ring) {
        EXPECT_FALSE(e.message.contains("tok01234")) << e.message.toStdString();
        EXPECT_FALSE(e.message.contains("89abcdef")) << e.message.toStdString();
    }
    // The mask itself straddles the boundary: its first 8 characters end the first piece and "d>"
    // opens the second.
    EXPECT_TRUE(ring[0].message.endsWith("?token=<redacte"));
    EXPECT_TRUE(ring[1].message.startsWith("chunk=2/3 d> HTTP"));
}

// Compacting replaces long lists with a count and a small sample so that an event fits in the log.
TEST(LogRules, CompactEventFields) {
    auto url = logrules::compactEventFields(
        "UrlTest", json::parse(R"({"phase":"done","nodes":[{"tag":"a"},{"x":1},"c",{"tag":"d"}],
                                   "results":{"a":120,"b":-1,"c":"35","d":"x","e":80}})")
                       .as_object());
    // Of the five results three are usable: 120, 80 and the string "35", which is read as a
    // number; -1 and "x" are not. The best come first, lowest delay leading. All four nodes are
    // counted, but one has no tag and "d" is left out of the sample.
    EXPECT_EQ(json::serialize(url),
              R"({"phase":"done","nodeCount":4,"sampleTags":["a","c"],"resultCount":5,"okCount":3,)"
              R"("top":["c=35ms","e=80ms","a=120ms"]})");
    auto fast = logrules::compactEventFields(
        "FastPath",
        json::parse(R"({"phase":"p","pool":[{"tag":"a","server":"s","latencyMs":5},{"server":"s"},null,7],)"
                    R"("decision":{"winner":"a","candidates":[]}})")
            .as_object());
    // A pool entry with a tag keeps its tag and latency and loses its server; one without a tag is
    // kept as its JSON text, and null is counted but not sampled. The empty candidate list becomes
    // a count of 0, in place inside `decision`.
    EXPECT_EQ(json::serialize(fast),
              R"({"phase":"p","decision":{"winner":"a","candidatesCount":0},"poolCount":4,)"
              R"("poolSample":[{"tag":"a","latencyMs":5},"{\"server\":\"s\"}","7"]})");
    auto other = json::parse(R"({"phase":"p","pool":[1]})").as_object();
    // A tag without compacting rules gets its fields back unchanged, `pool` included.
    EXPECT_EQ(logrules::compactEventFields("Conn", other), other);
}

}  // namespace
}  // namespace brenlow::foundation

#include "foundation/error_keywords.hpp"

namespace brenlow::foundation {
namespace {

// The permission check accepts codes in upper and lower case as well as Chinese text, and must not
// react to the word "permission" alone. The fatal start keywords match inside a longer message,
// such as a library that fails to load.
TEST(ErrorKeywords, VpnPermissionAndFatalStart) {
    EXPECT_TRUE(isVpnPermissionError("start refused: VPN_PERMISSION_REQUIRED"));
    EXPECT_TRUE(isVpnPermissionError("vpn_denied"));
    EXPECT_TRUE(isVpnPermissionError("需要允许 VPN 配置"));
    // Generic refusals are not the VPN prompt: the administrator-rights text, file and socket errors.
    for (const char* other : {"spawn failed", "Administrator permission required, please authorize and retry",
                              "open config.json: Permission Denied (os error 13)", "NEVPNErrorDomain code=5"})
        EXPECT_FALSE(isVpnPermissionError(other)) << other;
    EXPECT_TRUE(containsAnyKeyword("LoadLibrary WINTUN.DLL failed", fatalStartKeywords()));
    // A refused dial shares its wording with real start failures but must not be taken for one.
    EXPECT_FALSE(containsAnyKeyword("dial failed: permission denied", fatalStartKeywords()));
}

}  // namespace
}  // namespace brenlow::foundation
