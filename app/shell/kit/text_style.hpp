#pragma once
// Text styles of the app: the typeface "Inter" at a size and a weight of its `wght` axis, with
// optional colour, line height (a multiple of the size) and letter spacing, and the typeface's
// cv02 and ss06 features. The fifteen roles of the theme's text scale are built the same way.
//
// The toolkit renders the weight with the nearest installed face of Inter (its static faces:
// 510 draws as Medium, 590 as Semi Bold); it has no call to switch font features on, so the
// feature list is carried with the style and not applied.
#include <QColor>
#include <QFont>
#include <QString>
#include <optional>
#include <utility>
#include <vector>

namespace brenlow::shell::kit {

using FontFeature = std::pair<QString, int>;  // OpenType tag and value

// The one shared, immutable feature list: cv02 and ss06 switched on.
const std::vector<FontFeature>& textFeatures();

struct TextStyle {
    QString family;
    double size = 14;
    int weight = 400;  // value of the `wght` axis
    std::optional<QColor> color;
    std::optional<double> lineHeight;     // multiple of the size
    std::optional<double> letterSpacing;  // logical pixels
    const std::vector<FontFeature>* features = nullptr;

    QFont font() const;
    // The distance between baselines: size x line height, else the font's own.
    double lineSpacing() const;
};

TextStyle textStyle(double size, int weight = 400, std::optional<QColor> color = std::nullopt,
                    std::optional<double> lineHeight = std::nullopt,
                    std::optional<double> letterSpacing = std::nullopt);

enum class TextRole {
    displayLarge,
    displayMedium,
    displaySmall,
    headlineLarge,
    headlineMedium,
    headlineSmall,
    titleLarge,
    titleMedium,
    titleSmall,
    bodyLarge,
    bodyMedium,
    bodySmall,
    labelLarge,
    labelMedium,
    labelSmall,
};

// The theme's text scale.
TextStyle appText(TextRole role);

}  // namespace brenlow::shell::kit
