#pragma once
// The two-choice mode selectors: Smart / Global routing (CONNECT tab) and System Proxy / TUN
// engine (ACCOUNT tab), each two ModeChips in a glass capsule. They show what their controller
// publishes and hand a tap to it; neither changes a mode itself.
#include <QVariantAnimation>
#include <QWidget>
#include <array>
#include <functional>

#include "foundation/language.hpp"
#include "shell/kit/decoration.hpp"
#include "shell/kit/text_block.hpp"
#include "shell/screens/connect/connect_rules.hpp"

namespace brenlow::connection {
class EngineModeController;
class RoutingModeController;
}  // namespace brenlow::connection

namespace brenlow::shell::screens {
class TextView;
}

namespace brenlow::shell::screens::connect {

class ModeChip : public QWidget {
    Q_OBJECT
  public:
    ModeChip(QString label, std::function<void()> onTap, QWidget* parent = nullptr);
    void setLabel(const QString& label);
    // The look blends over 160 ms when shown.
    void setSelected(bool selected);
    // A disabled chip ignores taps and looks the same.
    void setDisabled(bool disabled) { disabled_ = disabled; }
    bool selected() const { return selected_; }
    bool disabled() const { return disabled_; }
    QString label() const { return label_.text; }
    bool blending() const { return blend_.state() == QAbstractAnimation::Running; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent*) override;
    void mouseReleaseEvent(QMouseEvent*) override;

  private:
    kit::TextBlock label_;
    std::function<void()> onTap_;
    bool selected_ = false;
    bool disabled_ = false;
    double look_ = 0;  // 0 unselected .. 1 selected
    QVariantAnimation blend_;
    kit::ShadowImage shadow_;
    QSize shadowFor_;
};

// Two chips of equal width, 3 apart, in the capsule, with 10 of space below it; a note in the
// error colour may stand between the capsule and that space.
class ModeSelector : public QWidget {
  public:
    ModeSelector(std::function<void(int index)> onTap, QWidget* parent = nullptr);
    void setChips(const std::array<ChipState, 2>& chips);
    ModeChip* chip(int index) const { return chips_[std::size_t(index)]; }
    // Empty hides the note.
    void setNote(const QString& text);
    QString note() const;
    // The note's widget (hidden while there is none).
    QWidget* noteView() const;

  private:
    std::array<ModeChip*, 2> chips_{};
    QWidget* noteBox_ = nullptr;
    TextView* note_ = nullptr;
};

// Smart / Global over the routing mode controller; usable once it has read the stored mode.
class RoutingSelector : public ModeSelector {
  public:
    RoutingSelector(connection::RoutingModeController& routing, foundation::AppLanguage language,
                    QWidget* parent = nullptr);

  private:
    void refresh();
    connection::RoutingModeController& routing_;
    foundation::AppLanguage language_;
};

// System Proxy / TUN over the engine mode controller; never disabled.
class EngineSelector : public ModeSelector {
  public:
    EngineSelector(connection::EngineModeController& engine, foundation::AppLanguage language,
                   QWidget* parent = nullptr);

  private:
    void refresh();
    connection::EngineModeController& engine_;
    foundation::AppLanguage language_;
};

}  // namespace brenlow::shell::screens::connect
