/*
 * Renders an SVG from the program's Qt resources onto a transparent image, stretched to the
 * requested size.
 */
#include "shell/UdmPictures.h"

#include <QPainter>
#include <QSvgRenderer>

namespace kw::shell {

QImage ShellPicture(const QString& Name, QSize Size) {
  QSvgRenderer renderer(":/shell/" + Name + ".svg");
  if (!renderer.isValid()) return {};
  QImage image(Size, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  renderer.render(&painter);
  return image;
}

}  // namespace kw::shell
