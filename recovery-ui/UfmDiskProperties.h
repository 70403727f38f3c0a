// Everything the device layer knows about one device, as nested categories of a property list: geometry,
// identifiers, dynamic-disk and fault-tolerant set structure, adapter facts, image slices and disk copies.
// It only displays.
#pragma once

#include <QLabel>
#include <QPushButton>
#include <QString>
#include <QTreeWidget>

#include "recovery-ui/UfmBaseDlg.h"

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
// The picture kind (DISK_IMG_*) of a device.
int DevicePictureKind(const TDrives& Drives, int DeviceIndex);
// A GUID in the registry form: {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}.
QString GUIDText(const void* Guid16);
void ShowDiskProperties(TDrives* Drives, int DeviceIndex, QWidget* Parent = nullptr);

}  // namespace kw::drisket
