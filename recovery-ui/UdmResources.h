// The recovery module's shared pictures: the system image lists of three sizes with the module's overlay
// marks appended, the file state pictures, the picture of an undecodable picture, and the device pictures
// of the device lists and dialogs. One instance per process, owned by the application.
#pragma once

#include <QImage>
#include <QObject>
#include <QPixmap>

#include "controls/qmSysImageList.h"

namespace kw::drisket {

class TdmResources : public QObject {
  Q_OBJECT

public:
  explicit TdmResources(QObject* Owner = nullptr);
  ~TdmResources() override;

  TqmSysImageList* qmSysImageListSmall;
  TqmSysImageList* qmSysImageListLarge;
  TqmSysImageList* qmSysImageListExtraLarge;
  // 0 deleted mark, 1 lost-folder mark, 2 raw-root picture, 3 lost-or-raw-file mark.
  TCustomImageList* ilKWOverlays;
  // File state pictures; index 0 stays empty so that states 1 to 4 index them directly.
  TCustomImageList* ilKWFilesStates;
  QImage JvPicClipNoPreview;
};

// The module's instance, made at the first use.
TdmResources* dmResources();
void FreeDmResources();

// A picture of a device kind (the DISK_IMG_* numbers) at Size pixels; a selected row's variant is the
// same picture, the list paints the selection under it.
QPixmap DevicePicture(int ImageKind, int Size = 40);
// A picture of the module's assets at its own size, or scaled to W by H.
QPixmap AssetPicture(const char* Name, int W = 0, int H = 0);

}  // namespace kw::drisket
