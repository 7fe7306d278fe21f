/*
 * Renders SVG files into icons that hold one pixmap for each size and scale. The status icon is
 * built the same way, or painted by hand as a plain tile if its file cannot be loaded.
 */
#include "app/icons.h"

#include <QPainter>
#include <QPixmap>
#include <QSvgRenderer>

namespace nimbrel {

QIcon svgIcon(const QString& path, int size) { return svgIcon(path, {size}); }

QIcon svgIcon(const QString& path, std::initializer_list<int> sizes) {
  QSvgRenderer svg(path);
  if (!svg.isValid()) return QIcon();
  QIcon icon;
  for (int size : sizes) {
    for (int scale : {1, 2}) {
      QPixmap pixmap(size * scale, size * scale);
      pixmap.fill(Qt::transparent);
      QPainter painter(&pixmap);
      painter.setRenderHint(QPainter::Antialiasing);
      svg.render(&painter);
      painter.end();
      // Set after drawing, so the painter works in raw pixels: size 16 at scale 2 is drawn 32
      // pixels wide and then counts as 16.
      pixmap.setDevicePixelRatio(scale);
      icon.addPixmap(pixmap);
    }
  }
  return icon;
}

namespace StatusIcon {

QIcon image(const std::string& resourcesPath) {
  QIcon drawn = svgIcon(QString::fromStdString(resourcesPath + "/" + kFileName), kSizes);
  if (!drawn.isNull()) return drawn;
  // The bundle lost its file: the tile alone, in the icon's colours.
  QIcon tile;
  for (int size : kSizes) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(QColor(0x1f, 0x55, 0xc0), 1));
    painter.setBrush(QColor(0x38, 0x77, 0xea));
    // The 1.5 inset leaves room for the 1-pixel outline: at size 18 the tile is 15 wide with
    // radius 4.
    painter.drawRoundedRect(QRectF(1.5, 1.5, size - 3, size - 3), size / 4.5, size / 4.5);
    painter.end();
    tile.addPixmap(pixmap);
  }
  return tile;
}

}  // namespace StatusIcon

}  // namespace nimbrel
