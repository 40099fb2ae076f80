#pragma once
// The layout every dialog of the app shares: a glass panel (radius 18) kept 18 from the window's
// sides and 22 from its top and bottom, with a header (icon tile and a title of at most two
// lines), a body that scrolls when it is taller than the room left, and a footer of actions
// laid out from the right, present only when there are actions.
#include <QIcon>
#include <QWidget>
#include <vector>

class QScrollArea;

namespace brenlow::shell::kit {

class PanelCard;

class DialogFrame : public QWidget {
  public:
    struct Content {
        QString title;
        QIcon icon;
        QWidget* body = nullptr;
        std::vector<QWidget*> actions;
        int maxWidth = 420;
    };
    // `parent` is the window the dialog sits over; the frame covers it and centres the panel.
    DialogFrame(Content content, QWidget* parent);
    PanelCard* panel() const { return panel_; }
    bool hasFooter() const { return footer_ != nullptr; }
    // Hides or shows the footer with its actions (a dialog busy with its action offers none).
    void setFooterShown(bool shown);
    QScrollArea* bodyArea() const { return scroll_; }
    QString title() const { return content_.title; }

  protected:
    void resizeEvent(QResizeEvent*) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void place();
    Content content_;
    PanelCard* panel_;
    QScrollArea* scroll_;
    QWidget* footer_ = nullptr;
};

}  // namespace brenlow::shell::kit
