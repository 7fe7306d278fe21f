#include "app/icons.h"

#include <QColor>
#include <QImage>
#include <QPainter>

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace nimbrel {
namespace {

// The relative luminance of a colour, as contrast ratios are computed from it.
double luminance(QColor c) {
  auto channel = [](double v) {
    return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) +
         0.0722 * channel(c.blueF());
}

double contrast(QColor a, QColor b) {
  const double la = luminance(a), lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// How much of the icon, drawn at `size` over a panel of colour `panel`, stands out from the
// panel (contrast 3 or more), and how much of the icon itself is glyph: opaque and standing out
// from the icon's own tile colour `tile`. Each as a share of all pixels.
struct Legibility {
  double fromPanel = 0;
  double glyph = 0;
};

Legibility legibility(const QIcon& icon, int size, QColor panel, QColor tile) {
  const QImage drawn = icon.pixmap(QSize(size, size), 1.0).toImage();
  QImage shown(size, size, QImage::Format_ARGB32);
  shown.fill(panel);
  QPainter painter(&shown);
  painter.drawImage(0, 0, drawn);
  painter.end();
  int fromPanel = 0, glyph = 0;
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      fromPanel += contrast(shown.pixelColor(x, y), panel) >= 3;
      const QColor own = drawn.pixelColor(x, y);
      glyph += own.alpha() == 255 && contrast(own, tile) >= 3;
    }
  }
  const double all = size * size;
  return {fromPanel / all, glyph / all};
}

// The status icon and the application icon read on the light and dark panels desktops ship
// (Xfce's dark default, GNOME's and KDE's light and dark ones) at the sizes panels use: the
// tile stands out from the panel and the glyph from the tile, whatever the panel's colour.
TEST(IconsTest, BothIconsReadOnLightAndDarkPanels) {
  const QColor tile(0x38, 0x77, 0xea);
  struct Panel {
    const char* name;
    QColor color;
  };
  const Panel panels[] = {
      {"white", QColor(0xff, 0xff, 0xff)}, {"light grey", QColor(0xe8, 0xe8, 0xe7)},
      {"Xfce dark", QColor(0x2b, 0x2b, 0x2b)}, {"black", QColor(0, 0, 0)},
  };
  const std::string resources = NIMBREL_TEST_RESOURCES;
  struct Drawn {
    const char* name;
    QIcon icon;
    int size;
  };
  const Drawn icons[] = {
      {"status 16", StatusIcon::image(resources), 16},
      {"status 22", StatusIcon::image(resources), 22},
      {"status 48", StatusIcon::image(resources), 48},
      {"app 64", svgIcon(QString::fromStdString(resources + "/" + kAppIconFile), 64), 64},
  };
  for (const Drawn& d : icons) {
    ASSERT_FALSE(d.icon.isNull()) << d.name;
    EXPECT_FALSE(d.icon.isMask()) << d.name << ": full colour, not a shape for a theme to tint";
    for (const Panel& p : panels) {
      const Legibility seen = legibility(d.icon, d.size, p.color, tile);
      EXPECT_GT(seen.fromPanel, 0.5) << d.name << " on " << p.name;
      EXPECT_GT(seen.glyph, 0.08) << d.name << " on " << p.name;
    }
  }
}

TEST(IconsTest, TheStatusIconHasEveryPanelSizeAndSurvivesAMissingFile) {
  const QIcon icon = StatusIcon::image(NIMBREL_TEST_RESOURCES);
  for (int size : StatusIcon::kSizes) {
    EXPECT_EQ(icon.pixmap(QSize(size, size), 1.0).size(), QSize(size, size)) << size;
  }
  // Without its file the item still shows a tile that stands out on either panel.
  const QIcon fallback = StatusIcon::image("/nonexistent");
  ASSERT_FALSE(fallback.isNull());
  for (QColor panel : {QColor(Qt::white), QColor(0x2b, 0x2b, 0x2b)}) {
    EXPECT_GT(legibility(fallback, 22, panel, QColor(0x38, 0x77, 0xea)).fromPanel, 0.5)
        << panel.name().toStdString();
  }
}

}  // namespace
}  // namespace nimbrel
