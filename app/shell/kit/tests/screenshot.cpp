/*
 * Grabs widgets as images to look at and checks painted images against stored ones.
 * saveScreenshot() and a failed pixel comparison both write through saveImage(), which puts PNG
 * files under screenshotDir(); golden images live in a separate directory fixed at build time.
 * compareWithGolden() reports by string: empty means a match, other text says what differs or that
 * the golden image is absent.
 */
#include "screenshot.hpp"

#include <QDir>
#include <QCoreApplication>
#include <QPainter>
#include <QScreen>
#include <algorithm>
#include <cstdlib>

namespace brenlow::shell::testing {

QString screenshotDir() {
    // An unset variable and an empty one both give an empty array, so both fall back to the source
    // tree.
    const QByteArray env = qgetenv("BRENLOW_SCREENSHOT_DIR");
    const QString dir = env.isEmpty() ? QStringLiteral(BRENLOW_SOURCE_DIR "/build/screenshots") : QString::fromUtf8(env);
    QDir().mkpath(dir);
    return dir;
}

void saveImage(const QImage& image, const QString& name) {
    const QString path = QDir(screenshotDir()).filePath(name + QStringLiteral(".png"));
    // `name` may contain a subdirectory, as "golden-mismatch/" does, and save() does not create
    // directories.
    QDir().mkpath(QFileInfo(path).absolutePath());
    image.save(path);
}

QImage saveScreenshot(QWidget& w, const QString& name) {
    // What the window system shows (its backing store), which is how graphics effects compose;
    // rendering the widget tree into an image again misplaces nested effects.
    QWidget* window = w.window();
    window->show();
    // Lets the queued show and layout events run first; repaint() then paints at once instead of
    // waiting for the event loop.
    QCoreApplication::processEvents();
    window->repaint();
    QImage img;
    if (QScreen* screen = window->screen())
        img = screen->grabWindow(window->winId()).toImage();
    // Without a screen or a grabbed image the widget is rendered directly, at its own size and not
    // that of the whole window.
    if (img.isNull()) {
        img = QImage(w.size(), QImage::Format_ARGB32_Premultiplied);
        img.fill(Qt::transparent);
        w.render(&img);
    }
    saveImage(img, name);
    return img;
}

QString compareWithGolden(const QImage& actualIn, const QString& name, int tolerance) {
    const QString path = QDir(QStringLiteral(BRENLOW_GOLDEN_DIR)).filePath(name + QStringLiteral(".png"));
    // One common 32-bit format lets scan lines be read as QRgb and compares channels without
    // premultiplied alpha.
    const QImage actual = actualIn.convertToFormat(QImage::Format_ARGB32);
    if (qgetenv("BRENLOW_UPDATE_GOLDEN") == "1") {
        QDir().mkpath(QFileInfo(path).absolutePath());
        actual.save(path);
        return {};
    }
    QImage golden(path);
    if (golden.isNull()) return QStringLiteral("no golden image ") + path;
    golden = golden.convertToFormat(QImage::Format_ARGB32);
    if (golden.size() != actual.size())
        return QStringLiteral("size %1x%2, golden %3x%4")
            .arg(actual.width()).arg(actual.height()).arg(golden.width()).arg(golden.height());
    int worst = 0, bad = 0;
    for (int y = 0; y < actual.height(); ++y) {
        const QRgb* a = reinterpret_cast<const QRgb*>(actual.constScanLine(y));
        const QRgb* g = reinterpret_cast<const QRgb*>(golden.constScanLine(y));
        for (int x = 0; x < actual.width(); ++x) {
            // A pixel's distance is its largest channel difference, not the sum: at tolerance 3,
            // differences of 3, 2, 0 and 0 pass, while a single 4 makes the pixel bad.
            const int d = std::max({std::abs(qRed(a[x]) - qRed(g[x])), std::abs(qGreen(a[x]) - qGreen(g[x])),
                                    std::abs(qBlue(a[x]) - qBlue(g[x])), std::abs(qAlpha(a[x]) - qAlpha(g[x]))});
            worst = std::max(worst, d);
            if (d > tolerance) ++bad;
        }
    }
    if (bad == 0) return {};
    saveImage(actual, QStringLiteral("golden-mismatch/") + name);
    return QStringLiteral("%1 pixels differ by more than %2 (worst %3)").arg(bad).arg(tolerance).arg(worst);
}

}  // namespace brenlow::shell::testing
