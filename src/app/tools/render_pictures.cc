// Renders the status menu, the About panel, the actions window and the status icon on a light and
// a dark panel to PNG files for the documentation, on Qt's offscreen platform:
// nimbrel_pictures <output folder> [resources folder].
// With --extension-icons it draws the browser extension's icons instead (extension/icons):
// nimbrel_pictures --extension-icons <output folder> [resources folder].
#include <QApplication>
#include <QDir>
#include <QImage>
#include <QMenu>
#include <QPainter>
#include <QPixmap>

#include <cstdio>
#include <string>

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

// The extension's icons: the toolbar button's from the status item's drawing (made for a few
// pixels), the extension's own in the browser's lists from the application's icon.
bool writeExtensionIcons(const QString& out, const std::string& resources) {
  const struct {
    const char* svg;
    int size;
    const char* file;
  } icons[] = {
      {nimbrel::StatusIcon::kFileName, 16, "toolbar-16.png"},
      {nimbrel::StatusIcon::kFileName, 32, "toolbar-32.png"},
      {nimbrel::kAppIconFile, 48, "nimbrel-48.png"},
      {nimbrel::kAppIconFile, 128, "nimbrel-128.png"},
  };
  bool ok = true;
  for (const auto& icon : icons) {
    const QString svg = QString::fromStdString(resources + "/" + icon.svg);
    const QIcon drawn = nimbrel::svgIcon(svg, icon.size);
    ok = !drawn.isNull() &&
         drawn.pixmap(QSize(icon.size, icon.size), 1.0).toImage().save(out + "/" + icon.file) && ok;
  }
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  if (argc >= 3 && std::string(argv[1]) == "--extension-icons") {
    const QString out = QString::fromLocal8Bit(argv[2]);
    QDir().mkpath(out);
    const bool ok = writeExtensionIcons(out, argc > 3 ? argv[3] : NIMBREL_RESOURCES);
    std::fprintf(stderr, ok ? "wrote the extension's icons to %s\n" : "could not write to %s\n",
                 argv[2]);
    return ok ? 0 : 1;
  }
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
