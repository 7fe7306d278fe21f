// Icons drawn from the SVG files in the bundle's resources.
#ifndef NIMBREL_APP_ICONS_H_
#define NIMBREL_APP_ICONS_H_

#include <QIcon>
#include <QString>

namespace nimbrel {

inline constexpr const char* kAppIconFile = "nimbrel.svg";

// The SVG file at `path` drawn at `size` by `size` logical pixels, at scales 1 and 2; a null
// icon when the file is missing or not an SVG image.
QIcon svgIcon(const QString& path, int size);

}  // namespace nimbrel

#endif  // NIMBREL_APP_ICONS_H_
