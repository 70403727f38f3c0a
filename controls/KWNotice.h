// Dialogs that open over their window while the caller goes on, with no loop of their own.
#pragma once

#include <QMessageBox>

namespace kw {

// Shows Dialog window-modal over its parent, or application-modal without one (open() alone would make it
// window-modal over nothing, which blocks nothing).
void OpenModal(QDialog* Dialog);

// A message that only tells: a box with an OK button, opened by OpenModal, that deletes itself when closed.
QMessageBox* ShowNotice(QWidget* Parent, QMessageBox::Icon Icon, const QString& Title, const QString& Text);

}  // namespace kw
