#pragma once
// What the end-to-end tests of the composed app run against, all on the loopback of the namespace
// they run in: the mock backend with a demo account whose subscription lists three local ovra2
// test nodes, the nodes (one process each, so one can be killed), nginx with a page on an address
// of the loopback that tessel does not send direct, and the app's folders and test settings.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QString>
#include <QTemporaryDir>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "brenlow/app_composition.hpp"
#include "foundation/task.hpp"
#include "support/netns.hpp"
#include "support/process.hpp"
#include "support/test_ca.hpp"
#include "testing/mock_backend_fixture.hpp"

namespace brenlow::app::e2e {

inline constexpr const char* kWebIp = "192.0.2.80";
inline constexpr const char* kDemoEmail = "demo@brenlow.test";
inline constexpr const char* kDemoPassword = "demo-password-1";
inline const std::vector<std::pair<QString, int>> kNodes = {
    {"HK 01", 19301}, {"JP 02", 19302}, {"SG 03", 19303}};

// Runs the event loop until `done` holds or the limit passed; false on the limit.
bool spinUntil(const std::function<bool()>& done, std::chrono::milliseconds limit);
template <class T>
bool finish(const foundation::Task<T>& task, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    return spinUntil([&task] { return task.done(); }, limit);
}
void spinFor(std::chrono::milliseconds d);
// The app's own recent log lines (tessel's copied lines left out), for a failure message.
std::string appLogTail(int lines = 120);

std::string fileText(const std::filesystem::path& p);

// The current test as a --gtest_filter names it.
std::string currentTestFilter();
// `text` without tessel's own lines, which the app echoes, and with `withoutSanitizerFrames`
// without the frames of sanitizer reports: they would bury a test's messages. Its last 60000
// characters at the most.
std::string withoutEchoes(const std::string& text, bool withoutSanitizerFrames = false);

// Whether this process is a test run again inside the namespace its first run made.
bool insideTestNamespace();
// How the first run of a test runs it again inside a namespace and what its messages call that.
struct RunInside {
    std::chrono::seconds limit = std::chrono::seconds(400);
    const char* inside = "inside the namespace";
    const char* left = "processes left in the namespace";
    // The frames of sanitizer reports are left out of the output too.
    bool withoutSanitizerFrames = false;
};
// Runs the current test again, whole, inside `ns` (whichever shard of the program runs it
// outside), then expects it passed and left no process there.
void runThisTestInside(testing_support::NetNs& ns, const RunInside& how = {});

// Starts the app as the program composes it from the environment's settings; with `core`, that
// tessel rather than the one the settings name.
std::unique_ptr<AppComposition> startApp(const std::optional<QString>& core);
// Shuts `app` down (a null one is left alone); `beforeRelease` runs between the shutdown and the
// release, then what was deleted on the way out goes.
void shutDown(std::unique_ptr<AppComposition>& app, const std::function<void()>& beforeRelease = {});
bool connected(AppComposition& app);
// Connects; fatal unless the app is connected then.
void connectApp(AppComposition& app);
// When the app first logged a line holding `text` at or after `sinceMs` (its monotonic time).
std::optional<qint64> loggedAt(AppComposition& app, const char* text, qint64 sinceMs);
inline bool loggedSince(AppComposition& app, const char* text, qint64 sinceMs) {
    return loggedAt(app, text, sinceMs).has_value();
}

// One request for the page through tessel's HTTP proxy (CONNECT) or SOCKS5 port; true for the page.
// `patience` bounds each read and write of the request.
bool fetchThroughHttpProxy(std::string* detail = nullptr,
                           std::chrono::milliseconds patience = std::chrono::seconds(5));
bool fetchThroughSocks(std::string* detail = nullptr);

// A client that fetches the page through the HTTP proxy every 20 ms on a thread of its own; a
// request that hangs is given up after `patience`.
class SteadyClient {
  public:
    explicit SteadyClient(std::chrono::milliseconds patience = std::chrono::seconds(5));
    ~SteadyClient();
    int requests() const;
    int failures() const;
    std::string lastFailure() const;

  private:
    struct State;
    std::shared_ptr<State> state_;
};

class World {
  public:
    World();
    ~World();

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path path(const std::string& relative) const { return root_ / relative; }
    testing::MockBackend& backend() { return *backend_; }
    // The node listening on `port` stops answering (SIGSTOP): its connections hang.
    void stopNode(int port);
    // Ends it: its port refuses from now on.
    void killNode(int port);
    int portOf(const QString& tag) const;

    // The system proxy values of the registry store and the WinHTTP setting, then the store byte
    // for byte, as one text.
    std::string proxySettingsSnapshot() const;
    std::string routes() const;
    std::string resolver() const;
    // The environment tessel and the service get beyond the process's own.
    std::vector<std::string> serviceEnv() const;
    // tessel of this build with `action` (--install-service, --uninstall-service) and that
    // environment, as the administrator runs it.
    testing_support::RunResult serviceAction(const char* action) const;

  private:
    QTemporaryDir dir_;
    std::filesystem::path root_;
    std::unique_ptr<testing_support::TestCa> webCa_;
    std::unique_ptr<testing::MockBackend> backend_;
    testing_support::Process web_;
    std::map<int, testing_support::Process> nodes_;
};

}  // namespace brenlow::app::e2e
