// Icons drawn from the SVG files in the bundle's resources. Both are full colour, a light glyph on
// a blue tile, so that they read on light and dark backgrounds alike without being recoloured:
// nimbrel.svg is the application's icon (launcher, About panel, notifications), menubar.svg the
// same drawing cut for the status item's few pixels. Main thread only.
#ifndef NIMBREL_APP_ICONS_H_
#define NIMBREL_APP_ICONS_H_

#include <QIcon>
#include <QString>

#include <initializer_list>
#include <string>

namespace nimbrel {

inline constexpr const char* kAppIconFile = "nimbrel.svg";

// The SVG file at `path` drawn at `size` by `size` logical pixels, at scales 1 and 2; a null
// icon when the file is missing or not an SVG image.
QIcon svgIcon(const QString& path, int size);
// The same at each of `sizes`.
QIcon svgIcon(const QString& path, std::initializer_list<int> sizes);

namespace StatusIcon {

inline constexpr const char* kFileName = "menubar.svg";
inline constexpr const char* kDescription = "Nimbrel";
// The sizes panels ask for, smallest first.
inline constexpr std::initializer_list<int> kSizes = {16, 18, 22, 24, 32, 48};

// The status item's icon: menubar.svg from `resourcesPath` at kSizes; where that file cannot be
// read, a plain tile of the same blue, so that the item stays visible and clickable.
QIcon image(const std::string& resourcesPath);

}  // namespace StatusIcon

}  // namespace nimbrel

#endif  // NIMBREL_APP_ICONS_H_
