#include "shell/models/node_rows.hpp"

namespace brenlow::shell::models {

using foundation::AppLanguage;
using foundation::NodeStatus;
using foundation::ServerNode;

namespace {

struct RegionPair {
    const char16_t* zh;
    const char16_t* en;
};

constexpr RegionPair kRegionPairs[] = {
    {u"香港", u"Hong Kong"},
    {u"澳门", u"Macao"},
    {u"台湾", u"Taiwan"},
    {u"日本", u"Japan"},
    {u"韩国", u"Korea"},
    {u"蒙古", u"Mongolia"},
    {u"新加坡", u"Singapore"},
    {u"泰国", u"Thailand"},
    {u"马来西亚", u"Malaysia"},
    {u"印尼", u"Indonesia"},
    {u"印度尼西亚", u"Indonesia"},
    {u"越南", u"Vietnam"},
    {u"菲律宾", u"Philippines"},
    {u"柬埔寨", u"Cambodia"},
    {u"老挝", u"Laos"},
    {u"缅甸", u"Myanmar"},
    {u"印度", u"India"},
    {u"巴基斯坦", u"Pakistan"},
    {u"孟加拉", u"Bangladesh"},
    {u"斯里兰卡", u"Sri Lanka"},
    {u"尼泊尔", u"Nepal"},
    {u"阿联酋", u"UAE"},
    {u"沙特", u"Saudi Arabia"},
    {u"卡塔尔", u"Qatar"},
    {u"以色列", u"Israel"},
    {u"土耳其", u"Turkey"},
    {u"伊朗", u"Iran"},
    {u"英国", u"UK"},
    {u"德国", u"Germany"},
    {u"荷兰", u"Netherlands"},
    {u"法国", u"France"},
    {u"意大利", u"Italy"},
    {u"西班牙", u"Spain"},
    {u"葡萄牙", u"Portugal"},
    {u"瑞士", u"Switzerland"},
    {u"奥地利", u"Austria"},
    {u"比利时", u"Belgium"},
    {u"瑞典", u"Sweden"},
    {u"挪威", u"Norway"},
    {u"芬兰", u"Finland"},
    {u"丹麦", u"Denmark"},
    {u"冰岛", u"Iceland"},
    {u"爱尔兰", u"Ireland"},
    {u"波兰", u"Poland"},
    {u"捷克", u"Czechia"},
    {u"匈牙利", u"Hungary"},
    {u"罗马尼亚", u"Romania"},
    {u"保加利亚", u"Bulgaria"},
    {u"希腊", u"Greece"},
    {u"乌克兰", u"Ukraine"},
    {u"俄罗斯", u"Russia"},
    {u"爱沙尼亚", u"Estonia"},
    {u"拉脱维亚", u"Latvia"},
    {u"立陶宛", u"Lithuania"},
    {u"美国", u"United States"},
    {u"加拿大", u"Canada"},
    {u"墨西哥", u"Mexico"},
    {u"巴西", u"Brazil"},
    {u"阿根廷", u"Argentina"},
    {u"智利", u"Chile"},
    {u"哥伦比亚", u"Colombia"},
    {u"秘鲁", u"Peru"},
    {u"澳大利亚", u"Australia"},
    {u"新西兰", u"New Zealand"},
    {u"南非", u"South Africa"},
    {u"埃及", u"Egypt"},
    {u"尼日利亚", u"Nigeria"},
    {u"肯尼亚", u"Kenya"},
    {u"摩洛哥", u"Morocco"},
    {u"其他", u"Other"},
    {u"自动选择", u"Auto Select"},
    {u"备用", u"Backup"},
    {u"备份", u"Backup"},
    {u"专线", u"Dedicated"},
    {u"直连", u"Direct"},
    {u"中转", u"Relay"},
    {u"隧道", u"Tunnel"},
    {u"高级", u"Premium"},
    {u"标准", u"Standard"},
    {u"基础", u"Basic"},
    {u"试用", u"Trial"},
    {u"体验", u"Trial"},
    {u"高速", u"High Speed"},
    {u"极速", u"Ultra"},
    {u"稳定", u"Stable"},
    {u"低倍率", u"Low Rate"},
    {u"倍率", u"Rate"},
    {u"原生", u"Native"},
    {u"解锁", u"Unlock"},
    {u"游戏", u"Game"},
    {u"家宽", u"Residential"},
    {u"入口", u"Entry"},
    {u"出口", u"Exit"},
    {u"节点", u"Node"},
    {u"线路", u"Route"},
    {u"自动", u"Auto"},
};

bool measured(const ServerNode& n) {
    return n.status == NodeStatus::ok && n.latencyMs > 0;
}

}  // namespace

const foundation::WordPairs& regionNameMap() {
    static const foundation::WordPairs words = [] {
        foundation::WordPairs w;
        for (const auto& p : kRegionPairs)
            w.emplace_back(QString::fromUtf16(p.zh), QString::fromUtf16(p.en));
        return foundation::sortedMapEntries(w);
    }();
    return words;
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
        default:
            return language.pick(QStringLiteral("超时"), QStringLiteral("Timeout"));
    }
}

QRgb latencyColour(const ServerNode& node) {
    if (measured(node)) {
        if (node.latencyMs <= 80) return 0xFF34C759;
        if (node.latencyMs <= 180) return 0xFFE8A317;
        return 0xFF8A8F98;
    }
    if (node.status == NodeStatus::checking || node.status == NodeStatus::unknown) return 0xFF62666D;
    return 0xFFE5484D;
}

std::vector<NodeRow> buildNodeRows(const foundation::NodeListState& state, AppLanguage language) {
    std::vector<NodeRow> rows;
    if (state.nodes.empty()) return rows;
    rows.reserve(state.nodes.size() + 1);
    const QString displayTag = state.pendingTag.isEmpty() ? state.selectedTag : state.pendingTag;
    const ServerNode* display = nullptr;
    if (!displayTag.isEmpty())
        for (const auto& n : state.nodes)
            if (n.name == displayTag) {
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
        row.semanticId = QStringLiteral("OVRA_NODE_") + n.name;
        row.title = localizedNodeName(language, n.name);
        row.latencyText = latencyLabel(n, language);
        row.latencyColour = latencyColour(n);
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
