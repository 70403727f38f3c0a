#include "recovery-ui/pagebase/UfmBaseDlg.h"

#include <QEvent>
#include <QGuiApplication>
#include <QPainter>
#include <QScreen>

#include "recovery-ui/pagebase/UfrBaseFrame.h"

namespace kw {

namespace {

// Draws a dialog's edge before the dialog paints (a dialog paints nothing of its own there): in the page's
// colours and without a window manager's frame, a dialog would read as text on the page behind it.
class TEdgePainter : public QObject {
public:
  using QObject::QObject;
  bool eventFilter(QObject* Watched, QEvent* Event) override {
    if (Event->type() == QEvent::Paint)
      if (auto* W = qobject_cast<QWidget*>(Watched)) {
        QPainter P(W);
        P.setPen(QColor(0x6D, 0x7F, 0x9A));
        P.drawRect(W->rect().adjusted(0, 0, -1, -1));
      }
    return false;
  }
};

}  // namespace

TfmBaseDlg::TfmBaseDlg(QWidget* Parent) : QDialog(Parent) {
  ApplyPageLook(this);
  installEventFilter(new TEdgePainter(this));
  // The edge stays clear of what the dialog holds, so that no child paints over it.
  setContentsMargins(1, 1, 1, 1);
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
