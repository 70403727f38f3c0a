// A message that only tells: it opens over its window and the caller goes on, with no loop of its own.
#pragma once

#include <QMessageBox>

namespace kw {

// Opens a box with an OK button, window-modal over Parent (application-modal without one), and returns it;
// it deletes itself when closed.
QMessageBox* ShowNotice(QWidget* Parent, QMessageBox::Icon Icon, const QString& Title, const QString& Text);

}  // namespace kw
