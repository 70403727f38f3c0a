// A small host of the plug-in contract for the tests: a container window that records the focus it is
// handed back, and host callbacks that record what the module raised.
#pragma once

#include <QWidget>

#include <string>
#include <utility>
#include <vector>

#include "contract/KWModulesCommon.h"

namespace kwtest {

class TTestContainer : public QWidget {
  Q_OBJECT
public:
  using QWidget::QWidget;
  std::vector<std::pair<int, int>> NextDlgCtl;  // (wParam, lParam) of each hand-back
  Q_INVOKABLE void PluginNextDlgCtl(int WParam, int LParam) { NextDlgCtl.emplace_back(WParam, LParam); }
};

// Records every callback raised; the answers are set by the test.
struct TTestHost {
  std::vector<std::string> Calls;
  std::string LastHint;
  bool Answer = true;
  int32_t ModalResult = 1;

  // Fills the table as the host does before PluginInitialize: version, title, its callbacks.
  void Fill(kw::TPluginEntriesTable& T, const char* Title) {
    T = kw::TPluginEntriesTable{};
    T.EntriesVersion = kw::ENTRIES_VERSION;
    T.ApplicationTitle = Title;
    T.OnPluginActivate = [](kw::HWND, bool) {};
    T.OnPluginHint = &Hint;
    T.OnPluginRunningStart = {[](void* D) { Self(D).Calls.push_back("RunningStart"); }, this};
    T.OnPluginRunningEnd = {[](void* D) { Self(D).Calls.push_back("RunningEnd"); }, this};
    T.OnPluginRaiseLoginDlg = {[](void* D, kw::TConnectionProperties* P) {
                                 Self(D).Calls.push_back("Login " + P->UserEmail);
                                 return Self(D).Answer;
                               },
                               this};
    T.OnPluginShowConnectionProgress = {[](void* D) {
                                          Self(D).Calls.push_back("Progress");
                                          return Self(D).ModalResult;
                                        },
                                        this};
    T.OnPluginSuccessfullyConnected = {[](void* D, kw::TConnectionProperties* P) {
                                         Self(D).Calls.push_back("Connected " + P->UserEmail);
                                         P->UserEmail = "changed by the host";  // the module's copy, not its own
                                         return true;
                                       },
                                       this};
    T.OnPluginSaveError = {[](void* D, const std::string& Caption, const std::string&, const std::string&,
                              std::u16string& FileName, bool, bool, int64_t, int64_t, kw::TOnErrorActions Buttons) {
                             Self(D).Calls.push_back("SaveError " + Caption + " " + std::to_string(Buttons));
                             FileName = u"renamed.txt";
                             return kw::TOnErrorAction::eaRetry;
                           },
                           this};
  }

  static TTestHost*& Current() {
    static TTestHost* H = nullptr;
    return H;
  }

private:
  static TTestHost& Self(void* D) { return *static_cast<TTestHost*>(D); }
  static void Hint(kw::HWND, const std::string& Text) {
    if (Current()) Current()->LastHint = Text;
  }
};

}  // namespace kwtest
