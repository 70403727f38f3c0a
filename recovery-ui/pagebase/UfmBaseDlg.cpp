#include "recovery-ui/pagebase/UfmBaseDlg.h"

#include <QGuiApplication>
#include <QScreen>

#include "recovery-ui/pagebase/UfrBaseFrame.h"

namespace kw {

TfmBaseDlg::TfmBaseDlg(QWidget* Parent) : QDialog(Parent) {
  ApplyPageLook(this);
  setWindowFlag(Qt::WindowContextHelpButtonHint, false);
}

TfmBaseDlg::~TfmBaseDlg() = default;

void TfmBaseDlg::showEvent(QShowEvent* Event) {
  // Centred on the desktop, not on the parent.
  if (QScreen* S = screen() ? screen() : QGuiApplication::primaryScreen()) {
    const QRect Desk = S->availableGeometry();
    move(Desk.center() - QPoint(width() / 2, height() / 2));
  }
  QDialog::showEvent(Event);
}

}  // namespace kw
