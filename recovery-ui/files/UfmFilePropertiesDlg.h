// The "Properties" dialog of a found file, folder or volume root: a file manager's summary on the first
// page, and on "Advanced" everything the engine knows (attributes, crosslinks, data streams with their
// run lists, folder counters, volume parameters), from where a stream opens in the viewer and a search
// for the files sharing clusters with the file starts.
#pragma once

#include <QDialog>

#include <functional>
#include <memory>

#include "engine/files/KWFiles.h"
#include "recovery-ui/KWModuleIds.h"
#include "recovery-ui/pagebase/UfmBaseDlg.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTabWidget;
class QTreeWidget;
class QTreeWidgetItem;

namespace kw {
class TDrives;
}

namespace kw::drisket {

class TfmFilePropertiesDlg;

// Where the dialog reads the source device: Open gives a new stream over it (none when the device is not
// there), DeviceName names it when it is missing.
struct TPropertiesSource {
  int ModuleId = miLostPartitions;
  std::function<std::unique_ptr<TStream64>()> OpenDevice;
  Cardinal SectorSize = 512;
  QString DeviceName;
  // The model's device flag: volume rows marked for it are left out while it is set.
  bool DeviceFlag = false;
  // The device in the engine's device tree, whose properties a volume root shows; none when it is gone.
  TDrives* Drives = nullptr;
  Integer DeviceIndex = -1;
};

using TFindCrosslinksEvent = std::function<void(TfmFilePropertiesDlg* Dialog, TSL_File* File, bool& CloseDialog)>;

class TfmFilePropertiesDlg : public TfmBaseDlg {
  Q_OBJECT

public:
  TfmFilePropertiesDlg(TStaticLeaf* Item, TPropertiesSource Source, QWidget* Parent = nullptr);

  void FillProperties();
  void FillInspector();
  void ShowAdvanced();
  void SelectInspectorItem(QTreeWidgetItem* Item);
  void ShowDataStreamButtonClick();
  void FindCrosslinksButtonClick();

  QTabWidget* TrPageControl1;
  QWidget* PropTabSheet;
  QWidget* AdvTabSheet;
  QLabel* Image1;
  QLineEdit* FileNameEdit;
  QLabel* FileTypeLabel;
  QLineEdit* LocationEdit;
  QLabel* SizeLabel;
  QLabel* ContainsLabel;
  QLabel* ContainsDelLabel;
  QLabel* ContainsLostLabel;
  QLabel* CreatedAtLabel;
  QLabel* ModifiedAtLabel;
  QLabel* AccessedAtLabel;
  QLabel* AttributesLabel;
  QLabel* FileStateLabel;
  QCheckBox* cbDeleted;
  QCheckBox* cbLost;
  QCheckBox* cbEncrypted;
  QCheckBox* cbCompressed;
  QCheckBox* cbCorrupted;
  QCheckBox* cbCrosslinked;
  QCheckBox* cbCrosslinkedDel;
  QCheckBox* cbCrosslinkedLost;
  QTreeWidget* JvInspector;
  QPushButton* FindCrosslinksButton;
  QPushButton* ShowDataStreamButton;
  QPushButton* OkButton;
  QPushButton* CancelButton;
  int ShowDataStreamTag = -1;

  TFindCrosslinksEvent OnFindCrosslinks;

protected:
  // Opens a viewer (owned by the dialog) on the stream Show Data Stream took from the device.
  virtual void ShowStream(std::unique_ptr<TStream64> Stream, const QString& Caption);

private:
  friend class TFilePropertiesDlgTestAccess;

  void AttributeClicked(QCheckBox* Box, int Tag);
  bool AttributeValue(int Tag) const;
  void FillFileRows(QTreeWidgetItem* Top, TSL_File* File);
  void FillFolderRows(QTreeWidgetItem* Top, TST_Folder* Folder);
  void FillVolumeRows(TSR_Volume* Volume);

  TStaticLeaf* FItem;
  TPropertiesSource FSource;
  bool FInspectorFilled = false;
};

// Opens the dialog for Item window-modal over Parent and returns at once; it goes when it closes.
TfmFilePropertiesDlg* OpenFilePropertiesDlg(TStaticLeaf* Item, const TPropertiesSource& Source,
                                            const TFindCrosslinksEvent& OnFind, QWidget* Parent);

// Texts of the rows: "###,###,###,###,###,##0 bytes", the inspector's time, the Properties page's time.
QString BytesText(Int64 N);
QString InspectorTime(TDateTime T);
QString PropertiesTime(TDateTime T);
// A Finder type or creator code: 8 hexadecimal digits and its four bytes in memory order, quoted.
QString FinderCodeText(Cardinal Code);

}  // namespace kw::drisket
