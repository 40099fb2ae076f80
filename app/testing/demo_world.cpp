#include "testing/demo_world.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace brenlow::testing {

namespace fs = std::filesystem;

namespace {

// A port of 127.0.0.1 that nothing listens on now.
int freeLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int port = 0;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    if (fd >= 0) ::close(fd);
    if (port == 0) throw std::runtime_error("no free port on 127.0.0.1");
    return port;
}

// Port 443 takes root, or a lowered start of the unprivileged ports.
bool mayListenOn443() {
    if (::geteuid() == 0) return true;
    std::ifstream in("/proc/sys/net/ipv4/ip_unprivileged_port_start");
    int start = 1024;
    return (in >> start) && start <= 443;
}

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

constexpr const char* kProbeHost = "127.0.0.3";

}  // namespace

DemoWorld::DemoWorld(DemoWorldOptions options)
    : options_(std::move(options)),
      account_{QStringLiteral("demo@brenlow.test"), QStringLiteral("demo-password-1")},
      keys_(WorldKeys::random()) {
    fs::create_directories(options_.folder);
    static const char* const kTags[] = {"HK 01", "JP 02", "SG 03", "US 04", "DE 05"};
    for (int i = 0; i < options_.nodeCount && i < static_cast<int>(std::size(kTags)); ++i) {
        const int port = freeLoopbackPort();
        auto node = startOvra2Node(options_.binDir / "ovra2_node", keys_, port);
        if (!node.running())
            throw std::runtime_error(fmt::format("the ovra2 test node on port {} did not start: {}", port, node.err()));
        nodes_.push_back({QString::fromLatin1(kTags[i]), port});
        nodeProcesses_.push_back(std::move(node));
    }

    // An API base and two subscription bases on one port; the latency tests' server on the probe
    // host when the port can be had; a plain listener for the check page.
    probeServed_ = mayListenOn443();
    MockBackendOptions listeners{{"0", "127.0.0.2:@0"}, {"0"}};
    if (probeServed_) listeners.https << QStringLiteral("%1:443").arg(QLatin1String(kProbeHost));
    backend_ = std::make_unique<MockBackend>(options_.folder / "mock", listeners);
    backend_->script(accountScript(account_, nodes_, keys_));

    const fs::path bundle = options_.folder / "ca-bundle.pem";
    std::ofstream(bundle) << slurp(backend_->caPem().toStdString());
    pointAppAt({options_.folder, backend_->httpsBase(0), backend_->httpsBase(0), backend_->httpsBase(1),
                backend_->httpsPort(0), bundle, keys_.keyMaterial, kProbeHost});
    // The built-in DNS-over-HTTPS servers are public: point them at loopback too.
    qputenv("BRENLOW_DOH_ENDPOINTS", "127.0.0.1:9#doh.invalid");
    // A new user's default, Smart routing, with the rule sets the build put beside the programs: the
    // subscription carries none.
    seedAppFolders(options_.folder, {}, QStringLiteral("rule"));
    seedSwitchedOffProxy(options_.folder);
}

DemoWorld::~DemoWorld() {
    for (auto& node : nodeProcesses_)
        node.kill();
    backend_.reset();
}

QString DemoWorld::checkUrl() const {
    return backend_->httpBase(0).replace(QStringLiteral("127.0.0.1"), QStringLiteral("localhost")) +
           QStringLiteral("/demo/check");
}

std::string DemoWorld::proxySettings() const {
    return proxySettingsText(options_.folder);
}

std::vector<std::string> DemoWorld::describe() const {
    std::vector<std::string> lines;
    lines.push_back(fmt::format("mock backend: {} (API and subscriptions), {} (check page)",
                                backend_->httpsBase(0).toStdString(), backend_->httpBase(0).toStdString()));
    for (const auto& node : nodes_)
        lines.push_back(fmt::format("ovra2 test node \"{}\": 127.0.0.1:{}", node.tag.toStdString(), node.port));
    lines.push_back(fmt::format("demo account: {} / {}", account_.email.toStdString(),
                                account_.password.toStdString()));
    lines.push_back(fmt::format("the app's folders, registry and logs: {}", options_.folder.string()));
    if (!probeServed_)
        lines.push_back("latency tests have no server (port 443 of 127.0.0.3 needs root): nodes show no latency");
    return lines;
}

}  // namespace brenlow::testing
