#pragma once
// The CONNECT tab's node list: the Auto Select row and one row per node, painted straight from
// the list model (only the rows in view are drawn, each from a pixmap kept while the row looks the
// same, and a latency result repaints its row alone). Over the shell's backdrop the list paints
// its own copy of what lies beneath it, so a scroll repaints nothing but the list and hundreds
// of nodes scroll smoothly. A tap on a node picks it, a tap on Auto Select asks for the
// automatic choice, and the re-test button on the Auto Select row runs a latency check; what a
// tap does while the controller is busy is the controller's. The wheel moves the list directly.
// With no nodes the panel shows nothing and takes no space. From the keyboard, Up and Down move
// between the rows and Enter or Space taps the one marked.
#include <QAbstractScrollArea>
#include <QPixmap>
#include <QVariantAnimation>
#include <map>
#include <optional>

#include "foundation/language.hpp"
#include "shell/kit/underlay.hpp"
#include "shell/models/node_list_model.hpp"

namespace brenlow::connection {
class NodeListController;
}

namespace brenlow::shell::screens::connect {

class NodeListPanel : public QAbstractScrollArea {
    Q_OBJECT
  public:
    static constexpr int kAutoRowHeight = 66;
    static constexpr int kNodeRowHeight = 56;

    NodeListPanel(connection::NodeListController& nodes, foundation::AppLanguage language,
                  double topClearance, double bottomClearance, QWidget* parent = nullptr);
    ~NodeListPanel() override;

    const models::NodeListModel& model() const { return model_; }
    // Row `row` of the model in viewport coordinates (it may lie outside the view).
    QRect rowRect(int row) const;
    QRect retestRect() const;
    int rowAt(QPoint viewportPos) const;
    int scrollOffset() const;
    int maxScrollOffset() const;
    void setBottomClearance(double clearance);
    bool retestSpinning() const { return spin_.state() == QAbstractAnimation::Running; }
    // The row the keyboard works on; -1 before the first key.
    int keyboardRow() const { return keyRow_; }

  protected:
    void paintEvent(QPaintEvent*) override;
    void resizeEvent(QResizeEvent*) override;
    void wheelEvent(QWheelEvent*) override;
    void mousePressEvent(QMouseEvent*) override;
    void keyPressEvent(QKeyEvent*) override;
    void focusOutEvent(QFocusEvent*) override;
    void mouseReleaseEvent(QMouseEvent*) override;
    void mouseMoveEvent(QMouseEvent*) override;
    void leaveEvent(QEvent*) override;
    void showEvent(QShowEvent*) override;
    void hideEvent(QHideEvent*) override;
    void changeEvent(QEvent*) override;

  private:
    int contentHeight() const;
    int rowTop(int row) const;
    void syncRange();
    void syncSpin();
    void onRowsChanged(int first, int last);
    void tap(int row, QPoint pos);
    void activate(int row);
    void paintRow(QPainter& p, const models::NodeRow& row, const QRect& r, bool hovered, bool pressed);
    const QPixmap& rowPixmap(int row, const QRect& r, bool hovered, bool pressed);

    // A painted row and what it was painted from; only rows near the view are kept.
    struct PaintedRow {
        models::NodeRow row;
        int width = 0;
        qreal dpr = 0;
        bool hovered = false;
        bool pressed = false;
        double spinAngle = 0;
        bool switching = false;
        QPixmap pixmap;
    };

    connection::NodeListController& nodes_;
    foundation::AppLanguage language_;
    double top_;
    double bottom_;
    models::NodeListModel model_;
    int watchId_ = 0;
    int hovered_ = -1;
    int pressed_ = -1;
    bool pressedRetest_ = false;
    int keyRow_ = -1;
    QVariantAnimation spin_;
    double spinAngle_ = 0;
    // What lies beneath the list, so that a scroll repaints the list alone.
    kit::UnderlayCopy underlay_;
    std::map<int, PaintedRow> painted_;
};

}  // namespace brenlow::shell::screens::connect
