#pragma once
// An image list of file-type icons: one icon per known file type (fetched on first use), four
// special icons and a copy of an optional second list (overlay marks). It also knows the file types
// themselves, so that file lists can show a type name and an icon for any file name.
// On Linux the types and their descriptions come from the shared MIME database and the icons from
// the desktop's icon theme.
#include <QColor>
#include <QIcon>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVector>

#include <utility>

#include "controls/KWGraphics.h"

namespace kw {

enum TqmSysImageListIconSize { ilSmallIcons, ilLargeIcons, ilExtraLargeIcons };

struct TFileType {
  QString Description;
  QStringList Extensions;  // each with its leading dot
  int ImageIndex = -1;     // -1 until fetched
};

class TqmSysImageList : public TCustomImageList {
  Q_OBJECT
 public:
  explicit TqmSysImageList(QObject* parent = nullptr);
  ~TqmSysImageList() override;

  TqmSysImageListIconSize IconSize() const { return FIconSize; }
  void SetIconSize(TqmSysImageListIconSize value);
  TCustomImageList* AdditionalImages() const { return FAdditionalImages; }
  void SetAdditionalImages(TCustomImageList* value);
  QColor TransparentColor() const { return FTransparentColor; }
  void SetTransparentColor(const QColor& value);

  int FileImageByName(const QString& fileName);
  void FileTypeByName(const QString& fileName, QString& description) const;
  int GetFileTypesCount() const { return static_cast<int>(FFileTypes.size()); }
  void GetFileType(int index, QString& description) const;
  int GetFileTypeExtensionsCount(int index) const;
  void GetFileTypeExtension(int index, int extIndex, QString& extension) const;
  int GetFileTypeImage(int index);
  // 0 root of the system drive, 1 closed folder, 2 open folder, 3 file of an unknown type.
  int SpecialImage(int kind) const;
  int AdditionalImageIndex(int index) const;
  void Refresh() { RefreshImages(); }

 private:
  void UpdateFileTypesList();
  void RefreshImages();
  int AppendIcon(const QIcon& icon, QIcon::Mode mode = QIcon::Normal, QIcon::State state = QIcon::Off);
  int FindType(const QString& fileName) const;

  TqmSysImageListIconSize FIconSize = ilSmallIcons;
  QPointer<TCustomImageList> FAdditionalImages;
  QMetaObject::Connection FAdditionalLink;
  QColor FTransparentColor = QColor(0, 0, 0);
  QVector<TFileType> FFileTypes;
  // Lower-case extension with its dot -> position of its file type, sorted by extension.
  QVector<std::pair<QString, int>> FExtensionIndex;
  int FSpecialImages[4] = {-1, -1, -1, -1};
  QVector<int> FAdditionalIndexes;
};

}  // namespace kw
