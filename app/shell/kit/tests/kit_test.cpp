/*
 * Tests the kit's styles, error texts and widgets, partly by reading values and state and partly
 * by rendering widgets and sampling pixels. The rendering tests build a window, show it and let
 * the event loop run where layout, focus or blinking matter, and only then take an image.
 * Brightness checks mostly compare two spots of one image, or one spot in two states, so they do
 * not depend on exact backdrop colours. Sample points are widget coordinates used directly as
 * image pixels, which fits a device pixel ratio of 1.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QLineEdit>
#include <QScrollArea>
#include <QSignalSpy>
#include <QStyle>
#include <QTest>
#include <QVBoxLayout>
#include <cmath>

#include "foundation/language.hpp"
#include "screenshot.hpp"
#include "shell/kit/action_button.hpp"
#include "shell/kit/app_palette.hpp"
#include "shell/kit/dialog_frame.hpp"
#include "shell/kit/error_banner.hpp"
#include "shell/kit/error_hint.hpp"
#include "shell/kit/form_text_field.hpp"
#include "shell/kit/loading_dots.hpp"
#include "shell/kit/notice_box.hpp"
#include "shell/kit/panel_card.hpp"
#include "shell/kit/text_style.hpp"
#include "testing/qt_gtest.hpp"

namespace brenlow::shell::kit {
namespace {

using foundation::AppLanguage;
// The flag says whether the language is Chinese. Calls to pick() below pass the Chinese text first
// and the English second.
const AppLanguage kEn{false};
const AppLanguage kZh{true};

TEST(TextStyles, SizeWeightAndOptionalParts) {
    const TextStyle plain = textStyle(14);
    EXPECT_EQ(plain.family, QStringLiteral("Inter"));
    EXPECT_EQ(plain.size, 14);
    EXPECT_EQ(plain.weight, 400);
    // Tests presence, not value: a letter spacing explicitly set to 0 would fail here too.
    EXPECT_FALSE(plain.color || plain.lineHeight || plain.letterSpacing);
    // Compares addresses, since the styles point at one shared list. It is an ASSERT because the
    // next line dereferences the pointer.
    ASSERT_EQ(plain.features, &textFeatures());
    EXPECT_EQ(*plain.features, (std::vector<FontFeature>{{"cv02", 1}, {"ss06", 1}}));
    EXPECT_EQ(textStyle(13, 590).features, plain.features);  // one shared list
    // The nearest installed face renders a wght value.
    EXPECT_EQ(textStyle(13, 590).font().weight(), static_cast<QFont::Weight>(590));
    // The line height is a factor of the size: 20 x 1.5 = 30.
    EXPECT_EQ(textStyle(20, 400, std::nullopt, 1.5).lineSpacing(), 30);

    // Only the smallest label spaces its letters out.
    for (int r = 0; r <= static_cast<int>(TextRole::labelSmall); ++r) {
        // The loop goes by number and takes labelSmall as the last role, so a role declared after
        // it would not be visited. A role without letter spacing counts as 0 below and passes.
        const TextStyle s = appText(static_cast<TextRole>(r));
        if (static_cast<TextRole>(r) == TextRole::labelSmall)
            EXPECT_EQ(s.letterSpacing, 0.2);
        else
            EXPECT_LE(s.letterSpacing.value_or(0), 0) << r;
    }
    EXPECT_EQ(appText(TextRole::headlineSmall).weight, 590);
    EXPECT_EQ(appText(TextRole::bodySmall).color, color(AppPalette::textMuted));
}

// The expected values fit a triangle wave that climbs from 0.35 to 1.0 in the first half of the
// cycle and falls back in the second, each dot running 0.18 ahead of the one before. For dot 1 at
// time 0 that is 0.35 + 0.65 x 0.18 / 0.5 = 0.584, and for dot 2 with 0.36 it is 0.818. Dot 1 at
// 0.82 reaches 1.0, which is the start again.
TEST(LoadingDots, PhasesLeadEachOther) {
    EXPECT_NEAR(loadingDotOpacity(0, 0), 0.35, 1e-9);
    EXPECT_NEAR(loadingDotOpacity(0, 1), 0.584, 1e-9);
    EXPECT_NEAR(loadingDotOpacity(0, 2), 0.818, 1e-9);
    EXPECT_NEAR(loadingDotOpacity(0.5, 0), 1.0, 1e-9);
    EXPECT_NEAR(loadingDotOpacity(0.82, 1), 0.35, 1e-9);  // wraps round
    LoadingDots dots(color(AppPalette::onAccent), 5);
    EXPECT_FALSE(dots.animating());  // runs only while shown
    dots.show();
    EXPECT_TRUE(dots.animating());
    dots.hide();
    EXPECT_FALSE(dots.animating());
}

TEST(ErrorHints, OrderedRulesInBothLanguages) {
    struct Case {
        const char* text;
        const char* titleEn;
        const char* titleZh;
    };
    // Several texts match more than one rule, and so pin the order. "HTTP 401 timeout" must come
    // out as the account case and not the network one, and "connection refused by core" as network
    // and not core. The upper-case PERMISSION shows that case is ignored.
    const Case cases[] = {
        {"write failed: No space left on device", "Device storage is full", "设备存储空间不足"},
        {"VPN PERMISSION denied", "VPN permission required", "需要系统 VPN 权限"},
        {"HTTP 401 timeout", "Account or subscription needs attention", "账号或订阅需要处理"},
        {"connection refused by core", "Network connection issue", "网络连接异常"},
        {"the engine stopped", "Core startup issue", "核心启动异常"},
        {"   ", "Connection failed", "连接失败"},
        {"something odd", "Connection failed", "连接失败"},
        // Whole numbers and words only: a port of 14013 is not a 401, "scored" is not "core".
        {"bad reply from port 14013", "Connection failed", "连接失败"},
        {"scored badly", "Connection failed", "连接失败"},
        // The administrator-rights failure is not the system's VPN permission.
        {"Administrator permission required, please authorize and retry", "Connection failed", "连接失败"},
        {"需要管理员权限，请授权后重试", "Connection failed", "连接失败"},
    };
    for (const auto& c : cases) {
        // The table holds plain UTF-8 bytes, so both sides go through fromUtf8 to keep the Chinese
        // text intact. The streamed input names the row that failed.
        EXPECT_EQ(mapErrorHint(QString::fromUtf8(c.text), kEn).title, QString::fromUtf8(c.titleEn)) << c.text;
        EXPECT_EQ(mapErrorHint(QString::fromUtf8(c.text), kZh).title, QString::fromUtf8(c.titleZh)) << c.text;
    }
    // The outer blanks are trimmed from the detail, while its upper and lower case stays as given.
    const ErrorHint en = mapErrorHint(QStringLiteral("  Core start failed  "), kEn);
    EXPECT_EQ(en.hint, QStringLiteral("Try connecting again; if it still fails, restart the device."));
    EXPECT_EQ(en.detail, QStringLiteral("Core start failed"));
    // Chinese detail stays as it is; English translates Chinese text or falls back to the hint.
    EXPECT_EQ(mapErrorHint(QStringLiteral("timeout"), kZh).detail, QStringLiteral("timeout"));
    const ErrorHint unknown = mapErrorHint(QStringLiteral("某个未知的问题"), kEn);
    EXPECT_EQ(unknown.detail, unknown.hint);
    // Blank input is the exception to the fallback: its detail stays empty instead of repeating
    // the hint.
    EXPECT_TRUE(mapErrorHint(QStringLiteral("  "), kEn).detail.isEmpty());
}

TEST(ActionButton, EnabledOnlyWithAnActionAndNotBusy) {
    int taps = 0;
    ActionButton button(QStringLiteral("Connect"), [&] { ++taps; }, {.primary = true});
    button.resize(button.sizeHint());
    button.show();
    EXPECT_EQ(button.height(), 44);
    EXPECT_TRUE(button.active());
    QTest::mouseClick(&button, Qt::LeftButton);
    EXPECT_EQ(taps, 1);
    button.setBusy(true);
    EXPECT_FALSE(button.active());
    EXPECT_FALSE(button.isEnabled());
    // The click is sent just as before, so a count still at 1 shows that a busy button really
    // withholds its action and does not merely report itself inactive.
    QTest::mouseClick(&button, Qt::LeftButton);
    EXPECT_EQ(taps, 1);
    button.setBusy(false);
    EXPECT_TRUE(button.active());

    // An empty callback is enough to disable a button; no separate flag is passed.
    ActionButton noAction(QStringLiteral("Later"), {}, {});
    EXPECT_FALSE(noAction.active());
    EXPECT_FALSE(noAction.isEnabled());
}

TEST(NoticeBox, BlankTakesNoSpaceAndLongTextStopsAtFourLines) {
    NoticeBox blank(QStringLiteral("   "), color(AppPalette::error));
    // Text of blanks only counts as empty, so the box asks for no height and hides itself, leaving
    // no gap in a layout.
    EXPECT_EQ(blank.heightForWidth(300), 0);
    EXPECT_TRUE(blank.isHidden());
    TextBlock block;
    block.style = textStyle(12, 510, std::nullopt, 1.35);
    block.maxLines = 4;
    block.text = QStringLiteral("one\ntwo\nthree\nfour\nfive\nsix");
    const QStringList lines = block.lines(300);
    // Six lines go in and four come out, the last ending in an ellipsis (U+2026) to show the cut.
    // It is an ASSERT because back() needs a list that is not empty.
    ASSERT_EQ(lines.size(), 4);
    EXPECT_TRUE(lines.back().endsWith(QChar(0x2026))) << lines.back();
    NoticeBox six(block.text, color(AppPalette::error));
    // Four lines of 12 x 1.35 make 64.8, rounded up to 65, so the box must be 85 high. The two
    // lines beyond the limit add nothing.
    EXPECT_EQ(six.heightForWidth(300), static_cast<int>(std::ceil(4 * 12 * 1.35)) + 20);
}

TEST(DialogFrame, FooterOnlyWithActionsAndTallBodiesScroll) {
    QWidget window;
    window.resize(420, 720);
    auto* tall = new QLabel;
    // Far taller than the 720 of the window, so the height limit below can only hold if the body
    // does not stretch the panel.
    tall->setMinimumHeight(2000);
    // The dialog lives on the stack with a stack window as its parent, so it must be declared
    // after the window. It is then destroyed first and leaves the window's child list; the other
    // way round the window would delete it. It is also made before show(), since a child added to
    // a visible window stays hidden until it is shown itself.
    DialogFrame noActions({.title = QStringLiteral("Title"), .body = tall}, &window);
    window.show();
    EXPECT_FALSE(noActions.hasFooter());
    // 720 x 0.82 is 590.4, cut to 590.
    EXPECT_LE(noActions.panel()->height(), static_cast<int>(720 * 0.82));
    EXPECT_EQ(noActions.panel()->width(), 384);  // 18 from each side

    QWidget window2;
    window2.resize(420, 720);
    DialogFrame withActions({.title = QStringLiteral("Title"), .body = new QLabel(QStringLiteral("short")),
                             .actions = {new ActionButton(QStringLiteral("OK"), [] {}, {.primary = true})}},
                            &window2);
    EXPECT_TRUE(withActions.hasFooter());
}

TEST(ErrorBanner, DetailsOnlyWhenTheySayMore) {
    ErrorBanner banner(QStringLiteral("startCore timed out after 30s — core did not signal ready"), kEn);
    EXPECT_TRUE(banner.offersDetails());
    EXPECT_FALSE(banner.expanded());
    // Measured before expanding, as the check only asks that the details add height at the same
    // width.
    const int collapsed = banner.heightForWidth(380);
    banner.setExpanded(true);
    EXPECT_GT(banner.heightForWidth(380), collapsed);
    ErrorBanner blank(QStringLiteral("  "), kEn);
    // A blank message has an empty detail, so there is nothing to unfold.
    EXPECT_FALSE(blank.offersDetails());
    ErrorBanner same(QStringLiteral("某个未知的问题"), kEn);  // detail falls back to the hint
    EXPECT_FALSE(same.offersDetails());
}

// A gallery of the kit on the app's backdrop, in both languages, for review.
QStringList* painterWarnings = nullptr;
// Qt takes a plain function pointer as message handler, so the target list has to be reached
// through a global. While the pointer is null, messages are ignored; otherwise those starting with
// "QPainter" are kept.
void collectPainterWarnings(QtMsgType, const QMessageLogContext&, const QString& message) {
    if (painterWarnings && message.startsWith(QLatin1String("QPainter"))) painterWarnings->push_back(message);
}

// A widget with a shadow inside another one (a primary button's glow in a panel, a fading view in
// a panel): the inner one is drawn, glow included, and painting says nothing.
TEST(ShadowEffect, DrawnInsideAnotherEffect) {
    QWidget window;
    window.setAutoFillBackground(true);
    window.resize(420, 300);
    auto* v = new QVBoxLayout(&window);
    v->setContentsMargins(30, 30, 30, 30);
    auto* panel = new PanelCard({.padding = QMargins(20, 20, 20, 40)});
    auto* inside = new QWidget;
    auto* iv = new QVBoxLayout(inside);
    iv->setContentsMargins(0, 0, 0, 0);
    auto* button = new ActionButton(QStringLiteral("Confirm"), [] {}, {.primary = true});
    iv->addWidget(button);
    auto* fading = new QLabel(QStringLiteral("fading in"));
    // The effect's default opacity is 0.7, so the label is drawn dimmed but still visible.
    fading->setGraphicsEffect(new QGraphicsOpacityEffect(fading));
    iv->addWidget(fading);
    panel->setChild(inside);
    v->addWidget(panel);
    window.show();
    // Lets the layout and the first paint happen, so the geometry read further down is final.
    QTest::qWait(30);
    QStringList warnings;
    // The list is set before the handler goes in and cleared after the old one is back, so the
    // handler never writes to a list that is gone. Only warnings raised while the screenshot is
    // taken are collected, not those of the first show.
    painterWarnings = &warnings;
    const QtMessageHandler previous = qInstallMessageHandler(collectPainterWarnings);
    const QImage shot = shell::testing::saveScreenshot(window, QStringLiteral("kit/shadow-in-panel"));
    qInstallMessageHandler(previous);
    painterWarnings = nullptr;
    EXPECT_TRUE(warnings.isEmpty()) << warnings.join(QLatin1Char('\n')).toStdString();
    // Below the button's middle its accent glow; level with it beside the button, the panel.
    const QPoint under = button->mapTo(&window, QPoint(button->width() / 2, button->height() + 3));
    // Same height as the other point, so the panel's top-to-bottom shading is alike in both. At 6
    // pixels from the panel's left edge it lies within the padding of 20, clear of the button.
    const QPoint beside(panel->mapTo(&window, QPoint(6, 0)).x(), under.y());
    EXPECT_GT(qBlue(shot.pixel(under)), qBlue(shot.pixel(beside)) + 6)
        << QColor(shot.pixel(under)).name().toStdString() << " beside " << QColor(shot.pixel(beside)).name().toStdString();
    // The label inside its own effect is painted: some pixels of it are light.
    const QRect label(fading->mapTo(&window, QPoint(0, 0)), fading->size());
    // Each pixel brighter than 120 adds one, as the comparison yields 0 or 1. More than 20 of them
    // means that text was drawn, not just a stray edge.
    int light = 0;
    for (int y = label.top(); y <= label.bottom(); ++y)
        for (int x = label.left(); x <= label.right(); ++x) light += qGray(shot.pixel(x, y)) > 120;
    EXPECT_GT(light, 20);
}

// 0.5 high in white at 8 %, inset 20: over black, half the coverage of a full pixel row.
TEST(RowDivider, AHalfPixelHairlineInsetTwenty) {
    QImage img(200, 1, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::black);
    RowDivider divider;
    divider.resize(200, 1);
    // Empty render flags leave out the widget's background, which would otherwise cover the black
    // the hairline is measured against.
    divider.render(&img, QPoint(), QRegion(), QWidget::RenderFlags());
    // With an inset of 20 the line spans 20 to 180, so 10 and 190 must stay black.
    EXPECT_EQ(qRed(img.pixel(10, 0)), 0);
    EXPECT_EQ(qRed(img.pixel(190, 0)), 0);
    // 255 x 0.08 x 0.5 is 10.2, and the bounds of 8 and 13 leave room for rounding.
    const int middle = qRed(img.pixel(100, 0));
    EXPECT_GE(middle, 8);   // about 0.5 x 8 % of white
    EXPECT_LE(middle, 13);  // not a full row at 8 % (20)
}

// The feedback layer in the label's colour: 8 % hovered, 10 % pressed or focused by Tab; a
// click's focus alone shows nothing, and a disabled button shows none of it.
TEST(ActionButton, PressedHoveredAndKeyboardFocusLook) {
    QWidget window;
    window.setAutoFillBackground(true);
    window.resize(300, 120);
    // Created ahead of the button, so it comes first in the tab order and a Tab from it lands on
    // the button.
    auto* before = new QLineEdit(&window);
    before->setGeometry(10, 10, 100, 30);
    auto* button = new ActionButton(QStringLiteral("Continue"), [] {}, {});
    button->setParent(&window);
    button->setGeometry(10, 60, 200, 44);
    window.show();
    // Keyboard focus only takes effect in an active window, so the rest would mean nothing without
    // it.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    // Renders the button in its current state and reads one pixel near its left edge at half
    // height, as a measure of how strong the feedback layer is.
    const auto level = [&] {
        const QImage img = button->grab().toImage();
        return qGray(img.pixel(9, img.height() / 2));
    };
    before->setFocus();
    const int idle = level();
    // Press and release are sent apart so that the button can be sampled while it is held down.
    QTest::mousePress(button, Qt::LeftButton);
    const int pressed = level();
    QTest::mouseRelease(button, Qt::LeftButton);
    EXPECT_TRUE(button->hasFocus());  // focused by the click
    const int clicked = level();
    // Focus goes back to the field, so that the button next gets it from the Tab key and not from
    // the click.
    before->setFocus();
    QTest::keyClick(before, Qt::Key_Tab);
    ASSERT_TRUE(button->hasFocus());
    const int tabbed = level();
    before->setFocus();
    // The event is made by hand and sent directly, so the hover look does not depend on where the
    // real pointer is.
    QEnterEvent enter(QPointF(20, 20), QPointF(20, 20), button->mapToGlobal(QPointF(20, 20)));
    QApplication::sendEvent(button, &enter);
    const int hovered = level();
    EXPECT_EQ(clicked, idle);
    EXPECT_GT(pressed, idle + 10);
    // Pressed and focused by Tab share the 10 % layer, so they must match exactly, while the hover
    // at 8 % falls between them and idle.
    EXPECT_EQ(tabbed, pressed);
    EXPECT_GT(hovered, idle + 8);
    EXPECT_LT(hovered, pressed);
    // The test sends no leave event first, so a level back at idle shows that disabling suppresses
    // the hover look too.
    button->setOnTap({});  // disabled
    EXPECT_EQ(level(), idle);
}

// The label inside the empty field is 13 / 510 (not the text's 14) and goes once there is text;
// the caret is accentBright, 2 wide, shown while the field has the focus.
TEST(FormTextField, LabelAtThirteenAndAnAccentCaret) {
    QWidget window;
    window.setAutoFillBackground(true);
    // A nearly black window makes the light text stand out by brightness alone.
    QPalette pal = window.palette();
    pal.setColor(QPalette::Window, QColor(0x05, 0x05, 0x05));
    window.setPalette(pal);
    window.resize(360, 200);
    const QString label = QStringLiteral("Email address for the code");
    auto* field = new FormTextField({.label = label}, &window);
    field->setGeometry(10, 10, 340, 50);
    auto* area = new FormTextField({.label = label, .minLines = 2, .maxLines = 4}, &window);
    area->setGeometry(10, 80, 340, 100);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));

    // Finds the width of the drawn text in the rows from top up to, but not including, bottom: the
    // span between the first and last column holding a pixel more than 40 brighter than the
    // ground. The ground is read 30 pixels from the right edge, so the text must end before that.
    // Ink from column 16 to 175 gives 160; with none, right stays at -1 and the result is 0. Six
    // columns on each side are skipped.
    const auto inkWidth = [](const QImage& img, int top, int bottom) {
        int left = img.width(), right = -1;
        const int ground = qGray(img.pixel(img.width() - 30, (top + bottom) / 2));
        for (int y = top; y < bottom; ++y)
            for (int x = 6; x < img.width() - 6; ++x)
                if (qGray(img.pixel(x, y)) > ground + 40) left = std::min(left, x), right = std::max(right, x);
        return right < left ? 0 : right - left + 1;
    };
    // At size 14 the same text would be about a thirteenth wider, some 11 pixels on a label of
    // 150, which is well beyond the tolerance of 3.
    const double expected = QFontMetricsF(textStyle(13, 510).font()).boundingRect(label).width();
    EXPECT_EQ(field->shownLabel(), label);
    // Taken before the field gets the focus, so no caret counts as ink.
    const QImage empty = field->grab().toImage();
    EXPECT_NEAR(inkWidth(empty, 10, 40), expected, 3.0);
    // The area is taller, so the rows searched are those near its top.
    const QImage areaEmpty = area->grab().toImage();
    EXPECT_NEAR(inkWidth(areaEmpty, 6, 30), expected, 3.0);

    field->focusEditor();
    ASSERT_TRUE(field->editor()->hasFocus());
    EXPECT_TRUE(field->caretShown());
    const QRect caret = field->caretRect();
    EXPECT_EQ(caret.width(), 2);
    // The editor's own caret is gone (the style gives it none).
    EXPECT_EQ(field->editor()->style()->pixelMetric(QStyle::PM_TextCursorWidth, nullptr, field->editor()), 0);
    // The caret was just reported as shown, so its middle must have exactly the accent colour.
    const QColor at = field->grab().toImage().pixelColor(caret.center());
    EXPECT_EQ(at.rgb(), color(AppPalette::accentBright).rgb());

    // In the "off" half of the blink nothing is drawn there: no caret of the editor's own.
    const int ground = qGray(field->grab().toImage().pixel(caret.center() + QPoint(200, 0)));
    // Polls until the blink turns the caret off and gives up after 3 seconds. It is an ASSERT
    // because the pixels below mean nothing while the caret is on.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !field->caretShown(); }, 3000));
    for (int x = caret.left(); x <= caret.right(); ++x)
        EXPECT_LE(qGray(field->grab().toImage().pixel(x, caret.center().y())), ground + 160) << x;
    // The wait ended with the caret off, yet the colour check below needs it on: typing has to
    // bring it back at once, at a place further right.
    QTest::keyClicks(field->editor(), QStringLiteral("a"));
    EXPECT_TRUE(field->shownLabel().isEmpty());
    const QRect moved = field->caretRect();
    EXPECT_GT(moved.left(), caret.left());
    EXPECT_EQ(field->grab().toImage().pixelColor(moved.center()).rgb(), color(AppPalette::accentBright).rgb());

    // Moving the focus must hide the caret in the first field, so that only one is shown at a
    // time.
    area->focusEditor();
    EXPECT_FALSE(field->caretShown());
    EXPECT_TRUE(area->caretShown());
    EXPECT_EQ(area->grab().toImage().pixelColor(area->caretRect().center()).rgb(),
              color(AppPalette::accentBright).rgb());
}

TEST(KitScreens, GalleryInBothLanguages) {
    // Each pass builds fresh windows, as the texts are handed over when the widgets are created.
    // The first page is only saved as an image; the single expectation of the test concerns the
    // dialog.
    for (const AppLanguage lang : {kEn, kZh}) {
        QWidget page;
        page.setAutoFillBackground(true);
        page.resize(420, 720);
        auto* v = new QVBoxLayout(&page);
        v->setContentsMargins(20, 24, 20, 24);
        v->setSpacing(14);
        // The look is filled in completely before the card is made, since the card takes it in its
        // constructor. The values given to at() are percentages.
        PanelCard::Look look;
        look.padding = QMargins(16, 14, 16, 14);
        look.radii = {18, 18, 18, 18};
        look.tint = at(0xFFFFFFFF, 0.4);
        look.border = at(0xFFFFFFFF, 11.4);
        auto* panel = new PanelCard(look);
        auto* inside = new QWidget;
        auto* iv = new QVBoxLayout(inside);
        iv->setContentsMargins(0, 0, 0, 0);
        iv->setSpacing(10);
        iv->addWidget(new FormTextField({.label = lang.pick(QStringLiteral("邮箱"), QStringLiteral("Email"))}));
        auto* pw = new FormTextField({.label = lang.pick(QStringLiteral("密码"), QStringLiteral("Password")), .obscure = true});
        pw->setText(QStringLiteral("secret"));
        iv->addWidget(pw);
        iv->addWidget(new ActionButton(lang.pick(QStringLiteral("登录"), QStringLiteral("Sign in")), [] {}, {.primary = true}));
        iv->addWidget(new ActionButton(lang.pick(QStringLiteral("注册"), QStringLiteral("Register")), [] {}, {}));
        iv->addWidget(new ActionButton(lang.pick(QStringLiteral("登录"), QStringLiteral("Sign in")), [] {}, {.primary = true, .busy = true}));
        iv->addWidget(new ActionButton(lang.pick(QStringLiteral("取消账号"), QStringLiteral("Cancel account")), [] {},
                                       {.primary = true, .danger = true}));
        // No action is given, so this one shows the disabled look.
        iv->addWidget(new ActionButton(lang.pick(QStringLiteral("稍后"), QStringLiteral("Later")), {}, {}));
        panel->setChild(inside);
        v->addWidget(panel);
        v->addWidget(new NoticeBox(lang.pick(QStringLiteral("日志已上传"), QStringLiteral("Logs uploaded")),
                                   color(AppPalette::success)));
        v->addWidget(new NoticeBox(lang.pick(QStringLiteral("请先登录"), QStringLiteral("Please log in first")),
                                   color(AppPalette::error)));
        auto* banner = new ErrorBanner(QStringLiteral("startCore timed out after 30s — core did not signal ready"), lang);
        // Expanded before the page is shown, so the picture includes the details.
        banner->setExpanded(true);
        v->addWidget(banner);
        // Takes up the height left over, so the widgets above are not spread out to fill the page.
        v->addStretch(1);
        page.show();
        QTest::qWait(50);
        // Becomes part of the image names, so the second language does not overwrite the first.
        const QString suffix = lang.chinese ? QStringLiteral("zh") : QStringLiteral("en");
        shell::testing::saveScreenshot(page, QStringLiteral("kit/gallery-") + suffix);

        QWidget window;
        window.setAutoFillBackground(true);
        window.resize(420, 720);
        auto* body = new QLabel(lang.pick(QStringLiteral("TUN 模式需要管理员权限来创建虚拟网卡。确认后将以管理员身份重新启动应用。"),
                                          QStringLiteral("TUN mode needs administrator rights to create the virtual network "
                                                         "adapter. Confirming restarts the app as administrator.")));
        body->setWordWrap(true);
        // These margins also keep the text away from the corner sampled below.
        body->setContentsMargins(18, 16, 18, 16);
        body->setFont(textStyle(14, 400).font());
        DialogFrame dialog({.title = lang.pick(QStringLiteral("需要管理员权限"), QStringLiteral("Administrator Required")),
                            .body = body,
                            .actions = {new ActionButton(lang.pick(QStringLiteral("使用系统代理"), QStringLiteral("Use System Proxy")), [] {}, {}),
                                        new ActionButton(lang.pick(QStringLiteral("确认"), QStringLiteral("Confirm")), [] {}, {.primary = true})}},
                           &window);
        window.show();
        QTest::qWait(50);
        const QImage shot = shell::testing::saveScreenshot(window, QStringLiteral("kit/dialog-") + suffix);
        // The body shows the panel as header and footer do, not the window's flat background.
        QWidget* area = dialog.bodyArea();
        // 6 from the right and 3 from the bottom lies inside the body's margins of 18 and 16, so
        // the pixel shows the background and no text.
        const QColor inBody(shot.pixel(area->mapTo(&window, QPoint(area->width() - 6, area->height() - 3))));
        // The panel starts 18 from each side, so this point near the window's corner lies outside
        // it.
        const QColor bare(shot.pixel(4, 4));
        // Adds up the three channels, so a lead of 18 is about 6 levels in each.
        EXPECT_GT(inBody.red() + inBody.green() + inBody.blue(), bare.red() + bare.green() + bare.blue() + 18)
            << inBody.name().toStdString() << " over " << bare.name().toStdString();
    }
}

}  // namespace
}  // namespace brenlow::shell::kit
