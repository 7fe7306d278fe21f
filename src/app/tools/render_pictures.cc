// Renders the status menu, the About panel, the actions window and the status icon on a light and
// a dark panel to PNG files for the documentation, on Qt's offscreen platform:
// nimbrel_pictures <output folder> [resources folder].
#include <QApplication>
#include <QDir>
#include <QImage>
#include <QMenu>
#include <QPainter>
#include <QPixmap>

#include <cstdio>

#include "app/about_panel.h"
#include "app/actions_window.h"
#include "app/icons.h"
#include "app/status_menu.h"

namespace {

// Puts `picture` on a plain backdrop with a margin, so that translucent edges read well.
QImage onBackdrop(const QPixmap& picture, const QColor& backdrop) {
  const int margin = 24;
  QImage out(picture.size() / picture.devicePixelRatio() + QSize(2 * margin, 2 * margin),
             QImage::Format_ARGB32);
  out.fill(backdrop);
  QPainter painter(&out);
  painter.drawPixmap(margin, margin, picture);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  if (argc < 2) {
    std::fprintf(stderr, "usage: nimbrel_pictures <output folder> [resources folder]\n");
    return 2;
  }
  const QString out = QString::fromLocal8Bit(argv[1]);
  const std::string resources = argc > 2 ? argv[2] : NIMBREL_RESOURCES;
  QDir().mkpath(out);
  const QColor backdrop(236, 239, 244);

  // The menu while serving, as the Debian package shows it: without an update feed.
  nimbrel::StatusMenu menu({}, "1.0.0");
  auto built = menu.build(true, {}, false);
  built->ensurePolished();
  built->adjustSize();
  QImage menuImage = onBackdrop(built->grab(), backdrop);
  // The status icon, drawn large beside the menu's corner.
  QIcon icon = nimbrel::StatusIcon::image(resources);
  QPainter painter(&menuImage);
  painter.drawPixmap(menuImage.width() - 24 - 18, 3, icon.pixmap(QSize(18, 18), 1.0));
  painter.end();
  bool ok = menuImage.save(out + "/menu.png");

  nimbrel::AboutPanel panel(
      nimbrel::svgIcon(QString::fromStdString(resources + "/" + nimbrel::kAppIconFile),
                       nimbrel::AboutPanel::kIconSize),
      "1.0.0", [] {});
  panel.ensurePolished();
  ok = onBackdrop(panel.grab(), backdrop).save(out + "/about.png") && ok;

  // The window that stands in for the menu on desktops without a status area.
  nimbrel::ActionsWindow window;
  window.setMenu(built.get());
  window.ensurePolished();
  window.adjustSize();
  ok = onBackdrop(window.grab(), backdrop).save(out + "/window.png") && ok;
  // The status icon at 22 pixels in a light panel (GNOME's, KDE's) and in Xfce's dark default.
  const QColor panels[] = {QColor(0xf6, 0xf5, 0xf4), QColor(0x2b, 0x2b, 0x2b)};
  const int strip = 30, length = 120;
  QImage icons(length, strip * 2, QImage::Format_ARGB32);
  QPainter onPanels(&icons);
  for (int row = 0; row < 2; ++row) {
    onPanels.fillRect(0, row * strip, length, strip, panels[row]);
    onPanels.drawPixmap(length - 22 - 12, row * strip + (strip - 22) / 2,
                        icon.pixmap(QSize(22, 22), 1.0));
  }
  onPanels.end();
  ok = icons.save(out + "/icons.png") && ok;

  std::fprintf(stderr,
               ok ? "wrote menu.png, about.png, window.png and icons.png to %s\n"
                  : "could not write to %s\n",
               argv[1]);
  return ok ? 0 : 1;
}
