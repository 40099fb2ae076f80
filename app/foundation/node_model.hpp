#pragma once
// The app's model of the subscription's nodes and of the connection: ServerNode (one node map,
// typed), its entry candidates and region code, NodeListState (the node list with the selection)
// and ConnectionState. Records are values: a change makes a new record.

#include <QString>
#include <QStringList>

#include <expected>
#include <optional>
#include <vector>

#include "foundation/node_map.hpp"

namespace brenlow::foundation {

enum class NodeStatus { unknown, checking, ok, timeout, fail };

struct NodeEntryCandidate {
    QString kind;  // "direct" or "relay"
    QString name;
    QString server;
    qint64 port = 0;

    boost::json::object toJson() const;
    bool operator==(const NodeEntryCandidate&) const = default;
};

struct ServerNode {
    QString name;
    QString type;
    QString server;
    qint64 port = 0;
    QString sni;
    QString psk;
    QString aeadKey;
    qint64 authId = 0;
    qint64 nodeId = 0;
    qint64 udpPort = 0;
    NodeStatus status = NodeStatus::unknown;
    qint64 latencyMs = -1;
    bool iplcMode = false;
    qint64 passiveRttMs = 0;
    qint64 telemetryAt = 0;
    QString udpLaneMode;
    QString transport;
    QString carrierSni;
    QString wsPath;
    bool carrierInsecureSkipVerify = false;
    QString resumeTicket;
    qint64 resumeTtlSec = 20;
    QString morphStaticPub;
    QString morphApiPath;
    QString morphSniRoot;
    bool selectorStandalone = false;
    QString selectorLabel;
    QString adminLogHost;
    QStringList adminLogHosts;
    QString password;
    qint64 poolSize = 4;
    std::vector<NodeEntryCandidate> entryCandidates;
    QString region;
};

ServerNode parseServerNode(const NodeMap& node);
std::vector<ServerNode> parseServerNodes(const std::vector<NodeMap>& nodes);
// Decodes a node list text (a single value counts as a list of one), keeps the objects and names
// them; the error is the decoder's message.
std::expected<std::vector<NodeMap>, QString> nodeMapsFromJson(const QString& text);
std::vector<NodeEntryCandidate> parseNodeEntryCandidates(const boost::json::value* value);
QStringList parseHostList(const boost::json::value* value);
QString regionOfNodeName(const QString& name);
QString stripProtocolPrefix(const QString& text);
ServerNode withLatency(const ServerNode& node, NodeStatus status,
                       std::optional<qint64> latencyMs = std::nullopt);

QString nodeTypeOf(const ServerNode& node);
inline bool isOvraFamily(const ServerNode& n) {
    const QString t = nodeTypeOf(n);
    return t == QLatin1String("ovra") || t == QLatin1String("ovra_v2");
}
inline bool isMorphNode(const ServerNode& n) {
    return nodeTypeOf(n) == QLatin1String("morph");
}
inline bool isAnyTlsNode(const ServerNode& n) {
    return nodeTypeOf(n) == QLatin1String("anytls");
}
inline bool isSupportedNode(const ServerNode& n) {
    return isOvraFamily(n) || isMorphNode(n) || isAnyTlsNode(n);
}

bool sameNodeList(const std::vector<ServerNode>& a, const std::vector<ServerNode>& b);
// Nodes left "checking" by an abandoned check become ok (with a latency) or timeout.
std::vector<ServerNode> settleCheckingNodes(const std::vector<ServerNode>& nodes);

struct NodeListState {
    std::vector<ServerNode> nodes;
    QString selectedTag;
    bool isSwitching = false;
    QString pendingTag;
    QString selectedRegion;
    bool autoMode = true;
    QString regionError;
};

enum class ConnectionStatus { disconnected, connecting, connected, disconnecting, error };
QString connectionStatusName(ConnectionStatus status);

struct ConnectionState {
    ConnectionStatus status = ConnectionStatus::disconnected;
    QString message;
    std::optional<QString> error;

    static ConnectionState failed(const QString& message, const QString& detail) {
        return {ConnectionStatus::error, message, detail};
    }
};

ConnectionState withMessage(const ConnectionState& state, const QString& message,
                            std::optional<ConnectionStatus> status = std::nullopt);

enum class RoutingMode { rule, global };
enum class EngineMode { tun, systemProxy };
QString routingModeName(RoutingMode mode);
// "tun" or "proxy".
QString engineModeText(EngineMode mode);
// "platform=windows|engine=<tun|proxy>|routing=<rule|global>": keys the latency caches.
QString latencyScope(EngineMode engine, RoutingMode routing);

}  // namespace brenlow::foundation
