/*
 * Puts a top-level widget into its starting shape and picks the app's language. A snapshot of the
 * screens and the cursor is taken once, and the placement arithmetic works on that snapshot alone,
 * so it gives the same answer for the same rectangles without asking Qt. Set-up goes from flags to
 * state to size to position, because each step can disturb or feed the next, and hands over to the
 * caller's callback last.
 */
#include "shell/window/window_setup.hpp"

#include <QCursor>
#include <QGuiApplication>
#include <QPalette>
#include <QScreen>
#include <QWidget>
#include <cmath>

#include "foundation/language.hpp"

namespace brenlow::shell::frame {

QPoint placedWindowPosition(QSize window, const std::vector<DisplayArea>& displays, int primaryIndex, QPoint cursor) {
    const DisplayArea* current = nullptr;
    for (const DisplayArea& d : displays) {
        // The display's rectangle: at its visible position, with its full size.
        const QPoint at = d.visible ? d.visible->topLeft() : d.full.topLeft();
        if (QRect(at, d.full.size()).contains(cursor)) {
            current = &d;
            break;
        }
    }
    // With the cursor on no display the primary one is used; an index outside the list, or an
    // empty list, leaves nothing to centre on and gives (0, 0).
    if (!current && primaryIndex >= 0 && primaryIndex < int(displays.size())) current = &displays[primaryIndex];
    if (!current) return QPoint(0, 0);
    const QSize visible = current->visible ? current->visible->size() : current->full.size();
    const QPoint origin = current->visible ? current->visible->topLeft() : QPoint(0, 0);
    // Halving as a double and flooring rounds a negative gap downwards: a window 720 high in an
    // area 701 high gives -9.5 and so -10, where integer division would give -9.
    return QPoint(origin.x() + int(std::floor((visible.width() - window.width()) / 2.0)),
                  origin.y() + int(std::floor((visible.height() - window.height()) / 2.0)));
}

DisplaySnapshot currentDisplays() {
    DisplaySnapshot s;
    const QList<QScreen*> screens = QGuiApplication::screens();
    for (int i = 0; i < screens.size(); ++i) {
        s.displays.push_back(DisplayArea{screens[i]->geometry(), screens[i]->availableGeometry()});
        if (screens[i] == QGuiApplication::primaryScreen()) s.primaryIndex = i;
    }
    s.cursor = QCursor::pos();
    return s;
}

void placeWindow(QWidget& window, const DisplaySnapshot& displays) {
    window.move(placedWindowPosition(window.size(), displays.displays, displays.primaryIndex, displays.cursor));
}

Qt::WindowFlags appWindowFlags() {
    return Qt::Window | Qt::FramelessWindowHint | Qt::WindowSystemMenuHint | Qt::WindowMinMaxButtonsHint |
           Qt::WindowCloseButtonHint;
}

void setUpWindow(QWidget& window, const std::function<void()>& onReady, const DisplaySnapshot& displays) {
    // Qt hides a shown widget when its window flags are set, so flags that already match are left
    // alone.
    if (window.windowFlags() != appWindowFlags()) window.setWindowFlags(appWindowFlags());
    // Normal state before the size and place: full screen, maximised and minimised all go.
    if (window.windowState() != Qt::WindowNoState) {
        window.setWindowState(Qt::WindowNoState);
        if (window.isVisible()) window.showNormal();
    }
    window.resize(WindowOptions::size);
    // Centring reads the window's current size, so this has to follow the resize.
    placeWindow(window, displays);
    window.setMinimumSize(WindowOptions::minimumSize);
    QPalette pal = window.palette();
    pal.setColor(QPalette::Window, QColor::fromRgba(WindowOptions::background));
    window.setPalette(pal);
    window.setAutoFillBackground(true);
    if (onReady) onReady();
}

QString resolveAppLocale(const std::optional<QLocale>& proposed) {
    const QLocale locale = proposed ? *proposed : QLocale::system();
    return foundation::isChineseLocale(locale) ? QStringLiteral("zh") : QStringLiteral("en");
}

}  // namespace brenlow::shell::frame
