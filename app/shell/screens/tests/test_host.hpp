/*
 * Gives a screen under test a painted parent window and a context whose messages appear in that
 * window's snack bar. The message callback holds the host by pointer, so a context must not be
 * used to show a message once its host is gone.
 */
#pragma once
// A 420 x 720 window on the app's backdrop for the screen tests, with the shell's snack bar.
#include <QPainter>
#include <QWidget>

#include "foundation/clock.hpp"
#include "shell/kit/app_palette.hpp"
#include "shell/kit/painters.hpp"
#include "shell/screens/shell_context.hpp"
#include "shell/screens/snack_bar.hpp"

namespace brenlow::shell::screens {

inline const foundation::AppLanguage kEn{false};
inline const foundation::AppLanguage kZh{true};

class TestHost : public QWidget {
  public:
    explicit TestHost(foundation::Clock& clock) {
        resize(420, 720);
        // Qt does not clear behind an opaque widget, so paintEvent has to cover the whole rect
        // itself.
        setAttribute(Qt::WA_OpaquePaintEvent);
        snack = new SnackBar(clock, this);
    }
    ShellContext context(foundation::AppLanguage language) {
        return ShellContext{this, language,
                            [this](const QString& m, qint64 ms) { snack->showMessage(m, ms); }};
    }
    SnackBar* snack;

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.fillRect(rect(), kit::color(kit::AppPalette::background));
        kit::AuroraPainter().paint(p, QSizeF(size()));
    }
};

}  // namespace brenlow::shell::screens
