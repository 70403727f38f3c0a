// The tools module's form as the host gets it: one wizard per container, its buttons in the design
// module's faces and the drive trees' own header.
#include <gtest/gtest.h>

#include <QHeaderView>
#include <QCoreApplication>
#include <QImage>

#include <cstdlib>
#include <stdexcept>
#include <utility>

#include "controls/QMSpeedButton.h"
#include "modulebase/UfmBaseForm.h"
#include "tests/parttools/WizardFixture.h"

using namespace kw::morrowcap;
using namespace kwtest_parttools;

TEST(MainForm, ASecondFormForTheSameContainerIsRefused) {
  TProfileFolder Profile;
  kw::g_ReportRecoveryLibraryFailure = [](const std::string& Text) { ADD_FAILURE() << Text; };
  RegisterMorrowcapMain();
  QWidget Container;
  Container.resize(400, 560);
  kw::TPluginEntriesTable Entries;
  Entries.EntriesVersion = kw::ENTRIES_VERSION;
  const kw::TRect Rect{0, 0, 349, 509};
  ASSERT_TRUE(kw::BaseFormClass()->PluginInitialize(0, nullptr, &Container, Rect, &Entries));
  kw::TfmBaseForm* First = kw::FindFormInstance(&Container);
  ASSERT_NE(First, nullptr);
  kw::TPluginEntriesTable Again = Entries;
  try {
    kw::BaseFormClass()->PluginInitialize(0, nullptr, &Container, Rect, &Again);
    ADD_FAILURE() << "a second form was made";
  } catch (const std::runtime_error& E) {
    EXPECT_STREQ(E.what(), "Already has form on the specified container");
  }
  // The container still shows the one wizard, on its first page.
  EXPECT_EQ(Container.findChildren<TfmMain*>().size(), 1u);
  EXPECT_EQ(kw::FormsList().size(), 1u);
  EXPECT_EQ(static_cast<TfmMain*>(First)->CurrentPage()->objectName().toStdString(), "oRecoveryToolSelection");
  kw::BaseFormClass()->PluginFinalize(&Container);
  EXPECT_TRUE(Container.findChildren<TfmMain*>().empty());
}

TEST(MainForm, ButtonsWearTheDesignsFacesAndTheDriveTreesTheirOwnHeader) {
  TProfileFolder Profile;
  auto M = MakeMain();
  ASSERT_NE(M->dmDesign, nullptr);
  ASSERT_EQ(M->findChildren<kw::TdmDesign*>().size(), 1u);
  kw::TqmButtonStyle* Faces = M->dmDesign->stButtons;
  const QImage Strip = Faces->Graphics();
  const std::pair<QWidget*, const char*> Shown[] = {{M->oRecoveryToolSelection, "qmMbrTool"},
                                                    {M->oMbrDriveSelection, "qmContinue"},
                                                    {M->oMbrDriveSelection, "qmBack"}};
  for (const auto& [Page, Name] : Shown) {
    SCOPED_TRACE(Name);
    auto* B = Page->findChild<kw::TqmButton*>(Name);
    ASSERT_NE(B, nullptr);
    EXPECT_EQ(B->qmStyle(), Faces);
    ASSERT_GE(B->ImageIndex(), 0);
    EXPECT_FALSE(M->dmDesign->ilButtons->Image(B->ImageIndex()).isNull());
    // The unscaled corner and the stretched left edge of one of the design's faces (the one for the
    // button's state) are what the user sees of the button, within the rounding of the blend.
    M->ShowPage(Page);
    QCoreApplication::processEvents();
    EXPECT_GE(B->height(), 33);
    const QImage Shot = B->grab().toImage();
    for (const auto& [At, From] : {std::pair{QPoint(2, 2), QPoint(2, 2)}, {QPoint(2, B->height() / 2), QPoint(2, 11)}}) {
      const QColor Seen = Shot.pixelColor(At);
      bool OneOfTheFaces = false;
      for (int Face = 0; Face < 8; ++Face) {
        const QColor C = Strip.pixelColor(From + QPoint(Face * Faces->FaceWidth(), 0));
        OneOfTheFaces |= C.alpha() == 255 && std::abs(Seen.red() - C.red()) + std::abs(Seen.green() - C.green()) +
                                                     std::abs(Seen.blue() - C.blue()) <= 6;
      }
      EXPECT_TRUE(OneOfTheFaces) << Seen.name().toStdString() << " at " << At.x() << "," << At.y();
    }
  }

  // The header of every drive tree: the gradient from its top row, two shadow lines at its bottom and
  // the raised right edge from five rows below the top to five above the bottom.
  M->ShowPage(M->oMbrDriveSelection);
  QHeaderView* Header = M->oMbrDriveSelection->Tree()->header();
  const QImage H = Header->grab().toImage();
  ASSERT_GE(H.height(), 14);
  const int W = H.width(), Bottom = H.height();
  EXPECT_EQ(H.pixelColor(W / 2, 0), QColor(0xF0, 0xEF, 0xEF));
  EXPECT_EQ(H.pixelColor(W / 2, Bottom - 2), QColor(0xC7, 0xC3, 0xBA));
  EXPECT_EQ(H.pixelColor(W / 2, Bottom - 1), QColor(0xB6, 0xB2, 0xAA));
  const QColor Mid = H.pixelColor(W - 10, Bottom / 2);
  EXPECT_TRUE(Mid.red() < 0xF0 && Mid.red() > 0xD7 && Mid.blue() < 0xEF && Mid.blue() > 0xCB) << Mid.name().toStdString();
  EXPECT_EQ(H.pixelColor(W - 2, Bottom / 2), QColor(0xB6, 0xB2, 0xAA));
  EXPECT_EQ(H.pixelColor(W - 1, Bottom / 2), QColor(Qt::white));
  EXPECT_EQ(H.pixelColor(W - 1, 4), H.pixelColor(W - 10, 4));
  EXPECT_EQ(H.pixelColor(W - 1, Bottom - 5), H.pixelColor(W - 10, Bottom - 5));
  M->ShowPage(M->oFatToolDriveSelection);
  QCoreApplication::processEvents();
  const QImage Fat = M->oFatToolDriveSelection->Tree()->header()->grab().toImage();
  EXPECT_EQ(Fat.pixelColor(Fat.width() - 2, Fat.height() / 2), QColor(0xB6, 0xB2, 0xAA));
}
