/*
 * Gives the standard controls their dark look in three layers: a proxy style over Fusion, an
 * application palette and a style sheet. applyAppTheme installs them in that order and sets the
 * default font in between. Afterwards Qt asks the style for hints and metrics, and whatever it
 * does not answer itself goes on to Fusion. Palette and style sheet both draw on AppPalette, whose
 * values css turns into style sheet text.
 */
#include "shell/kit/app_theme.hpp"

#include <QApplication>
#include <QFont>
#include <QPalette>
#include <QProxyStyle>
#include <QStyleFactory>
#include <QWidget>

#include "shell/kit/app_palette.hpp"
#include "shell/kit/text_style.hpp"

namespace brenlow::shell::kit {

namespace {

class AppStyle : public QProxyStyle {
  public:
    AppStyle() : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))) {}
    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* ret) const override {
        if (hint == SH_LineEdit_PasswordCharacter) return 0x2022;  // "•"
        // Milliseconds the pointer rests before a tool tip appears.
        if (hint == SH_ToolTip_WakeUpDelay) return 500;
        return QProxyStyle::styleHint(hint, option, widget, ret);
    }
    int pixelMetric(PixelMetric metric, const QStyleOption* option, const QWidget* widget) const override {
        // The kit's fields draw their own caret (accentBright, 2 wide).
        // The editor asks while it is being built, before its own property can be set: its
        // parent's counts too.
        if (metric == PM_TextCursorWidth && widget) {
            const QWidget* parent = widget->parentWidget();
            // An unset property converts to false, so inputs without the mark keep the caret width
            // Fusion gives them. A widget may have no parent, hence the null test.
            if (widget->property(kOwnCaretProperty).toBool() || (parent && parent->property(kOwnCaretProperty).toBool()))
                return 0;
        }
        return QProxyStyle::pixelMetric(metric, option, widget);
    }
};

// Keeps the opacity, which a plain hex colour would drop. Red, green and blue stay 0..255 while
// alpha becomes a fraction: 0x14FFFFFF has alpha 20 of 255 and gives "rgba(255,255,255,0.078)".
QString css(QRgb v) {
    const QColor c = QColor::fromRgba(v);
    return QStringLiteral("rgba(%1,%2,%3,%4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alphaF(), 0, 'f', 3);
}

}  // namespace

QString appStyleSheet() {
    using P = AppPalette;
    // The numbered places follow the order of the arguments below, and some are shared: %1 is the
    // background of both the tool tip and the selected menu item. Inserting a colour in the middle
    // would shift the ones after it. The last argument is white at 20 % (0x33 is 51 of 255).
    return QStringLiteral(
               "QToolTip { background: %1; color: %2; border: 1px solid %3; border-radius: 6px; padding: 4px 6px;"
               " font-size: 12px; font-weight: 500; }"
               "QMenu { background: %4; color: %5; border: 1px solid %3; border-radius: 8px; padding: 4px; }"
               "QMenu::item { padding: 6px 14px; border-radius: 6px; font-size: 13px; font-weight: 500; }"
               "QMenu::item:selected { background: %1; color: %2; }"
               "QMenu::separator { height: 1px; background: %6; margin: 4px 6px; }"
               "QScrollBar:vertical { background: transparent; width: 6px; margin: 2px; }"
               "QScrollBar::handle:vertical { background: %7; border-radius: 3px; min-height: 24px; }"
               "QScrollBar::add-line, QScrollBar::sub-line { height: 0; width: 0; }"
               "QScrollBar::add-page, QScrollBar::sub-page { background: transparent; }")
        .arg(css(P::surfaceRaised), css(P::textPrimary), css(P::border), css(P::surface), css(P::textSecondary),
             css(P::divider), css(0x33FFFFFF));
}

void applyAppTheme(QApplication& app) {
    // Chinese text and symbols Inter lacks come from Noto Sans CJK.
    QFont::insertSubstitutions(QStringLiteral("Inter"),
                               {QStringLiteral("Noto Sans CJK SC"), QStringLiteral("Noto Sans CJK TC")});
    // The application takes ownership of the style, so nothing here deletes it.
    app.setStyle(new AppStyle);
    using P = AppPalette;
    QPalette pal;
    pal.setColor(QPalette::Window, color(P::background));
    pal.setColor(QPalette::WindowText, color(P::textPrimary));
    pal.setColor(QPalette::Base, color(P::surface));
    pal.setColor(QPalette::AlternateBase, color(P::surfaceRaised));
    pal.setColor(QPalette::Text, color(P::textPrimary));
    pal.setColor(QPalette::PlaceholderText, color(P::textFaint));
    pal.setColor(QPalette::Button, color(P::surface));
    pal.setColor(QPalette::ButtonText, color(P::textSecondary));
    pal.setColor(QPalette::Highlight, color(P::accent));
    pal.setColor(QPalette::HighlightedText, color(P::onAccent));
    pal.setColor(QPalette::ToolTipBase, color(P::surfaceRaised));
    pal.setColor(QPalette::ToolTipText, color(P::textPrimary));
    pal.setColor(QPalette::Link, color(P::accentBright));
    pal.setColor(QPalette::Mid, color(P::outline));
    pal.setColor(QPalette::Shadow, Qt::black);
    // The calls above name no colour group and so fill the disabled group too. These three must
    // come after them, or they would be overwritten.
    pal.setColor(QPalette::Disabled, QPalette::Text, color(P::textFaint));
    pal.setColor(QPalette::Disabled, QPalette::ButtonText, color(P::textFaint));
    pal.setColor(QPalette::Disabled, QPalette::WindowText, color(P::textFaint));
    app.setPalette(pal);
    app.setFont(appText(TextRole::bodyMedium).font());
    app.setStyleSheet(appStyleSheet());
}

}  // namespace brenlow::shell::kit
