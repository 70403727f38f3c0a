#include "shell/KWModuleContainer.h"

#include <QApplication>
#include <QKeyEvent>
#include <QPainter>
#include <QStatusTipEvent>

#include <dlfcn.h>

#include <algorithm>

#include "shell/KWHostQuestion.h"
#include "shell/KWInstance.h"
#include "shell/UdmResources.h"

namespace kw::shell {

namespace {

std::vector<std::string>& Atoms() {
  static std::vector<std::string> List;
  return List;
}

// Containers alive now: a module's plain callbacks carry only a window handle, which must be one of these.
std::vector<TKWModuleContainer*>& LiveContainers() {
  static std::vector<TKWModuleContainer*> List;
  return List;
}

bool& Minimized() {
  static bool Value = false;
  return Value;
}

// The row's library must lie inside the program folder: the catalog already joined a checked relative
// name to it, and this refuses anything else that could have been written into the row.
bool InsideProgramFolder(const std::string& FileName) {
  const std::string Folder = ShellFolder();
  if (Folder.empty() || Folder.front() != '/' || FileName.size() <= Folder.size() ||
      FileName.compare(0, Folder.size(), Folder) != 0)
    return false;
  return ProgramFolderPath(Folder, FileName.substr(Folder.size())) == FileName;
}

TKWModuleContainer* LiveContainer(HWND Handle) {
  for (TKWModuleContainer* Each : LiveContainers())
    if (Each == Handle) return Each;
  return nullptr;
}

void HostActivate(HWND ContainerHandle, bool Active) {
  // The module's control keeps the focus; the host's form only learns that the focus lies in the module.
  TKWModuleContainer* C = LiveContainer(ContainerHandle);
  if (!C || !Active) return;
  QWidget* Focus = QApplication::focusWidget();
  if (Focus != C && !C->isAncestorOf(Focus)) C->setFocus(Qt::OtherFocusReason);
}

void HostHint(HWND ContainerHandle, const std::string& Hint) {
  // The main form shows status tips in its hint line.
  if (TKWModuleContainer* C = LiveContainer(ContainerHandle)) {
    QStatusTipEvent Tip(QString::fromStdString(Hint));
    QCoreApplication::sendEvent(C->window(), &Tip);
  }
}

}  // namespace

const std::vector<std::string>& PluginControlsAtoms() { return Atoms(); }

void SetApplicationMinimized(bool Value) { Minimized() = Value; }

TKWModuleContainer::TKWModuleContainer(QWidget* Parent) : QWidget(Parent) {
  setAttribute(Qt::WA_OpaquePaintEvent);
  setFocusPolicy(Qt::StrongFocus);
  LiveContainers().push_back(this);
  connect(qApp, &QApplication::focusChanged, this, &TKWModuleContainer::FocusChanged);
}

TKWModuleContainer::~TKWModuleContainer() {
  Destroying = true;
  disconnect(qApp, nullptr, this, nullptr);
  UnloadModule();
  auto& List = LiveContainers();
  List.erase(std::remove(List.begin(), List.end(), this), List.end());
}

TRect TKWModuleContainer::ClientRect() const { return TRect{0, 0, width() - 1, height() - 1}; }

void TKWModuleContainer::FillEntries() {
  FEntries = TPluginEntriesTable{};
  FEntries.EntriesVersion = ENTRIES_VERSION;
  Title = ApplicationTitle;
  FEntries.ApplicationTitle = Title.c_str();
  FEntries.OnPluginActivate = &HostActivate;
  FEntries.OnPluginHint = &HostHint;
  FEntries.OnPluginRunningStart = {[](void* D) {
                                     auto& C = Self(D);
                                     C.Running = true;
                                     if (C.Forwarding() && C.Events.OnRunningStart) C.Events.OnRunningStart(&C);
                                   },
                                   this};
  FEntries.OnPluginRunningEnd = {[](void* D) {
                                   auto& C = Self(D);
                                   C.Running = false;
                                   if (C.Forwarding() && C.Events.OnRunningEnd) C.Events.OnRunningEnd(&C);
                                 },
                                 this};
  FEntries.OnPluginConnection = {[](void* D, TkwConnectEvent Event) {
                                   auto& C = Self(D);
                                   if (Event == TkwConnectEvent::kwceAuthenticated) C.Connected = true;
                                   if (C.Forwarding() && C.Events.OnConnection) C.Events.OnConnection(&C, Event);
                                 },
                                 this};
  FEntries.OnPluginDisconnected = {[](void* D) {
                                     auto& C = Self(D);
                                     C.Connected = false;
                                     if (C.Forwarding() && C.Events.OnDisconnected) C.Events.OnDisconnected(&C);
                                   },
                                   this};
  FEntries.OnPluginCanConnect = {[](void* D, bool Value) {
                                   auto& C = Self(D);
                                   C.PrevCanConnect = C.CanConnect;
                                   C.CanConnect = Value;
                                   if (C.Forwarding() && C.Events.OnCanConnect) C.Events.OnCanConnect(&C, Value);
                                 },
                                 this};
  FEntries.OnPluginUpdateUserDetails = {[](void* D, const TUserDetails* Details, const std::string& Text) {
                                          auto& C = Self(D);
                                          C.UserDetails = Details ? *Details : TUserDetails{};
                                          C.ExText = Text;
                                          if (C.Forwarding() && C.Events.OnUpdateUserDetails)
                                            C.Events.OnUpdateUserDetails(&C, Details, Text);
                                        },
                                        this};
  FEntries.OnPluginRaiseLoginDlg = {[](void* D, TConnectionProperties* P) {
                                      auto& C = Self(D);
                                      return C.Forwarding() && C.Events.OnRaiseLoginDlg && C.Events.OnRaiseLoginDlg(&C, P);
                                    },
                                    this};
  FEntries.OnPluginShowConnectionProgress = {[](void* D) -> int32_t {
                                               auto& C = Self(D);
                                               if (C.Forwarding() && C.Events.OnShowConnectionProgress)
                                                 return C.Events.OnShowConnectionProgress(&C);
                                               return 2;  // cancelled
                                             },
                                             this};
  FEntries.OnPluginShowConnectionMsg = {[](void* D, const std::string& Msg) {
                                          auto& C = Self(D);
                                          if (C.Forwarding() && C.Events.OnShowConnectionMsg)
                                            C.Events.OnShowConnectionMsg(&C, Msg);
                                        },
                                        this};
  FEntries.OnPluginCloseConnectionProgress = {[](void* D, bool Cancelled) {
                                                auto& C = Self(D);
                                                if (C.Forwarding() && C.Events.OnCloseConnectionProgress)
                                                  C.Events.OnCloseConnectionProgress(&C, Cancelled);
                                              },
                                              this};
  FEntries.OnPluginConnectionError = {[](void* D, int32_t Code, const std::string& Msg) {
                                        auto& C = Self(D);
                                        return C.Forwarding() && C.Events.OnConnectionError &&
                                               C.Events.OnConnectionError(&C, Code, Msg);
                                      },
                                      this};
  FEntries.OnPluginSuccessfullyConnected = {[](void* D, TConnectionProperties* P) {
                                              auto& C = Self(D);
                                              return C.Forwarding() && C.Events.OnSuccessfullyConnected &&
                                                     C.Events.OnSuccessfullyConnected(&C, P);
                                            },
                                            this};
  FEntries.OnPluginGetLastConnectionProperties = {[](void* D, TConnectionProperties* P) {
                                                    auto& C = Self(D);
                                                    return C.Forwarding() && C.Events.OnGetLastConnectionProperties &&
                                                           C.Events.OnGetLastConnectionProperties(&C, P);
                                                  },
                                                  this};
  FEntries.OnPluginEncryptedConnectionState = {[](void* D, bool Value) {
                                                 auto& C = Self(D);
                                                 C.EncryptedConnection = Value;
                                                 if (C.Forwarding() && C.Events.OnEncryptedConnectionState)
                                                   C.Events.OnEncryptedConnectionState(&C, Value);
                                               },
                                               this};
  FEntries.OnPluginSaveError = {
      [](void* D, const std::string& Caption, const std::string& Msg, const std::string& Path,
         std::u16string& FileName, bool ReadOnly, bool ShowSizes, int64_t Source, int64_t Destination,
         TOnErrorActions Buttons) {
        auto& C = Self(D);
        if (C.Forwarding() && C.Events.OnSaveError)
          return C.Events.OnSaveError(&C, Caption, Msg, Path, FileName, ReadOnly, ShowSizes, Source, Destination,
                                      Buttons);
        return TOnErrorAction::eaAbort;
      },
      this};
  FEntries.OnPluginProxyLoginDlg = {[](void* D, const std::string& Host, const std::string& Realm, std::string& User,
                                       std::string& Pwd, bool& Remember, bool& Cancel) {
                                      auto& C = Self(D);
                                      if (C.Forwarding() && C.Events.OnProxyLoginDlg)
                                        C.Events.OnProxyLoginDlg(&C, Host, Realm, User, Pwd, Remember, Cancel);
                                      else
                                        Cancel = true;
                                    },
                                    this};
}

bool TKWModuleContainer::LoadModule(int Row) {
  if (IsLoaded() || Row < 0 || Row >= ModuleCount) return false;
  const std::string FileName = Modules[size_t(Row)].FileName;
  if (!InsideProgramFolder(FileName)) return false;
  void* Handle = dlopen(FileName.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!Handle) return false;
  LibraryHandle = Handle;
  FillEntries();
  const auto Initialize = reinterpret_cast<TPluginInitialize>(dlsym(Handle, "PluginInitialize"));
  Finalize = reinterpret_cast<TPluginFinalize>(dlsym(Handle, "PluginFinalize"));
  bool Result = false;
  if (Initialize && Finalize) {
    QWidget* MainForm = window() != this ? window() : nullptr;
    Result = Initialize(Modules[size_t(Row)].UserData, MainForm, WindowHandle(), ClientRect(), &FEntries);
    if (!Result) Finalize(WindowHandle());
  }
  if (Result) {
    Atom = FEntries.PluginControlsAtom ? FEntries.PluginControlsAtom : "";
    Atoms().push_back(Atom);
  } else {
    dlclose(Handle);
    LibraryHandle = nullptr;
    Finalize = nullptr;
  }
  return Result;
}

void TKWModuleContainer::UnloadModule() {
  if (!IsLoaded()) return;
  auto& List = Atoms();
  if (const auto It = std::find(List.begin(), List.end(), Atom); It != List.end()) List.erase(It);
  // The module's workers may wait on a question of the host: they are answered before the module stops
  // them, and any they ask on their way out is answered at once.
  EndQuestions(this, true);
  Finalize(WindowHandle());
  AcceptQuestions(this);
  dlclose(LibraryHandle);
  LibraryHandle = nullptr;
  Finalize = nullptr;
  Atom.clear();
}

void TKWModuleContainer::ApplicationIdle() {
  if (IsLoaded() && !Minimized() && FEntries.PluginApplicationIdle) FEntries.PluginApplicationIdle(WindowHandle());
}

bool TKWModuleContainer::CloseQuery(bool& CanClose) {
  return IsLoaded() && FEntries.PluginOnCloseQuery && FEntries.PluginOnCloseQuery(WindowHandle(), CanClose);
}

bool TKWModuleContainer::IsShortCut(TWMKey& Msg) {
  return IsLoaded() && FEntries.PluginIsShortCut && FEntries.PluginIsShortCut(WindowHandle(), Msg);
}

void TKWModuleContainer::NotifyConnected(const TConnectionProperties* Properties) {
  if (IsLoaded() && FEntries.PluginConnected) FEntries.PluginConnected(WindowHandle(), Properties);
}

void TKWModuleContainer::ConnectNow() {
  if (IsLoaded() && FEntries.PluginConnectNow) FEntries.PluginConnectNow(WindowHandle());
}

void TKWModuleContainer::ChangeMainWindow(HWND NewMainWindow) {
  if (IsLoaded() && FEntries.PluginChangeMainWindow) FEntries.PluginChangeMainWindow(WindowHandle(), NewMainWindow);
}

void TKWModuleContainer::resizeEvent(QResizeEvent* Event) {
  QWidget::resizeEvent(Event);
  if (IsLoaded() && FEntries.PluginSetBounds) FEntries.PluginSetBounds(WindowHandle(), ClientRect());
}

void TKWModuleContainer::paintEvent(QPaintEvent*) {
  // The module's form normally covers all of it; red shows where it does not.
  QPainter(this).fillRect(rect(), QColor(0xFF, 0x00, 0x00));
}

void TKWModuleContainer::focusInEvent(QFocusEvent* Event) {
  QWidget::focusInEvent(Event);
  if (IsLoaded() && FEntries.PluginActivateWnd) FEntries.PluginActivateWnd(WindowHandle());
}

void TKWModuleContainer::FocusChanged(QWidget*, QWidget* Now) {
  // Focus moved to another control of the host's form: the module is no longer the active part.
  if (!IsLoaded() || !Now || Now == this || isAncestorOf(Now) || Now->window() != window()) return;
  if (FEntries.PluginDeactivateWnd) FEntries.PluginDeactivateWnd(WindowHandle());
}

void TKWModuleContainer::PluginNextDlgCtl(int WParam, int) {
  // The next (or previous) tab stop of the host's form outside the module.
  const bool Forward = WParam == 0;
  QWidget* W = this;
  for (int Guard = 0; Guard < 100000; ++Guard) {
    W = Forward ? W->nextInFocusChain() : W->previousInFocusChain();
    if (!W || W == this) break;
    if (isAncestorOf(W) || W->window() != window()) continue;
    if ((W->focusPolicy() & Qt::TabFocus) && W->isVisible() && W->isEnabled()) {
      W->setFocus(Forward ? Qt::TabFocusReason : Qt::BacktabFocusReason);
      return;
    }
  }
}

QWidget* ModuleKeyTarget(QWidget* Receiver) {
  for (const std::string& Name : Atoms())
    for (QWidget* W = Receiver; W && !Name.empty(); W = W->parentWidget())
      if (W->property(Name.c_str()).isValid()) return W;
  return Receiver;  // every other widget is a control of the shell's own
}

void RouteModuleKeyMessage(QObject* Receiver, QEvent* Event, bool& Handled) {
  Handled = false;
  if (Event->type() != QEvent::KeyPress || !Receiver->isWidgetType() || QWidget::mouseGrabber()) return;
  auto* From = static_cast<QWidget*>(Receiver);
  QWidget* Target = ModuleKeyTarget(From);
  if (Target == From && Atoms().empty()) return;
  // Keys of a module's windows are first offered to that module's shortcuts; everything else goes on as usual.
  TKWModuleContainer* Container = nullptr;
  for (QWidget* W = Target; W && !Container; W = W->parentWidget()) Container = qobject_cast<TKWModuleContainer*>(W);
  if (!Container) return;
  const auto* Key = static_cast<QKeyEvent*>(Event);
  TWMKey Msg{WM_KEYDOWN, Key->key(), uint32_t(Key->modifiers().toInt()), 0};
  Handled = Container->IsShortCut(Msg);
}

}  // namespace kw::shell
