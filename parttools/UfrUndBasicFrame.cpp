/*
 * Provides the base for frames that can be dismissed from their own event handlers, and a second
 * layer with exit, connect, disconnect and logo controls. The controls only forward: exit closes
 * the window around the frame, the connection actions call the manager, and the logo opens a web
 * address.
 */
#include "parttools/UfrUndBasicFrame.h"

#include <QApplication>
#include <QDesktopServices>
#include <QHBoxLayout>
#include <QMenu>
#include <QUrl>

#include "parttools/UdmUndManager.h"

namespace kw::morrowcap {

bool launchURLInNewBrowser(const QString& Url) { return QDesktopServices::openUrl(QUrl(Url)); }

TBasicFrame::TBasicFrame(QWidget* Owner) : QWidget(Owner) {}

TBasicFrame::~TBasicFrame() { FDestroying = true; }

// Deletion is deferred, so a slot of the frame itself may call this and still return into a living
// object.
void TBasicFrame::Release() {
  if (FDestroying) return;
  // An open menu of the frame would outlive it.
  if (QWidget* Popup = QApplication::activePopupWidget(); Popup && isAncestorOf(Popup)) Popup->close();
  hide();
  // Once detached, the frame is no longer deleted along with its former owner; the deferred
  // deletion alone frees it.
  setParent(nullptr);
  deleteLater();
}

TUndBasicFrame::TUndBasicFrame(TdmUndManager* Manager, QWidget* Owner)
    : TBasicFrame(Owner),
      acExit(new QAction("&Exit", this)),
      acConnect(new QAction("Connect", this)),
      acDisconnect(new QAction("Disconnect", this)),
      Logo(new QToolButton(this)),
      FManager(Manager) {
  acExit->setObjectName("acExit");
  acConnect->setObjectName("acConnect");
  acDisconnect->setObjectName("acDisconnect");
  Logo->setObjectName("Logo");
  Logo->setAutoRaise(true);
  connect(acExit, &QAction::triggered, this, [this] {
    // Looks up the window when the action fires, so a change of parent is respected. A frame
    // without a parent does nothing.
    if (QWidget* Form = parentWidget() ? parentWidget()->window() : nullptr) Form->close();
  });
  connect(acConnect, &QAction::triggered, this, [this] {
    // The manager may be null; the action then has no effect.
    if (FManager) FManager->Connect();
  });
  connect(acDisconnect, &QAction::triggered, this, [this] {
    if (FManager) FManager->Disconnect();
  });
  connect(Logo, &QToolButton::clicked, this, [] { launchURLInNewBrowser(MakerWebSite); });
}

}  // namespace kw::morrowcap
