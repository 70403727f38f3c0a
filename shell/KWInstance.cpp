#include "shell/KWInstance.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>
#include <QWidget>

#include <vector>

namespace kw::shell {

namespace {

// A folder no other user can write to, so no one can plant a lock that keeps the shell from starting: a
// real folder (no link), owned by this user, entered by no one else.
bool IsPrivateFolder(const QByteArray& Folder) {
  struct stat St {};
  return lstat(Folder.constData(), &St) == 0 && S_ISDIR(St.st_mode) && St.st_uid == geteuid() &&
         (St.st_mode & 077) == 0;
}

// Makes Folder when it is missing; true when it is then private.
bool MakePrivateFolder(const QString& Folder) {
  const QByteArray F = QFile::encodeName(Folder);
  mkdir(F.constData(), 0700);
  return IsPrivateFolder(F);
}

// The home folder when it is this user's: sudo may leave the invoking user's in HOME.
QString HomeFolder() {
  const QByteArray Home = qgetenv("HOME");
  struct stat St {};
  if (Home.startsWith('/') && stat(Home.constData(), &St) == 0 && S_ISDIR(St.st_mode) && St.st_uid == geteuid())
    return QFile::decodeName(Home);
  const passwd* Pw = getpwuid(geteuid());
  return Pw && Pw->pw_dir && Pw->pw_dir[0] == '/' ? QFile::decodeName(Pw->pw_dir) : QString();
}

// The user's runtime folder; without one (sudo leaves none, or the invoking user's), a private folder of the
// program's own, in the home folder first, where no one else can take its name. Empty when there is none.
QString DefaultFolder() {
  const QByteArray Runtime = qgetenv("XDG_RUNTIME_DIR");
  if (Runtime.startsWith('/') && IsPrivateFolder(Runtime)) return QFile::decodeName(Runtime);
  const QString Own = "/kestrelwyn-" + QString::number(geteuid());
  if (const QString Home = HomeFolder(); !Home.isEmpty()) {
    MakePrivateFolder(Home + "/.cache");
    if (MakePrivateFolder(Home + "/.cache" + Own)) return Home + "/.cache" + Own;
  }
  if (MakePrivateFolder(QDir::tempPath() + Own)) return QDir::tempPath() + Own;
  return {};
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
  // Nowhere private to keep the lock: better two shells than none.
  if (FFolder.isEmpty()) return true;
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
