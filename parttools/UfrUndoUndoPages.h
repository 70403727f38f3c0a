// The undo tool's pages: the undo files of the chosen place with the details of one, the alert shown
// when a file was made on another drive, and the page with the result of applying it.
#pragma once

#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>

#include <array>
#include <cstdint>
#include <string>

#include "parttools/UfrBasicPage.h"

namespace kw::morrowcap {

class TUndoUndoFileSelection : public TBasicPage {
  Q_OBJECT
 public:
  explicit TUndoUndoFileSelection(QWidget* Parent = nullptr);
  // Lists the undo files of the place; Continue stays disabled until a file's details load.
  void Init();
  QComboBox* ComboBox1 = nullptr;
  std::array<QLineEdit*, 5> Edit{};  // Edit1 .. Edit5
  uint32_t iUndoMode = 0;
  std::string oPathToUndoFiles, oUserName, oUserPasswd;
  uint32_t iSelectedItemId = 0;

 private:
  void FileSelected(int Index);
};

// The alert: the undo file's media line against the chosen drive's. True only when the box was ticked and
// Continue pressed.
class TUfmAlertDialogType1 : public QDialog {
  Q_OBJECT
 public:
  TUfmAlertDialogType1(const QString& TagFile, const QString& TagDrive, QWidget* Parent = nullptr);
  bool bCanContine = false;
};
// Answers the alert at once in place of the user (tests); none by default.
using TAlertFunc = std::function<bool(QWidget* Parent, const QString& TagFile, const QString& TagDrive)>;
TAlertFunc& AlertHook();
// Opens the alert window-modal over Parent and returns at once; Continue runs once the user has agreed.
void ShowAlert(QWidget* Parent, const QString& TagFile, const QString& TagDrive, std::function<void()> Continue);

class TUndoUndoDone : public TBasicPage {
  Q_OBJECT
 public:
  explicit TUndoUndoDone(QWidget* Parent = nullptr);
  QLabel* lblOperationResult = nullptr;
};

}  // namespace kw::morrowcap
