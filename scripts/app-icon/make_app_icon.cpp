// Draws the app's icon and writes data/assets/icon/app_icon.png (256 px) and app_icon.ico
// (16 to 256 px, PNG entries). Build and run from the repository root:
//   g++ -std=c++20 -fPIC scripts/app-icon/make_app_icon.cpp $(pkg-config --cflags --libs Qt6Gui) -o /tmp/make_app_icon
//   QT_QPA_PLATFORM=offscreen /tmp/make_app_icon data/assets/icon
#include <QBuffer>
#include <QDataStream>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <cmath>
#include <cstdio>
#include <numbers>

namespace {

// A hexagon of radius r around c, flat side up.
QPainterPath hexagon(QPointF c, double r) {
    QPainterPath path;
    for (int i = 0; i < 6; ++i) {
        const double a = std::numbers::pi / 3 * i + std::numbers::pi / 6;
        const QPointF p(c.x() + r * std::cos(a), c.y() + r * std::sin(a));
        if (i == 0)
            path.moveTo(p);
        else
            path.lineTo(p);
    }
    path.closeSubpath();
    return path;
}

QImage drawIcon(int size) {
    QImage img(size, size, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(size / 256.0, size / 256.0);

    // Dark tile with the app's blue glow in its upper right.
    QPainterPath tile;
    tile.addRoundedRect(QRectF(8, 8, 240, 240), 56, 56);
    QLinearGradient base(0, 8, 0, 248);
    base.setColorAt(0, QColor(0x16, 0x18, 0x1C));
    base.setColorAt(1, QColor(0x05, 0x05, 0x05));
    p.fillPath(tile, base);
    QRadialGradient glow(QPointF(176, 56), 220);
    glow.setColorAt(0, QColor(0x4E, 0xA3, 0xFF, 150));
    glow.setColorAt(0.45, QColor(0x33, 0x90, 0xEC, 50));
    glow.setColorAt(1, Qt::transparent);
    p.fillPath(tile, glow);
    p.setPen(QPen(QColor(255, 255, 255, 40), 3));
    p.drawPath(tile);

    // A tessellated cell: an outer ring of a hexagon and a solid core.
    const QPointF c(128, 132);
    QLinearGradient ring(60, 60, 196, 204);
    ring.setColorAt(0, QColor(0x8A, 0xD8, 0xFF));
    ring.setColorAt(1, QColor(0x33, 0x90, 0xEC));
    p.setPen(QPen(QBrush(ring), size <= 24 ? 22 : 16, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    p.drawPath(hexagon(c, 78));
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0xF7, 0xF8, 0xF8));
    p.drawPath(hexagon(c, 30));
    return img;
}

}  // namespace

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    const QString dir = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(".");
    drawIcon(256).save(dir + QStringLiteral("/app_icon.png"));

    const int sizes[] = {16, 24, 32, 48, 64, 128, 256};
    QList<QByteArray> pngs;
    for (int s : sizes) {
        QByteArray bytes;
        QBuffer buf(&bytes);
        buf.open(QIODevice::WriteOnly);
        drawIcon(s).save(&buf, "PNG");
        pngs.push_back(bytes);
    }
    QFile ico(dir + QStringLiteral("/app_icon.ico"));
    if (!ico.open(QIODevice::WriteOnly)) return 1;
    QDataStream out(&ico);
    out.setByteOrder(QDataStream::LittleEndian);
    const int n = int(pngs.size());
    out << quint16(0) << quint16(1) << quint16(n);
    quint32 offset = 6 + 16 * n;
    for (int i = 0; i < n; ++i) {
        const int s = sizes[i];
        out << quint8(s == 256 ? 0 : s) << quint8(s == 256 ? 0 : s) << quint8(0) << quint8(0) << quint16(1)
            << quint16(32) << quint32(pngs[i].size()) << offset;
        offset += pngs[i].size();
    }
    for (const QByteArray& png : pngs) out.writeRawData(png.constData(), int(png.size()));
    std::printf("wrote %s\n", qPrintable(ico.fileName()));
    return 0;
}
