// A module whose form is one label telling what the host gave it: how often it got idle time and whom the
// host last said was signed in. StubSignIn plays the module's own sign-in, reported to its host.
#include <QLabel>

#include <map>
#include <string>

#include "contract/KWModulesCommon.h"

namespace {

// Keeps one form per container handle: PluginInitialize creates it and puts three callbacks into
// the host's entries table, each of which looks its form up again by handle. Idle and Connected
// change the form's state and then call Show, which rewrites the label. Handles without a form are
// ignored.
struct TForm {
  QLabel* Label = nullptr;
  int Idles = 0;
  std::string SignedIn;
  kw::TPluginLoginDlgProc OnSuccessfullyConnected;
  void Show() {
    Label->setText(QString("Idle calls: %1\nSigned in: %2")
                       .arg(Idles)
                       .arg(SignedIn.empty() ? QString("nobody") : QString::fromStdString(SignedIn)));
  }
};

// Map nodes stay put, so pointers from Find survive the insertion of other forms.
std::map<kw::HWND, TForm>& Forms() {
  static std::map<kw::HWND, TForm> List;
  return List;
}

TForm* Find(kw::HWND Container) {
  const auto It = Forms().find(Container);
  return It == Forms().end() ? nullptr : &It->second;
}

void Idle(kw::HWND Container) {
  if (TForm* F = Find(Container)) ++F->Idles, F->Show();
}

void Connected(kw::HWND Container, const kw::TConnectionProperties* Properties) {
  if (TForm* F = Find(Container); F && Properties) F->SignedIn = Properties->UserEmail, F->Show();
}

void SetBounds(kw::HWND Container, const kw::TRect& R) {
  // Right and Bottom are inclusive: Left 0 and Right 99 give a width of 100.
  if (TForm* F = Find(Container)) F->Label->setGeometry(R.Left, R.Top, R.Right - R.Left + 1, R.Bottom - R.Top + 1);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) bool PluginInitialize(int32_t, kw::HWND, kw::HWND ContainerHandle,
                                                                        const kw::TRect& Rect,
                                                                        kw::PPluginEntriesTable Entries) {
  // Refused before anything is created, so a second call for the same container leaves its form
  // intact.
  if (!Entries || Entries->EntriesVersion != kw::ENTRIES_VERSION || Find(ContainerHandle)) return false;
  TForm& F = Forms()[ContainerHandle];
  F.Label = new QLabel(static_cast<QWidget*>(ContainerHandle));
  F.Label->setObjectName("lbRecorded");
  F.OnSuccessfullyConnected = Entries->OnPluginSuccessfullyConnected;
  Entries->PluginApplicationIdle = &Idle;
  Entries->PluginConnected = &Connected;
  Entries->PluginSetBounds = &SetBounds;
  // Needs the map entry and its label in place, as SetBounds finds the form by handle.
  SetBounds(ContainerHandle, Rect);
  F.Show();
  F.Label->show();
  return true;
}

extern "C" __attribute__((visibility("default"))) void PluginFinalize(kw::HWND ContainerHandle) {
  if (TForm* F = Find(ContainerHandle)) {
    // The map holds a bare pointer, so erasing the entry alone would leave the label in the
    // container.
    delete F->Label;
    Forms().erase(ContainerHandle);
  }
}

// The module's own sign-in as Email, reported to its host.
extern "C" __attribute__((visibility("default"))) bool StubSignIn(kw::HWND ContainerHandle, const char* Email) {
  TForm* F = Find(ContainerHandle);
  if (!F || !F->OnSuccessfullyConnected) return false;
  kw::TConnectionProperties P;
  P.Host = kw::DefaultServerHost;
  P.Port = 443;
  P.UserEmail = Email;
  // SignedIn is not set here; the label changes only if the host calls Connected. P lives just for
  // this call.
  return F->OnSuccessfullyConnected.Code(F->OnSuccessfullyConnected.Data, &P);
}
