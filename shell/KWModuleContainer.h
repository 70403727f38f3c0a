// The host side of the plug-in contract: a window of the shell in which a module library runs. The
// container loads the library from the program folder, hands it the entries table with the shell's
// callbacks, forwards size, focus, idle time and questions to it, and raises the module's reports as its
// own events with a fixed answer when nobody handles them.
#pragma once

#include <QWidget>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "contract/KWModulesCommon.h"

class QEvent;
class QObject;

namespace kw::shell {

class TKWModuleContainer;

// What the modules page shows when a module cannot be started.
inline constexpr const char* SModuleNotSupported = "Cannot start module. Module version is not supported.";

// The container's events, each with the container (Sender) in front of the host callback's arguments.
struct TModuleContainerEvents {
  std::function<void(TKWModuleContainer*)> OnRunningStart;
  std::function<void(TKWModuleContainer*)> OnRunningEnd;
  std::function<void(TKWModuleContainer*, TkwConnectEvent)> OnConnection;
  std::function<void(TKWModuleContainer*)> OnDisconnected;
  std::function<void(TKWModuleContainer*, bool)> OnCanConnect;
  std::function<void(TKWModuleContainer*, const TUserDetails*, const std::string&)> OnUpdateUserDetails;
  std::function<bool(TKWModuleContainer*, TConnectionProperties*)> OnRaiseLoginDlg;
  std::function<int32_t(TKWModuleContainer*)> OnShowConnectionProgress;
  std::function<void(TKWModuleContainer*, const std::string&)> OnShowConnectionMsg;
  std::function<void(TKWModuleContainer*, bool)> OnCloseConnectionProgress;
  std::function<bool(TKWModuleContainer*, int32_t, const std::string&)> OnConnectionError;
  std::function<bool(TKWModuleContainer*, TConnectionProperties*)> OnSuccessfullyConnected;
  std::function<bool(TKWModuleContainer*, TConnectionProperties*)> OnGetLastConnectionProperties;
  std::function<void(TKWModuleContainer*, bool)> OnEncryptedConnectionState;
  std::function<TOnErrorAction(TKWModuleContainer*, const std::string& Caption, const std::string& Msg,
                               const std::string& Path, std::u16string& FileName, bool FileNameReadOnly,
                               bool ShowSizes, int64_t SourceSize, int64_t DestinationSize, TOnErrorActions Buttons)>
      OnSaveError;
  std::function<void(TKWModuleContainer*, const std::string& ProxyHost, const std::string& ProxyRealm,
                     std::string& ProxyUser, std::string& ProxyPwd, bool& Remember, bool& Cancel)>
      OnProxyLoginDlg;
};

class TKWModuleContainer : public QWidget {
  Q_OBJECT
public:
  explicit TKWModuleContainer(QWidget* Parent = nullptr);
  ~TKWModuleContainer() override;
  TKWModuleContainer(const TKWModuleContainer&) = delete;
  TKWModuleContainer& operator=(const TKWModuleContainer&) = delete;

  // Loads the library of catalog row Row and starts the module in this window; False when a library is
  // already loaded, the row's file is not a library in the program folder, an export is missing or the
  // module refuses.
  [[nodiscard]] bool LoadModule(int Row);
  void UnloadModule();
  bool IsLoaded() const { return LibraryHandle != nullptr; }

  void ApplicationIdle();
  bool CloseQuery(bool& CanClose);
  bool IsShortCut(TWMKey& Msg);
  void NotifyConnected(const TConnectionProperties* Properties);
  void ConnectNow();
  void ChangeMainWindow(HWND NewMainWindow);

  TModuleContainerEvents Events;

  bool Running = false;
  bool Connected = false;
  TUserDetails UserDetails;
  std::string ExText;
  bool CanConnect = false;
  bool PrevCanConnect = false;
  bool EncryptedConnection = false;
  // The table handed to the module (read-only for the host while the module is loaded).
  const TPluginEntriesTable& Entries() const { return FEntries; }
  HWND WindowHandle() const { return const_cast<TKWModuleContainer*>(this); }

  // Called by the module when Tab leaves its last control (WParam 0) or Shift+Tab its first (1).
  Q_INVOKABLE void PluginNextDlgCtl(int WParam, int LParam);

protected:
  void resizeEvent(QResizeEvent* Event) override;
  void paintEvent(QPaintEvent* Event) override;
  void focusInEvent(QFocusEvent* Event) override;

private:
  void FocusChanged(QWidget* Old, QWidget* Now);
  TRect ClientRect() const;
  static TKWModuleContainer& Self(void* Data) { return *static_cast<TKWModuleContainer*>(Data); }
  bool Forwarding() const { return !Destroying; }
  void FillEntries();

  void* LibraryHandle = nullptr;
  TPluginFinalize Finalize = nullptr;
  TPluginEntriesTable FEntries{};
  std::string Title;
  std::string Atom;
  // Read by the entries a module calls on its workers.
  std::atomic<bool> Destroying{false};
};

// Property names (atoms) of the loaded modules, in load order; a module marks its forms with its own.
const std::vector<std::string>& PluginControlsAtoms();

// Kept by the main form's minimise and restore events: no idle time reaches a module while minimised.
void SetApplicationMinimized(bool Minimized);

// The window a key message for Receiver belongs to: the nearest ancestor marked with a module's atom
// (atoms tried in load order, each from Receiver up), else Receiver itself.
QWidget* ModuleKeyTarget(QWidget* Receiver);

// The application-wide key hook the main form installs (from an application event filter): a key press
// in a module's window is offered to that module's shortcuts; Handled when the module took it.
void RouteModuleKeyMessage(QObject* Receiver, QEvent* Event, bool& Handled);

}  // namespace kw::shell
