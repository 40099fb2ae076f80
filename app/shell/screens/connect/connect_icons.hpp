#pragma once
// The CONNECT tab's line icons, drawn with the painter so they stay sharp at any scale: the
// statistics cards and speed grades, the node list rows, the re-test button and the
// administrator dialog's shield.
#include <QColor>
#include <QIcon>
#include <QPainter>
#include <QRectF>

namespace brenlow::shell::screens::connect {

enum class ConnectGlyph {
    standby,     // crescent
    lowSpeed,    // leaf
    normal,      // wave
    highSpeed,   // bolt
    memory,      // chip
    speed,       // gauge
    peak,        // rising arrow
    autoSelect,  // spark
    node,        // globe
    retest,      // circular arrow
    shield,
};

void paintConnectGlyph(QPainter& p, ConnectGlyph glyph, const QRectF& box, const QColor& color);
// The administrator dialog's title icon: a shield on a small rounded square tinted with the accent.
QIcon adminShieldIcon();

}  // namespace brenlow::shell::screens::connect
