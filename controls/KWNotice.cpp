/*
 * Opens dialogs without blocking the caller; the box ShowNotice returns frees itself on close, so
 * a kept pointer needs a guard such as QPointer.
 */
#include "controls/KWNotice.h"

namespace kw {

void OpenModal(QDialog* Dialog) {
  if (Dialog->parentWidget()) {
    Dialog->open();
    return;
  }
  Dialog->setWindowModality(Qt::ApplicationModal);
  Dialog->show();
}

QMessageBox* ShowNotice(QWidget* Parent, QMessageBox::Icon Icon, const QString& Title, const QString& Text) {
  auto* Box = new QMessageBox(Icon, Title, Text, QMessageBox::Ok, Parent);
  Box->setAttribute(Qt::WA_DeleteOnClose);
  OpenModal(Box);
  return Box;
}

}  // namespace kw
