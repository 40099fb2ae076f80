/*
 * Builds text styles and turns them into fonts. appText() picks the values for a role and hands
 * them to textStyle(), which adds the family and a pointer to the shared feature list. font() and
 * lineSpacing() read the finished style, and an optional left unset leaves that choice to the
 * font.
 */
#include "shell/kit/text_style.hpp"

#include <QFontMetricsF>

#include "shell/kit/app_palette.hpp"

namespace brenlow::shell::kit {

const std::vector<FontFeature>& textFeatures() {
    // The static list lives until the program ends, so the pointer that textStyle() stores stays
    // valid in every copy of a style.
    static const std::vector<FontFeature> features{{QStringLiteral("cv02"), 1}, {QStringLiteral("ss06"), 1}};
    return features;
}

QFont TextStyle::font() const {
    QFont f(family);
    // A pixel size must be a whole number above zero: 14.6 becomes 15, and 0.4 would round to 0
    // but is held at 1.
    f.setPixelSize(qMax(1, qRound(size)));
    f.setWeight(static_cast<QFont::Weight>(weight));
    if (letterSpacing) f.setLetterSpacing(QFont::AbsoluteSpacing, *letterSpacing);
    f.setHintingPreference(QFont::PreferNoHinting);
    return f;
}

double TextStyle::lineSpacing() const {
    // Uses the exact size, not the rounded pixel size of font(): 15 at a line height of 1.5 gives
    // 22.5.
    if (lineHeight) return size * *lineHeight;
    return QFontMetricsF(font()).lineSpacing();
}

TextStyle textStyle(double size, int weight, std::optional<QColor> color, std::optional<double> lineHeight,
                    std::optional<double> letterSpacing) {
    TextStyle s;
    s.family = QStringLiteral("Inter");
    s.size = size;
    s.weight = weight;
    s.color = color;
    s.lineHeight = lineHeight;
    s.letterSpacing = letterSpacing;
    s.features = &textFeatures();
    return s;
}

TextStyle appText(TextRole role) {
    struct Row {
        double size;
        int weight;
        std::optional<double> spacing;
        double height;
        QRgb color;
    };
    // The switch has no default, so a compiler can warn when a new role lacks a row. The row after
    // the switch serves values that match no case.
    const Row r = [role]() -> Row {
        using P = AppPalette;
        switch (role) {
        case TextRole::displayLarge: return {72, 510, -1.584, 1.0, P::textPrimary};
        case TextRole::displayMedium: return {48, 510, -1.056, 1.0, P::textPrimary};
        case TextRole::displaySmall: return {32, 510, -0.704, 1.13, P::textPrimary};
        case TextRole::headlineLarge: return {32, 510, -0.704, 1.13, P::textPrimary};
        case TextRole::headlineMedium: return {24, 510, -0.288, 1.33, P::textPrimary};
        case TextRole::headlineSmall: return {20, 590, -0.24, 1.33, P::textPrimary};
        case TextRole::titleLarge: return {18, 590, -0.2, 1.4, P::textPrimary};
        case TextRole::titleMedium: return {16, 590, -0.15, 1.5, P::textPrimary};
        case TextRole::titleSmall: return {14, 590, -0.1, 1.5, P::textSecondary};
        case TextRole::bodyLarge: return {18, 400, -0.165, 1.6, P::textSecondary};
        case TextRole::bodyMedium: return {15, 400, std::nullopt, 1.5, P::textSecondary};
        case TextRole::bodySmall: return {13, 400, -0.1, 1.5, P::textMuted};
        case TextRole::labelLarge: return {13, 510, -0.1, 1.4, P::textSecondary};
        case TextRole::labelMedium: return {12, 510, std::nullopt, 1.4, P::textMuted};
        case TextRole::labelSmall: return {11, 510, 0.2, 1.4, P::textFaint};
        }
        return {14, 400, std::nullopt, 1.5, P::textSecondary};
    }();
    // Row holds the spacing before the height, but textStyle() takes the line height first. Both
    // are numbers, so swapping them would still compile.
    return textStyle(r.size, r.weight, color(r.color), r.height, r.spacing);
}

}  // namespace brenlow::shell::kit
