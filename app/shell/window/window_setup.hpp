#pragma once
// The desktop window's one-time set-up: size, minimum size, frameless title bar with the window
// buttons kept, background, taskbar entry and placement centred on the display under the cursor;
// and the app's choice between Chinese and English.
#include <QColor>
#include <QLocale>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>
#include <functional>
#include <optional>
#include <vector>

class QWidget;

namespace brenlow::shell::frame {

struct WindowOptions {
    static constexpr QSize size{420, 720};
    static constexpr QSize minimumSize{420, 560};
    static constexpr QRgb background = 0xFF08090A;
};

// One display: its full rectangle and, when it reports one, its visible area (the work area
// without the taskbar).
struct DisplayArea {
    QRect full;
    std::optional<QRect> visible;
};

// Where a window of `window` size goes: centred in the visible area of the first display whose
// rectangle holds the cursor, else of the primary display.
QPoint placedWindowPosition(QSize window, const std::vector<DisplayArea>& displays, int primaryIndex, QPoint cursor);

// The displays of the running app, the primary one's index and the cursor.
struct DisplaySnapshot {
    std::vector<DisplayArea> displays;
    int primaryIndex = 0;
    QPoint cursor;
};
DisplaySnapshot currentDisplays();

// Moves `window` to the centre of the visible area of the display under the cursor; its size
// stays.
void placeWindow(QWidget& window, const DisplaySnapshot& displays = currentDisplays());

// Brings the window to the normal state, sizes and places it, sets the minimum size, the
// background and the frameless flags (window buttons kept), then runs `onReady`.
void setUpWindow(QWidget& window, const std::function<void()>& onReady,
                 const DisplaySnapshot& displays = currentDisplays());

// The frameless top-level flags with the window buttons kept and a taskbar entry.
Qt::WindowFlags appWindowFlags();

// "zh" for a Chinese locale of any region or script, else "en"; the system locale when none is
// proposed.
QString resolveAppLocale(const std::optional<QLocale>& proposed = std::nullopt);

// The app's answer to the platform's request to exit (session end): always let it exit.
enum class ExitAnswer { exit, cancel };
inline ExitAnswer appExitAnswer() { return ExitAnswer::exit; }

}  // namespace brenlow::shell::frame
