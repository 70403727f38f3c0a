/*
 * Lists undo files, shows the details of the chosen one, asks for consent when the drive differs,
 * and holds the result text. Init fills the list through the library, and FileSelected uses the
 * row's position as the file's number in the next library call. Continue on the selection page
 * follows the outcome of that call. ShowAlert runs its continuation only after consent, either
 * from the hook or from the dialog.
 */
#include "parttools/UfrUndoUndoPages.h"

#include <QApplication>
#include <QCheckBox>
#include <QFormLayout>
#include <QGroupBox>

#include <cstring>

#include "modulebase/KWWorkerBridge.h"
#include "parttools/RecoveryLibrary.h"

namespace kw::morrowcap {

namespace {

// Shows the wait cursor for the life of a scope. Qt stacks override cursors, so each one set must
// be restored; the destructor does that on early returns too.
struct TWaitCursor {
  TWaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
  ~TWaitCursor() { QApplication::restoreOverrideCursor(); }
};

// Reads at most 256 characters. The callers' buffers hold 257 zeroed bytes, so even a completely
// filled text keeps a closing zero.
QString Text256(const char* Buffer) { return QString::fromLocal8Bit(Buffer, int(strnlen(Buffer, 256))); }

}  // namespace

TUndoUndoFileSelection::TUndoUndoFileSelection(QWidget* Parent)
    : TBasicPage("oUndoUndoFileSelection", "Undo File Selection", Parent) {
  auto* G = Group("  Select the UNDO file name  ");
  auto* F = new QFormLayout(G);
  ComboBox1 = new QComboBox(G);
  ComboBox1->setObjectName("ComboBox1");
  F->addRow(ComboBox1);
  const char* Labels[5] = {"File Description:", "File Created:", "Media Name:", "Started at:", "Length:"};
  for (int i = 0; i < 5; ++i) {
    Edit[size_t(i)] = new QLineEdit(G);
    Edit[size_t(i)]->setObjectName(QString("Edit%1").arg(i + 1));
    Edit[size_t(i)]->setReadOnly(true);
    F->addRow(Labels[i], Edit[size_t(i)]);
  }
  // This signal comes only from a choice by the user, so the changes Init makes to the list do not
  // call FileSelected.
  connect(ComboBox1, &QComboBox::activated, this, [this](int Index) { FileSelected(Index); });
}

// Asks for names by rising index until the library returns something other than 1. Results of 1,
// 1, 0 give two rows; 1, 1, 2 give three, since any non-zero result adds its text. No index is
// skipped, so row n is file n for the library.
void TUndoUndoFileSelection::Init() {
  TWaitCursor Wait;
  ContinueButton()->setEnabled(false);
  ComboBox1->clear();
  for (QLineEdit* E : Edit) E->clear();
  if (!g_GetUndoFileName) return;
  for (uint32_t i = 0;; ++i) {
    char Buffer[257] = {};
    const int32_t R = g_GetUndoFileName(int32_t(iUndoMode), oPathToUndoFiles.c_str(), oUserName.c_str(),
                                        oUserPasswd.c_str(), i, Buffer, 256);
    if (R != 0) ComboBox1->addItem(Text256(Buffer));
    if (R != 1) break;
  }
  // Adding the first item to an empty combo box selects it; this takes the selection away so that
  // the user has to choose.
  ComboBox1->setCurrentIndex(-1);
}

void TUndoUndoFileSelection::FileSelected(int Index) {
  if (Index < 0 || !g_oGetUndoFileInfo) return;
  iSelectedItemId = uint32_t(Index);
  TWaitCursor Wait;
  // The first five buffers match the five fields. The sixth is shown in the first field when the
  // call fails.
  char B[6][257] = {};
  const int32_t R = g_oGetUndoFileInfo(iSelectedItemId, B[0], 256, B[1], 256, B[2], 256, B[3], 256, B[4], 256,
                                       B[5], 256);
  if (R) {
    for (int i = 0; i < 5; ++i) Edit[size_t(i)]->setText(Text256(B[i]));
  } else {
    Edit[0]->setText(Text256(B[5]));
    for (int i = 1; i < 5; ++i) Edit[size_t(i)]->clear();
  }
  // Set on both outcomes, so a failed lookup also disables Continue after an earlier good one.
  ContinueButton()->setEnabled(R != 0);
}

TUfmAlertDialogType1::TUfmAlertDialogType1(const QString& TagFile, const QString& TagDrive, QWidget* Parent)
    : QDialog(Parent) {
  setObjectName("fmAlertDialogType1");
  setWindowTitle("Alert");
  auto* Outer = new QVBoxLayout(this);
  auto* G = new QGroupBox("Alert Undo file isn't correct", this);
  auto* L = new QVBoxLayout(G);
  L->addWidget(new QLabel("The Undo File was created on the drive with name:", G));
  auto* lblUndoFileTag = new QLabel(TagFile, G);
  lblUndoFileTag->setObjectName("lblUndoFileTag");
  L->addWidget(lblUndoFileTag);
  L->addWidget(new QLabel("You try to apply Undo File for the drive ", G));
  auto* lblSelectedDriveTag = new QLabel(TagDrive, G);
  lblSelectedDriveTag->setObjectName("lblSelectedDriveTag");
  L->addWidget(lblSelectedDriveTag);
  auto* Warning = new QLabel("Writing the sectors of an undo file to another drive can damage the data on it.", G);
  Warning->setWordWrap(true);
  L->addWidget(Warning);
  auto* CheckBox1 = new QCheckBox("I understand and I wish to continue.", G);
  CheckBox1->setObjectName("CheckBox1");
  L->addWidget(CheckBox1);
  Outer->addWidget(G);
  auto* qmButton1 = MakeButton("qmButton1", "Continue", "go-next", this);
  qmButton1->setEnabled(false);
  Outer->addWidget(qmButton1, 0, Qt::AlignRight);
  // Clearing the box again disables the button again.
  connect(CheckBox1, &QCheckBox::toggled, qmButton1, &QPushButton::setEnabled);
  connect(qmButton1, &QPushButton::clicked, this, [this] {
    // Set nowhere else: closing the dialog in another way leaves it false, and ShowAlert then
    // drops the continuation.
    bCanContine = true;
    accept();
  });
}

// Returns a reference to the single stored hook, so callers can assign it as well as read it.
TAlertFunc& AlertHook() {
  static TAlertFunc Hook;
  return Hook;
}

// With a hook set, Continue runs before this returns; with the dialog it runs later, so whatever
// it captures must live until then. Continue must hold a function, because it is called without a
// test for empty.
void ShowAlert(QWidget* Parent, const QString& TagFile, const QString& TagDrive, std::function<void()> Continue) {
  if (AlertHook()) {
    if (AlertHook()(Parent, TagFile, TagDrive)) Continue();
    return;
  }
  auto* Dlg = new TUfmAlertDialogType1(TagFile, TagDrive, Parent);
  kw::drisket::OpenWindowModal(Dlg, [Dlg, Continue = std::move(Continue)](int) {
    if (Dlg->bCanContine) Continue();
  });
}

TUndoUndoDone::TUndoUndoDone(QWidget* Parent) : TBasicPage("oUndoUndoDone", "Undo Operation", Parent) {
  auto* G = Group("  The Result of operation  ");
  auto* L = new QVBoxLayout(G);
  lblOperationResult = new QLabel(G);
  lblOperationResult->setObjectName("lblOperationResult");
  lblOperationResult->setWordWrap(true);
  L->addWidget(lblOperationResult);
  L->addStretch(1);
  BackButton()->setEnabled(false);
  ContinueButton()->setText("Done");
}

}  // namespace kw::morrowcap
