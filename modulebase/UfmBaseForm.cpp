#include "modulebase/UfmBaseForm.h"

#include <QAbstractItemView>
#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QStatusTipEvent>
#include <QTextEdit>

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>

namespace kw {

namespace {

const TBaseFormClass* gBaseFormClass = &TfmBaseForm::Class;
HWND gApplicationHandle = nullptr;

std::string& TitleStorage() {
  static std::string Title;
  return Title;
}

std::vector<TfmBaseForm*>& Forms() {
  static std::vector<TfmBaseForm*> List;
  return List;
}

// Entry points: none lets an exception out to the host.

void _PluginApplicationIdle(HWND) {
  try {
    // The host calls this from its own idle processing, so the queue is empty: idle work runs once.
    for (TfmBaseForm* Form : std::vector<TfmBaseForm*>(Forms())) Form->ApplicationIdle();
  } catch (...) {
  }
}

void _PluginSetBounds(HWND ContainerHandle, const TRect& Rect) {
  try {
    if (TfmBaseForm* Form = FindFormInstance(ContainerHandle))
      Form->setGeometry(Rect.Left, Rect.Top, Rect.Right - Rect.Left + 1, Rect.Bottom - Rect.Top + 1);
  } catch (...) {
  }
}

bool _PluginOnCloseQuery(HWND ContainerHandle, bool& CanClose) {
  try {
    TfmBaseForm* Form = FindFormInstance(ContainerHandle);
    if (!Form || !Form->OnCloseQuery) return false;
    Form->OnCloseQuery(Form, CanClose);
    return true;
  } catch (...) {
    return false;
  }
}

bool _PluginIsShortCut(HWND ContainerHandle, TWMKey& Msg) {
  try {
    TfmBaseForm* Form = FindFormInstance(ContainerHandle);
    return Form && Form->IsShortCut(Msg);
  } catch (...) {
    return false;
  }
}

void _PluginChangeParentWindow(HWND ContainerHandle, HWND NewParentHandle) {
  try {
    TfmBaseForm* Form = FindFormInstance(ContainerHandle);
    if (!Form) return;
    if (!NewParentHandle) {
      Form->hide();
      Form->setParent(nullptr);
    } else {
      Form->setParent(static_cast<QWidget*>(NewParentHandle));
      Form->show();
      Form->SetTag(NewParentHandle);
    }
  } catch (...) {
  }
}

void _PluginChangeMainWindow(HWND, HWND NewMainWindowHandle) { gApplicationHandle = NewMainWindowHandle; }

void _PluginDeactivateWnd(HWND) {}

void _PluginActivateWnd(HWND ContainerHandle) {
  try {
    TfmBaseForm* Form = FindFormInstance(ContainerHandle);
    if (!Form) return;
    QWidget* Active = Form->focusWidget();
    if (Active && Active != Form) Active->setFocus(Qt::ActiveWindowFocusReason);
  } catch (...) {
  }
}

void _PluginConnected(HWND ContainerHandle, const TConnectionProperties* Properties) {
  try {
    if (TfmBaseForm* Form = FindFormInstance(ContainerHandle)) Form->OnPluginConnected(Properties);
  } catch (...) {
  }
}

void _PluginConnectNow(HWND ContainerHandle) {
  try {
    if (TfmBaseForm* Form = FindFormInstance(ContainerHandle)) Form->OnUserWantToConnect();
  } catch (...) {
  }
}

TPluginEntriesTable MakeMainEntries() {
  TPluginEntriesTable T;
  T.PluginApplicationIdle = &_PluginApplicationIdle;
  T.PluginSetBounds = &_PluginSetBounds;
  T.PluginOnCloseQuery = &_PluginOnCloseQuery;
  T.PluginIsShortCut = &_PluginIsShortCut;
  T.PluginChangeParentWindow = &_PluginChangeParentWindow;
  T.PluginChangeMainWindow = &_PluginChangeMainWindow;
  T.PluginDeactivateWnd = &_PluginDeactivateWnd;
  T.PluginActivateWnd = &_PluginActivateWnd;
  T.PluginConnected = &_PluginConnected;
  T.PluginConnectNow = &_PluginConnectNow;
  return T;
}

// Controls that take part in Tab and arrow movement.
bool CanFocus(const QWidget* W) {
  return W->isVisibleTo(W->window()) && W->isEnabled() && W->focusPolicy() != Qt::NoFocus;
}
bool HasTabStop(const QWidget* W) { return (W->focusPolicy() & Qt::TabFocus) != 0; }

// Every focusable descendant of Container in the window's tab order.
std::vector<QWidget*> TabOrderList(QWidget* Container) {
  std::vector<QWidget*> List;
  QWidget* W = Container->nextInFocusChain();
  for (int Guard = 0; W && W != Container && Guard < 100000; ++Guard, W = W->nextInFocusChain())
    if (Container->isAncestorOf(W)) List.push_back(W);
  return List;
}

}  // namespace

// ---- Class reference -------------------------------------------------------------------------------

const TBaseFormClass TfmBaseForm::Class;

TfmBaseForm* TBaseFormClass::CreateForm(QWidget* Parent) const { return new TfmBaseForm(Parent); }

bool TBaseFormClass::PluginInitialize(int32_t, HWND MainFormHandle, HWND ContainerHandle, const TRect& Rect,
                                      PPluginEntriesTable Entries) const {
  if (!Entries || Entries->EntriesVersion != ENTRIES_VERSION) return false;
  gApplicationHandle = MainFormHandle;
  // The class may have been chosen by a derived class's PluginInitialize before this runs.
  std::unique_ptr<TfmBaseForm> Form(BaseFormClass()->CreateForm(static_cast<QWidget*>(ContainerHandle)));
  Form->SetTag(ContainerHandle);
  Form->setGeometry(Rect.Left, Rect.Top, Rect.Right - Rect.Left + 1, Rect.Bottom - Rect.Top + 1);
  Form->InitEntriesTable(*Entries);
  Forms().push_back(Form.get());
  Form.release()->show();
  return true;
}

void TBaseFormClass::PluginFinalize(HWND ContainerHandle) const {
  TfmBaseForm* Form = FindFormInstance(ContainerHandle);
  if (!Form) return;
  auto& List = Forms();
  List.erase(std::remove(List.begin(), List.end(), Form), List.end());
  const HWND Saved = gApplicationHandle;
  gApplicationHandle = nullptr;
  struct TRestore {
    HWND Handle;
    ~TRestore() { gApplicationHandle = Handle; }
  } Restore{Saved};
  delete Form;
}

const TBaseFormClass* BaseFormClass() { return gBaseFormClass; }
void SetBaseFormClass(const TBaseFormClass* AClass) { gBaseFormClass = AClass ? AClass : &TfmBaseForm::Class; }

const std::vector<TfmBaseForm*>& FormsList() { return Forms(); }

TfmBaseForm* FindFormInstance(HWND ContainerHandle) {
  for (TfmBaseForm* Form : Forms())
    if (Form->ParentWindow() == ContainerHandle || Form->Tag() == ContainerHandle) return Form;
  return nullptr;
}

const TPluginEntriesTable& MainEntries() {
  static const TPluginEntriesTable Template = MakeMainEntries();
  return Template;
}

HWND ApplicationHandle() { return gApplicationHandle; }
void SetApplicationHandle(HWND Handle) { gApplicationHandle = Handle; }
const std::string& ApplicationTitle() { return TitleStorage(); }

const char* ControlsAtomName() {
  static const std::string Name = [] {
    Dl_info Info{};
    const void* Base = dladdr(reinterpret_cast<const void*>(&ControlsAtomName), &Info) ? Info.dli_fbase : nullptr;
    char Text[64];
    std::snprintf(Text, sizeof Text, "ControlOfs%.8llX%.8llX",
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(Base)),
                  static_cast<unsigned long long>(gettid()));
    return std::string(Text);
  }();
  return Name.c_str();
}

int ControlDlgCode(const QWidget* Control) {
  if (!Control) return 0;
  const QVariant Own = Control->property(DLG_CODE_PROPERTY);
  if (Own.isValid()) return Own.toInt();
  if (auto* Edit = qobject_cast<const QPlainTextEdit*>(Control))
    return DLGC_WANTARROWS | DLGC_WANTALLKEYS | (Edit->tabChangesFocus() ? 0 : DLGC_WANTTAB);
  if (auto* Edit = qobject_cast<const QTextEdit*>(Control))
    return DLGC_WANTARROWS | DLGC_WANTALLKEYS | (Edit->tabChangesFocus() ? 0 : DLGC_WANTTAB);
  if (qobject_cast<const QLineEdit*>(Control) || qobject_cast<const QAbstractSpinBox*>(Control) ||
      qobject_cast<const QComboBox*>(Control) || qobject_cast<const QAbstractItemView*>(Control) ||
      qobject_cast<const QAbstractSlider*>(Control))
    return DLGC_WANTARROWS;
  return 0;
}

// ---- TfmBaseForm -------------------------------------------------------------------------------

TfmBaseForm::TfmBaseForm(QWidget* Parent) : QWidget(Parent) {
  setWindowFlags(Qt::Widget | Qt::FramelessWindowHint);
  setProperty(ControlsAtomName(), true);
  // The form covers the host's container: it paints the pages' background wherever no page lies.
  setAutoFillBackground(true);
  QPalette P = palette();
  P.setColor(QPalette::Window, QColor(0xE9, 0xEE, 0xF6));
  setPalette(P);
  // The form sees the keys of its controls before they do.
  qApp->installEventFilter(this);
  connect(qApp, &QApplication::focusChanged, this, &TfmBaseForm::FocusChanged);
}

TfmBaseForm::~TfmBaseForm() {
  // The QWidget part still moves the focus while it goes; this part must hear nothing of it.
  qApp->removeEventFilter(this);
  disconnect(qApp, nullptr, this, nullptr);
  auto& List = Forms();
  List.erase(std::remove(List.begin(), List.end(), this), List.end());
}

void TfmBaseForm::InitEntriesTable(TPluginEntriesTable& Entries) {
  TitleStorage() = Entries.ApplicationTitle ? Entries.ApplicationTitle : "";
  FOnPluginActivate = Entries.OnPluginActivate;
  FOnPluginHint = Entries.OnPluginHint;
  FOnPluginRunningStart = Entries.OnPluginRunningStart;
  FOnPluginRunningEnd = Entries.OnPluginRunningEnd;
  FOnPluginConnection = Entries.OnPluginConnection;
  FOnPluginDisconnected = Entries.OnPluginDisconnected;
  FOnPluginCanConnect = Entries.OnPluginCanConnect;
  FOnPluginUpdateUserDetails = Entries.OnPluginUpdateUserDetails;
  FOnPluginRaiseLoginDlg = Entries.OnPluginRaiseLoginDlg;
  FOnPluginShowConnectionProgress = Entries.OnPluginShowConnectionProgress;
  FOnPluginShowConnectionMsg = Entries.OnPluginShowConnectionMsg;
  FOnPluginCloseConnectionProgress = Entries.OnPluginCloseConnectionProgress;
  FOnPluginConnectionError = Entries.OnPluginConnectionError;
  FOnPluginSuccessfullyConnected = Entries.OnPluginSuccessfullyConnected;
  FOnPluginGetLastConnectionProperties = Entries.OnPluginGetLastConnectionProperties;
  FOnPluginEncryptedConnectionState = Entries.OnPluginEncryptedConnectionState;
  FOnPluginSaveError = Entries.OnPluginSaveError;
  FOnPluginProxyLoginDlg = Entries.OnPluginProxyLoginDlg;
  FReserved2 = Entries.Reserved2;
  FReserved3 = Entries.Reserved3;

  Entries = MainEntries();

  Entries.OnPluginActivate = FOnPluginActivate;
  Entries.OnPluginHint = FOnPluginHint;
  Entries.OnPluginRunningStart = FOnPluginRunningStart;
  Entries.OnPluginRunningEnd = FOnPluginRunningEnd;
  Entries.OnPluginConnection = FOnPluginConnection;
  Entries.OnPluginDisconnected = FOnPluginDisconnected;
  Entries.OnPluginCanConnect = FOnPluginCanConnect;
  Entries.OnPluginUpdateUserDetails = FOnPluginUpdateUserDetails;
  Entries.OnPluginRaiseLoginDlg = FOnPluginRaiseLoginDlg;
  Entries.OnPluginShowConnectionProgress = FOnPluginShowConnectionProgress;
  Entries.OnPluginShowConnectionMsg = FOnPluginShowConnectionMsg;
  Entries.OnPluginCloseConnectionProgress = FOnPluginCloseConnectionProgress;
  Entries.OnPluginConnectionError = FOnPluginConnectionError;
  Entries.OnPluginSuccessfullyConnected = FOnPluginSuccessfullyConnected;
  Entries.OnPluginGetLastConnectionProperties = FOnPluginGetLastConnectionProperties;
  Entries.OnPluginEncryptedConnectionState = FOnPluginEncryptedConnectionState;
  Entries.OnPluginSaveError = FOnPluginSaveError;
  Entries.OnPluginProxyLoginDlg = FOnPluginProxyLoginDlg;
  Entries.Reserved2 = FReserved2;
  Entries.Reserved3 = FReserved3;

  Entries.PluginControlsAtom = ControlsAtomName();
}

void TfmBaseForm::OnPluginConnected(const TConnectionProperties*) {}
void TfmBaseForm::OnUserWantToConnect() {}
void TfmBaseForm::ApplicationIdle() {}

bool TfmBaseForm::IsShortCut(TWMKey& Msg) {
  if (Msg.Msg != WM_KEYDOWN) return false;
  const QKeySequence Key(QKeyCombination(Qt::KeyboardModifiers(Msg.KeyData), Qt::Key(Msg.CharCode)));
  for (QAction* Action : findChildren<QAction*>()) {
    if (!Action->isEnabled() || !Action->shortcuts().contains(Key)) continue;
    Action->trigger();
    return true;
  }
  return false;
}

bool TfmBaseForm::eventFilter(QObject* Watched, QEvent* Event) {
  if (Event->type() == QEvent::KeyPress && Watched->isWidgetType()) {
    auto* Target = static_cast<QWidget*>(Watched);
    if (Target == this || isAncestorOf(Target)) {
      auto* Key = static_cast<QKeyEvent*>(Event);
      if (KeyDown(Target, Key->key(), Key->modifiers())) return true;
    }
  }
  return QWidget::eventFilter(Watched, Event);
}

bool TfmBaseForm::KeyDown(QWidget* Target, int Key, Qt::KeyboardModifiers Shift) {
  const bool Tab = Key == Qt::Key_Tab || Key == Qt::Key_Backtab;
  const bool Arrow = Key == Qt::Key_Left || Key == Qt::Key_Right || Key == Qt::Key_Up || Key == Qt::Key_Down;
  QWidget* Active = Target != this ? Target : nullptr;
  if (Active) {
    int Mask = 0;
    if (Tab)
      Mask = DLGC_WANTTAB;
    else if (Arrow)
      Mask = DLGC_WANTARROWS;
    else if (Key == Qt::Key_Cancel || Key == Qt::Key_Return || Key == Qt::Key_Enter || Key == Qt::Key_Escape ||
             Key == Qt::Key_Execute)
      Mask = DLGC_WANTALLKEYS;
    if (Mask && (ControlDlgCode(Active) & Mask)) return false;
  }
  if (Shift & Qt::AltModifier) return false;
  if (Tab) {
    if (Shift & Qt::ControlModifier) return false;
    const bool Back = Key == Qt::Key_Backtab || (Shift & Qt::ShiftModifier);
    DoSelectNext(this, Active, !Back, true);
    return true;
  }
  if (Arrow && Active && Active->parentWidget()) {
    QWidget* Parent = Active->parentWidget();
    std::vector<QWidget*> Group;
    for (QWidget* W : TabOrderList(Parent))
      if (W->parentWidget() == Parent && CanFocus(W)) Group.push_back(W);
    const auto It = std::find(Group.begin(), Group.end(), Active);
    if (Group.empty() || It == Group.end()) return true;
    const bool Forward = Key == Qt::Key_Right || Key == Qt::Key_Down;
    const ptrdiff_t N = ptrdiff_t(Group.size());
    const ptrdiff_t At = ((It - Group.begin()) + (Forward ? 1 : -1) + N) % N;
    Group[size_t(At)]->setFocus(Forward ? Qt::TabFocusReason : Qt::BacktabFocusReason);
    return true;
  }
  return false;
}

void TfmBaseForm::DoSelectNext(QWidget* Container, QWidget* CurControl, bool GoForward, bool CheckTabStop) {
  const std::vector<QWidget*> List = TabOrderList(Container);
  const auto Suits = [&](QWidget* W) {
    return CanFocus(W) && (CheckTabStop ? HasTabStop(W) : W->parentWidget() == Container);
  };
  const auto Cur = std::find(List.begin(), List.end(), CurControl);
  QWidget* Target = nullptr;
  if (GoForward) {
    for (auto It = Cur == List.end() ? List.begin() : Cur + 1; It != List.end() && !Target; ++It)
      if (Suits(*It)) Target = *It;
  } else {
    const ptrdiff_t From = Cur == List.end() ? ptrdiff_t(List.size()) - 1 : (Cur - List.begin()) - 1;
    for (ptrdiff_t I = From; I >= 0 && !Target; --I)
      if (Suits(List[size_t(I)])) Target = List[size_t(I)];
  }
  if (Target) {
    Target->setFocus(GoForward ? Qt::TabFocusReason : Qt::BacktabFocusReason);
    return;
  }
  setFocus(Qt::OtherFocusReason);
  if (QWidget* Host = parentWidget())
    QMetaObject::invokeMethod(Host, PLUGIN_NEXTDLGCTL_METHOD, Qt::DirectConnection, Q_ARG(int, GoForward ? 0 : 1),
                              Q_ARG(int, 0));
}

void TfmBaseForm::FocusChanged(QWidget*, QWidget* Now) {
  if (!Now || Now == this || !isAncestorOf(Now) || !FOnPluginActivate) return;
  try {
    FOnPluginActivate(ParentWindow(), true);
  } catch (...) {
  }
}

bool TfmBaseForm::event(QEvent* Event) {
  if (Event->type() == QEvent::StatusTip && FOnPluginHint) {
    QString Hint = static_cast<QStatusTipEvent*>(Event)->tip();
    Hint.replace(QStringLiteral("\r\n"), QStringLiteral(" "));
    FOnPluginHint(ParentWindow(), Hint.toStdString());
    return true;
  }
  return QWidget::event(Event);
}

// ---- Wrappers ------------------------------------------------------------------------------------

void TfmBaseForm::DoOnRunningStart() {
  if (FOnPluginRunningStart) FOnPluginRunningStart.Code(FOnPluginRunningStart.Data);
}
void TfmBaseForm::DoOnRunningEnd() {
  if (FOnPluginRunningEnd) FOnPluginRunningEnd.Code(FOnPluginRunningEnd.Data);
}
void TfmBaseForm::DoOnConnection(TkwConnectEvent Event) {
  if (FOnPluginConnection) FOnPluginConnection.Code(FOnPluginConnection.Data, Event);
}
void TfmBaseForm::DoOnDisconnected() {
  if (FOnPluginDisconnected) FOnPluginDisconnected.Code(FOnPluginDisconnected.Data);
}
void TfmBaseForm::DoOnCanConnect(bool CanConnect) {
  if (FOnPluginCanConnect) FOnPluginCanConnect.Code(FOnPluginCanConnect.Data, CanConnect);
}
void TfmBaseForm::DoUpdateUserDetails(const TUserDetails* UserDetails, std::string ExText) {
  if (FOnPluginUpdateUserDetails) FOnPluginUpdateUserDetails.Code(FOnPluginUpdateUserDetails.Data, UserDetails, ExText);
}
bool TfmBaseForm::DoRaiseLoginPrompt(TConnectionProperties* Properties) {
  return FOnPluginRaiseLoginDlg && FOnPluginRaiseLoginDlg.Code(FOnPluginRaiseLoginDlg.Data, Properties);
}
int32_t TfmBaseForm::DoShowConnectionProgressDialog() {
  if (!FOnPluginShowConnectionProgress) return 2;
  return FOnPluginShowConnectionProgress.Code(FOnPluginShowConnectionProgress.Data);
}
void TfmBaseForm::DoOutConnectionMsg(std::string Msg) {
  if (FOnPluginShowConnectionMsg) FOnPluginShowConnectionMsg.Code(FOnPluginShowConnectionMsg.Data, Msg);
}
void TfmBaseForm::DoCloseConnectionProgressDialog(bool Cancel) {
  if (FOnPluginCloseConnectionProgress) FOnPluginCloseConnectionProgress.Code(FOnPluginCloseConnectionProgress.Data, Cancel);
}
bool TfmBaseForm::DoShowConnectionError(int32_t ErrorCode, std::string ErrorMsg) {
  return FOnPluginConnectionError && FOnPluginConnectionError.Code(FOnPluginConnectionError.Data, ErrorCode, ErrorMsg);
}
void TfmBaseForm::DoNotifySuccessfullyConnected(const TConnectionProperties& Properties) {
  if (!FOnPluginSuccessfullyConnected) return;
  // The host receives a copy of its own, released after the call.
  auto Copy = std::make_unique<TConnectionProperties>(Properties);
  FOnPluginSuccessfullyConnected.Code(FOnPluginSuccessfullyConnected.Data, Copy.get());
}
bool TfmBaseForm::DoGetLastConnectionProperties(TConnectionProperties* Properties) {
  return FOnPluginGetLastConnectionProperties &&
         FOnPluginGetLastConnectionProperties.Code(FOnPluginGetLastConnectionProperties.Data, Properties);
}
void TfmBaseForm::DoUpdateEncryptedConnectionState(bool Value) {
  if (FOnPluginEncryptedConnectionState) FOnPluginEncryptedConnectionState.Code(FOnPluginEncryptedConnectionState.Data, Value);
}
TOnErrorAction TfmBaseForm::DoShowSaveErrorDlg(std::string Caption, std::string Msg, std::string Path,
                                               std::u16string& FileName, bool FileNameReadOnly, bool ShowSizes,
                                               int64_t SourceSize, int64_t DestinationSize, TOnErrorActions Buttons) {
  if (!FOnPluginSaveError) return TOnErrorAction::eaAbort;
  return FOnPluginSaveError.Code(FOnPluginSaveError.Data, Caption, Msg, Path, FileName, FileNameReadOnly, ShowSizes,
                                 SourceSize, DestinationSize, Buttons);
}
void TfmBaseForm::DoShowProxyLoginDlg(std::string ProxyHost, std::string ProxyRealm, std::string& ProxyUser,
                                      std::string& ProxyPwd, bool& Remember, bool& Cancel) {
  if (!FOnPluginProxyLoginDlg) {
    Cancel = true;
    return;
  }
  FOnPluginProxyLoginDlg.Code(FOnPluginProxyLoginDlg.Data, ProxyHost, ProxyRealm, ProxyUser, ProxyPwd, Remember, Cancel);
}

}  // namespace kw
