#include "shell/kit/painters.hpp"

#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>
#include <QRadialGradient>
#include <QTest>
#include <QWidget>
#include <algorithm>
#include <cstdlib>

#include "screenshot.hpp"
#include "shell/kit/underlay.hpp"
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

// A backdrop whose look follows a tone it is given, counting its own paints.
class ToneBackdrop : public QWidget, public Underlay {
  public:
    ToneBackdrop() { setAttribute(Qt::WA_OpaquePaintEvent); }
    int paints = 0;
    void setTone(double t) {
        tone_ = t;
        ++generation_;
        update();
    }
    void paintUnderlay(QPainter& p, const QRect& area) const override {
        p.save();
        p.translate(-area.topLeft());
        p.setClipRect(area);
        draw(p);
        p.restore();
    }
    quint64 underlayGeneration() const override { return generation_; }

  protected:
    void paintEvent(QPaintEvent*) override {
        ++paints;
        QPainter p(this);
        draw(p);
    }

  private:
    void draw(QPainter& p) const {
        QRadialGradient g(QPointF(0.7 * width(), 0.1 * height()), 0.9 * width());
        g.setColorAt(0, QColor::fromHsvF(float(tone_), 0.8f, 0.9f));
        g.setColorAt(1, QColor(8, 9, 10));
        p.fillRect(rect(), g);
    }
    double tone_ = 0.1;
    quint64 generation_ = 1;
};

// A child that draws its own background from the copy, with a translucent mark of its own.
class CopyingChild : public QWidget {
  public:
    explicit CopyingChild(QWidget* parent) : QWidget(parent) { copy.attach(*this); }
    UnderlayCopy copy;
    int paints = 0;
    static constexpr QRect kMark{4, 4, 12, 12};

  protected:
    void paintEvent(QPaintEvent* e) override {
        ++paints;
        QPainter p(this);
        copy.paint(p, *this, e->rect());
        p.fillRect(kMark, QColor(255, 255, 255, 90));
    }
};

// The child over an underlay looks as if it were see-through, after the underlay changes and
// after the child moves, while its own repaints leave the layers beneath it alone.
TEST(Underlay, OpaqueChildShowsWhatLiesBeneathAndRepaintsAlone) {
    ToneBackdrop backdrop;
    backdrop.resize(220, 180);
    auto* middle = new QWidget(&backdrop);  // a plain layer between the two
    middle->setGeometry(10, 20, 190, 140);
    auto* child = new CopyingChild(middle);
    child->setGeometry(7, 9, 150, 100);
    ASSERT_TRUE(child->copy.attached());
    EXPECT_TRUE(child->testAttribute(Qt::WA_OpaquePaintEvent));
    backdrop.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&backdrop));

    // Beneath the child, away from its mark, the pixels are those of the backdrop alone.
    const auto expectSeeThrough = [&](const char* when) {
        const QImage with = backdrop.grab().toImage().convertToFormat(QImage::Format_RGB32);
        child->hide();
        const QImage without = backdrop.grab().toImage().convertToFormat(QImage::Format_RGB32);
        child->show();
        const QRect area(child->mapTo(&backdrop, QPoint(0, 0)), child->size());
        const QRect mark = CopyingChild::kMark.translated(area.topLeft());
        int worst = 0, markDiff = 0;
        for (int y = area.top(); y <= area.bottom(); ++y)
            for (int x = area.left(); x <= area.right(); ++x) {
                const QRgb a = with.pixel(x, y), b = without.pixel(x, y);
                const int d = std::max({std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)),
                                        std::abs(qBlue(a) - qBlue(b))});
                if (mark.contains(x, y))
                    markDiff = std::max(markDiff, d);
                else
                    worst = std::max(worst, d);
            }
        EXPECT_LE(worst, 1) << when;
        EXPECT_GT(markDiff, 20) << when << ": the child's own painting shows";
    };
    expectSeeThrough("first paint");
    backdrop.setTone(0.6);
    QTest::qWait(20);
    expectSeeThrough("after the backdrop changed");
    child->move(30, 25);
    QTest::qWait(20);
    expectSeeThrough("after the child moved");

    QTest::qWait(20);
    const int backdropPaints = backdrop.paints, childPaints = child->paints;
    for (int i = 0; i < 3; ++i) {
        child->update();
        QTest::qWait(20);
    }
    EXPECT_GT(child->paints, childPaints);
    EXPECT_EQ(backdrop.paints, backdropPaints) << "the layers beneath the child did not paint";

    // Without an underlay among its ancestors a child stays see-through.
    QWidget plain;
    CopyingChild loose(&plain);
    EXPECT_FALSE(loose.copy.attached());
    EXPECT_FALSE(loose.testAttribute(Qt::WA_OpaquePaintEvent));
}

}  // namespace
}  // namespace brenlow::shell::kit
