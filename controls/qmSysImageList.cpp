/*
 * Keeps file-type icons in one image list and hands out their indexes. The type table is built
 * once, in the constructor, from the MIME database; a file name is mapped to a type through a
 * sorted extension index, and the type's icon is added when it is first asked for. A change of
 * size, transparent colour or second list empties the images and rebuilds them, so an index
 * obtained earlier must be asked for again afterwards.
 */
#include "controls/qmSysImageList.h"

#include <QFileIconProvider>
#include <QIcon>
#include <QMimeDatabase>
#include <QPainter>

#include <algorithm>

namespace kw {

namespace {

// The extension with its dot, after the last dot of the last path element; empty without one.
QString ExtractFileExt(const QString& fileName) {
  const int slash = static_cast<int>(fileName.lastIndexOf(QLatin1Char('/')));
  const int dot = static_cast<int>(fileName.lastIndexOf(QLatin1Char('.')));
  // In a.b/c the dot at 1 comes before the slash at 3, so there is no extension; with neither,
  // both are -1 and the result is empty too.
  return dot > slash ? fileName.mid(dot) : QString();
}

bool ExtensionLess(const std::pair<QString, int>& a, const QString& b) {
  return a.first.compare(b, Qt::CaseInsensitive) < 0;
}

}  // namespace

TqmSysImageList::TqmSysImageList(QObject* parent) : TCustomImageList(16, 16, parent) {
  UpdateFileTypesList();
  RefreshImages();
}

TqmSysImageList::~TqmSysImageList() { disconnect(FAdditionalLink); }

void TqmSysImageList::UpdateFileTypesList() {
  FFileTypes.clear();
  FExtensionIndex.clear();
  // Each known extension paired with the description of its type.
  QVector<std::pair<QString, QString>> pairs;
  const QMimeDatabase db;
  for (const QMimeType& type : db.allMimeTypes()) {
    const QString description = type.comment();
    if (description.isEmpty()) continue;
    for (const QString& suffix : type.suffixes())
      if (!suffix.isEmpty()) pairs.push_back({description, QLatin1Char('.') + suffix});
  }
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) {
    return a.first.compare(b.first, Qt::CaseInsensitive) < 0;
  });
  for (int i = 0; i < pairs.size(); ++i) {
    // Each change of description opens a new type, so MIME types that share a description can
    // share an entry. The pairs (Image, .jpg), (Image, .png), (Text, .txt) give types 0 and 1,
    // with .jpg and .png on 0 and .txt on 1.
    if (i == 0 || pairs[i].first != pairs[i - 1].first) FFileTypes.push_back(TFileType{pairs[i].first, {}, -1});
    FFileTypes.back().Extensions.push_back(pairs[i].second);
    FExtensionIndex.push_back({pairs[i].second.toLower(), static_cast<int>(FFileTypes.size()) - 1});
  }
  // Stable: an extension that several types claim belongs to the first of them.
  std::stable_sort(FExtensionIndex.begin(), FExtensionIndex.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
}

int TqmSysImageList::FindType(const QString& fileName) const {
  const QString ext = ExtractFileExt(fileName).toLower();
  if (ext.isEmpty()) return -1;
  // lower_bound stops at the first of several equal extensions, which is the one the stable sort
  // left there for the earliest type.
  const auto it = std::lower_bound(FExtensionIndex.begin(), FExtensionIndex.end(), ext, ExtensionLess);
  if (it == FExtensionIndex.end() || it->first != ext) return -1;
  return it->second;
}

int TqmSysImageList::FileImageByName(const QString& fileName) {
  const int type = FindType(fileName);
  return type < 0 ? SpecialImage(3) : GetFileTypeImage(type);
}

void TqmSysImageList::FileTypeByName(const QString& fileName, QString& description) const {
  const int type = FindType(fileName);
  description = type < 0 ? QString() : FFileTypes[type].Description;
}

void TqmSysImageList::GetFileType(int index, QString& description) const {
  description = FFileTypes[index].Description;
}

int TqmSysImageList::GetFileTypeExtensionsCount(int index) const {
  return static_cast<int>(FFileTypes[index].Extensions.size());
}

void TqmSysImageList::GetFileTypeExtension(int index, int extIndex, QString& extension) const {
  extension = FFileTypes[index].Extensions[extIndex];
}

int TqmSysImageList::AppendIcon(const QIcon& icon, QIcon::Mode mode, QIcon::State state) {
  if (icon.isNull()) return -1;
  const QImage image = icon.pixmap(QSize(Width(), Height()), mode, state).toImage();
  if (image.isNull()) return -1;
  return Add(image);
}

int TqmSysImageList::GetFileTypeImage(int index) {
  if (index < 0 || index >= FFileTypes.size()) return -1;
  TFileType& type = FFileTypes[index];
  // A failed fetch leaves -1, so it is tried again on the next call instead of being remembered.
  if (type.ImageIndex >= 0) return type.ImageIndex;
  // The icon of the type's first extension, as the file need not exist.
  const QMimeType mime =
      QMimeDatabase().mimeTypeForFile(QStringLiteral("x") + type.Extensions.value(0), QMimeDatabase::MatchExtension);
  QIcon icon = QIcon::fromTheme(mime.iconName());
  if (icon.isNull()) icon = QIcon::fromTheme(mime.genericIconName());
  type.ImageIndex = AppendIcon(icon);
  return type.ImageIndex;
}

int TqmSysImageList::SpecialImage(int kind) const { return kind >= 0 && kind < 4 ? FSpecialImages[kind] : -1; }

int TqmSysImageList::AdditionalImageIndex(int index) const { return FAdditionalIndexes.value(index, -1); }

void TqmSysImageList::SetIconSize(TqmSysImageListIconSize value) {
  if (value == FIconSize) return;
  FIconSize = value;
  RefreshImages();
}

void TqmSysImageList::SetTransparentColor(const QColor& value) {
  if (value == FTransparentColor) return;
  FTransparentColor = value;
  RefreshImages();
}

void TqmSysImageList::SetAdditionalImages(TCustomImageList* value) {
  // With itself as the source, RefreshImages would loop over a list that its own Add calls keep
  // lengthening.
  if (value == this) return;
  disconnect(FAdditionalLink);
  FAdditionalImages = value;
  if (value) FAdditionalLink = connect(value, &TCustomImageList::Changed, this, [this] { RefreshImages(); });
  RefreshImages();
}

void TqmSysImageList::RefreshImages() {
  const int size = FIconSize == ilSmallIcons ? 16 : FIconSize == ilLargeIcons ? 32 : 48;
  // The size comes first because AppendIcon renders at the list's current width and height. Clear
  // then makes the stored indexes stale, and the rest of the method renews or resets them.
  SetSize(size, size);
  Clear();
  const QFileIconProvider provider;
  FSpecialImages[0] = AppendIcon(provider.icon(QFileIconProvider::Drive));
  FSpecialImages[1] = AppendIcon(provider.icon(QFileIconProvider::Folder));
  const QIcon open = QIcon::fromTheme(QStringLiteral("folder-open"));
  FSpecialImages[2] = open.isNull() ? AppendIcon(provider.icon(QFileIconProvider::Folder), QIcon::Normal, QIcon::On)
                                    : AppendIcon(open);
  const QMimeType unknown = QMimeDatabase().mimeTypeForName(QStringLiteral("application/octet-stream"));
  QIcon unknownIcon = QIcon::fromTheme(unknown.iconName());
  if (unknownIcon.isNull()) unknownIcon = provider.icon(QFileIconProvider::File);
  FSpecialImages[3] = AppendIcon(unknownIcon);

  FAdditionalIndexes.clear();
  if (TCustomImageList* other = FAdditionalImages) {
    // One entry per source image, in order, lets AdditionalImageIndex find image i of the second
    // list at position i.
    for (int i = 0; i < other->Count(); ++i) {
      if (other->Width() == Width() && other->Height() == Height()) {
        FAdditionalIndexes.push_back(Add(other->Image(i)));
        continue;
      }
      // Another size: bottom-left aligned on this list's size, the background colour see-through.
      QImage canvas(Width(), Height(), QImage::Format_RGB32);
      canvas.fill(FTransparentColor);
      {
        QPainter p(&canvas);
        // With a 32-pixel list and 16-pixel marks, y is 32 - 16 = 16, so the mark fills rows 16 to
        // 31 at the left edge.
        other->Draw(p, 0, Height() - other->Height(), i);
      }
      // The background colour becomes see-through.
      QImage image = canvas.convertToFormat(QImage::Format_ARGB32);
      // Both sides get full alpha before the compare, so only the colour counts. A picture pixel
      // that happens to have the background colour is cleared as well, so the colour should be one
      // the marks do not need.
      const QRgb key = FTransparentColor.rgb();
      for (int y = 0; y < image.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x)
          if ((line[x] | 0xff000000u) == (key | 0xff000000u)) line[x] = 0;
      }
      FAdditionalIndexes.push_back(Add(image));
    }
  }
  // Clear dropped the type icons, so the old numbers would now point at other images or none; -1
  // makes GetFileTypeImage fetch them again at the new size.
  for (TFileType& type : FFileTypes) type.ImageIndex = -1;
}

}  // namespace kw
