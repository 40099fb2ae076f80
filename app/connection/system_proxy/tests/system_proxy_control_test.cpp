// The system proxy on scratch registry and WinHTTP state, through the system's own reg, netsh
// and PowerShell forms, with scripted failures and hangs in front of them.
#include <QFile>

#include <fstream>
#include <functional>
#include <sstream>

#include <boost/json.hpp>

#include "proxy_test_support.hpp"

namespace brenlow::connection {
namespace {

using platform::RegistryValue;
using Runner = test_support::ScriptedCommandRunner;

// The key as a std::string, the form in which the scripted answers match command arguments.
const std::string kKeyArg = kInternetSettingsKey.toStdString();

// Adds direct views of the stored state to the shared fixture. The tests judge the control by what
// is left in the registry and WinHTTP files, not only by the results it returns, so a step that
// reports success but leaves a marker behind still fails.
class SystemProxyControlTest : public ProxyFixture {
  protected:
    // Parsed JSON objects compare equal whatever the order of their keys, so this view suits
    // checks on content. registryBytes is the stricter one.
    boost::json::value registryJson() {
        std::ifstream in(dir_.filePath(QStringLiteral("registry.json")).toStdString());
        std::stringstream ss;
        ss << in.rdbuf();
        return boost::json::parse(ss.str());
    }
    // A file that cannot be opened reads as an empty string. The tests take that as WinHTTP having
    // no proxy, which is also the state expected after a reset.
    QString winHttp() {
        QFile f(dir_.filePath(QStringLiteral("ProgramData/winhttp.json")));
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }
    // The store as it is on disk, byte for byte.
    std::string registryBytes() {
        // Binary mode keeps line ends from being translated, so two reads compare exactly what is
        // on disk.
        std::ifstream in(dir_.filePath(QStringLiteral("registry.json")).toStdString(), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // The user's own proxy, switched on.
    void seedUsersProxy() {
        // Three values that differ from what the app writes, so a restore that misses one of them
        // shows up in the comparison.
        put("ProxyEnable", RegistryValue(std::uint32_t{1}));
        put("ProxyServer", RegistryValue(std::string("proxy.corp.example:8080")));
        put("ProxyOverride", RegistryValue(std::string("*.corp.example;<local>")));
    }
    // Runs on system_ directly instead of through runner_, so it plays somebody else's change: it
    // uses up no scripted answer and is not among the calls that runner_ reports. The assertion
    // needs a void function and, when it fails, leaves this helper only.
    void setWinHttp(const std::string& server) {
        auto r = system_->run("netsh", {"winhttp", "set", "proxy", "proxy-server=" + server},
                              std::chrono::seconds(5));
        ASSERT_TRUE(r && r->exit_code == 0);
    }
};

TEST_F(SystemProxyControlTest, EnableThenDisableLeavesTheUsersSettingsAsTheyWere) {
    put("ProxyEnable", RegistryValue(std::uint32_t{0}));
    put("ProxyServer", RegistryValue(std::string("corp.example:8080")));
    put("AutoDetect", RegistryValue(std::uint32_t{1}));
    // Taken after the seeding and before the first enable. The comparison at the end therefore
    // also proves that both markers and the saved copy are gone, as none of them is in this
    // picture.
    const auto before = registryJson();

    ASSERT_TRUE(succeeded(await(control_.enableSystemProxy()))) << logText();
    // ProxyServer and the two markers hold the same address. The marker carries the address
    // instead of a plain flag, which is what markerMatches in the snapshot is about.
    EXPECT_EQ(value("ProxyEnable"), RegistryValue(std::uint32_t{1}));
    EXPECT_EQ(value("ProxyServer"), RegistryValue(std::string("127.0.0.1:7890")));
    EXPECT_EQ(value("ProxyOverride"), RegistryValue(kProxyBypassList.toStdString()));
    EXPECT_EQ(value("brenlow_proxy_active"), RegistryValue(std::string("127.0.0.1:7890")));
    EXPECT_EQ(value("brenlow_winhttp_proxy_active"), RegistryValue(std::string("127.0.0.1:7890")));
    EXPECT_TRUE(winHttp().contains("127.0.0.1:7890"));
    EXPECT_EQ(logged("Proxy", "Setting system proxy: kind=loopback port=7890"), 1);
    EXPECT_EQ(logged("Proxy", "WinHTTP proxy set modeBefore=direct modeAfter=loopback"), 1) << logText();
    EXPECT_EQ(logged("ProxyDiag",
                     "phase=enable enabled=true serverKind=loopback serverPort=7890 serverMatches=true "
                     "markerMatches=true overrideLocal=true pac=false autoDetect=1 "
                     "winHttp=loopback"),
              1)
        << logText();
    EXPECT_EQ(logged("ProxyDiag", "connectProbe status=200"), 1) << logText();
    EXPECT_TRUE(
        FakeLocalProxy::request.startsWith("CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n"
                                           "User-Agent: BrenlowProxyDiag/1\r\nConnection: close\r\n\r\n"));
    // A second enable (a hot engine switch) keeps what was saved at the first.
    ASSERT_TRUE(succeeded(await(control_.enableSystemProxy())));

    ASSERT_TRUE(succeeded(await(control_.disableSystemProxy(QStringLiteral("serialized"))))) << logText();
    // Had the second enable saved again, it would have stored the app's own address as the user's,
    // and corp.example:8080 could not come back here.
    EXPECT_EQ(registryJson(), before) << boost::json::serialize(registryJson());
    EXPECT_EQ(winHttp(), QString());
    EXPECT_EQ(logged("Proxy", "Disabling system proxy (serialized)"), 1);
    EXPECT_EQ(logged("Proxy", "WinHTTP proxy reset reason=serialized modeBefore=loopback modeAfter=direct"),
              1)
        << logText();
    // The snapshot after a disable describes the restored values: corp.example:8080 is a domain
    // with port 8080, and it is off because ProxyEnable was 0 before.
    EXPECT_EQ(logged("ProxyDiag", "phase=disable enabled=false serverKind=domain serverPort=8080"), 1)
        << logText();
    // Every command ran within its limit.
    for (const auto& c : runner_.calls())
        EXPECT_LE(c.limit.count(), 60000) << c.line();
    // Writes get 3 s and reads 2 s, so one stuck reg call cannot hold an enable or disable for
    // long.
    EXPECT_EQ(runner_.callsWith("reg add")[0].limit.count(), 3000);
    EXPECT_EQ(runner_.callsWith("reg query")[0].limit.count(), 2000);
}

// Every way the app's use of the system proxy ends gives the user's own proxy back as it was.
TEST_F(SystemProxyControlTest, EveryEndGivesTheUsersSwitchedOnProxyBackByteForByte) {
    using Step = std::function<void()>;
    // The steps are void functions so that ASSERT can be used in them. A failed ASSERT ends its
    // own step only; the remaining steps and the final comparison still run.
    const Step enable = [this] {
        ASSERT_TRUE(succeeded(await(control_.enableSystemProxySerialized()))) << logText();
        EXPECT_EQ(value("ProxyServer"), RegistryValue(std::string("127.0.0.1:7890")));
    };
    const Step disable = [this] {
        ASSERT_TRUE(succeeded(await(control_.disableSystemProxySerialized()))) << logText();
    };
    // ProxyEnable has to be 0 here although the user had it at 1. The user's values are given back
    // by a later step, so this state must not be taken for the end of the session.
    const Step tun = [this] {
        ASSERT_TRUE(succeeded(await(control_.turnSystemProxyOffSerialized()))) << logText();
        EXPECT_EQ(value("ProxyEnable"), RegistryValue(std::uint32_t{0})) << "TUN runs with the proxy off";
    };
    // Nothing is asserted in this step because the exit path returns no result; the comparison
    // after the steps shows whether it worked.
    const Step quit = [this] { await(control_.disableSystemProxyOnExit()); };
    // The next run's fresh control after a crash.
    const Step nextStart = [this] {
        // It shares the runner, clock and chain but has never enabled anything itself, so what it
        // undoes it has to find in the registry.
        SystemProxyControl next(runner_, clock_, log_, chain_, probeAt(proxy_.port()));
        await(next.cleanupStaleProxyMarkers());
    };
    const Step markerRefused = [this] {
        // Refuses the marker write once. The user's values have been saved by then, so the next
        // start has to recognise the app's use from the saved copy alone. Relying on the marker
        // would leave the user's proxy lost.
        runner_.on("reg", {"add", kKeyArg, "/v", "brenlow_proxy_active"}, Runner::failure("killed"), 1);
        EXPECT_FALSE(await(control_.enableSystemProxySerialized()));
    };
    // writesNothing marks an end at which the app held nothing. Equal bytes would not be enough
    // there, because a write that is undone again also leaves the file equal; the number of reg
    // calls shows the difference.
    struct End {
        const char* name;
        std::vector<Step> steps;
        bool writesNothing = false;
    };
    // A proxy start's stop runs its disable before the enable.
    const End ends[] = {
        {"a proxy start (its stop first), then disconnect", {disable, enable, disable}},
        {"quit or administrator relaunch while connected (the stop, then the exit's disable)",
         {disable, enable, disable, quit}},
        {"quit or administrator relaunch without a connection", {quit}, true},
        {"a TUN run, then disconnect", {disable, tun, disable}},
        {"switched to TUN and back, then disconnect", {disable, enable, tun, enable, disable}},
        {"switched to TUN, then quit", {disable, enable, tun, quit}},
        {"a crash while connected, then the next start", {disable, enable, nextStart}},
        {"a crash while TUN runs, then the next start", {disable, enable, tun, nextStart}},
        {"a crash before the marker was written, then the next start", {disable, markerRefused, nextStart}},
    };
    // The store is deleted and seeded again for each case, so a leftover from one sequence cannot
    // help or hurt the next. The runner is shared by the cases, which is why the calls are counted
    // as a difference.
    for (const auto& end : ends) {
        SCOPED_TRACE(end.name);
        QFile::remove(dir_.filePath(QStringLiteral("registry.json")));
        seedUsersProxy();
        const std::string before = registryBytes();
        const QString winHttpBefore = winHttp();
        const auto writes = [this] {
            return runner_.callsWith("reg add").size() + runner_.callsWith("reg delete").size();
        };
        const auto writesBefore = writes();
        for (const auto& step : end.steps)
            step();
        // Byte equality covers the markers, the saved copy, the value types and their order in the
        // file, not just the three proxy values.
        EXPECT_EQ(registryBytes(), before) << logText().toStdString();
        EXPECT_EQ(winHttp(), winHttpBefore);
        if (end.writesNothing) {
            EXPECT_EQ(writes(), writesBefore);
        }
    }
}

// Only what the user set is saved as theirs: the app's own values that an earlier run left
// without its marker are not, and values that cannot be read leave the registry untouched.
TEST_F(SystemProxyControlTest, OnlyTheUsersOwnValuesAreSavedAsTheirs) {
    // The state of a run that lost its marker: the address and bypass list are the app's, yet
    // nothing in the registry says so. The control has to tell by the values themselves.
    put("ProxyEnable", RegistryValue(std::uint32_t{1}));
    put("ProxyServer", RegistryValue(std::string("127.0.0.1:7890")));
    put("ProxyOverride", RegistryValue(kProxyBypassList.toStdString()));
    ASSERT_TRUE(succeeded(await(control_.enableSystemProxy())));
    const auto saved = value("brenlow_proxy_previous");
    ASSERT_TRUE(saved.has_value());
    // If the app's address were saved as the user's, the disable would put it back and leave
    // programs pointing at a port that nothing serves.
    EXPECT_EQ(std::get<std::string>(*saved).find("127.0.0.1"), std::string::npos);
    ASSERT_TRUE(succeeded(await(control_.disableSystemProxy(QStringLiteral("serialized")))));
    EXPECT_EQ(value("ProxyEnable"), RegistryValue(std::uint32_t{0}))
        << "nothing serves the app's address now";
    EXPECT_EQ(value("brenlow_proxy_previous"), std::nullopt);

    QFile::remove(dir_.filePath(QStringLiteral("registry.json")));
    seedUsersProxy();
    const std::string before = registryBytes();
    // A time-out says nothing about whether the user has a server set. Taking it as absent would
    // make the later restore delete the user's value, so the enable has to stop before its first
    // write.
    runner_.on("reg", {"query", kKeyArg, "/v", "ProxyServer"}, Runner::timeout(), 1);
    const auto writes = runner_.callsWith("reg add").size();
    EXPECT_FALSE(await(control_.enableSystemProxy()));
    EXPECT_EQ(runner_.callsWith("reg add").size(), writes);
    EXPECT_EQ(registryBytes(), before);
}

TEST_F(SystemProxyControlTest, ValuesChangedWhileConnectedAreTheUsersAndStay) {
    ASSERT_TRUE(succeeded(await(control_.enableSystemProxy())));
    // Stands for the user, or another program, choosing a different server during the session. The
    // disable compares the current value with the app's own and leaves it where they differ; each
    // value is judged separately, so the other two still go back to absent.
    put("ProxyServer", RegistryValue(std::string("other.example:3128")));
    ASSERT_TRUE(succeeded(await(control_.disableSystemProxy(QStringLiteral("serialized"))))) << logText();
    EXPECT_EQ(value("ProxyServer"), RegistryValue(std::string("other.example:3128")));
    // Absent before the enable, so absent again.
    EXPECT_EQ(value("ProxyEnable"), std::nullopt);
    EXPECT_EQ(value("ProxyOverride"), std::nullopt);
    EXPECT_EQ(value("brenlow_proxy_active"), std::nullopt);
    EXPECT_EQ(value("brenlow_proxy_previous"), std::nullopt);
}

TEST_F(SystemProxyControlTest, AWinHttpProxyOfSomebodyElseIsNeverTouched) {
    // WinHTTP settings are machine-wide, so a proxy found there may belong to an administrator.
    // The user's proxy is still set; just the WinHTTP part is skipped, and without a marker the
    // disable has nothing to reset.
    setWinHttp("10.0.0.1:3128");
    const auto theirs = winHttp();
    ASSERT_TRUE(succeeded(await(control_.enableSystemProxy())));
    EXPECT_EQ(value("brenlow_proxy_active"), RegistryValue(std::string("127.0.0.1:7890")));
    EXPECT_EQ(value("brenlow_winhttp_proxy_active"), std::nullopt);
    EXPECT_EQ(winHttp(), theirs);
    EXPECT_EQ(logged("Proxy", "WinHTTP proxy already points elsewhere; leaving unchanged"), 1);
    ASSERT_TRUE(succeeded(await(control_.disableSystemProxy(QStringLiteral("serialized")))));
    EXPECT_EQ(winHttp(), theirs);

    // Taken over while connected: left as it is, and the app's marker goes.
    ASSERT_TRUE(system_->run("netsh", {"winhttp", "reset", "proxy"}, std::chrono::seconds(5)));
    ASSERT_TRUE(succeeded(await(control_.enableSystemProxy())));
    ASSERT_EQ(value("brenlow_winhttp_proxy_active"), RegistryValue(std::string("127.0.0.1:7890")));
    setWinHttp("10.0.0.2:3128");
    const auto taken = winHttp();
    ASSERT_TRUE(succeeded(await(control_.disableSystemProxy(QStringLiteral("serialized")))));
    // The marker shows that the app once set WinHTTP, not that the current value is still the
    // app's. The disable therefore looks at the present proxy before a reset, and drops the marker
    // either way so that no later run acts on it.
    EXPECT_EQ(winHttp(), taken);
    EXPECT_EQ(value("brenlow_winhttp_proxy_active"), std::nullopt);
    EXPECT_EQ(logged("Proxy", "WinHTTP proxy changed externally; not resetting reason=serialized"), 1);
}

TEST_F(SystemProxyControlTest, FailedWritesAndReadBacksFailTheStep) {
    // With a stored 0 the restore writes ProxyEnable through reg add, which the time-out scripted
    // further down relies on. An absent value would be deleted instead and that script would not
    // match.
    put("ProxyEnable", RegistryValue(std::uint32_t{0}));
    // A refused write fails the enable with its name; the probe is not reached.
    runner_.on("reg", {"add", kKeyArg, "/v", "ProxyServer"},
               Runner::reply(1, "", "ERROR: Access is denied.\r\n"), 1);
    auto failed = await(control_.enableSystemProxy());
    ASSERT_FALSE(failed);
    // The caller gets the name of the value only; the exit code and the tool's own text go to the
    // log.
    EXPECT_EQ(failed.error().text, "registry set ProxyServer failed");
    EXPECT_EQ(logged("Proxy", "registry set ProxyServer failed exit=1 output=ERROR: Access is denied."), 1)
        << logText();
    EXPECT_EQ(FakeLocalProxy::request, QByteArray());

    // ProxyEnable that does not read back as on.
    runner_.on("reg", {"query", kKeyArg, "/v", "ProxyEnable"},
               Runner::reply(0, regQueryOutput("ProxyEnable", "REG_DWORD", "0x0")), 1);
    // The failed enable has left its saved copy, so this one does not read ProxyEnable to save it
    // again. The single scripted answer is therefore used by the read-back: the server was written
    // and matches, but the switch reads as off.
    auto mismatch = await(control_.enableSystemProxy());
    ASSERT_FALSE(mismatch);
    EXPECT_EQ(mismatch.error().text, "system proxy readback mismatch enabled=false serverMatches=true");

    // A disable whose write times out keeps the marker, so the next start cleans up again.
    ASSERT_TRUE(succeeded(await(control_.enableSystemProxy())));
    // The write may or may not have taken effect when the limit passes. Dropping the marker now
    // would leave nothing to tell the next start that there is something to undo.
    runner_.on("reg", {"add", kKeyArg, "/v", "ProxyEnable"}, Runner::timeout(), 1);
    auto timedOut = await(control_.disableSystemProxy(QStringLiteral("serialized")));
    ASSERT_FALSE(timedOut);
    EXPECT_TRUE(timedOut.error().is(ConnError::Kind::timedOut));
    EXPECT_EQ(value("brenlow_proxy_active"), RegistryValue(std::string("127.0.0.1:7890")));
    // Nor does it go when the setting does not read back as written.
    runner_.on("reg", {"query", kKeyArg, "/v", "ProxyEnable"},
               Runner::reply(0, regQueryOutput("ProxyEnable", "REG_DWORD", "0x1")));
    // The answer scripted above has no count, so it stays in force: ProxyEnable reads as 1 both
    // before and after the write of 0. The disable must trust the read-back over the exit code of
    // reg add.
    auto unread = await(control_.disableSystemProxy(QStringLiteral("serialized")));
    ASSERT_FALSE(unread);
    EXPECT_EQ(unread.error().text, "system proxy readback mismatch after disable enabled=1");
    EXPECT_EQ(value("brenlow_proxy_active"), RegistryValue(std::string("127.0.0.1:7890")));
}

TEST_F(SystemProxyControlTest, ReadsRegistryAndWinHttpOutputInEveryLanguage) {
    struct Mode {
        Runner::Answer answer;
        const char* want;
    };
    // The labels are translated with the system language, so equal states must give equal modes
    // whatever the words around the address. A bare entry that parses also names its port, with
    // "-" for none. A non-zero exit is query_failed, while a command that gave no result becomes
    // "error_" plus its error type, as in error_timeout.
    const Mode modes[] = {
        {Runner::reply(
             0, "\r\nCurrent WinHTTP proxy settings:\r\n\r\n    Direct access (no proxy server).\r\n\r\n"),
         "direct"},
        {Runner::reply(0, "\r\n当前的 WinHTTP 代理服务器设置:\r\n\r\n    直接访问(没有代理服务器)。\r\n"),
         "direct"},
        {Runner::reply(0, "Current WinHTTP proxy settings:\r\n    Proxy Server(s) :  10.0.0.1:3128\r\n"),
         "proxy_other"},
        {Runner::reply(0, "現在の WinHTTP プロキシ設定:\r\n    プロキシ サーバー:  10.0.0.1:3128\r\n"),
         "proxy_other"},
        {Runner::reply(0, "当前的 WinHTTP 代理服务器设置:\r\n    代理服务器:  10.0.0.1:3128\r\n"),
         "proxy_other"},
        {Runner::reply(0, "something else\r\n"), "unknown"},
        // The whole text is split at ";": the tool's own lines never parse as an entry.
        {Runner::reply(0, "    Proxy Server(s) :  127.0.0.1:7890\r\n    Bypass List     :  <local>\r\n"),
         "loopback"},
        {Runner::reply(0, "127.0.0.1:7890;<local>"), "loopback_port_7890"},
        {Runner::reply(0, "localhost;<local>"), "loopback_port_-"},
        {Runner::reply(1, "", "Error\r\n"), "query_failed"},
        {Runner::timeout(), "error_timeout"},
        {Runner::failure("cannot start"), "error_command_error"},
    };
    for (const auto& m : modes) {
        // The answer serves one call, so each row is read once and leaves nothing behind for the
        // next.
        runner_.on("netsh", {"winhttp", "show", "proxy"}, m.answer, 1);
        EXPECT_EQ(await(control_.readWinHttpMode()), m.want) << m.want;
    }

    struct Value {
        std::string out;
        int exit;
        std::optional<QString> want;
    };
    // The value is found by its exact name in the output, so ProxyEnableX must not pass for
    // ProxyEnable, and blanks after the data are trimmed. Exit code 1 is how reg query reports a
    // missing value, which reads as none.
    const Value values[] = {
        {regQueryOutput("ProxyEnable", "REG_DWORD", "0x1"), 0, QStringLiteral("0x1")},
        {regQueryOutput("ProxyEnable", "REG_DWORD", "0x1  "), 0, QStringLiteral("0x1")},
        {regQueryOutput("ProxyEnableX", "REG_DWORD", "0x1"), 0, std::nullopt},  // another value's line
        {regQueryOutput("proxyenable", "REG_DWORD", "0x1"), 0, std::nullopt},   // the name is case-sensitive
        {"", 1, std::nullopt},
    };
    for (const auto& v : values) {
        runner_.on("reg", {"query", kKeyArg, "/v", "ProxyEnable"}, Runner::reply(v.exit, v.out), 1);
        EXPECT_EQ(await(control_.readInternetSetting(QStringLiteral("ProxyEnable"))), v.want) << v.out;
    }
    runner_.on("reg", {"query"}, Runner::timeout(), 1);
    // This reader gives none both for an absent value and for a failed query; just the log line
    // tells them apart. That is enough for a diagnosis, but not for deciding what to save or
    // restore.
    EXPECT_EQ(await(control_.readInternetSetting(QStringLiteral("AutoConfigURL"))), std::nullopt);
    EXPECT_EQ(logged("ProxyDiag", "reg query failed name=AutoConfigURL error=timeout"), 1);

    // The snapshot of a per-scheme server list, and of an empty one.
    put("ProxyEnable", RegistryValue(std::uint32_t{1}));
    put("ProxyServer", RegistryValue(std::string("http=127.0.0.1:7890;https=127.0.0.1:7890")));
    // Both entries of the list are the app's address, so the server matches although the stored
    // text is not equal to it. The marker was not seeded, so markerMatches stays false: a matching
    // address alone does not show that the app set it.
    auto s = await(control_.readProxySnapshot(kAppProxyAddress));
    EXPECT_TRUE(s.enabled);
    EXPECT_TRUE(s.serverMatches);
    EXPECT_EQ(s.serverKind, "loopback");
    EXPECT_EQ(s.serverPort, 7890);
    EXPECT_FALSE(s.markerMatches);
    put("ProxyServer", RegistryValue(std::string()));
    s = await(control_.readProxySnapshot(kAppProxyAddress));
    // A server value that is present but empty has its own kind, "empty". Numbers that could not
    // be read are printed as "-", so the line keeps the same fields in the same order.
    EXPECT_EQ(s.describe("x"),
              "phase=x enabled=true serverKind=empty serverPort=- serverMatches=false "
              "markerMatches=false overrideLocal=false pac=false autoDetect=- winHttp=direct");
}

TEST_F(SystemProxyControlTest, AProbeWithoutAnswerOnlyWarns) {
    SystemProxyControl unanswered(runner_, clock_, log_, chain_, probeAt(1));  // nothing listens on port 1
    // The probe is a diagnosis made after the settings are in place. If its failure failed the
    // enable, a proxy that is slow to come up would cost the user the connection.
    ASSERT_TRUE(succeeded(await(unanswered.enableSystemProxy())));
    EXPECT_EQ(logged("ProxyDiag", "connectProbe failed error=connect_error"), 1) << logText();

    FakeLocalProxy refusing("HTTP/1.1 403 Forbidden");
    // An answer with a refusing status still proves that something listens on the port, so it is
    // logged as a status and not as a failed probe.
    SystemProxyControl forbidden(runner_, clock_, log_, chain_, probeAt(refusing.port()));
    ASSERT_TRUE(succeeded(await(forbidden.enableSystemProxy())));
    EXPECT_EQ(logged("ProxyDiag", "connectProbe status=403"), 1) << logText();
}

TEST_F(SystemProxyControlTest, OperationsRunInCallOrderAndAFailureDoesNotStopTheChain) {
    std::vector<QString> order;
    // The inner lambda captures nothing and takes its data as parameters, because a coroutine
    // copies parameters into its frame while captures stay in the lambda object, which is gone
    // once the first suspension returns. The two pointers refer to the fixture and to a local of
    // this test, both of which outlive the operations.
    auto op = [this, &order](QString name, qint64 ms, bool ok) {
        return [this, &order, name, ms, ok]() -> foundation::Task<ConnResult<>> {
            return [](foundation::Clock* clock, std::vector<QString>* order, QString name, qint64 ms,
                      bool ok) -> foundation::Task<ConnResult<>> {
                order->push_back(name + " start");
                auto pause = foundation::sleepFor(*clock, ms);
                co_await pause;
                order->push_back(name + " end");
                if (!ok) co_return std::unexpected(ConnError::other(name + " broke"));
                co_return ConnResult<>{};
            }(&clock_, &order, name, ms, ok);
        };
    };
    auto first = chain_.runSerialized(op(QStringLiteral("a"), 100, false));
    auto second = chain_.runSerialized(op(QStringLiteral("b"), 10, true));
    auto third = chain_.runSerialized(op(QStringLiteral("c"), 10, false));
    // The first operation starts within the call itself. The other two are queued and have not run
    // a single line yet, although their callers already hold a task.
    EXPECT_EQ(order, (std::vector<QString>{"a start"}));
    // The pauses add up to 100 + 10 + 10 = 120 ms, so one step of 200 carries the three operations
    // to their end. In the order below no start comes before the previous end, even though b is
    // shorter than a.
    clock_.advance(200);
    EXPECT_EQ(order, (std::vector<QString>{"a start", "a end", "b start", "b end", "c start", "c end"}));
    ASSERT_TRUE(first.done() && second.done() && third.done());
    EXPECT_EQ(first.result().error().text, "a broke");  // the caller still sees its failure
    EXPECT_TRUE(second.result());
    EXPECT_EQ(logged("Proxy", "serialized op failed, chain continues: a broke"), 1);
    EXPECT_EQ(logged("Proxy", "serialized op failed, chain continues: c broke"), 1);
}

TEST_F(SystemProxyControlTest, QuitFallsBackToADirectDisableWhenTheChainIsHeldUp) {
    ASSERT_TRUE(succeeded(await(control_.enableSystemProxy())));
    // The refresh for running programs is the PowerShell call, so an unchanged count at the end
    // shows that the fallback did without it. The enable has already made its own calls, hence the
    // baseline.
    const auto refreshesBefore = runner_.callsWith("powershell").size();
    // An earlier operation that does not end in time holds the chain.
    auto holding = chain_.runSerialized([this]() -> foundation::Task<ConnResult<>> {
        return [](foundation::Clock* clock) -> foundation::Task<ConnResult<>> {
            auto pause = foundation::sleepFor(*clock, 60000);
            co_await pause;
            co_return ConnResult<>{};
        }(&clock_);
    });
    auto quitting = control_.disableSystemProxyOnExit();
    // One millisecond before the limit the exit must still be waiting. Pending events are run
    // first, so that a disable started too early would have reached the log by the next check.
    clock_.advance(7999);
    QCoreApplication::processEvents();
    EXPECT_EQ(logged("Proxy", "Disabling system proxy"), 0);
    clock_.advance(1);
    await(quitting);
    EXPECT_EQ(logged("Proxy", "Serialized proxy disable did not finish on exit: timed out after 8000 ms"), 1)
        << logText();
    EXPECT_EQ(logged("Proxy", "Disabling system proxy (exit fallback)"), 1);
    // The user had no ProxyEnable before, so the fallback deletes it instead of writing 0: it
    // restores the saved values just as the queued disable would have done.
    EXPECT_EQ(value("ProxyEnable"), std::nullopt);
    EXPECT_EQ(value("brenlow_proxy_active"), std::nullopt);
    EXPECT_EQ(runner_.callsWith("powershell").size(), refreshesBefore);  // the fallback skips the refresh
}

TEST_F(SystemProxyControlTest, StartUpCleansWhatACrashLeftAndNeverHoldsStartUp) {
    ASSERT_TRUE(succeeded(await(control_.enableSystemProxy())));
    // The next run's fresh control finds the marker.
    SystemProxyControl next(runner_, clock_, log_, chain_, probeAt(proxy_.port()));
    await(next.cleanupStaleProxyMarkers());
    EXPECT_EQ(logged("Proxy", "Detected stale proxy marker, cleaning up"), 1);
    EXPECT_EQ(value("ProxyEnable"), std::nullopt);
    EXPECT_EQ(value("brenlow_proxy_active"), std::nullopt);
    EXPECT_EQ(winHttp(), QString());

    // Only the WinHTTP marker left: only WinHTTP is reset.
    setWinHttp("127.0.0.1:7890");
    // Set by hand, without the other marker or a saved copy, as if a run had ended after undoing
    // the user's settings but before the WinHTTP reset. The clean-up has to look at the WinHTTP
    // marker on its own.
    put("brenlow_winhttp_proxy_active", RegistryValue(std::string("127.0.0.1:7890")));
    await(next.cleanupStaleProxyMarkers());
    EXPECT_EQ(logged("Proxy", "Detected stale WinHTTP proxy marker, cleaning up"), 1);
    EXPECT_EQ(logged("Proxy", "WinHTTP proxy reset reason=startup stale marker"), 1) << logText();
    EXPECT_EQ(winHttp(), QString());
    EXPECT_EQ(value("brenlow_winhttp_proxy_active"), std::nullopt);

    // A query that cannot run, or hangs, is logged and start-up goes on.
    runner_.on("reg", {"query"}, Runner::failure("cannot start reg"), 1);
    await(next.cleanupStaleProxyMarkers());
    EXPECT_EQ(logged("Proxy", "Stale proxy marker check failed: cannot start reg"), 1) << logText();
    // A runner that overruns its limit is given up on a little after it.
    runner_.on("reg", {"query"}, runner_.hang(), 1);
    auto held = next.cleanupStaleProxyMarkers();
    // Waits in real time until the command is really hanging. Moving the test clock earlier could
    // pass the limit before it had begun to count.
    ASSERT_TRUE(QTest::qWaitFor([&] { return runner_.hanging() == 1; }, 10000));
    // The command's own limit is 3000 ms, and the clean-up waits 2000 ms more for a runner that
    // does not keep it: 3000 + 2000 = 5000. At 4999 it must still be pending, and the next
    // millisecond ends it, well within the 10000 ms allowed for the whole clean-up. The log line
    // names the command's limit, not the longer wait.
    clock_.advance(4999);
    QCoreApplication::processEvents();
    EXPECT_FALSE(held.done());
    clock_.advance(1);
    await(held);
    EXPECT_EQ(logged("Proxy", "Stale proxy marker check failed: reg timed out after 3000 ms"), 1)
        << logText();
}

}  // namespace
}  // namespace brenlow::connection
