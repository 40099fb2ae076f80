#include "testing/app_world.hpp"

#include <QByteArray>
#include <QJsonArray>
#include <QRandomGenerator>
#include <QString>

#include <chrono>
#include <fstream>

#include <sstream>
#include <variant>

#include "foundation/backend_settings.hpp"
#include "foundation/log_service.hpp"
#include "platform/registry.hpp"

namespace brenlow::testing {

namespace fs = std::filesystem;

namespace {

// Fills the buffer in whole 32-bit words, so `bytes` must be a multiple of 4: 32 bytes are 8 words
// and come out as 64 hex digits. The buffer starts uninitialised, and a remainder would stay that
// way.
std::string randomHex(int bytes) {
    QByteArray raw(bytes, Qt::Uninitialized);
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(raw.data()), bytes / 4);
    return raw.toHex().toStdString();
}

}  // namespace

// The values are positional, in the order the struct declares its fields: edge key, password, key
// material. The 12 bytes of the password become 24 hex digits.
WorldKeys WorldKeys::random() {
    return {randomHex(32), randomHex(12), randomHex(32)};
}

QJsonObject accountScript(const WorldAccount& account, const std::vector<WorldNode>& nodes, const WorldKeys& keys) {
    QJsonArray list;
    for (const auto& node : nodes)
        list.append(QJsonObject{{"name", node.tag},
                                {"type", "ovra_v2"},
                                {"server", "127.0.0.1"},
                                {"server_port", node.port},
                                {"password", QString::fromStdString(keys.password)},
                                {"ovra_v2_edge_psk", QString::fromStdString(keys.edgePsk)}});
    const QString auth = QStringLiteral("Bearer %1-auth").arg(account.email.section(QLatin1Char('@'), 0, 0));
    const QString token = account.email.section(QLatin1Char('@'), 0, 0) + QStringLiteral("-token");
    return QJsonObject{
        {"accounts", QJsonObject{{auth, QJsonObject{{"token", token},
                                                    {"email", account.email},
                                                    {"password", account.password}}}}},
        {"subscription", QJsonObject{{"nodes", list},
                                     {"encrypt", "hkdf"},
                                     {"key_material", QString::fromStdString(keys.keyMaterial)}}},
    };
}

testing_support::Process startOvra2Node(const fs::path& program, const WorldKeys& keys, int port) {
    auto node = testing_support::Process::spawn({program.string(), "--edge-psk", keys.edgePsk, "--password",
                                                 keys.password, "--listen",
                                                 "native://127.0.0.1:" + std::to_string(port)});
    // A node that has not printed READY within 20 seconds is killed but still returned, so the
    // caller has to check that it is running before using it.
    if (!node.read_line_starting("READY", std::chrono::seconds(20))) node.kill();
    return node;
}

// Changes the environment of the whole process and does not put it back, so the settings stay in
// force for whatever runs or is started afterwards.
void pointAppAt(const AppWorldSettings& s) {
    for (const char* d : {"state", "programdata", "local/Brenlow", "roaming/Brenlow"})
        fs::create_directories(s.root / d);
    const auto set = [](const char* name, const std::string& value) {
        qputenv(name, QByteArray::fromStdString(value));
    };
    set("BRENLOW_STATE_DIR", (s.root / "state").string());
    set("PROGRAMDATA", (s.root / "programdata").string());
    set("LOCALAPPDATA", (s.root / "local").string());
    set("APPDATA", (s.root / "roaming").string());
    set("BRENLOW_REGISTRY_FILE", (s.root / "state" / "registry.json").string());
    set("BRENLOW_EXTRA_CA", s.caBundle.string());
    set("BRENLOW_API_BASES", s.apiBase.toStdString());
    set("BRENLOW_SUBSCRIBE_PORT", std::to_string(s.subscribePort));
    set("BRENLOW_SUBSCRIBE_BASE_1", s.subscribeBase1.toStdString());
    set("BRENLOW_SUBSCRIBE_BASE_2", s.subscribeBase2.toStdString());
    set("BRENLOW_DIRECT_API_HOST", "direct.invalid");
    set("BRENLOW_SUB_KEY_MATERIAL", s.keyMaterial);
    set("BRENLOW_URLTEST_PROBE_HOST", s.probeHost);
    // Nothing answers there: no query leaves the loopback.
    set("BRENLOW_DOMESTIC_DNS", "127.0.0.1:53");
    set("BRENLOW_RESOLVER", "resolv.conf");
    // Reloading comes last, so that the backend settings are built with every variable above
    // already in place.
    foundation::reloadBackendSettings();
}

// The routing mode is pasted into the JSON text without escaping, so it must hold no quotes or
// backslashes; "rule" becomes "routing_mode_v1":"rule".
void seedAppFolders(const fs::path& root, const fs::path& sourceDir, const QString& routingMode) {
    fs::create_directories(root / "roaming" / "Brenlow");
    fs::create_directories(root / "local" / "Brenlow");
    std::ofstream(root / "roaming" / "Brenlow" / "preferences.json")
        << R"({"privacy_notice_acked_v3":true,"routing_mode_v1":")" << routingMode.toStdString() << R"("})";
    if (sourceDir.empty()) return;
    // Overwriting lets the same root be seeded again; a rule set missing from the source tree
    // makes the copy throw.
    for (const char* f : {"geosite-cn.mrs", "geoip-cn.mrs"})
        fs::copy_file(sourceDir / "data" / f, root / "local" / "Brenlow" / f, fs::copy_options::overwrite_existing);
}

namespace {
const std::string kInternetSettings = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
}

// An empty server or bypass list is not written at all, so a value already in the store stays as
// it was and a fresh store has none.
void seedSwitchedOffProxy(const fs::path& root, const std::string& server, const std::string& bypass) {
    auto registry = platform::open_registry(root / "state" / "registry.json");
    (void)registry->write(kInternetSettings, "ProxyEnable", std::uint32_t{0});
    if (!server.empty()) (void)registry->write(kInternetSettings, "ProxyServer", server);
    if (!bypass.empty()) (void)registry->write(kInternetSettings, "ProxyOverride", bypass);
}

// Unlike the switched-off variant, this writes both strings even when they are empty.
void seedSwitchedOnProxy(const fs::path& root, const std::string& server, const std::string& bypass) {
    auto registry = platform::open_registry(root / "state" / "registry.json");
    (void)registry->write(kInternetSettings, "ProxyEnable", std::uint32_t{1});
    (void)registry->write(kInternetSettings, "ProxyServer", server);
    (void)registry->write(kInternetSettings, "ProxyOverride", bypass);
}

// A store that does not exist yet reads as an empty string, the same as an empty file.
std::string registryStoreBytes(const fs::path& root) {
    std::ifstream in(root / "state" / "registry.json", std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// Writes one "name=value" line per setting in a fixed order, so that two texts taken at different
// times can be compared directly, for example "ProxyEnable=0".
std::string proxySettingsText(const fs::path& root) {
    auto registry = platform::open_registry(root / "state" / "registry.json");
    const std::string& key = kInternetSettings;
    std::string out;
    for (const char* name :
         {"ProxyEnable", "ProxyServer", "ProxyOverride", "AutoConfigURL", "brenlow_proxy_active",
          "brenlow_winhttp_proxy_active", "brenlow_proxy_previous"}) {
        out += name;
        out += '=';
        // The result has two layers: the outer one is empty when the read failed, the inner one
        // when the value is not there. Keeping "error" and "absent" apart stops a failed read from
        // passing for a removed value.
        auto v = registry->read(key, name);
        if (!v)
            out += "error";
        else if (!*v)
            out += "absent";
        else if (const auto* n = std::get_if<std::uint32_t>(&**v))
            out += std::to_string(*n);
        else
            out += std::get<std::string>(**v);
        out += '\n';
    }
    // Without this file the text simply ends in "winhttp=".
    std::ifstream winhttp(root / "programdata" / "winhttp.json", std::ios::binary);
    std::stringstream text;
    text << winhttp.rdbuf();
    return out + "winhttp=" + text.str();
}

std::string appLogTail(int lines) {
    const auto ring = foundation::LogService::instance().snapshot();
    std::vector<std::string> kept;
    for (const auto& e : ring)
        if (e.tag != QLatin1String("Tessel"))
            kept.push_back((e.tag + QStringLiteral(": ") + e.message.left(400)).toStdString());
    std::string out;
    // The filter has run by now, so `lines` counts only kept entries: with 150 kept and a limit of
    // 120 the loop starts at index 30, and with fewer than the limit it starts at 0.
    for (std::size_t i = kept.size() > static_cast<std::size_t>(lines) ? kept.size() - lines : 0;
         i < kept.size(); ++i)
        out += kept[i] + "\n";
    return out;
}

}  // namespace brenlow::testing
