// Everything the device layer knows about one device, as nested categories of a property list: geometry,
// identifiers, dynamic-disk and fault-tolerant set structure, adapter facts, image slices and disk copies.
// It only displays.
#pragma once

#include <QLabel>
#include <QPushButton>
#include <QString>
#include <QTreeWidget>

#include <cstdint>

#include "recovery-ui/pagebase/UfmBaseDlg.h"

namespace kw {
class TDrives;
class TStaticLeaf;
}  // namespace kw

namespace kw::drisket {

class TfmDiskProperties : public TfmBaseDlg {
  Q_OBJECT

public:
  explicit TfmDiskProperties(QWidget* Parent = nullptr);
  void Fill(TDrives* Drives, int DeviceIndex);

  QLabel* Image;
  QLabel* DescriptionLabel;
  QTreeWidget* JvInspector;
  QPushButton* OkButton;
  QPushButton* CancelButton;
};

// Adds the categories of a device node under Parent (the list's root when null).
void FillDeviceProperties(QTreeWidget* Inspector, QTreeWidgetItem* Parent, TDrives* Drives, bool TopLevel,
                          TStaticLeaf* Node);
// The device's category under Category, as the other dialogs show a device.
void AddDeviceRows(QTreeWidget* Inspector, QTreeWidgetItem* Category, TDrives* Drives, bool TopLevel,
                   TStaticLeaf* Device);
// Texts of the dynamic-disk component types and the fault-tolerant set's states and types.
QString LDMComponentTypeText(unsigned char Type);
QString NT4MemberStateText(uint32_t State);
QString NT4VolumeTypeText(uint32_t Type);
QString NT4VolumeStateText(uint32_t State);
// The picture kind (DISK_IMG_*) of a device.
int DevicePictureKind(const TDrives& Drives, int DeviceIndex);
// A GUID in the registry form: {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}.
QString GUIDText(const void* Guid16);
// Opens the dialog window-modal over Parent and returns at once; it shows the rows as they were when it opened.
void ShowDiskProperties(TDrives* Drives, int DeviceIndex, QWidget* Parent = nullptr);

}  // namespace kw::drisket
