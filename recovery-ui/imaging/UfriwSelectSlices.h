// The slice page of the disk image wizard: the image's slice files with the number each one's header
// gives, the reader's verdict on the list as it stands, and Add, Remove and Locate to repair it, until
// the reader accepts the image (the wizard then enables Next).
#pragma once

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QTreeWidget>

#include <functional>
#include <string>
#include <vector>

#include "recovery-ui/imaging/UfrImgPages.h"

namespace kw {
class TAbstractDiskImageReader;
}

namespace kw::drisket {

// Raises the reader's error when the image's first or last sector cannot be read: a slice cut short
// opens but loses its end.
void CheckDiskImageEnds(TAbstractDiskImageReader& Reader);

class TfriwSelectSlices : public TfrImgBase {
  Q_OBJECT

public:
  explicit TfriwSelectSlices(QWidget* Owner = nullptr);

  using TCallback = std::function<void(bool Valid)>;
  // Lists the slices, asks the reader about them and tells the callback whether the image opens.
  void Init(const std::string& FileName, const std::vector<std::string>& SliceFiles, TCallback Callback,
            bool IgnoreErrors);
  bool IgnoreErrors() const { return IgnoreErrorsCB->isChecked(); }
  bool Valid() const { return FValid; }
  const std::vector<std::string>& SliceFiles() const { return FSliceFiles; }

  void AddButtonClick();
  void RemoveButtonClick();
  void LocateButtonClick();
  void FocusChanged();

  QLabel* TopLabel;
  QLabel* wImage;
  QLabel* ErrorLabel;
  QLabel* WhatToDoLabel;
  QTreeWidget* SlicesList;
  QPushButton* AddButton;
  QPushButton* RemoveButton;
  QPushButton* LocateButton;
  QCheckBox* IgnoreErrorsCB;

private:
  void Rerun();
  int FocusedSlice() const;

  std::string FFileName;
  std::vector<std::string> FSliceFiles;
  std::vector<bool> FHeaderRead;
  TCallback FCallback;
  bool FValid = false;
};

}  // namespace kw::drisket
