/*
 * Exercises the system image list through one fixture: a file name leads to its extension, the
 * extension to a file type, and the type to an image index fetched on first use. Indexes 0 to 3
 * are the special images, and what is fetched or copied later starts at 4. A new icon size takes
 * the list back to those four, so type indexes have to be asked for again. The icons come from a
 * desktop theme, which the fixture picks if none is set.
 */
#include <gtest/gtest.h>

#include <QIcon>

#include "controls/qmSysImageList.h"

using namespace kw;

namespace {

class SysImageList : public testing::Test {
 protected:
  // The list member is constructed before SetUp runs, so the theme chosen here serves the icons
  // looked up afterwards.
  void SetUp() override {
    // No desktop session on the offscreen platform: the installed theme stands in for the desktop's.
    if (QIcon::themeName().isEmpty()) {
      QIcon::setThemeSearchPaths(QIcon::themeSearchPaths() << QStringLiteral("/usr/share/icons"));
      QIcon::setThemeName(QStringLiteral("Adwaita"));
    }
  }
  TqmSysImageList list;
};

// Compares exactly, dot and case included, and returns the first matching type, or -1.
int TypeOfExtension(const TqmSysImageList& list, const QString& ext) {
  for (int i = 0; i < list.GetFileTypesCount(); ++i)
    for (int e = 0; e < list.GetFileTypeExtensionsCount(i); ++e) {
      QString x;
      list.GetFileTypeExtension(i, e, x);
      if (x == ext) return i;
    }
  return -1;
}

}  // namespace

TEST_F(SysImageList, ExtensionsOfOneDescriptionFormOneTypeWithOneIcon) {
  const int jpg = TypeOfExtension(list, ".jpg");
  ASSERT_GE(jpg, 0);
  EXPECT_EQ(TypeOfExtension(list, ".jpeg"), jpg);
  QString a, b;
  list.FileTypeByName("photo.jpg", a);
  list.FileTypeByName("/some.dir/PHOTO.JPEG", b);
  EXPECT_FALSE(a.isEmpty());
  EXPECT_EQ(a, b);
  // Taken before the first image lookup: photo.jpg adds one image and x.JPEG reuses it, so the
  // count grows by one.
  const int count = list.Count();
  const int image = list.FileImageByName("photo.jpg");
  ASSERT_GE(image, 4);  // after the four special images
  EXPECT_EQ(list.FileImageByName("x.JPEG"), image);
  EXPECT_EQ(list.Count(), count + 1);  // fetched once per type
  EXPECT_EQ(list.Image(image).width(), 16);
}

TEST_F(SysImageList, TypesAreInDescriptionOrder) {
  ASSERT_GT(list.GetFileTypesCount(), 10);
  QString prev, cur;
  list.GetFileType(0, prev);
  for (int i = 1; i < list.GetFileTypesCount(); ++i) {
    list.GetFileType(i, cur);
    EXPECT_LE(prev.compare(cur, Qt::CaseInsensitive), 0) << prev.toStdString() << " / " << cur.toStdString();
    prev = cur;
  }
}

TEST_F(SysImageList, UnknownOrMissingExtensionGetsTheUnknownFileImage) {
  for (int k = 0; k < 4; ++k) EXPECT_EQ(list.SpecialImage(k), k);
  for (const char* name : {"README", "file.gmncvsgs", "dir.d/noext"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(list.FileImageByName(name), list.SpecialImage(3));
    // Starts non-empty so that the check below shows the call clearing it.
    QString description = "x";
    list.FileTypeByName(name, description);
    EXPECT_TRUE(description.isEmpty());
  }
  EXPECT_EQ(list.SpecialImage(4), -1);
}

TEST_F(SysImageList, NewIconSizeFetchesTypeIconsAgain) {
  const int small = list.FileImageByName("a.png");
  ASSERT_GE(small, 0);
  list.SetIconSize(ilLargeIcons);
  EXPECT_EQ(list.Count(), 4);
  const int large = list.FileImageByName("a.png");
  ASSERT_GE(large, 0);
  EXPECT_EQ(list.Image(large).width(), 32);
  list.SetIconSize(ilExtraLargeIcons);
  EXPECT_EQ(list.Image(list.FileImageByName("a.png")).height(), 48);
}

TEST_F(SysImageList, AdditionalImagesAreCopiedBottomLeftWithTheBackgroundSeeThrough) {
  TCustomImageList marks(8, 8);
  QImage red(8, 8, QImage::Format_ARGB32);
  red.fill(Qt::red);
  marks.Add(red);
  marks.Add(red);
  list.SetTransparentColor(QColor(255, 0, 255));
  list.SetAdditionalImages(&marks);
  EXPECT_EQ(list.AdditionalImageIndex(0), 4);
  EXPECT_EQ(list.AdditionalImageIndex(1), 5);
  EXPECT_EQ(list.AdditionalImageIndex(-1), -1);
  EXPECT_EQ(list.AdditionalImageIndex(2), -1);
  const QImage img = list.Image(4).convertToFormat(QImage::Format_ARGB32);
  // The 8x8 mark fills columns 0 to 7 and rows 8 to 15 of the 16x16 image: (0, 15) and (7, 8) are
  // two of its corners, and (0, 7) lies just above it.
  EXPECT_EQ(img.pixelColor(0, 15), QColor(Qt::red));
  EXPECT_EQ(img.pixelColor(7, 8), QColor(Qt::red));
  EXPECT_EQ(img.pixelColor(15, 0).alpha(), 0);
  EXPECT_EQ(img.pixelColor(0, 7).alpha(), 0);
  // A change of the other list rebuilds the copies.
  marks.Add(red);
  EXPECT_EQ(list.AdditionalImageIndex(2), 6);
}
