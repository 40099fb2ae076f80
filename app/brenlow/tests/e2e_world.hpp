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

#include "foundation/task.hpp"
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

  private:
    QTemporaryDir dir_;
    std::filesystem::path root_;
    std::unique_ptr<testing_support::TestCa> webCa_;
    std::unique_ptr<testing::MockBackend> backend_;
    testing_support::Process web_;
    std::map<int, testing_support::Process> nodes_;
};

}  // namespace brenlow::app::e2e
