// One shell per user: the first start holds a lock file and listens on a local socket; a later start
// finds the lock held, asks the first to come to the front and ends. The lock file also tells a socket
// left behind by a crashed shell from a live one.
#pragma once

#include <QLockFile>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>

class QLocalServer;

namespace kw::shell {

// The program's title: the caption of the shell's message boxes, and the title the modules are handed
// for theirs.
inline constexpr const char* ApplicationTitle = "Kestrelwyn\u2122";
inline QString ApplicationTitleText() { return QString::fromUtf8(ApplicationTitle); }

// The name the running shell is known by (also handed to the external updater).
inline constexpr const char* SingleInstanceName = "QuillmontKestrelwynProClient5Mutex";

class TSingleInstance : public QObject {
  Q_OBJECT
public:
  // Folder: where the lock file and the socket live (by default the user's runtime folder, or a folder
  // private to the user where there is none).
  explicit TSingleInstance(const QString& Name = SingleInstanceName, const QString& Folder = {});
  ~TSingleInstance() override;

  // True when this process is the first; False when another shell runs (it was asked to come to the
  // front when it could be reached).
  bool Acquire();
  // Called in the first shell whenever a later start asks for it.
  std::function<void()> OnRaise;

  QString LockFileName() const { return FFolder + "/" + FName + ".lock"; }
  QString ServerName() const { return FFolder + "/" + FName + ".socket"; }

private:
  QString FName;
  QString FFolder;
  std::unique_ptr<QLockFile> FLock;
  QLocalServer* FServer = nullptr;
};

// Brings Window to the front as a user expects from a second start: restored when minimised, else its
// visible and enabled modal dialog or the window itself raised and activated.
void BringToFront(QWidget* Window);

// Whether this process may read the machine's drives: root, or a member of the "disk" group.
bool IsAdministrator();
inline constexpr const char* SNoAdministrator =
    "Administrative privileges are required to launch Kestrelwyn. Please either log off and log back in as "
    "Administrator or have Administrator rights to run Kestrelwyn.";

}  // namespace kw::shell
