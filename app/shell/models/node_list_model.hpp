#pragma once
// The rows of the CONNECT tab's node list as a list model over the node list state. A new state
// with the same nodes in the same order (a latency test result, a new selection) changes rows in
// place and reports only the rows that changed, so a view keeps its scroll position and repaints
// little; a different node list resets the model.
#include <QAbstractListModel>
#include <vector>

#include "foundation/language.hpp"
#include "foundation/node_model.hpp"
#include "shell/models/node_rows.hpp"

namespace brenlow::shell::models {

class NodeListModel : public QAbstractListModel {
    Q_OBJECT
  public:
    enum Role {
        TagRole = Qt::UserRole + 1,
        SemanticIdRole,
        SubtitleRole,
        LatencyTextRole,
        LatencyColourRole,
        AccentRole,  // RowAccent as int
        BrightRole,
        SelectedRole,
        AutoRole,
    };

    explicit NodeListModel(foundation::AppLanguage language, QObject* parent = nullptr);

    void setState(const foundation::NodeListState& state);
    const std::vector<NodeRow>& rows() const { return rows_; }
    // A node switch or a latency check runs.
    bool switching() const { return switching_; }

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

  signals:
    void switchingChanged(bool switching);

  private:
    foundation::AppLanguage language_;
    std::vector<NodeRow> rows_;
    bool switching_ = false;
};

}  // namespace brenlow::shell::models
