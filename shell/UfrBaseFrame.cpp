/*
 * Gives pages a common background, their row and two deferred operations. RequestActivate posts a
 * private event that event() turns into a single Activate call, and Release leaves the deletion to
 * the event loop. ActivationPending links the two.
 */
#include "shell/UfrBaseFrame.h"

#include <QApplication>
#include <QEvent>
#include <QMenu>

namespace kw::shell {

namespace {
const QEvent::Type ActivateEvent = QEvent::Type(QEvent::User + 100);
}

TfrBaseFrame::TfrBaseFrame(QWidget* Parent) : QFrame(Parent) {
  setAutoFillBackground(true);
  QPalette P = palette();
  P.setColor(QPalette::Window, QColor(0xE9, 0xEE, 0xF6));
  setPalette(P);
}

bool TfrBaseFrame::CloseQuery(QObject*, bool&) { return false; }

bool TfrBaseFrame::Init(uint8_t ARow) {
  Row = ARow;
  // Named after its kind ("frModuleNotAvailable"), so that a test sees what the tab shows.
  if (objectName().isEmpty()) setObjectName(QString::fromLatin1(metaObject()->className()).section("::", -1).mid(1));
  return true;
}

void TfrBaseFrame::RequestActivate() {
  if (ActivationPending) return;
  QCoreApplication::postEvent(this, new QEvent(ActivateEvent));
  ActivationPending = true;
}

void TfrBaseFrame::Release() {
  if (QWidget* Popup = QApplication::activePopupWidget(); qobject_cast<QMenu*>(Popup)) Popup->close();
  // An activation may still be queued ahead of the deletion; with the flag cleared, event()
  // swallows it without calling Activate.
  ActivationPending = false;
  deleteLater();
}

bool TfrBaseFrame::event(QEvent* Event) {
  if (Event->type() == ActivateEvent) {
    if (ActivationPending) {
      ActivationPending = false;
      Activate();
    }
    return true;
  }
  return QFrame::event(Event);
}

}  // namespace kw::shell
