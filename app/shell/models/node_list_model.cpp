/*
 * Serves the node rows to Qt views and turns each new state into a reset or into reports of
 * changed rows. setState() rebuilds all rows with buildNodeRows() and compares them with the
 * stored ones; rowCount() and data() just read what it stored. The switching flag is kept apart
 * from the rows and has its own signal, sent after theirs.
 */
#include "shell/models/node_list_model.hpp"

#include <QColor>

namespace brenlow::shell::models {

namespace {
// Equal tags in equal order mean that a row index still stands for the same tag, so rows can be
// updated in place.
bool sameTags(const std::vector<NodeRow>& a, const std::vector<NodeRow>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].tag != b[i].tag) return false;
    return true;
}
}  // namespace

NodeListModel::NodeListModel(foundation::AppLanguage language, QObject* parent)
    : QAbstractListModel(parent), language_(language) {}

void NodeListModel::setState(const foundation::NodeListState& state) {
    std::vector<NodeRow> next = buildNodeRows(state, language_);
    if (!sameTags(rows_, next)) {
        beginResetModel();
        rows_ = std::move(next);
        endResetModel();
    } else {
        // One report per run of changed rows.
        int first = -1;
        // Runs one step past the last row to close a run that reaches the end; the size check
        // comes first to keep next[i] in range. If rows 1, 2 and 4 of five change, rows 1 to 2 are
        // reported at i = 3 and row 4 at i = 5.
        for (int i = 0; i <= int(next.size()); ++i) {
            const bool changed = i < int(next.size()) && !(rows_[i] == next[i]);
            if (changed) {
                // Stored before its run is reported, so a slot that reads data() for these rows
                // gets the new values.
                rows_[i] = std::move(next[i]);
                if (first < 0) first = i;
            } else if (first >= 0) {
                emit dataChanged(index(first), index(i - 1));
                first = -1;
            }
        }
    }
    if (switching_ != state.isSwitching) {
        switching_ = state.isSwitching;
        emit switchingChanged(switching_);
    }
}

int NodeListModel::rowCount(const QModelIndex& parent) const {
    // A valid parent is a row of this flat list, and rows have no children.
    return parent.isValid() ? 0 : int(rows_.size());
}

QVariant NodeListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= int(rows_.size())) return {};
    const NodeRow& r = rows_[std::size_t(index.row())];
    switch (role) {
        case Qt::DisplayRole:
            return r.title;
        case Qt::AccessibleTextRole:
            return r.semanticId;
        case TagRole:
            return r.tag;
        case SemanticIdRole:
            return r.semanticId;
        case SubtitleRole:
            return r.subtitle;
        case LatencyTextRole:
            return r.latencyText;
        case LatencyColourRole:
            // fromRgba() keeps the alpha byte, which the QColor constructor for QRgb ignores. The
            // Auto Select row's 0 thus becomes transparent, not black.
            return QColor::fromRgba(r.latencyColour);
        case AccentRole:
            return int(r.accent);
        case BrightRole:
            return r.bright;
        case SelectedRole:
            return r.selected;
        case AutoRole:
            return r.isAuto;
        default:
            return {};
    }
}

QHash<int, QByteArray> NodeListModel::roleNames() const {
    auto names = QAbstractListModel::roleNames();
    names[TagRole] = "tag";
    names[SemanticIdRole] = "semanticId";
    names[SubtitleRole] = "subtitle";
    names[LatencyTextRole] = "latencyText";
    names[LatencyColourRole] = "latencyColour";
    names[AccentRole] = "accent";
    names[BrightRole] = "bright";
    names[SelectedRole] = "selected";
    names[AutoRole] = "auto";
    return names;
}

}  // namespace brenlow::shell::models

#include "moc_node_list_model.cpp"
