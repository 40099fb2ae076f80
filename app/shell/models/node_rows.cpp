/*
 * Turns a node list state into display rows and keeps nothing between calls. buildNodeRows() finds
 * the node to display, writes the Auto Select row around it and then adds the node rows, taking
 * names, labels and colours from the helpers above it. latencyLabel() and latencyColour() both ask
 * measured() first, so a number and its latency colour appear together.
 */
#include "shell/models/node_rows.hpp"

#include "shell/kit/app_palette.hpp"

namespace brenlow::shell::models {

using foundation::AppLanguage;
using foundation::NodeStatus;
using foundation::ServerNode;

namespace {

// The status alone is not enough: ok with 0 or -1 ms has no number to show and ends up as a
// timeout in the error colour.
bool measured(const ServerNode& n) {
    return n.status == NodeStatus::ok && n.latencyMs > 0;
}

}  // namespace

const foundation::WordPairs& regionNameMap() {
    return foundation::nodeWordTable();
}

QString localizedNodeName(AppLanguage language, const QString& name) {
    const QString trimmed = name.trimmed();
    if (trimmed.isEmpty()) return {};
    if (language.chinese || !foundation::containsCjk(trimmed)) return trimmed;
    return foundation::translateRegionName(trimmed, QStringLiteral("Node"), regionNameMap());
}

QString latencyLabel(const ServerNode& node, AppLanguage language) {
    if (measured(node)) return QString::number(node.latencyMs) + QStringLiteral(" ms");
    switch (node.status) {
        case NodeStatus::checking:
            return language.pick(QStringLiteral("检测中"), QStringLiteral("Checking"));
        case NodeStatus::unknown:
            return QStringLiteral("—");
        // Takes failed and timed-out nodes, and also ok without a positive latency.
        default:
            return language.pick(QStringLiteral("超时"), QStringLiteral("Timeout"));
    }
}

QRgb latencyColour(const ServerNode& node) {
    if (measured(node)) {
        // Both limits are inclusive: 80 is still success, 81 to 180 is warning and 181 is muted.
        if (node.latencyMs <= 80) return kit::AppPalette::success;
        if (node.latencyMs <= 180) return kit::AppPalette::warning;
        return kit::AppPalette::textMuted;
    }
    if (node.status == NodeStatus::checking || node.status == NodeStatus::unknown)
        return kit::AppPalette::textFaint;
    return kit::AppPalette::error;
}

std::vector<NodeRow> buildNodeRows(const foundation::NodeListState& state, AppLanguage language) {
    std::vector<NodeRow> rows;
    if (state.nodes.empty()) return rows;
    rows.reserve(state.nodes.size() + 1);
    // A pending tag wins, so the display follows a new choice before selectedTag does.
    const QString displayTag = state.pendingTag.isEmpty() ? state.selectedTag : state.pendingTag;
    const ServerNode* display = nullptr;
    if (!displayTag.isEmpty())
        for (const auto& n : state.nodes)
            if (n.name == displayTag) {
                // Points into state.nodes, so it is good for this call only. The first match wins
                // if names repeat, and it stays null if no node has the tag.
                display = &n;
                break;
            }

    NodeRow autoRow;
    autoRow.isAuto = true;
    autoRow.tag = kAutoSelectTag;
    autoRow.semanticId = QStringLiteral("OVRA_NODE_AUTO");
    autoRow.title = language.pick(QStringLiteral("自动选择"), QStringLiteral("Auto Select"));
    if (state.autoMode && display) {
        autoRow.subtitle = localizedNodeName(language, display->name);
        // Gives "HK 01 · 45 ms" for a measured node; any other status leaves the name alone.
        if (measured(*display)) autoRow.subtitle += QStringLiteral(" · ") + latencyLabel(*display, language);
    } else {
        autoRow.subtitle =
            language.pick(QStringLiteral("自动选择最快节点"), QStringLiteral("Auto-select fastest node"));
    }
    autoRow.selected = state.autoMode;
    autoRow.bright = state.autoMode;
    autoRow.accent = state.autoMode ? RowAccent::picked : RowAccent::none;
    rows.push_back(std::move(autoRow));

    for (const auto& n : state.nodes) {
        NodeRow row;
        row.tag = n.name;
        // Built from the raw tag and not from the title, so the id is the same in both interface
        // languages.
        row.semanticId = QStringLiteral("OVRA_NODE_") + n.name;
        row.title = localizedNodeName(language, n.name);
        row.latencyText = latencyLabel(n, language);
        row.latencyColour = latencyColour(n);
        // In automatic mode no node row is picked, as the Auto Select row is. In manual mode with
        // A selected and B pending, B is picked and A is current; once both tags are the same,
        // picked wins over current.
        const bool picked = !state.autoMode && n.name == displayTag;
        const bool current = n.name == state.selectedTag;
        row.accent = picked ? RowAccent::picked : current ? RowAccent::current : RowAccent::none;
        row.bright = picked;
        row.selected = picked;
        rows.push_back(std::move(row));
    }
    return rows;
}

}  // namespace brenlow::shell::models
