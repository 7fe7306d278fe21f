#include "app/icons.h"

#include <QPainter>
#include <QPixmap>
#include <QSvgRenderer>

namespace nimbrel {

QIcon svgIcon(const QString& path, int size) {
  QSvgRenderer svg(path);
  if (!svg.isValid()) return QIcon();
  QIcon icon;
  for (int scale : {1, 2}) {
    QPixmap pixmap(size * scale, size * scale);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    svg.render(&painter);
    painter.end();
    pixmap.setDevicePixelRatio(scale);
    icon.addPixmap(pixmap);
  }
  return icon;
}

}  // namespace nimbrel
