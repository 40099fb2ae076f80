/*
 * Presents the painted node list to Qt's accessibility framework as a list with one child per row,
 * although the rows are not widgets. Qt asks the installed factory for the panel's interface, and
 * that interface makes and registers row interfaces as they are asked for. A row interface keeps
 * just the panel and its position and reads model and geometry again at each call, so scrolling
 * and model updates need no bookkeeping here.
 */
#include "shell/screens/connect/node_list_accessible.hpp"

#include <QAccessibleWidget>
#include <QPointer>
#include <QWindow>
#include <vector>

#include "shell/screens/connect/node_list_panel.hpp"

namespace brenlow::shell::screens::connect {

namespace {

// Stands for a position in the list, not for a certain node: after a model reset the same
// interface describes whichever node now has that position.
class NodeRowAccessible final : public QAccessibleInterface {
  public:
    NodeRowAccessible(NodeListPanel* panel, int row) : panel_(panel), row_(row) {}

    // Turns false once the panel is destroyed or the model has shrunk past this row; text, rect
    // and state check it before they index the model.
    bool isValid() const override { return panel_ && row_ < panel_->model().rowCount(); }
    QObject* object() const override { return nullptr; }
    QWindow* window() const override { return panel_ ? panel_->window()->windowHandle() : nullptr; }
    QAccessibleInterface* parent() const override {
        return QAccessible::queryAccessibleInterface(panel_.data());
    }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }
    QAccessibleInterface* focusChild() const override { return nullptr; }
    QAccessible::Role role() const override { return QAccessible::ListItem; }
    void setText(QAccessible::Text, const QString&) override {}

    QString text(QAccessible::Text t) const override {
        if (!isValid()) return {};
        const models::NodeRow& r = panel_->model().rows()[std::size_t(row_)];
        switch (t) {
            case QAccessible::Name:
                return r.semanticId;
            case QAccessible::Description:
                return r.isAuto ? r.title + QStringLiteral(", ") + r.subtitle
                                : r.title + QStringLiteral(", ") + r.latencyText;
            case QAccessible::Value:
                return r.isAuto ? r.subtitle : r.latencyText;
            default:
                return {};
        }
    }
    // Given in screen coordinates, as Qt expects; a row scrolled out of view yields a rectangle
    // outside the viewport.
    QRect rect() const override {
        if (!isValid()) return {};
        const QRect r = panel_->rowRect(row_);
        return QRect(panel_->viewport()->mapToGlobal(r.topLeft()), r.size());
    }
    QAccessible::State state() const override {
        QAccessible::State s;
        if (!isValid()) {
            s.invalid = true;
            return s;
        }
        s.selectable = true;
        s.focusable = true;
        s.selected = panel_->model().rows()[std::size_t(row_)].selected;
        s.focused = panel_->hasFocus() && panel_->keyboardRow() == row_;
        return s;
    }

  private:
    QPointer<NodeListPanel> panel_;
    int row_;
};

class NodeListAccessible final : public QAccessibleWidget {
  public:
    explicit NodeListAccessible(NodeListPanel* panel) : QAccessibleWidget(panel, QAccessible::List) {}
    // The rows are registered with Qt, which holds them by id, so they are deleted through it. A
    // zero id marks a slot whose row was not asked for.
    ~NodeListAccessible() override {
        for (QAccessible::Id id : ids_)
            if (id) QAccessible::deleteAccessibleInterface(id);
    }

    int childCount() const override { return panel()->model().rowCount(); }
    QAccessibleInterface* child(int index) const override {
        if (index < 0 || index >= childCount()) return nullptr;
        // Asking for row 5 first grows the table to six slots, with 0 in slots 0 to 4 until those
        // rows are asked for.
        if (std::size_t(index) >= ids_.size()) ids_.resize(std::size_t(index) + 1, 0);
        QAccessible::Id& id = ids_[std::size_t(index)];
        if (!id) id = QAccessible::registerAccessibleInterface(new NodeRowAccessible(panel(), index));
        return QAccessible::accessibleInterface(id);
    }
    int indexOfChild(const QAccessibleInterface* child) const override {
        const QAccessible::Id wanted = QAccessible::uniqueId(const_cast<QAccessibleInterface*>(child));
        for (std::size_t i = 0; i < ids_.size(); ++i)
            if (ids_[i] == wanted) return int(i);
        return -1;
    }
    QAccessibleInterface* childAt(int x, int y) const override {
        const int row = panel()->rowAt(panel()->viewport()->mapFromGlobal(QPoint(x, y)));
        return row >= 0 ? child(row) : nullptr;
    }

  private:
    NodeListPanel* panel() const { return static_cast<NodeListPanel*>(widget()); }
    // One interface per row position, made when first asked for; a row reads its content anew.
    mutable std::vector<QAccessible::Id> ids_;
};

// Qt passes the class name from the meta-object, so the key has to be the fully qualified name; a
// null result lets Qt try other factories.
QAccessibleInterface* nodeListFactory(const QString& key, QObject* object) {
    if (key == QLatin1String("brenlow::shell::screens::connect::NodeListPanel"))
        if (auto* panel = qobject_cast<NodeListPanel*>(object)) return new NodeListAccessible(panel);
    return nullptr;
}

}  // namespace

void installNodeListAccessibility() {
    static const bool installed = [] {
        QAccessible::installFactory(nodeListFactory);
        return true;
    }();
    (void)installed;
}

}  // namespace brenlow::shell::screens::connect
