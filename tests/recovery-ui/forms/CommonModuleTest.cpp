// The page base, the dialog base and the shared module: time-left and size texts, the shared styles and
// image lists, the list header's look and the page's deferred release.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QLocale>
#include <QPainter>
#include <QPointer>
#include <QTreeWidget>
#include <QTreeWidgetItem>

#include <cmath>
#include <limits>
#include <set>
#include <vector>

#include "recovery-ui/KWDisplayTexts.h"
#include "recovery-ui/UdmCommon.h"
#include "recovery-ui/pagebase/UfmBaseDlg.h"
#include "recovery-ui/pagebase/UfrBaseFrame.h"

namespace {

using namespace kw;

// Checks the helpers, styles and base widgets that the recovery pages share by their visible
// results: texts, sizes, item flags and painted pixels. Several tests change process-wide state
// and put it back, as the clock here does: it installs a tick source that reads its own member, so
// it must stay alive and unmoved while texts are made, and its destructor removes the source
// again. The picture and style tests read one shared module object and leave it as it is, while
// the widget tests need the Qt application for painting and deferred deletion.
struct TFixedClock {
  explicit TFixedClock(uint32_t Now) {
    SetTickCountSource([this] { return Tick; });
    Tick = Now;
  }
  ~TFixedClock() { SetTickCountSource(nullptr); }
  uint32_t Tick;
};

TEST(CommonModule, TimeLeftText) {
  struct Row {
    uint32_t Start, Now;
    double Progress;
    const char* Want;
  };
  const double NaN = std::numeric_limits<double>::quiet_NaN();
  // The expected value is elapsed * (1 - progress) / progress: 10000 ms at 0.5 leaves 10 s, and
  // 3723000 ms at 0.5 leaves 3723 s, which is 01:02:03. A progress of zero, above one or NaN gives
  // no estimate, and neither do the first 4000 ms, with that limit included.
  const Row Rows[] = {
      {0, 3999, 0.5, "Estimated Time Left: calculating..."},
      {0, 4000, 0.5, "Estimated Time Left: calculating..."},
      {0, 10000, 0.5, "Estimated Time Left: 00:00:10"},
      {0, 5000, 1.0, "Estimated Time Left: 00:00:00"},
      {0, 5000, 0.0, "Estimated Time Left: calculating..."},
      {0, 5000, 1.5, "Estimated Time Left: calculating..."},
      {0, 5000, NaN, "Estimated Time Left: calculating..."},  // a report without a total
      {0, 9000, 0.75, "Estimated Time Left: 00:00:03"},      // 2.999.. s rounds up
      {0, 3723000, 0.5, "Estimated Time Left: 01:02:03"},
      {0, 360000000, 0.5, "Estimated Time Left: 100:00:00"},  // the tens of hours shown as a number
      {0xFFFFF000u, 0x00001710u, 0.5, "Estimated Time Left: 00:00:10"},  // the tick count wrapped
  };
  for (const Row& R : Rows) {
    TFixedClock Clock(R.Now);
    // The start tick may be larger than the current one. Unsigned subtraction still gives the
    // elapsed time: 0x00001710 - 0xFFFFF000 wraps to 0x2710, which is 10000 ms.
    EXPECT_EQ(EstimatedTimeLeftText(R.Start, R.Progress).toStdString(), R.Want)
        << R.Now - R.Start << " ms, " << R.Progress;
  }
}

TEST(CommonModule, KilobytesAndYesNo) {
  struct Row {
    QLocale::Language Language;
    QLocale::Territory Territory;
    double Size;
    const char* Want;
  };
  // A Kb is 1000 bytes here. Below 1000 bytes the text has up to two decimals without trailing
  // zeros (123 gives 0.12, 999 rounds to 1); from 1000 on it is a whole number, so 1500 gives 2.
  // Separators follow the default locale, hence the German rows.
  const Row Rows[] = {
      {QLocale::English, QLocale::UnitedStates, 0, "0 Kb"},
      {QLocale::English, QLocale::UnitedStates, 500, "0.5 Kb"},
      {QLocale::English, QLocale::UnitedStates, 123, "0.12 Kb"},
      {QLocale::English, QLocale::UnitedStates, 999, "1 Kb"},  // 0.999 at two decimals
      {QLocale::English, QLocale::UnitedStates, 1000, "1 Kb"},
      {QLocale::English, QLocale::UnitedStates, 1500, "2 Kb"},
      {QLocale::English, QLocale::UnitedStates, 1234567, "1,235 Kb"},
      {QLocale::English, QLocale::UnitedStates, 5000000000000.0, "5,000,000,000 Kb"},
      {QLocale::German, QLocale::Germany, 1234567, "1.235 Kb"},
      {QLocale::German, QLocale::Germany, 500, "0,5 Kb"},
  };
  // A default-constructed QLocale is a copy of the current default. It is put back after the loop
  // so that later tests do not format numbers the German way.
  const QLocale Saved;
  for (const Row& R : Rows) {
    QLocale::setDefault(QLocale(R.Language, R.Territory));
    EXPECT_EQ(FormatKilobytes(R.Size).toStdString(), R.Want) << R.Size;
  }
  QLocale::setDefault(Saved);
  EXPECT_EQ(BoolToYesNo(true), "Yes");
  EXPECT_EQ(BoolToYesNo(false), "No");
  EXPECT_EQ(BoolToYesDash(true), "Yes");
  EXPECT_EQ(BoolToYesDash(false), "-");
}

TEST(CommonModule, SharedStylesAndImageLists) {
  TdmCommon* C = dmCommon();
  // The returned pointer is shared, not made for each call; the styles and lists compared below by
  // address rely on that.
  ASSERT_EQ(C, dmCommon());  // one per module
  struct StyleRow {
    TqmButtonStyle* Style;
    int Faces, W, H, CX, CY;
    TCustomImageList* Images;
  };
  // Image lists are compared by pointer: styles that name the same list must share the one object,
  // and nullptr means that the style draws no glyphs.
  const StyleRow Styles[] = {
      {C->ButtonStyle, 7, 28, 28, 14, 16, C->ButtonsImages},
      {C->ButtonsBoldStyle, 7, 28, 28, 14, 16, C->ButtonsImages},
      {C->ProgressBarStyle, 2, 8, 23, 4, 4, nullptr},
      {C->PageControlPageArea, 1, 9, 9, 4, 4, nullptr},
      {C->PageControlInactiveTab, 3, 13, 19, 6, 17, nullptr},
      {C->PageControlActiveTab, 1, 13, 22, 6, 21, nullptr},
      {C->PageControlScroll, 5, 23, 23, 11, 11, nullptr},
      {C->MinorButtonsStyle, 5, 22, 22, 11, 11, C->ilFilesToolBarNormal},
      {C->MinorButtonStyleDropDown, 5, 18, 22, 9, 11, C->ilFilesToolBarNormal},
      {C->MinorButtonStyleDropDownArrow, 5, 8, 22, 4, 11, C->DropDownImageList},
  };
  for (const StyleRow& R : Styles) {
    SCOPED_TRACE(R.Style->objectName().toStdString());
    EXPECT_EQ(R.Style->FacesCount(), R.Faces);
    EXPECT_EQ(R.Style->FaceWidth(), R.W);
    EXPECT_EQ(R.Style->FaceHeight(), R.H);
    EXPECT_EQ(R.Style->Center().X(), R.CX);
    EXPECT_EQ(R.Style->Center().Y(), R.CY);
    EXPECT_EQ(R.Style->Images(), R.Images);
    // An invalid colour stands for no text shadow.
    EXPECT_FALSE(R.Style->FontShadowColor().isValid());
  }
  EXPECT_EQ(C->ButtonStyle->HotImages(), C->ButtonsImagesHot);
  EXPECT_EQ(C->ButtonStyle->DisabledImages(), C->ButtonsImagesDisabled);
  EXPECT_EQ(C->MinorButtonStyleDropDownArrow->DisabledImages(), C->DropDownImageList);
  EXPECT_EQ(C->ButtonStyle->FontNormal().Color, QColor(Qt::white));
  EXPECT_FALSE(C->ButtonStyle->FontNormal().Font.bold());
  EXPECT_TRUE(C->ButtonsBoldStyle->FontNormal().Font.bold());
  EXPECT_TRUE(C->ButtonsBoldStyle->FontDisabled().Font.bold());
  EXPECT_EQ(C->ButtonStyle->FontDisabled().Color, QColor(Qt::gray));

  struct ListRow {
    TCustomImageList* List;
    int W, H, Count;
  };
  const ListRow Lists[] = {
      {C->HddImageList, 47, 46, 44},         {C->DropDownImageList, 5, 5, 1},
      {C->ButtonsImages, 30, 27, 10},        {C->ButtonsImagesHot, 30, 27, 10},
      {C->ButtonsImagesDisabled, 30, 27, 10}, {C->ilFilesToolBarNormal, 24, 18, 7},
      {C->ilFilesToolBarHot, 24, 18, 7},     {C->ilFilesToolBarDisabled, 24, 18, 7},
  };
  // Width and height are those of one picture, and Count is how many the list holds. The three
  // variants of a button list must agree in all of them, because one index picks the same glyph in
  // each.
  for (const ListRow& R : Lists) {
    SCOPED_TRACE(R.List->objectName().toStdString());
    EXPECT_EQ(R.List->Width(), R.W);
    EXPECT_EQ(R.List->Height(), R.H);
    EXPECT_EQ(R.List->Count(), R.Count);
  }
  // Every picture variant of a device kind is in the list.
  EXPECT_LT(DISK_IMG_DISKIMG_LOGICAL + DISK_IMG_PRT_LAYOUT_OFFSET, C->HddImageList->Count());
}

// The device pictures and glyphs are pictures: many colours each, no two of a list alike, the hot glyph
// lighter and the disabled one grey. A contact sheet of all of them is saved for a look.
TEST(CommonModule, PicturesAndGlyphsAreRealPictures) {
  TdmCommon* C = dmCommon();
  struct TList {
    TCustomImageList* List;
    int Kinds;  // pictures that must differ from one another
  } Lists[] = {{C->HddImageList, 11}, {C->ButtonsImages, 10}, {C->ilFilesToolBarNormal, 7}};
  // Cells of 50 pixels hold the largest picture, 47 by 46. The lists have 44, 10 and 7 pictures,
  // which at eleven a row need 4 + 1 + 1 = 6 rows; a longer list needs a taller sheet.
  QImage Sheet(11 * 50, 6 * 50, QImage::Format_ARGB32);
  Sheet.fill(QColor(233, 238, 246));
  QPainter P(&Sheet);
  int SheetRow = 0;
  for (const TList& L : Lists) {
    SCOPED_TRACE(L.List->objectName().toStdString());
    std::vector<QImage> Seen;
    for (int I = 0; I < L.List->Count(); ++I) {
      // One pixel format for all of them lets the comparison below see only the picture, and lets
      // pixels be read as ARGB values.
      const QImage Picture = L.List->Image(I).convertToFormat(QImage::Format_ARGB32);
      // Only nearly opaque pixels count, so that a flat shape with soft, half-transparent edges
      // cannot reach the limit through its edge shades.
      std::set<QRgb> Colours;
      for (int Y = 0; Y < Picture.height(); ++Y)
        for (int X = 0; X < Picture.width(); ++X)
          if (qAlpha(Picture.pixel(X, Y)) > 200) Colours.insert(Picture.pixel(X, Y));
      EXPECT_GT(Colours.size(), 12u) << I;
      // Only the first Kinds pictures must differ. The device list goes on with variants of its 11
      // kinds, and those are not compared.
      if (I < L.Kinds) {
        for (const QImage& Other : Seen) EXPECT_NE(Picture, Other) << I;
        Seen.push_back(Picture);
      }
      P.drawImage((I % 11) * 50, (SheetRow + I / 11) * 50, Picture);
    }
    // Rounds up to whole rows, so the next list starts below a partly filled one: 10 pictures take
    // (10 + 10) / 11 = 1 row.
    SheetRow += (L.List->Count() + 10) / 11;
  }
  P.end();
  Sheet.save(QString(KW_BIN_DIR) + "/../screenshots/common-pictures.png");
  for (int I = 0; I < 10; ++I) {
    // Averages lightness or HSV saturation, both from 0 to 255, over the pixels that are clearly
    // visible. The transparent surroundings are left out, since they would pull every mean towards
    // the same value.
    auto Mean = [](const QImage& Img, bool Saturation) {
      double Sum = 0;
      int N = 0;
      for (int Y = 0; Y < Img.height(); ++Y)
        for (int X = 0; X < Img.width(); ++X)
          if (qAlpha(Img.pixel(X, Y)) > 60) {
            const QColor Q = QColor::fromRgba(Img.pixel(X, Y));
            Sum += Saturation ? Q.hsvSaturation() : Q.lightness();
            ++N;
          }
      return N ? Sum / N : 0.0;
    };
    const QImage Normal = C->ButtonsImages->Image(I), Hot = C->ButtonsImagesHot->Image(I),
                 Disabled = C->ButtonsImagesDisabled->Image(I);
    EXPECT_GT(Mean(Hot, false), Mean(Normal, false)) << I;
    // Pure grey has saturation 0; the limit of 8 leaves room for a slight tint.
    EXPECT_LT(Mean(Disabled, true), 8.0) << I;
  }
}

TEST(CommonModule, ListHeaderLook) {
  struct Row {
    bool RightBorder;
    int X, Y;
    QColor Want;
  };
  const int W = 80, H = 100;  // one gradient step a row
  // The last two rows of pixels are fixed lines under the gradient. The divider is two pixels
  // wide, dark at W - 2 and white at W - 1; it starts at row 5 and is still there at row H - 6,
  // which is 94.
  const Row Rows[] = {
      {false, 10, 0, QColor(240, 239, 239)},        {false, 10, H - 2, QColor(199, 195, 186)}, {false, 10, H - 1, QColor(182, 178, 170)},
      {true, W - 2, 5, QColor(182, 178, 170)}, {true, W - 1, 5, QColor(Qt::white)},
      {true, W - 1, H - 6, QColor(Qt::white)}, {true, W - 3, 10, QColor()},  // gradient beside the divider
  };
  for (const Row& R : Rows) {
    QImage Picture(W, H, QImage::Format_RGB32);
    // Black is none of the expected colours, so a pixel that was not painted fails its row.
    Picture.fill(Qt::black);
    QPainter P(&Picture);
    TfrBaseFrame::DrawHeaderBackground(P, Picture.rect(), R.RightBorder);
    P.end();
    const QColor Got = Picture.pixelColor(R.X, R.Y);
    // An invalid colour in the table means that no exact value is expected, only that the white
    // line has not spread there.
    if (R.Want.isValid())
      EXPECT_EQ(Got, R.Want) << R.X << "," << R.Y;
    else
      EXPECT_NE(Got, QColor(Qt::white));
    // Outside the divider's span the gradient stays.
    if (R.RightBorder) EXPECT_NE(Picture.pixelColor(W - 1, 4), QColor(Qt::white));
  }
}

TEST(CommonModule, DeviceListHeaderPaintsItsSections) {
  QTreeWidget List;
  // The tree takes ownership of the header, so nothing deletes it here.
  List.setHeader(new TKWListHeader(&List));
  List.setHeaderLabels({"Device", "Capacity"});
  List.resize(300, 120);
  // The first section then covers x = 0 to 149, which puts its two divider pixels at 148 and 149.
  List.header()->resizeSection(0, 150);
  List.show();
  QApplication::processEvents();
  const QImage Shot = List.header()->grab().toImage();
  const int H = Shot.height();
  // Stops here when the header was not laid out, since the pixel positions below are counted from
  // its height.
  ASSERT_GT(H, 10);
  EXPECT_EQ(Shot.pixelColor(20, H - 1), QColor(182, 178, 170));
  EXPECT_EQ(Shot.pixelColor(20, H - 2), QColor(199, 195, 186));
  EXPECT_EQ(Shot.pixelColor(149, H / 2), QColor(Qt::white));  // divider after the first column
  EXPECT_EQ(Shot.pixelColor(148, H / 2), QColor(182, 178, 170));
}

TEST(CommonModule, ReleaseFreesOnceAfterTheCurrentMessage) {
  QWidget Owner;
  auto* Frame = new TfrBaseFrame(&Owner);
  QPointer<TfrBaseFrame> Alive(Frame);
  EXPECT_EQ(Frame->palette().color(QPalette::Window), QColor(233, 238, 246));
  Frame->Release();
  // A second release of the same page must be harmless: one deletion, not two.
  Frame->Release();
  ASSERT_TRUE(Alive);  // still there until the message arrives
  EXPECT_TRUE(Alive->Destroying());
  // Release also takes the page from its parent, so an owner destroyed before the message arrives
  // does not delete the page as its child.
  EXPECT_EQ(Alive->parentWidget(), nullptr);
  // Naming the event type delivers only the pending deletions, and the null receiver means those
  // of every object in this thread.
  QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);  // what the event loop's next turn does
  EXPECT_FALSE(Alive);
  EXPECT_TRUE(Owner.children().isEmpty());
}

TEST(CommonModule, DialogBaseAndInspectorRows) {
  TfmBaseDlg Dialog;
  EXPECT_EQ(Dialog.palette().color(QPalette::Window), QColor(233, 238, 246));
  EXPECT_EQ(Dialog.font().family(), "MS Shell Dlg 2");

  // The category lives on the stack and owns its child items, so both rows go with it. It must not
  // delete them a second time through a tree, and none is used here.
  QTreeWidgetItem Category(QStringList{"Volume"});
  auto* Flag = new QTreeWidgetItem(&Category, QStringList{"Bootable"});
  Flag->setFlags(Flag->flags() | Qt::ItemIsEditable | Qt::ItemIsUserCheckable);
  Flag->setCheckState(1, Qt::Checked);
  QTreeWidgetItem* Text = AddInspectorString(&Category, "Name", "DATA");
  Text->setFlags(Text->flags() | Qt::ItemIsEditable);
  // Runs after the flags are set, because it clears them on the rows already present: the values
  // can then be read but neither edited nor toggled.
  PrepareInspectorCategory(&Category);
  EXPECT_EQ(Text->text(1), "DATA");
  EXPECT_EQ(Text->parent(), &Category);
  EXPECT_FALSE(Text->flags() & Qt::ItemIsEditable);
  EXPECT_FALSE(Flag->flags() & Qt::ItemIsEditable);
  EXPECT_FALSE(Flag->flags() & Qt::ItemIsUserCheckable);
}

}  // namespace
