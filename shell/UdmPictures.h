// The shell's own pictures: SVG files compiled into the program, rendered at the size a form asks for.
#pragma once

#include <QImage>
#include <QSize>
#include <QString>

namespace kw::shell {

// ":/shell/<Name>.svg" rendered into Size with alpha; a null image when there is no such picture.
QImage ShellPicture(const QString& Name, QSize Size);

}  // namespace kw::shell
