// The node list's rows without a window: names in the interface language, latency labels and
// colours, the bars of the picked and the current node, and the model's in-place updates.
#include <gtest/gtest.h>

#include <QSignalSpy>

#include "shell/models/node_list_model.hpp"
#include "shell/models/node_rows.hpp"
#include "testing/qt_gtest.hpp"

namespace brenlow::shell::models {
namespace {

using foundation::AppLanguage;
using foundation::NodeListState;
using foundation::NodeStatus;
using foundation::ServerNode;
constexpr AppLanguage kEn{false}, kZh{true};

// The defaults describe a node without a result: unknown status and a negative latency.
ServerNode node(const QString& tag, NodeStatus status = NodeStatus::unknown, qint64 ms = -1) {
    ServerNode n;
    n.name = tag;
    n.status = status;
    n.latencyMs = ms;
    return n;
}

// The rows sit on both sides of each limit, 80/81 and 180/181. They also show that the status
// counts before the number: checking with 45 ms still reads "Checking", and ok with 0 ms reads
// "Timeout". The colours are written out as ARGB values, so a change to the palette has to be
// repeated here.
TEST(NodeRows, LatencyLabelsAndColours) {
    struct Row {
        NodeStatus status;
        qint64 ms;
        const char* en;
        const char* zh;
        QRgb colour;
    };
    const Row rows[] = {
        {NodeStatus::ok, 1, "1 ms", "1 ms", 0xFF34C759},
        {NodeStatus::ok, 80, "80 ms", "80 ms", 0xFF34C759},
        {NodeStatus::ok, 81, "81 ms", "81 ms", 0xFFE8A317},
        {NodeStatus::ok, 180, "180 ms", "180 ms", 0xFFE8A317},
        {NodeStatus::ok, 181, "181 ms", "181 ms", 0xFF8A8F98},
        {NodeStatus::ok, 0, "Timeout", "超时", 0xFFE5484D},
        {NodeStatus::ok, -1, "Timeout", "超时", 0xFFE5484D},
        {NodeStatus::checking, -1, "Checking", "检测中", 0xFF62666D},
        {NodeStatus::checking, 45, "Checking", "检测中", 0xFF62666D},
        {NodeStatus::unknown, -1, "—", "—", 0xFF62666D},
        {NodeStatus::timeout, -1, "Timeout", "超时", 0xFFE5484D},
        {NodeStatus::fail, -1, "Timeout", "超时", 0xFFE5484D},
    };
    for (const auto& r : rows) {
        // The checks are the same for each row, so the label tells in a failure message which kind
        // of row it was.
        SCOPED_TRACE(r.en);
        const ServerNode n = node("A", r.status, r.ms);
        EXPECT_EQ(latencyLabel(n, kEn), QString::fromUtf8(r.en));
        EXPECT_EQ(latencyLabel(n, kZh), QString::fromUtf8(r.zh));
        EXPECT_EQ(latencyColour(n), r.colour);
    }
}

// Covers the ways through localizedNodeName(): translated words, the "Node" fallback, a name
// without Chinese that is just trimmed, a blank name and the Chinese interface.
TEST(NodeRows, NamesInTheEnglishInterface) {
    EXPECT_EQ(localizedNodeName(kEn, QString::fromUtf8("香港 IPLC 01")), QString("Hong Kong IPLC 01"));
    EXPECT_EQ(localizedNodeName(kEn, QString::fromUtf8("印度尼西亚 02")), QString("Indonesia 02"))
        << "the longer word goes first";
    EXPECT_EQ(localizedNodeName(kEn, QString::fromUtf8("印度 03")), QString("India 03"));
    EXPECT_EQ(localizedNodeName(kEn, QString::fromUtf8("日本高速节点【原生】")),
              QString("Japan High Speed Node [Native]"));
    EXPECT_EQ(localizedNodeName(kEn, QString::fromUtf8("某某某")), QString("Node"));
    EXPECT_EQ(localizedNodeName(kEn, QStringLiteral("  US West 1 ")), QString("US West 1"));
    // A blank name returns before translation, so it stays empty instead of becoming "Node".
    EXPECT_EQ(localizedNodeName(kEn, QStringLiteral("   ")), QString());
    EXPECT_EQ(localizedNodeName(kZh, QString::fromUtf8(" 香港 IPLC 01 ")), QString::fromUtf8("香港 IPLC 01"));
    // Pins the number of entries, so adding or removing a word means changing this value too.
    EXPECT_EQ(regionNameMap().size(), 96u);
    // Each word is compared with the one before it, hence the start at 1. The order matters
    // because 印度 (India) begins 印度尼西亚 (Indonesia): replaced first, it would leave the rest of the
    // longer word behind.
    for (std::size_t i = 1; i < regionNameMap().size(); ++i)
        EXPECT_GE(regionNameMap()[i - 1].first.size(), regionNameMap()[i].first.size());
}

// The Auto Select row has to be absent as well, not just the node rows.
TEST(NodeRows, EmptyListHasNoRowsAtAll) {
    EXPECT_TRUE(buildNodeRows(NodeListState{}, kEn).empty());
}

// Takes one state through three steps: a measured node in use, the same node under a check, and no
// selected node. In automatic mode Auto Select carries the picked accent, and the node in use is
// marked as current without being bright or selected.
TEST(NodeRows, AutomaticModeShowsTheNodeInUseOnAutoSelect) {
    NodeListState s;
    s.nodes = {node("HK 01", NodeStatus::ok, 45), node("JP 02", NodeStatus::ok, 120)};
    s.selectedTag = "HK 01";
    s.autoMode = true;
    auto rows = buildNodeRows(s, kEn);
    // Two nodes and Auto Select. The test stops here on a mismatch, because the lines below index
    // into the rows.
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_TRUE(rows[0].isAuto);
    EXPECT_EQ(rows[0].semanticId, QString("OVRA_NODE_AUTO"));
    EXPECT_EQ(rows[0].title, QString("Auto Select"));
    EXPECT_EQ(rows[0].subtitle, QString("HK 01 · 45 ms"));
    EXPECT_TRUE(rows[0].selected);
    EXPECT_EQ(rows[0].accent, RowAccent::picked);
    EXPECT_EQ(rows[1].semanticId, QString("OVRA_NODE_HK 01"));
    EXPECT_EQ(rows[1].accent, RowAccent::current);
    EXPECT_FALSE(rows[1].bright);
    EXPECT_FALSE(rows[1].selected);
    EXPECT_EQ(rows[2].accent, RowAccent::none);

    // The node in use without a measured latency: its name alone.
    s.nodes[0] = node("HK 01", NodeStatus::checking, 45);
    // The node still holds 45 ms, but its status is no longer ok, so measured() turns it down and
    // no number follows the name.
    EXPECT_EQ(buildNodeRows(s, kZh)[0].subtitle, QString("HK 01"));
    EXPECT_EQ(buildNodeRows(s, kZh)[0].title, QString::fromUtf8("自动选择"));

    // Before the first connect.
    s.selectedTag.clear();
    // With an empty tag no node is looked up, so the hint takes the place of a name although
    // automatic mode is still on.
    EXPECT_EQ(buildNodeRows(s, kEn)[0].subtitle, QString("Auto-select fastest node"));
    EXPECT_EQ(buildNodeRows(s, kZh)[0].subtitle, QString::fromUtf8("自动选择最快节点"));
}

// The accents come from two tags: current from selectedTag A, picked from pendingTag B.
// isSwitching has no effect on the rows; the model is what reads it.
TEST(NodeRows, ManualPickDuringACheckShowsThePickedAndTheCurrentNode) {
    NodeListState s;
    s.nodes = {node("A", NodeStatus::ok, 30), node("B", NodeStatus::checking)};
    s.selectedTag = "A";
    s.pendingTag = "B";
    s.autoMode = false;
    s.isSwitching = true;
    const auto rows = buildNodeRows(s, kEn);
    EXPECT_FALSE(rows[0].selected);
    EXPECT_EQ(rows[0].accent, RowAccent::none);
    // B is the displayed node, but the subtitle names a node only in automatic mode.
    EXPECT_EQ(rows[0].subtitle, QString("Auto-select fastest node"));
    EXPECT_EQ(rows[1].accent, RowAccent::current);
    EXPECT_FALSE(rows[1].bright);
    EXPECT_EQ(rows[2].accent, RowAccent::picked);
    EXPECT_TRUE(rows[2].bright);
    EXPECT_TRUE(rows[2].selected);
}

// Sends a series of states to one model. The spies are not cleared in between, so each expected
// count is the total since the start.
TEST(NodeListModelTest, LatencyResultsChangeRowsInPlace) {
    NodeListModel model(kEn);
    QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
    QSignalSpy changes(&model, &QAbstractItemModel::dataChanged);
    QSignalSpy busy(&model, &NodeListModel::switchingChanged);
    NodeListState s;
    for (int i = 0; i < 300; ++i)
        s.nodes.push_back(node(QString("N%1").arg(i)));
    model.setState(s);
    // 300 nodes and Auto Select. The model was empty before, so the differing row count forces the
    // reset.
    EXPECT_EQ(model.rowCount(), 301);
    EXPECT_EQ(resets.count(), 1);

    s.nodes[41] = node("N41", NodeStatus::ok, 33);
    s.isSwitching = true;
    model.setState(s);
    EXPECT_EQ(resets.count(), 1);
    ASSERT_EQ(changes.count(), 1);
    // Node 41 is in row 42 because Auto Select takes row 0. Equal first and last rows mean a run
    // of one.
    EXPECT_EQ(changes[0][0].toModelIndex().row(), 42);
    EXPECT_EQ(changes[0][1].toModelIndex().row(), 42);
    EXPECT_EQ(model.data(model.index(42), NodeListModel::LatencyTextRole).toString(), QString("33 ms"));
    EXPECT_EQ(model.data(model.index(42), NodeListModel::LatencyColourRole).value<QColor>(),
              QColor(0xFF34C759));
    // The flag changed once, from false to true; the first state sent no signal for it.
    EXPECT_EQ(busy.count(), 1);

    // The same state again reports nothing.
    model.setState(s);
    EXPECT_EQ(changes.count(), 1);

    // Every row measured at once: one report for the whole run.
    for (auto& n : s.nodes)
        n = node(n.name, NodeStatus::ok, 50);
    model.setState(s);
    // The second report covers all 300 node rows. N41 goes from 33 to 50 ms, so it changes too and
    // does not split the run. Auto Select stays as it was, which is why the run starts at row 1;
    // it ends at the last row, where the extra step of the loop in setState() closes it.
    ASSERT_EQ(changes.count(), 2);
    EXPECT_EQ(changes[1][0].toModelIndex().row(), 1);
    EXPECT_EQ(changes[1][1].toModelIndex().row(), 300);

    // Another node list resets.
    s.nodes.pop_back();
    model.setState(s);
    // Removing the last node changes the number of tags, so the rows are not compared one by one.
    EXPECT_EQ(resets.count(), 2);
    // 299 nodes remain, and Auto Select makes 300.
    EXPECT_EQ(model.rowCount(), 300);
    EXPECT_EQ(model.data(model.index(0), NodeListModel::SemanticIdRole).toString(),
              QString("OVRA_NODE_AUTO"));
    model.setState(NodeListState{});
    // Zero and not one, since an empty node list drops the Auto Select row too.
    EXPECT_EQ(model.rowCount(), 0);
}

}  // namespace
}  // namespace brenlow::shell::models
