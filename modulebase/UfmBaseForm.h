// The module side of the plug-in contract: the entry points written into the host's table, the forms that
// live in the host's containers, and TfmBaseForm, the base of every main form a module shows in a tab.
// Everything here runs on the GUI thread.
#pragma once

#include <QWidget>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "contract/KWModulesCommon.h"

namespace kw {

class TfmBaseForm;

// Class reference of a main form: the class methods the exports dispatch through and the factory.
class TBaseFormClass {
public:
  virtual ~TBaseFormClass() = default;
  virtual const char* ClassName() const { return "TfmBaseForm"; }
  // A new form of the class, a child of Parent.
  virtual TfmBaseForm* CreateForm(QWidget* Parent) const;
  // Version check, form creation into the container, table exchange. False when refused.
  virtual bool PluginInitialize(int32_t UserData, HWND MainFormHandle, HWND ContainerHandle, const TRect& Rect,
                                PPluginEntriesTable Entries) const;
  // Frees the form of the container; nothing when it has none.
  virtual void PluginFinalize(HWND ContainerHandle) const;
};

// The class both exports dispatch through; starts as TfmBaseForm's. A derived main form sets its own, and
// its PluginInitialize may set the class that is really created before calling the base.
const TBaseFormClass* BaseFormClass();
void SetBaseFormClass(const TBaseFormClass* AClass);

// The live forms, one per host container; not owning them.
const std::vector<TfmBaseForm*>& FormsList();
// The first form whose parent window or last container is the handle; none otherwise.
TfmBaseForm* FindFormInstance(HWND ContainerHandle);

// The template of the entries table: the ten module entry points, every other field empty.
const TPluginEntriesTable& MainEntries();

// The module's application window (the host's main window) and title, as the host last gave them.
HWND ApplicationHandle();
void SetApplicationHandle(HWND Handle);
const std::string& ApplicationTitle();

// Name of the Qt property that marks the module's forms: "ControlOfs" with the module's load address and
// the GUI thread's id, eight or more upper-case hex digits each.
const char* ControlsAtomName();

// Key-handling wishes of a control, as the dialog code of its window: 1 arrows, 2 tab, 4 all keys.
inline constexpr int DLGC_WANTARROWS = 1;
inline constexpr int DLGC_WANTTAB = 2;
inline constexpr int DLGC_WANTALLKEYS = 4;
// A control may state its own code in the Qt property of this name (an int).
inline constexpr const char* DLG_CODE_PROPERTY = "kwDlgCode";
int ControlDlgCode(const QWidget* Control);

class TfmBaseForm : public QWidget {
  Q_OBJECT

public:
  static const TBaseFormClass Class;

  explicit TfmBaseForm(QWidget* Parent = nullptr);
  ~TfmBaseForm() override;

  // The container the form was last attached to.
  HWND Tag() const { return FTag; }
  void SetTag(HWND Value) { FTag = Value; }
  HWND ParentWindow() const { return parentWidget(); }

  // Close-query handler: may the page close.
  std::function<void(TfmBaseForm* Sender, bool& CanClose)> OnCloseQuery;

  // Copies the host's callbacks out of the table, writes the template and then the callbacks back, and
  // the atom.
  void InitEntriesTable(TPluginEntriesTable& Entries);

  virtual void OnPluginConnected(const TConnectionProperties* Properties);
  virtual void OnUserWantToConnect();
  // Idle processing of the module (action updates); nothing here.
  virtual void ApplicationIdle();
  // The form's own shortcuts: an enabled action of the form whose shortcut is the key is triggered.
  virtual bool IsShortCut(TWMKey& Msg);

  // Focus movement of the form's keyboard handling: the next focusable control of the container in tab
  // order, or, past the last (before the first), the focus goes back to the host's container.
  void DoSelectNext(QWidget* Container, QWidget* CurControl, bool GoForward, bool CheckTabStop);

  // Wrappers that raise the host's callbacks; without one they give the contract's default answer.
  void DoOnRunningStart();
  void DoOnRunningEnd();
  void DoOnConnection(TkwConnectEvent Event);
  void DoOnDisconnected();
  void DoOnCanConnect(bool CanConnect);
  void DoUpdateUserDetails(const TUserDetails* UserDetails, std::string ExText);
  bool DoRaiseLoginPrompt(TConnectionProperties* Properties);
  int32_t DoShowConnectionProgressDialog();
  void DoOutConnectionMsg(std::string Msg);
  void DoCloseConnectionProgressDialog(bool Cancel);
  bool DoShowConnectionError(int32_t ErrorCode, std::string ErrorMsg);
  void DoNotifySuccessfullyConnected(const TConnectionProperties& Properties);
  bool DoGetLastConnectionProperties(TConnectionProperties* Properties);
  void DoUpdateEncryptedConnectionState(bool Value);
  TOnErrorAction DoShowSaveErrorDlg(std::string Caption, std::string Msg, std::string Path, std::u16string& FileName,
                                    bool FileNameReadOnly, bool ShowSizes, int64_t SourceSize,
                                    int64_t DestinationSize, TOnErrorActions Buttons);
  // The host's save-error dialog itself, for a question asked where the form may have gone by the answer.
  const TPluginSaveErrorDlg& SaveErrorDlgEntry() const { return FOnPluginSaveError; }
  void DoShowProxyLoginDlg(std::string ProxyHost, std::string ProxyRealm, std::string& ProxyUser,
                           std::string& ProxyPwd, bool& Remember, bool& Cancel);

protected:
  bool event(QEvent* Event) override;
  bool eventFilter(QObject* Watched, QEvent* Event) override;
  // The form sees every key of its controls first. True when the key was taken.
  virtual bool KeyDown(QWidget* Target, int Key, Qt::KeyboardModifiers Shift);

private:
  void FocusChanged(QWidget* Old, QWidget* Now);

  HWND FTag = nullptr;
  // Copies of the host's table entries.
  TOnPluginActivateCallback FOnPluginActivate = nullptr;
  TOnPluginHint FOnPluginHint = nullptr;
  TPluginObjectProc FOnPluginRunningStart;
  TPluginObjectProc FOnPluginRunningEnd;
  TPluginConnectionProc FOnPluginConnection;
  TPluginObjectProc FOnPluginDisconnected;
  TPluginBoolProc FOnPluginCanConnect;
  TPluginUserDetailsProc FOnPluginUpdateUserDetails;
  TPluginLoginDlgProc FOnPluginRaiseLoginDlg;
  TPluginShowModalProc FOnPluginShowConnectionProgress;
  TPluginTextProc FOnPluginShowConnectionMsg;
  TPluginBoolProc FOnPluginCloseConnectionProgress;
  TPluginErrorProc FOnPluginConnectionError;
  TPluginLoginDlgProc FOnPluginSuccessfullyConnected;
  TPluginLoginDlgProc FOnPluginGetLastConnectionProperties;
  TPluginBoolProc FOnPluginEncryptedConnectionState;
  TPluginSaveErrorDlg FOnPluginSaveError;
  TPluginProxyLoginDlg FOnPluginProxyLoginDlg;
  TPluginReservedProc FReserved2;
  TPluginReservedProc FReserved3;
};

}  // namespace kw
