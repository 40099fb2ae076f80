#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QTest>
#include <QVariantAnimation>
#include <QVBoxLayout>

#include "foundation/clock.hpp"
#include "screenshot.hpp"
#include "shell/chrome/busy_gate.hpp"
#include "shell/chrome/chrome_widgets.hpp"
#include "shell/chrome/crossfade.hpp"
#include "shell/kit/app_palette.hpp"
#include "testing/qt_gtest.hpp"

namespace brenlow::shell::chrome {
namespace {

using foundation::ManualClock;

TEST(BusyGate, IndicatorStaysForTheMinimumTimeFromItsFirstAppearance) {
    ManualClock clock;
    std::vector<bool> flips;
    BusyGate gate(clock, true, 700, [&](bool v) { flips.push_back(v); });
    EXPECT_TRUE(gate.visible());
    clock.advance(100);
    gate.setBusy(false);  // busy for 100 ms: stays until 700 ms after it appeared
    EXPECT_TRUE(gate.visible());
    clock.advance(300);
    gate.setBusy(true);  // back to busy while the hide is pending: the timer goes, the first time stays
    EXPECT_FALSE(gate.hidePending());
    clock.advance(100);
    gate.setBusy(false);
    clock.advance(199);
    EXPECT_TRUE(gate.visible());
    clock.advance(1);
    EXPECT_FALSE(gate.visible());
    EXPECT_EQ(flips, (std::vector<bool>{false}));

    // Busy for longer than the minimum: the content comes back at once.
    BusyGate slow(clock, true, 700, {});
    clock.advance(2000);
    slow.setBusy(false);
    EXPECT_FALSE(slow.visible());
    // Created idle: no indicator at all.
    BusyGate idle(clock, false, 700, {});
    EXPECT_FALSE(idle.visible());
    // A hide timer that fires after busy turned true again changes nothing.
    BusyGate again(clock, true, 700, {});
    again.setBusy(false);
    again.setBusy(true);
    clock.advance(1000);
    EXPECT_TRUE(again.visible());
}

TEST(NavBar, GeometryClampsTheBarAndCentresThePill) {
    struct Case {
        double area;
        int index;
        double bar, item, pill, left;
    };
    const Case cases[] = {
        {420, 0, 330, 110, 84, 13},
        {300, 1, 282, 94, 84, 94 + 5},
        {420, 5, 330, 110, 84, 2 * 110 + 13},  // clamped to the last item
        {1000, -1, 330, 110, 84, 13},
    };
    for (const auto& c : cases) {
        const NavBarGeometry g = navBarGeometry(c.area, 3, c.index);
        EXPECT_DOUBLE_EQ(g.barWidth, c.bar) << c.area;
        EXPECT_DOUBLE_EQ(g.itemWidth, c.item) << c.area;
        EXPECT_DOUBLE_EQ(g.pillWidth, c.pill) << c.area;
        EXPECT_DOUBLE_EQ(g.pillLeft, c.left) << c.area << " " << c.index;
    }
}

// The bar keeps a picture of itself: moved to another tab or width it must look exactly like a bar
// made that way, over a background with detail (what scrolls beneath it shows through its fade).
TEST(NavBar, KeptPictureFollowsTheTabAndTheWidth) {
    const QStringList labels{QStringLiteral("CONNECT"), QStringLiteral("PLAN"), QStringLiteral("ACCOUNT")};
    const std::vector<Glyph> glyphs{Glyph::connect, Glyph::plan, Glyph::account};
    const auto shot = [](BottomNavBar& bar) {
        QImage image(bar.size(), QImage::Format_ARGB32_Premultiplied);
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                image.setPixel(x, y, qRgb((x * 7) % 256, (y * 13) % 256, ((x + y) * 5) % 256));
        QPainter p(&image);
        bar.render(&p, QPoint(), QRegion(), QWidget::DrawChildren);
        return image;
    };
    BottomNavBar kept(labels, glyphs, {});
    kept.resize(420, 88);
    const QImage first = shot(kept);
    struct Case {
        int width;
        int index;
    };
    for (const Case c : {Case{420, 2}, Case{300, 1}, Case{300, 0}, Case{420, 1}}) {
        kept.resize(c.width, 88);
        kept.setIndex(c.index);
        BottomNavBar fresh(labels, glyphs, {});
        fresh.resize(c.width, 88);
        fresh.setIndex(c.index);
        EXPECT_TRUE(shot(kept) == shot(fresh)) << c.width << " " << c.index;
    }
    kept.resize(420, 88);
    kept.setIndex(0);
    EXPECT_TRUE(shot(kept) == first);
}

TEST(Chrome, BarTapsCaptionHoverAndScreenshot) {
    QWidget window;
    window.setAutoFillBackground(true);
    window.resize(420, 720);
    auto* v = new QVBoxLayout(&window);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(0);
    auto* title = new TitleBar(&window);
    v->addWidget(title);
    auto* body = new QLabel(QStringLiteral("CONNECT"));
    body->setAlignment(Qt::AlignCenter);
    v->addWidget(body, 1);
    std::vector<int> taps;
    auto* bar = new BottomNavBar({QStringLiteral("CONNECT"), QStringLiteral("PLAN"), QStringLiteral("ACCOUNT")},
                                 {Glyph::connect, Glyph::plan, Glyph::account}, [&](int j) { taps.push_back(j); });
    v->addWidget(bar);
    window.show();
    QTest::qWait(20);
    const QRectF r = bar->barRect();
    EXPECT_DOUBLE_EQ(r.width(), 330);
    QTest::mouseClick(bar, Qt::LeftButton, {}, QPoint(int(r.left() + 110 * 2 + 55), int(r.center().y())));
    EXPECT_EQ(taps, std::vector<int>{2});
    bar->setIndex(2);
    shell::testing::saveScreenshot(window, QStringLiteral("chrome/title-and-bottom-bar-en"));

    bool closed = false;
    CaptionButton close(Glyph::close, [&] { closed = true; }, kit::color(0xFFE5484D));
    close.show();
    EXPECT_EQ(close.size(), QSize(46, 32));
    QTest::mouseClick(&close, Qt::LeftButton);
    EXPECT_TRUE(closed);
}

// The window manager's move holds the pointer: it starts only for a pull past the drag distance
// from the drag area, never for a press alone or one on a caption button.
TEST(Chrome, TitleBarMovesOnlyAfterThePullAndADoubleClickTogglesMaximised) {
    QWidget window;
    window.resize(420, 720);
    auto* v = new QVBoxLayout(&window);
    v->setContentsMargins(0, 0, 0, 0);
    auto* title = new TitleBar(&window);
    v->addWidget(title);
    v->addStretch(1);
    int moves = 0;
    title->setMoveStarter([&] { ++moves; });
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    const QPoint drag(60, 16);
    const int distance = QApplication::startDragDistance();

    QTest::mousePress(title, Qt::LeftButton, {}, drag);
    QTest::mouseRelease(title, Qt::LeftButton, {}, drag);
    EXPECT_EQ(moves, 0);

    QTest::mousePress(title, Qt::LeftButton, {}, drag);
    QMouseEvent near(QEvent::MouseMove, QPointF(drag + QPoint(distance - 1, 0)),
                     QPointF(title->mapToGlobal(drag + QPoint(distance - 1, 0))), Qt::NoButton, Qt::LeftButton, {});
    QApplication::sendEvent(title, &near);
    EXPECT_EQ(moves, 0);
    QMouseEvent far(QEvent::MouseMove, QPointF(drag + QPoint(distance + 2, 0)),
                    QPointF(title->mapToGlobal(drag + QPoint(distance + 2, 0))), Qt::NoButton, Qt::LeftButton, {});
    QApplication::sendEvent(title, &far);
    QApplication::sendEvent(title, &far);
    EXPECT_EQ(moves, 1);  // once per press
    QTest::mouseRelease(title, Qt::LeftButton, {}, drag + QPoint(distance + 2, 0));

    // A press on the minimise button, pulled away, is no drag of the title bar.
    QWidget* minimise = title->childAt(title->width() - 3 * 46 + 10, 16);
    ASSERT_NE(minimise, nullptr);
    QTest::mousePress(minimise, Qt::LeftButton, {}, QPoint(10, 10));
    QMouseEvent away(QEvent::MouseMove, QPointF(40, 20), QPointF(minimise->mapToGlobal(QPoint(40, 20))), Qt::NoButton,
                     Qt::LeftButton, {});
    QApplication::sendEvent(minimise, &away);
    EXPECT_EQ(moves, 1);
    QMouseEvent release(QEvent::MouseButtonRelease, QPointF(200, 200), QPointF(minimise->mapToGlobal(QPoint(200, 200))),
                        Qt::LeftButton, Qt::NoButton, {});
    QApplication::sendEvent(minimise, &release);  // released off the button: no tap
    EXPECT_FALSE(window.isMinimized());

    QTest::mouseDClick(title, Qt::LeftButton, {}, drag);
    EXPECT_TRUE(QTest::qWaitFor([&] { return window.isMaximized(); }, 2000));
    QTest::mouseDClick(title, Qt::LeftButton, {}, drag);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !window.isMaximized(); }, 2000));
    EXPECT_EQ(moves, 1);
}

TEST(Chrome, BusyOverlaySwapsIndicatorForContent) {
    ManualClock clock;
    auto* indicator = new BootstrapIndicator(false);
    auto* content = new QLabel(QStringLiteral("content"));
    BusyOverlay overlay(clock, true, indicator, content, 700);
    overlay.resize(420, 720);
    overlay.show();
    EXPECT_TRUE(overlay.showingIndicator());
    EXPECT_TRUE(indicator->isVisible());
    EXPECT_FALSE(content->isVisible());
    QTest::qWait(700);  // let the indicator's animations run for the screenshot
    shell::testing::saveScreenshot(overlay, QStringLiteral("chrome/bootstrap-indicator"));
    overlay.setBusy(false);
    clock.advance(699);
    EXPECT_TRUE(overlay.showingIndicator());
    clock.advance(1);
    EXPECT_FALSE(overlay.showingIndicator());
    EXPECT_TRUE(content->isVisible());
    EXPECT_FALSE(indicator->isVisible());

    // A cross-fade: for a moment the content comes in, scaled up from 0.992, under the
    // indicator's last picture going out; then the content alone.
    const auto fadingPictures = [&] {
        int n = 0;
        for (QWidget* w : overlay.findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
            n += w != indicator && w != content && w->isVisible();
        return n;
    };
    auto* effect = dynamic_cast<FadeScaleEffect*>(content->graphicsEffect());
    ASSERT_NE(effect, nullptr);
    auto* run = content->findChild<QVariantAnimation*>(QStringLiteral("cross-fade"), Qt::FindDirectChildrenOnly);
    ASSERT_NE(run, nullptr);
    EXPECT_EQ(run->duration(), 260);  // the longer of the two legs
    run->setCurrentTime(110);
    EXPECT_GT(effect->opacity(), 0.0);
    EXPECT_LT(effect->opacity(), 1.0);
    EXPECT_GT(effect->scale(), 0.992);
    EXPECT_LT(effect->scale(), 1.0);
    EXPECT_EQ(fadingPictures(), 1);
    shell::testing::saveScreenshot(overlay, QStringLiteral("chrome/bootstrap-cross-fade"));
    run->setCurrentTime(260);
    EXPECT_EQ(content->graphicsEffect(), nullptr);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(fadingPictures(), 0);

    // And back: the indicator comes in from 1.018.
    overlay.setBusy(true);
    auto* back = dynamic_cast<FadeScaleEffect*>(indicator->graphicsEffect());
    ASSERT_NE(back, nullptr);
    EXPECT_DOUBLE_EQ(back->scale(), 1.018);
    EXPECT_DOUBLE_EQ(back->opacity(), 0.0);
}

}  // namespace
}  // namespace brenlow::shell::chrome
