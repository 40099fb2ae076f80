#include "shell/kit/painters.hpp"

#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>

#include "screenshot.hpp"
#include "testing/qt_gtest.hpp"

namespace brenlow::shell::kit {
namespace {

using shell::testing::compareWithGolden;
using shell::testing::saveImage;

template <class Painter>
QImage paintInto(const Painter& painter, QSize size) {
    QImage img(size, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    painter.paint(p, QSizeF(size));
    return img;
}

// Each painter at the window's size (and the sheen on a panel) matches its reviewed image.
TEST(Painters, MatchTheirGoldenImages) {
    struct Case {
        QString name;
        QImage image;
    };
    const std::vector<Case> cases{
        {QStringLiteral("aurora-420x720"), paintInto(AuroraPainter{}, {420, 720})},
        {QStringLiteral("bootstrap-t0-420x720"), paintInto(BootstrapBackdropPainter{0.0}, {420, 720})},
        {QStringLiteral("bootstrap-t05-420x720"), paintInto(BootstrapBackdropPainter{0.5}, {420, 720})},
        {QStringLiteral("sheen-360x140"), paintInto(PanelSheenPainter{{18, 18, 18, 18}}, {360, 140})},
    };
    for (const auto& c : cases) {
        saveImage(c.image, QStringLiteral("kit/painter-") + c.name);
        EXPECT_EQ(compareWithGolden(c.image, c.name), QString()) << c.name.toStdString();
    }
}

TEST(Painters, RepaintRulesAndEmptyAreas) {
    EXPECT_FALSE(AuroraPainter{}.shouldRepaint(AuroraPainter{}));
    EXPECT_TRUE(BootstrapBackdropPainter{0.3}.shouldRepaint(BootstrapBackdropPainter{0.4}));
    EXPECT_FALSE(BootstrapBackdropPainter{0.3}.shouldRepaint(BootstrapBackdropPainter{0.3}));
    EXPECT_TRUE(PanelSheenPainter({8, 8, 8, 8}).shouldRepaint(PanelSheenPainter({8, 8, 8, 9})));
    EXPECT_FALSE(PanelSheenPainter({8, 8, 8, 8}).shouldRepaint(PanelSheenPainter({8, 8, 8, 8})));
    // A sheen with no width or height paints nothing, not even its clip.
    QImage img(10, 10, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    QPainter p(&img);
    PanelSheenPainter({4, 4, 4, 4}).paint(p, QSizeF(0, 10));
    EXPECT_FALSE(p.hasClipping());
    p.end();
    for (int y = 0; y < 10; ++y)
        for (int x = 0; x < 10; ++x) ASSERT_EQ(img.pixel(x, y), 0u);
}

// The streak of the start-up backdrop sweeps across and fades: near its lower end it crosses the
// left part of the area at t = 0 and is gone past the right edge at t = 1.
TEST(Painters, BootstrapStreakSweepsWithProgress) {
    const QImage start = paintInto(BootstrapBackdropPainter{0.0}, {300, 100});
    const QImage end = paintInto(BootstrapBackdropPainter{1.0}, {300, 100});
    auto rowPeak = [](const QImage& img, int y) {
        int best = 0;
        for (int x = 0; x < 30; ++x) {
            const QRgb c = img.pixel(x, y);
            best = std::max(best, qRed(c) + qGreen(c) + qBlue(c));
        }
        return best;
    };
    EXPECT_GT(rowPeak(start, 80), rowPeak(end, 80) + 6);
}

}  // namespace
}  // namespace brenlow::shell::kit
