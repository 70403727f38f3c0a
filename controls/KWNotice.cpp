#include "controls/KWNotice.h"

namespace kw {

QMessageBox* ShowNotice(QWidget* Parent, QMessageBox::Icon Icon, const QString& Title, const QString& Text) {
  auto* Box = new QMessageBox(Icon, Title, Text, QMessageBox::Ok, Parent);
  Box->setAttribute(Qt::WA_DeleteOnClose);
  if (Parent) {
    Box->open();
  } else {
    // open() makes a box window-modal, which over no window blocks nothing.
    Box->setWindowModality(Qt::ApplicationModal);
    Box->show();
  }
  return Box;
}

}  // namespace kw
