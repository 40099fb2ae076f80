#pragma once
// The window's floating snack bar: one short message at a time, 16 from the window's sides and
// 108 above its bottom edge, gone after its duration (a new message replaces the shown one).
#include <QWidget>

#include "foundation/clock.hpp"
#include "shell/kit/text_block.hpp"

namespace brenlow::shell::screens {

class SnackBar : public QWidget {
  public:
    // Floats over `window` (its parent) and follows its size.
    SnackBar(foundation::Clock& clock, QWidget* window);
    ~SnackBar() override;

    // Shows `message` for `durationMs`; a blank message shows nothing.
    void showMessage(const QString& message, qint64 durationMs);
    QString message() const { return visible_ ? block_.text : QString(); }

  protected:
    void paintEvent(QPaintEvent*) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void place();
    foundation::Clock& clock_;
    kit::TextBlock block_;
    foundation::TimerHandle hide_;
    bool visible_ = false;
};

}  // namespace brenlow::shell::screens
