// The question a module asks when it cannot save a recovered file: retry under another name, overwrite,
// skip or cancel, limited to the answers the module allows.
#pragma once

#include <QDialog>
#include <cstdint>
#include <string>

#include "contract/KWModulesCommon.h"

class QGroupBox;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QPushButton;

namespace kw::shell {

class TfmSaveErrorDlg : public QDialog {
  Q_OBJECT
 public:
  explicit TfmSaveErrorDlg(QWidget* Parent = nullptr);

  // Asked on a worker thread, which waits for the answer while the dialog is open window-modal over
  // Parent (the active window when none); eaAbort at once on the GUI thread, which never waits for a
  // dialog. Only a Retry hands the edited name back in FileName.
  static TOnErrorAction Execute(const std::string& Caption, const std::string& Msg, const std::string& Path,
                                std::u16string& FileName, bool FileNameReadOnly, bool ShowSizes,
                                int64_t SourceSize, int64_t DestinationSize, TOnErrorActions Buttons,
                                QWidget* Parent = nullptr);

  // "1,234,567 bytes", with the locale's thousands separator.
  static QString SizeText(int64_t Size);

  QPushButton* RetryButton = nullptr;
  QPushButton* OverwriteButton = nullptr;
  QPushButton* OverwriteAllButton = nullptr;
  QPushButton* SkipButton = nullptr;
  QPushButton* SkipAllButton = nullptr;
  QPushButton* CancelButton = nullptr;
  QLabel* Icon = nullptr;
  QLabel* OneLabel = nullptr;
  QLineEdit* Edit = nullptr;
  QLineEdit* TwoLabel = nullptr;
  QGroupBox* FilesInfo = nullptr;
  QLabel* SourceSizeLabel = nullptr;
  QLabel* DestSizeLabel = nullptr;
  // Anything but a button (the window closed, Escape) leaves the answer at eaAbort.
  TOnErrorAction Answer = TOnErrorAction::eaAbort;

 private:
  QPushButton* AddButton(QHBoxLayout* Row, const char* Text, TOnErrorAction Action);
};

}  // namespace kw::shell
