#pragma once
// Screenshots of views for review and golden images for painters.
#include <QImage>
#include <QString>
#include <QWidget>

namespace brenlow::shell::testing {

// build/screenshots/ of the source tree, or BRENLOW_SCREENSHOT_DIR.
QString screenshotDir();
// Renders `w` (laid out at its current size) into <dir>/<name>.png; returns the image.
QImage saveScreenshot(QWidget& w, const QString& name);
void saveImage(const QImage& image, const QString& name);

// Compares `actual` with the golden image <name>.png: same size, and no channel of any pixel
// further than `tolerance` apart. BRENLOW_UPDATE_GOLDEN=1 writes the golden instead. The
// message says what differs.
QString compareWithGolden(const QImage& actual, const QString& name, int tolerance = 3);

}  // namespace brenlow::shell::testing
