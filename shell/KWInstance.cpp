#include "shell/KWInstance.h"

#include <grp.h>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QThread>
#include <QWidget>

#include <vector>

namespace kw::shell {

namespace {

QString DefaultFolder() {
  QString Folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
  if (Folder.isEmpty()) Folder = QDir::tempPath();
  return Folder;
}

// The name carries the user's id, so two users of one machine each get their own shell.
QString UserName(const QString& Name) { return Name + "-" + QString::number(getuid()); }

}  // namespace

TSingleInstance::TSingleInstance(const QString& Name, const QString& Folder)
    : FName(UserName(Name)), FFolder(Folder.isEmpty() ? DefaultFolder() : Folder) {}

TSingleInstance::~TSingleInstance() {
  if (FServer) FServer->close();
}

bool TSingleInstance::Acquire() {
  FLock = std::make_unique<QLockFile>(LockFileName());
  // A lock whose owner process has died is taken over; only a live shell keeps it.
  FLock->setStaleLockTime(0);
  if (FLock->tryLock(0)) {
    QLocalServer::removeServer(ServerName());
    FServer = new QLocalServer(this);
    FServer->setSocketOptions(QLocalServer::UserAccessOption);
    connect(FServer, &QLocalServer::newConnection, this, [this] {
      while (QLocalSocket* Peer = FServer->nextPendingConnection()) {
        connect(Peer, &QLocalSocket::disconnected, Peer, &QObject::deleteLater);
        Peer->disconnectFromServer();
        if (OnRaise) OnRaise();
      }
    });
    FServer->listen(ServerName());
    return true;
  }
  FLock.reset();
  // The first shell may still be starting and not listen yet: try for a moment.
  QElapsedTimer Waited;
  Waited.start();
  while (Waited.elapsed() < 3000) {
    QLocalSocket Socket;
    Socket.connectToServer(ServerName());
    if (Socket.waitForConnected(500)) {
      Socket.waitForDisconnected(1000);
      break;
    }
    QThread::msleep(100);
  }
  return false;
}

void BringToFront(QWidget* Window) {
  if (!Window) return;
  if (Window->isMinimized()) {
    Window->showNormal();
    return;
  }
  QWidget* Target = Window;
  if (QWidget* Modal = QApplication::activeModalWidget(); Modal && Modal != Window && Modal->isVisible() &&
                                                          Modal->isEnabled())
    Target = Modal;
  Target->raise();
  Target->activateWindow();
}

bool IsAdministrator() {
  if (geteuid() == 0) return true;
  const group* Disk = getgrnam("disk");
  if (!Disk) return false;
  if (getegid() == Disk->gr_gid) return true;
  const int Count = getgroups(0, nullptr);
  if (Count <= 0) return false;
  std::vector<gid_t> Groups(static_cast<size_t>(Count));
  const int Got = getgroups(Count, Groups.data());
  for (int i = 0; i < Got; ++i)
    if (Groups[size_t(i)] == Disk->gr_gid) return true;
  return false;
}

}  // namespace kw::shell
