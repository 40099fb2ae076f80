#pragma once
// What each row of the CONNECT tab's node list shows, decided from the node list state alone:
// the node names in the interface language, the latency label and its colour, and which row is
// picked (blue bar) or in use (green bar). The Auto Select row comes first.
#include <QColor>
#include <QString>
#include <vector>

#include "foundation/language.hpp"
#include "foundation/node_model.hpp"

namespace brenlow::shell::models {

// The tag of the automatic choice.
inline const QString kAutoSelectTag = QStringLiteral("__AUTO_SELECT__");

// Chinese words of node names and their English replacements, longest Chinese word first.
const foundation::WordPairs& regionNameMap();
// In the English interface the Chinese words of a name become English ones; other Chinese text
// is dropped, and a name left empty becomes "Node". Names without Chinese, and every name in the
// Chinese interface, are shown as they are (trimmed).
QString localizedNodeName(foundation::AppLanguage language, const QString& name);

QString latencyLabel(const foundation::ServerNode& node, foundation::AppLanguage language);
QRgb latencyColour(const foundation::ServerNode& node);

enum class RowAccent { none, picked, current };

struct NodeRow {
    bool isAuto = false;
    QString tag;         // the node's tag; kAutoSelectTag for the Auto Select row
    QString semanticId;  // OVRA_NODE_AUTO, OVRA_NODE_<tag>
    QString title;
    QString subtitle;     // Auto Select row only
    QString latencyText;  // node rows only
    QRgb latencyColour = 0;
    RowAccent accent = RowAccent::none;
    bool bright = false;    // icon and title in the primary text colour
    bool selected = false;  // carries the blue bar

    bool operator==(const NodeRow&) const = default;
};

// The Auto Select row and one row per node, in list order; nothing at all for an empty list.
std::vector<NodeRow> buildNodeRows(const foundation::NodeListState& state, foundation::AppLanguage language);

}  // namespace brenlow::shell::models
