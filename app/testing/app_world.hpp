#pragma once
// The pieces of a world the composed app runs against, shared by the end-to-end tests and the demo:
// ovra2 test nodes on loopback, the mock backend's script with an account whose subscription lists
// them, and the app's settings (folders, backend bases, trust, resolvers) pointed at it all.
#include <QJsonObject>
#include <QString>

#include <filesystem>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace brenlow::testing {

struct WorldNode {
    QString tag;
    int port = 0;
};

// What the nodes and the subscription share: the nodes' keys and the key the subscription is
// sealed with (64 hex digits each, but the password).
struct WorldKeys {
    std::string edgePsk;
    std::string password;
    std::string keyMaterial;
    // Fresh keys, so a run shares them with nothing else.
    static WorldKeys random();
};

struct WorldAccount {
    QString email;
    QString password;
};

// The mock backend's script: the account signs in, and its subscription (sealed with the keys)
// lists the nodes on 127.0.0.1.
QJsonObject accountScript(const WorldAccount& account, const std::vector<WorldNode>& nodes, const WorldKeys& keys);

// Starts one ovra2 test node on 127.0.0.1:`port` and waits for its READY line; on a failed start
// the returned process is no longer running and its standard error says why.
testing_support::Process startOvra2Node(const std::filesystem::path& program, const WorldKeys& keys, int port);

struct AppWorldSettings {
    // The app's folders (state, ProgramData, LOCALAPPDATA, APPDATA) are made below it.
    std::filesystem::path root;
    QString apiBase;
    QString subscribeBase1;
    QString subscribeBase2;
    int subscribePort = 0;
    // The certificates the app and tessel trust beside the built-in ones.
    std::filesystem::path caBundle;
    std::string keyMaterial;
    // Where latency tests through the nodes go (port 443 there).
    std::string probeHost;
};

// Points the app's settings, and through the environment those of the tessel it starts, at the
// world: its folders, registry and ProgramData below `root`, the backend, the trust bundle, the
// probe host, and resolvers on loopback where nothing answers.
void pointAppAt(const AppWorldSettings& settings);

// The privacy notice accepted, the routing mode, and the shipped rule sets of `sourceDir` in the
// work folder (none when `sourceDir` is empty: the app then copies in those beside its programs).
void seedAppFolders(const std::filesystem::path& root, const std::filesystem::path& sourceDir,
                    const QString& routingMode = QStringLiteral("global"));

// The system proxy of the registry store below `root` switched off, as on a machine where no proxy
// is on; with a server and bypass list of the user's own when given.
void seedSwitchedOffProxy(const std::filesystem::path& root, const std::string& server = {},
                          const std::string& bypass = {});

// The user's own system proxy in the registry store below `root`, switched on: their server and
// bypass list.
void seedSwitchedOnProxy(const std::filesystem::path& root, const std::string& server, const std::string& bypass);

// The registry store below `root` as it is on disk, byte for byte.
std::string registryStoreBytes(const std::filesystem::path& root);

// The system proxy values of the registry store below `root` and its WinHTTP setting, as one text:
// what connecting changes and disconnecting must put back.
std::string proxySettingsText(const std::filesystem::path& root);

// The app's own recent log lines (tessel's copied lines left out), for a failure message.
std::string appLogTail(int lines = 120);

}  // namespace brenlow::testing
