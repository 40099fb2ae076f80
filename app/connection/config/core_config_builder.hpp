#pragma once
// Turns the subscription's node maps into tessel's JSON configuration for one chosen node, the
// routing mode ("rule" or global) and the engine mode ("proxy" or TUN). Keys are written in a
// fixed order. Numeric members are written as JSON numbers within the width tessel reads, so a
// node that carries "8443" as text still connects; a value that is not such a number fails the
// build with a text naming the key, instead of tessel refusing the whole configuration.

#include <QString>
#include <QStringList>

#include <expected>
#include <functional>
#include <vector>

#include "foundation/node_map.hpp"
#include "foundation/node_model.hpp"
#include "connection/config/rule_set_files.hpp"

namespace brenlow::connection {

using foundation::NodeMap;

// The rule-set files of the work folder, as the subscription cache layer provides them.
struct RuleSetAccess {
    // Copies the shipped files into the work folder where they are missing or unusable.
    std::function<void(const QString& workFolder)> install;
    // The file exists and is at least as long as a real rule set.
    std::function<bool(const QString& path, const QString& name)> isUsable;
    // The folders the shipped files are looked for in, for the error text.
    std::function<QStringList(const QString& workFolder)> searchedFolders;
    std::function<bool(const QString& path)> exists;

    // The real files: shipped ones copied in from the install folders, usable by their size.
    static RuleSetAccess shipped(InstallFolders where = InstallFolders::current());
};

struct CoreConfigSettings {
    // BRENLOW_DOMESTIC_DNS overrides.
    QString defaultDomesticDns = QStringLiteral("223.5.5.5:53");
    // Server name of legacy ovra nodes that carry none (BRENLOW_OVRA_DEFAULT_SNI overrides).
    QString defaultOvraSni = builtInOvraSni();
    // The system locale is Chinese: the language of the no-nodes error.
    bool chineseSystem = false;

    static CoreConfigSettings fromEnvironment();
    // The compiled-in server name, kept scrambled in the program like the other built-in values.
    static QString builtInOvraSni();
};

using ConfigText = std::expected<QString, QString>;

class CoreConfigBuilder {
  public:
    CoreConfigBuilder(RuleSetAccess rules, CoreConfigSettings settings)
        : rules_(std::move(rules)), settings_(std::move(settings)) {}

    ConfigText buildCoreConfig(const std::vector<NodeMap>& nodes, const QString& tag,
                               const QString& workFolder, foundation::RoutingMode routingMode,
                               foundation::EngineMode engineMode) const;
    ConfigText buildCoreConfigFromJson(const QString& nodeListText, const QString& tag,
                                       const QString& workFolder, foundation::RoutingMode routingMode,
                                       foundation::EngineMode engineMode) const;
    ConfigText buildCoreConfigForFirstNode(const std::vector<NodeMap>& nodes, const QString& workFolder,
                                           foundation::RoutingMode routingMode, foundation::EngineMode engineMode) const;

    QString ruleSetMissingMessage(const QString& workFolder, const QStringList& missing) const;

  private:
    RuleSetAccess rules_;
    CoreConfigSettings settings_;
};

// Copies of the subscription's raw node maps, the preferred node first; global mode drops each
// node's `routing`.
std::vector<NodeMap> routingAwareNodeList(const std::vector<NodeMap>& rawNodes, const QString& preferredTag,
                                          foundation::RoutingMode routingMode);
QString routingAwareNodeListJson(const std::vector<NodeMap>& rawNodes, const QString& preferredTag,
                                 foundation::RoutingMode routingMode);

}  // namespace brenlow::connection
