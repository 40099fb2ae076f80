#pragma once
// The app's one dark palette. Every colour a screen or kit element paints comes from here unless
// its own design names another.
#include <QColor>
#include <QString>

namespace brenlow::shell::kit {

struct AppPalette {
    static constexpr QRgb background = 0xFF050505;
    static constexpr QRgb surface = 0xFF101011;
    static constexpr QRgb surfaceRaised = 0xFF1C1C1E;
    static constexpr QRgb track = 0xFF2C2C2E;
    static constexpr QRgb outline = 0xFF34343A;
    static constexpr QRgb border = 0x14FFFFFF;
    static constexpr QRgb divider = 0x0DFFFFFF;
    static constexpr QRgb textPrimary = 0xFFF7F8F8;
    static constexpr QRgb textSecondary = 0xFFD0D6E0;
    static constexpr QRgb textMuted = 0xFF8A8F98;
    static constexpr QRgb textFaint = 0xFF62666D;
    static constexpr QRgb accent = 0xFF3390EC;
    static constexpr QRgb accentBright = 0xFF4EA3FF;
    static constexpr QRgb onAccent = 0xFFFFFFFF;
    static constexpr QRgb success = 0xFF34C759;
    static constexpr QRgb warning = 0xFFE8A317;
    static constexpr QRgb error = 0xFFE5484D;
    static constexpr QRgb glowCyan = 0xFF8AD8FF;
    static constexpr QRgb glowAmber = 0xFFFFB84D;
};

// `rgb` with its opacity replaced by `percent` (0..100).
inline QColor at(QRgb rgb, double percent) {
    QColor c = QColor::fromRgba(rgb);
    c.setAlphaF(static_cast<float>(qBound(0.0, percent / 100.0, 1.0)));
    return c;
}
inline QColor color(QRgb rgb) { return QColor::fromRgba(rgb); }
// `rgb` as style sheets and rich text write it ("#62666D"), without its opacity.
inline QString cssColour(QRgb rgb) {
    return QColor::fromRgba(rgb).name(QColor::HexRgb).toUpper();
}

}  // namespace brenlow::shell::kit
