// The tools module's form as the host gets it: one wizard per container, its buttons in the design
// module's faces, the drive trees' own header and lists that show every line whole.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QCoreApplication>
#include <QTest>
#include <QDialog>
#include <QHeaderView>
#include <QImage>
#include <QMessageBox>
#include <QScrollBar>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "controls/QMSpeedButton.h"
#include "modulebase/UfmBaseForm.h"
#include "tests/common/WindowSandbox.h"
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
  // the raised right edge from five rows below the top to five above the bottom. A drive's line wider than
  // the tree widens the header cell too: the tree is scrolled to the cell's end.
  auto ToTheEnd = [](QTreeWidget* Tree) {
    QCoreApplication::processEvents();
    Tree->horizontalScrollBar()->setValue(Tree->horizontalScrollBar()->maximum());
  };
  M->ShowPage(M->oMbrDriveSelection);
  ToTheEnd(M->oMbrDriveSelection->Tree());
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
  ToTheEnd(M->oFatToolDriveSelection->Tree());
  const QImage Fat = M->oFatToolDriveSelection->Tree()->header()->grab().toImage();
  EXPECT_EQ(Fat.pixelColor(Fat.width() - 2, Fat.height() / 2), QColor(0xB6, 0xB2, 0xAA));
}

namespace {

// The lists' lines for the test below in place of the machine's drives and the library's partition lists:
// the long ones are wider than any page of the form, the short ones narrower.
bool LongLines = false;

int32_t OnePartition(int32_t, TPartitionsList* List) {
  *List = TPartitionsList{};
  List->iIsDataValid[0] = 1;
  List->iPartititionType[0] = LongLines ? 20 : 1;  // "Hidden FAT16 Less than 32 MB", "FAT12"
  List->iStartOffset[0] = LongLines ? UINT32_MAX : 63;
  List->iPartitionLength[0] = LongLines ? UINT32_MAX : 2048;
  return 1;
}

// Puts the drive table and the partition list entry back however the test ends.
struct TListsData {
  TListsData() : Drives(std::begin(kw::g_oLocalDrivesList), std::end(kw::g_oLocalDrivesList)) {
    kw::g_oGetPartitionsList = OnePartition;
  }
  ~TListsData() {
    std::copy(Drives.begin(), Drives.end(), std::begin(kw::g_oLocalDrivesList));
    kw::g_oGetPartitionsList = PartitionsList;
  }
  void Fill(TfmMain& M, bool Long) {
    LongLines = Long;
    for (auto& Row : kw::g_oLocalDrivesList) Row = kw::TDriveInfoLocal{};
    const char* Name = Long ? "Drive: Generic Mass Storage Device; Serial: Unknown; FW: Undefined" : "Disk";
    kw::g_oLocalDrivesList[0] = {0, Name, "", "931.51 GB", 1};
    for (TUfrDriveSelection* Page : M.findChildren<TUfrDriveSelection*>()) Page->FillDriveTree();
    M.oFatToolPartitionSelection->LoadPartitions(0);
    M.oMftPartitionSelection->LoadPartitions(0);
    QCoreApplication::processEvents();
  }
  const std::vector<kw::TDriveInfoLocal> Drives;
  const kw::TGetPartitionsList PartitionsList = kw::g_oGetPartitionsList;
};

}  // namespace

// The drive pages' lines (model, serial, firmware and size) and the partition lists' (type, start and length):
// a line wider than its list is never cut short, the list scrolls sideways to its end; shorter lines leave the
// column as wide as the list, with nothing to scroll, also after the window grew and shrank again.
TEST(MainForm, EveryListScrollsSidewaysToTheEndOfALineWiderThanItself) {
  TProfileFolder Profile;
  auto M = MakeMain();
  TListsData Data;
  const fs::path Shots = fs::path(KW_BIN_DIR).parent_path() / "screenshots";
  fs::create_directories(Shots);
  const std::pair<TBasicPage*, QTreeWidget*> Lists[] = {
      {M->oMbrDriveSelection, M->oMbrDriveSelection->Tree()},
      {M->oFatToolDriveSelection, M->oFatToolDriveSelection->Tree()},
      {M->oUndoUndoDriveSelection, M->oUndoUndoDriveSelection->Tree()},
      {M->oPartitionDriveSelection, M->oPartitionDriveSelection->Tree()},
      {M->oMftDriveSelection, M->oMftDriveSelection->Tree()},
      {M->oFatToolPartitionSelection, M->oFatToolPartitionSelection->Tree},
      {M->oMftPartitionSelection, M->oMftPartitionSelection->Tree}};
  // The widest line with its icon and indentation, as the view measures what it draws (public on the base).
  auto Widest = [](const QAbstractItemView* List) { return List->sizeHintForColumn(0); };
  auto Shot = [&](TBasicPage* Page, const char* Suffix) {
    const fs::path File = Shots / ("morrowcap-" + Page->objectName().toStdString() + Suffix + ".png");
    EXPECT_TRUE(M->grab().save(QString::fromStdString(File.string())));
  };

  Data.Fill(*M, true);
  for (const auto& [Page, List] : Lists) {
    SCOPED_TRACE(Page->objectName().toStdString());
    M->ShowPage(Page);
    QCoreApplication::processEvents();
    // A partition list shows at least four entries, the empty ones too.
    ASSERT_EQ(List->topLevelItemCount(), List->objectName() == "vtPartitions" ? 4 : 1);
    const int Line = Widest(List);
    const int Shown = List->viewport()->width();
    ASSERT_GT(Line, Shown) << "the line fits: the case tests nothing";
    EXPECT_GE(List->header()->sectionSize(0), Line);
    QScrollBar* Bar = List->horizontalScrollBar();
    EXPECT_EQ(Bar->maximum(), List->header()->length() - Shown);
    Shot(Page, "-long-line");
    Bar->setValue(Bar->maximum());
    QCoreApplication::processEvents();
    const QRect Cell = List->visualItemRect(List->topLevelItem(0));
    EXPECT_LE(Cell.x() + Cell.width(), Shown);
    Shot(Page, "-long-line-scrolled");
    Bar->setValue(0);
  }

  Data.Fill(*M, false);
  const QSize Size = M->size();
  for (const auto& [Page, List] : Lists) {
    SCOPED_TRACE(Page->objectName().toStdString());
    M->ShowPage(Page);
    for (const QSize& At : {Size, Size + QSize(200, 0), Size}) {
      M->resize(At);
      QCoreApplication::processEvents();
      ASSERT_LT(Widest(List), List->viewport()->width());
      EXPECT_EQ(List->header()->sectionSize(0), List->viewport()->width()) << At.width();
      EXPECT_EQ(List->horizontalScrollBar()->maximum(), 0) << At.width();
    }
  }
}

// The end-to-end tests drive the wizard from outside its process: asked through the page-dump file, it names
// the page shown and where its named controls are, enabled or not, and the dialogs shown over it.
TEST(MainForm, AnswersThePageRequestWithTheShownPagesControlsAndDialogs) {
  TProfileFolder Profile;
  const kwtest::TWindowSandbox Sandbox("tools-page");
  auto M = MakeMain();
  // The request as the tests write it, answered while the event loop turns.
  auto Ask = [&] {
    std::error_code E;
    fs::remove(Sandbox.Dump, E);
    const fs::path Request = Sandbox.Dump.string() + ".request";
    kwtest::WriteFile(Request, std::string());
    (void)QTest::qWaitFor([&] { return !fs::exists(Request); }, 10000);
    return fs::exists(Sandbox.Dump) ? kwtest::ReadTextFile(Sandbox.Dump) : std::string();
  };
  // The named control's line, or none.
  auto Control = [](const std::string& Text, const std::string& Name) {
    for (const auto& L : kwtest::TWindowSandbox::Lines(Text, "widget"))
      if (L.size() >= 8 && L[1] == Name) return L;
    return std::vector<std::string>();
  };
  auto Place = [](QWidget* W) {
    const QPoint G = W->mapToGlobal(QPoint(0, 0));
    return std::vector<std::string>{std::to_string(G.x()), std::to_string(G.y()), std::to_string(W->width()),
                                    std::to_string(W->height())};
  };

  std::string Text = Ask();
  ASSERT_FALSE(Text.empty()) << "no answer";
  EXPECT_EQ(kwtest::TWindowSandbox::Lines(Text, "page").at(0).at(1), "oRecoveryToolSelection") << Text;
  auto* Mbr = Child(M->oRecoveryToolSelection, "qmMbrTool");
  ASSERT_TRUE(Mbr);
  const auto MbrLine = Control(Text, "qmMbrTool");
  ASSERT_FALSE(MbrLine.empty()) << Text;
  EXPECT_EQ(std::vector<std::string>(MbrLine.begin() + 2, MbrLine.begin() + 6), Place(Mbr));
  EXPECT_EQ(MbrLine[6], "1");
  EXPECT_EQ(MbrLine[8], "Master Boot Record Fixing");
  EXPECT_EQ(Control(Text, "qmExtTools").at(6), "0");
  // Controls of pages not shown are not listed: the wizard's pages share names.
  EXPECT_TRUE(Control(Text, "vtDrives").empty());

  Click(M->oRecoveryToolSelection, "qmMbrTool");
  Text = Ask();
  EXPECT_EQ(kwtest::TWindowSandbox::Lines(Text, "page").at(0).at(1), "oMbrDriveSelection") << Text;
  EXPECT_TRUE(Control(Text, "qmMbrTool").empty());
  EXPECT_FALSE(Control(Text, "vtDrives").empty()) << Text;
  EXPECT_TRUE(kwtest::TWindowSandbox::Lines(Text, "dialog").empty());

  // An open combo box list: its rows where they are, under the box's name, the chosen one selected.
  M->ShowPage(M->oMbrScan);
  M->oMbrScan->RadioButton2->click();
  QComboBox* Precision = M->oMbrScan->EditSearchPrecision;
  Precision->setCurrentIndex(2);
  Precision->showPopup();
  QCoreApplication::processEvents();
  Text = Ask();
  EXPECT_EQ(Control(Text, "EditSearchPrecision").at(8), "Highest precision") << Text;
  const auto Rows = kwtest::TWindowSandbox::Lines(Text, "place");
  ASSERT_EQ(Rows.size(), 3u) << Text;
  EXPECT_EQ(Rows[2][6], "Highest precision");
  EXPECT_EQ(Rows[2][7], "1");
  EXPECT_EQ(Rows[0][7], "0");
  const QRect First = Precision->view()->visualRect(Precision->model()->index(0, 0));
  const QPoint FirstAt = Precision->view()->viewport()->mapToGlobal(First.topLeft());
  EXPECT_EQ(Rows[0][2], std::to_string(FirstAt.x()));
  EXPECT_EQ(Rows[0][3], std::to_string(FirstAt.y()));
  Precision->hidePopup();

  // A dialog shown over the wizard, its controls after it.
  QDialog Dialog(M.get());
  Dialog.setObjectName("fmTest");
  Dialog.setWindowTitle("Test Dialog");
  auto* Ok = new QPushButton("OK", &Dialog);
  Ok->setObjectName("btOk");
  Dialog.show();
  QCoreApplication::processEvents();
  Text = Ask();
  const auto Lines = kwtest::TWindowSandbox::Lines(Text);
  const auto At = std::find_if(Lines.begin(), Lines.end(), [](const auto& L) { return L[0] == "dialog"; });
  ASSERT_NE(At, Lines.end()) << Text;
  EXPECT_EQ(*At, (std::vector<std::string>{"dialog", "fmTest", "Test Dialog"}));
  const auto OkLine = std::find_if(At, Lines.end(), [](const auto& L) { return L.size() > 1 && L[1] == "btOk"; });
  ASSERT_NE(OkLine, Lines.end()) << Text;
  EXPECT_EQ(std::vector<std::string>(OkLine->begin() + 2, OkLine->begin() + 6), Place(Ok));
}

namespace {

QMessageBox* OpenBox() {
  for (QWidget* W : QApplication::topLevelWidgets())
    if (auto* B = qobject_cast<QMessageBox*>(W); B && B->isVisible()) return B;
  return nullptr;
}

}  // namespace

// The close question opens over the form and the close returns at once; the form goes only once the user
// has answered Yes, later, in the window's own event loop.
TEST(MainForm, TheCloseQuestionIsAnsweredLaterWithoutALoopOfItsOwn) {
  TProfileFolder Profile;
  auto M = MakeMain();
  for (const QMessageBox::StandardButton Answer : {QMessageBox::No, QMessageBox::Yes}) {
    SCOPED_TRACE(Answer == QMessageBox::Yes ? "Yes" : "No");
    auto Returned = std::make_shared<bool>(false);
    auto Nested = std::make_shared<bool>(false);
    // A question run in a loop of its own meets this first, and is answered No there.
    QTimer::singleShot(0, qApp, [Returned, Nested] {
      if (*Returned) return;
      *Nested = true;
      if (QMessageBox* B = OpenBox()) B->button(QMessageBox::No)->click();
    });
    M->close();
    *Returned = true;
    ASSERT_FALSE(*Nested) << "the question ran in an event loop nested in the close";
    QMessageBox* Box = OpenBox();
    ASSERT_NE(Box, nullptr);
    EXPECT_EQ(Box->text().toStdString(), "Close Skerrow?");
    EXPECT_EQ(Box->windowModality(), Qt::WindowModal);
    EXPECT_TRUE(M->isVisible());
    Box->button(Answer)->click();
    QTRY_VERIFY(!OpenBox());
    EXPECT_EQ(M->isVisible(), Answer == QMessageBox::No);
  }
}
