#pragma once
// The demo's world, on the machine's own loopback: the mock backend (its own CA, an API base and
// two subscription bases) with a demo account whose subscription lists local ovra2 test nodes,
// the nodes, and the app's settings and folders below one folder. Everything it starts stops
// with it; the app's settings point at it from construction on (the process's environment, which
// the app and tessel started from here inherit).
#include <QString>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "testing/app_world.hpp"
#include "testing/mock_backend_fixture.hpp"

namespace brenlow::testing {

struct DemoWorldOptions {
    // The world's files: the app's folders, the backend's CA and script, the trust bundle.
    std::filesystem::path folder;
    // Where ovra2_node is (and the shipped rule sets beside it), and the source tree.
    std::filesystem::path binDir;
    std::filesystem::path sourceDir;
    int nodeCount = 3;
};

class DemoWorld {
  public:
    // Throws std::runtime_error when a part does not start.
    explicit DemoWorld(DemoWorldOptions options);
    ~DemoWorld();
    DemoWorld(const DemoWorld&) = delete;
    DemoWorld& operator=(const DemoWorld&) = delete;

    const WorldAccount& account() const { return account_; }
    const std::vector<WorldNode>& nodes() const { return nodes_; }
    MockBackend& backend() { return *backend_; }
    // A page of the backend's plain listener named by "localhost": in global routing tessel sends
    // it through the node, which finds it on its own loopback.
    QString checkUrl() const;
    // Whether latency tests through the nodes have a server to reach (port 443 could be bound).
    bool probeServed() const { return probeServed_; }
    // The system proxy values of the app's registry store and the WinHTTP setting, as one text.
    std::string proxySettings() const;
    // Lines that say what runs where.
    std::vector<std::string> describe() const;

  private:
    DemoWorldOptions options_;
    WorldAccount account_;
    WorldKeys keys_;
    std::vector<WorldNode> nodes_;
    std::vector<testing_support::Process> nodeProcesses_;
    std::unique_ptr<MockBackend> backend_;
    bool probeServed_ = false;
};

}  // namespace brenlow::testing
