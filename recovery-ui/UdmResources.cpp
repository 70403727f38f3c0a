/*
 * Draws pictures from the SVG assets compiled into the module and keeps one shared object of image
 * lists, some filled from the same assets. The picture functions render anew at each call and need
 * no instance of that object. It is made at the first dmResources call with the application as its
 * owner, and goes with the application or earlier through FreeDmResources.
 */
#include "recovery-ui/UdmResources.h"

#include <QCoreApplication>
#include <QIcon>
#include <QPainter>

#include "recovery-ui/UdmCommon.h"

// Stands outside the namespaces because Q_INIT_RESOURCE cannot be used inside one; the static runs
// it once however many pictures are drawn.
static void InitDrisketResources() {
  static const bool Done = [] {
    Q_INIT_RESOURCE(drisket);
    return true;
  }();
  (void)Done;
}

namespace kw::drisket {

namespace {

TdmResources* gResources = nullptr;

QImage Render(const char* Name, int W, int H) {
  InitDrisketResources();
  const QIcon Icon(QStringLiteral(":/drisket/assets/%1.svg").arg(QLatin1String(Name)));
  return Icon.pixmap(W, H).toImage();
}

}  // namespace

QPixmap AssetPicture(const char* Name, int W, int H) {
  InitDrisketResources();
  const QString Path = QStringLiteral(":/drisket/assets/%1.svg").arg(QLatin1String(Name));
  // Without a positive width and height the picture loads at the SVG's own default size.
  if (W <= 0 || H <= 0) return QPixmap(Path);
  return QIcon(Path).pixmap(W, H);
}

QPixmap DevicePicture(int ImageKind, int Size) {
  // Folds the variants onto the plain kind: 24 (22 + 2) gives 2, removable. A negative remainder
  // matches no case and keeps the hard disk.
  ImageKind %= DISK_IMG_SELECTED_OFFSET;
  const char* Name = "hdd";
  const char* Badge = nullptr;
  switch (ImageKind) {
    case DISK_IMG_HDD: Name = "hdd"; break;
    case DISK_IMG_DISKIMAGE: Name = "diskimage"; break;
    case DISK_IMG_REMOVABLE: Name = "removable"; break;
    case DISK_IMG_SESSION: case DISK_IMG_SESSION_FR: Name = "session"; break;
    case DISK_IMG_LOGICAL: Name = "logical"; break;
    case DISK_IMG_USER: Name = "virtual"; break;
    case DISK_IMG_LOST: Name = "lost"; break;
    case DISK_IMG_DISKCOPY: Name = "diskcopy"; break;
    case DISK_IMG_DISKCPY_LOGICAL: Name = "logical"; Badge = "diskcopy"; break;
    case DISK_IMG_DISKIMG_LOGICAL: Name = "logical"; Badge = "diskimage"; break;
    default: break;
  }
  QPixmap P = AssetPicture(Name, Size, Size);
  if (Badge) {
    QPainter G(&P);
    // The badge covers the lower left quarter: for Size 40 it is 20 x 20, drawn at (0, 20).
    const int B = Size / 2;
    G.drawPixmap(0, Size - B, AssetPicture(Badge, B, B));
  }
  return P;
}

TdmResources::TdmResources(QObject* Owner) : QObject(Owner) {
  setObjectName(QStringLiteral("dmResources"));
  ilKWOverlays = new TCustomImageList(16, 16, this);
  ilKWOverlays->setObjectName(QStringLiteral("ilKWOverlays"));
  for (const char* N : {"overlay-deleted", "overlay-lostfolder", "overlay-rawroot", "overlay-lostfile"})
    ilKWOverlays->Add(Render(N, 16, 16));
  ilKWFilesStates = new TCustomImageList(16, 16, this);
  ilKWFilesStates->setObjectName(QStringLiteral("ilKWFilesStates"));
  QImage Empty(16, 16, QImage::Format_ARGB32);
  Empty.fill(Qt::transparent);
  // The blank goes in ahead of the state pictures, so state-good comes second.
  ilKWFilesStates->Add(Empty);
  for (const char* N : {"state-good", "state-average", "state-poor", "state-bad"}) ilKWFilesStates->Add(Render(N, 16, 16));
  JvPicClipNoPreview = Render("nopreview", 96, 96);
  auto MakeList = [this](const char* Name, TqmSysImageListIconSize Size, bool Overlays) {
    auto* L = new TqmSysImageList(this);
    L->setObjectName(QLatin1String(Name));
    L->SetIconSize(Size);
    if (Overlays) L->SetAdditionalImages(ilKWOverlays);
    return L;
  };
  qmSysImageListSmall = MakeList("qmSysImageListSmall", ilSmallIcons, true);
  qmSysImageListLarge = MakeList("qmSysImageListLarge", ilLargeIcons, false);
  qmSysImageListExtraLarge = MakeList("qmSysImageListExtraLarge", ilExtraLargeIcons, true);
}

TdmResources::~TdmResources() {
  // The application may delete the object first; clearing the pointer keeps FreeDmResources from
  // deleting it again.
  if (gResources == this) gResources = nullptr;
}

TdmResources* dmResources() {
  if (!gResources) gResources = new TdmResources(QCoreApplication::instance());
  return gResources;
}

void FreeDmResources() {
  delete gResources;
  gResources = nullptr;
}

}  // namespace kw::drisket
