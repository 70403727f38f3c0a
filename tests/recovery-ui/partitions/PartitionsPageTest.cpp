// The partitions page over the engine's analysis of a disk made by sfdisk, mkfs.fat and mkntfs: its list
// against The Sleuth Kit's view, the check rules and their limit, the option cells, the layout of the
// checked partitions and the advanced-properties inspector with its edits; offscreen.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QHeaderView>
#include <QLayout>
#include <QMessageBox>
#include <QMouseEvent>
#include <QScrollBar>
#include <QTest>

#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/hfs/adapter/KWHFSAdapter.h"
#include "engine/hfs/partitions/KWHFSPartitions.h"
#include "engine/partitions/KWPartitions.h"
#include "engine/session/KWEngine.h"
#include "recovery-ui/devices/KWDiskLayout.h"
#include "recovery-ui/dialogs/UfmOptionsDlg.h"
#include "recovery-ui/partitions/UfrAdvPartProps.h"
#include "recovery-ui/partitions/UfrPartitions.h"
#include "tests/common/OpenDialogs.h"
#include "tests/hfs/HFSFixtures.h"
#include "tests/partitions/PartitionsTestSupport.h"
#include "tests/recovery-ui/DrisketTestSupport.h"
#include "tests/recovery-ui/SecondDiskSupport.h"

namespace {

using namespace kw;
using namespace kw::drisket;
namespace fs = std::filesystem;

// An engine after the full scan of a disk image with the adapters and the analysis of what it found.
std::unique_ptr<TEngine> Analysed(const std::string& Disk, const TFSAdaptersList& Adapters) {
  auto E = std::make_unique<TEngine>();
  TEnumOptions O;
  O.DiscoverDrives = false;
  E->SetEnumOptions(O);
  E->Drives()->AddDiskImage(TRawDiskImageReader::DeviceNameFor(Disk), false);
  E->EnumerateDrives({});
  TItemID Id;
  for (Integer i = 0; i < E->Drives()->GetCount(); ++i)
    if (E->Drives()->GetItemType(i) == INDEX_DISK_IMAGE) Id = E->Drives()->GetItemIdByIndex(i);
  bool Cancel = false;
  EXPECT_TRUE(E->ScanDrive(Id, {}, Cancel, {}, Adapters));
  E->SearchPartitions(nullptr, nullptr, {});
  return E;
}

// The engine after the full scan and the analysis of the test disk, shared by the tests of this file.
class PartitionsPage : public testing::Test {
protected:
  static void SetUpTestSuite() {
    Units = std::make_unique<kwdrisket::TDrisketUnits>();
    Disk = kwdrisket::RecoveryDisk();
    Truth = kwdrisket::SleuthKitVolumes(Disk);
    Engine = Analysed(Disk, {});
  }
  static void TearDownTestSuite() {
    Engine.reset();
    Units.reset();
  }
  void SetUp() override {
    KW_REQUIRE_TOOLS("sfdisk", "mkfs.fat", "mcopy", "mkntfs", "ntfscp", "mmls", "fsstat");
    ASSERT_TRUE(Engine && Engine->Partitions()->PartitionsList());
    // Every test starts as a first visit.
    TSR_PartitionsList* L = List();
    for (Integer i = 0; i < L->ChildrensCount(); ++i) L->GetPartitions(i)->SetSelected(false);
    Page = std::make_unique<TfrPartitions>();
    Page->resize(900, 560);
    Page->Init(nullptr);
    Page->show();
    Page->EngineAvailable(12, Engine.get());
    QApplication::processEvents();
  }
  void TearDown() override {
    if (Page) Page->EngineIsNotAvailable();
    Page.reset();
  }
  static TSR_PartitionsList* List() { return Engine->Partitions()->PartitionsList(); }
  // The row of the partition that starts at Start; -1 for none.
  int RowAt(TSector Start) const {
    for (int r = 0; r < Page->PartitionsList->topLevelItemCount(); ++r)
      if (Page->PartitionOfRow(r) && Page->PartitionOfRow(r)->VolumeStart() == Start) return r;
    return -1;
  }
  const kwdrisket::TTruthVolume& TruthOf(const std::string& FileSystem) const {
    for (const auto& T : Truth)
      if (T.FileSystem == FileSystem) return T;
    ADD_FAILURE() << "no " << FileSystem << " volume in the truth";
    return Truth.front();
  }
  bool Checked(int Row) const { return Page->PartitionsList->topLevelItem(Row)->checkState(0) == Qt::Checked; }

  static std::unique_ptr<kwdrisket::TDrisketUnits> Units;
  static std::unique_ptr<TEngine> Engine;
  static std::string Disk;
  static std::vector<kwdrisket::TTruthVolume> Truth;
  std::unique_ptr<TfrPartitions> Page;
  std::vector<QString> Messages;
  // The page's information boxes, read and closed as they open.
  kwtest::TBoxAnswers Told{[this](const QMessageBox& Box) {
    Messages.push_back(Box.text());
    return QMessageBox::Ok;
  }};
};

std::unique_ptr<kwdrisket::TDrisketUnits> PartitionsPage::Units;
std::unique_ptr<TEngine> PartitionsPage::Engine;
std::string PartitionsPage::Disk;
std::vector<kwdrisket::TTruthVolume> PartitionsPage::Truth;

TEST_F(PartitionsPage, ListsTheCandidatesWhereTheSleuthKitSeesThemAndChecksTheFirstLayer) {
  ASSERT_EQ(Truth.size(), 2u);
  EXPECT_EQ(Page->PartitionsList->topLevelItemCount(), List()->ChildrensCount());
  const struct {
    const char* Fs;
    const char* Text;
  } Expect[] = {{"FAT32", "FAT 32"}, {"NTFS", "NTFS"}};
  for (const auto& E : Expect) {
    SCOPED_TRACE(E.Fs);
    const auto& T = TruthOf(E.Fs);
    const int Row = RowAt(T.Start);
    ASSERT_GE(Row, 0);
    const TSR_Partition* P = Page->PartitionOfRow(Row);
    EXPECT_EQ(int64_t(P->VolumeSize()), T.FsSectors);
    QTreeWidgetItem* Item = Page->PartitionsList->topLevelItem(Row);
    EXPECT_EQ(Item->text(0), QStringLiteral("Partition %1 %2").arg(P->PartitionNumber()).arg(QLatin1String(E.Text)));
    EXPECT_EQ(Item->text(1), QString::fromStdString(FormatDriveSize(T.FsSectors * 512)));
    EXPECT_TRUE(Item->text(2).endsWith(QLatin1Char('%')));
    EXPECT_FALSE(Item->text(4).isEmpty());
  }
  // A first visit checks exactly the partitions of the first layer, in green.
  int Marked = 0;
  for (int r = 0; r < Page->PartitionsList->topLevelItemCount(); ++r) {
    const bool Mark1 = Page->PartitionOfRow(r)->GetLayer() & LayerBit(plLayer1);
    EXPECT_EQ(Checked(r), Mark1) << r;
    EXPECT_EQ(Page->PartitionOfRow(r)->GetSelected(), Mark1) << r;
    if (Mark1) {
      ++Marked;
      EXPECT_EQ(Page->PartitionsList->topLevelItem(r)->foreground(0).color(), QColor(0, 160, 0));
    }
  }
  EXPECT_EQ(Page->SelectedCount(), Marked);
  EXPECT_GE(Marked, 2);
  // The layout draws the checked partitions at their places on the disk.
  const auto& Items = Page->PartitionsLayout->Items();
  ASSERT_EQ(int(Items.size()), Marked);
  for (const auto& T : Truth) {
    const bool Drawn = std::any_of(Items.begin(), Items.end(), [&](const TKWDiskLayoutItem& I) {
      return I.Start == T.Start && I.Count == T.FsSectors && I.Hint.contains(QStringLiteral("Rank: "));
    });
    EXPECT_TRUE(Drawn) << T.FileSystem;
  }
  EXPECT_EQ(Page->PartitionsLayout->DiskSize(), int64_t(Engine->Partitions()->DiskSectors()));
  EXPECT_TRUE(Page->PartitionsLayoutLabel->text().startsWith(QStringLiteral("Partitions layout on the disk \"")));
  EXPECT_TRUE(Page->ProcessButton->isEnabled());

  // The user's marks outlive a second visit: an unchecked first-layer partition stays unchecked.
  const int Fat = RowAt(TruthOf("FAT32").Start);
  Page->PartitionsList->topLevelItem(Fat)->setCheckState(0, Qt::Unchecked);
  EXPECT_FALSE(Page->PartitionOfRow(Fat)->GetSelected());
  EXPECT_EQ(Page->SelectedCount(), Marked - 1);
  EXPECT_EQ(int(Page->PartitionsLayout->Items().size()), Marked - 1);
  Page->EngineIsNotAvailable();
  EXPECT_EQ(Page->PartitionsList->topLevelItemCount(), 0);
  EXPECT_FALSE(Page->ProcessButton->isEnabled());
  Page->EngineAvailable(12, Engine.get());
  EXPECT_FALSE(Checked(RowAt(TruthOf("FAT32").Start)));
  EXPECT_EQ(Page->SelectedCount(), Marked - 1);
  // Show Files with nothing checked keeps the job waiting.
  for (int r = 0; r < Page->PartitionsList->topLevelItemCount(); ++r)
    Page->PartitionsList->topLevelItem(r)->setCheckState(0, Qt::Unchecked);
  Page->ProcessButtonClick();
  ASSERT_EQ(Messages.size(), 1u);
  EXPECT_EQ(Messages[0], QStringLiteral("Select partitions."));
}

TEST_F(PartitionsPage, OptionCellsShowTheFoundStructuresAndToggleOnAClick) {
  const int Fat = RowAt(TruthOf("FAT32").Start), Ntfs = RowAt(TruthOf("NTFS").Start);
  ASSERT_GE(Fat, 0);
  ASSERT_GE(Ntfs, 0);
  auto* F = dynamic_cast<TSR_FATPartition*>(Page->PartitionOfRow(Fat));
  auto* N = dynamic_cast<TSR_NTFSPartition*>(Page->PartitionOfRow(Ntfs));
  ASSERT_TRUE(F && N);
  // Both FATs where fsstat puts them, the $MFT known.
  const std::string Fs = kwtest::ShellOut("fsstat -o " + std::to_string(TruthOf("FAT32").Start) + " '" + Disk + "'");
  EXPECT_EQ(F->FirstFat(), TruthOf("FAT32").Start + kwtest::FsstatRange(Fs, "FAT 0").first);
  EXPECT_EQ(F->SecondFat(), TruthOf("FAT32").Start + kwtest::FsstatRange(Fs, "FAT 1").first);
  ASSERT_NE(N->MFT(), 0u);

  const QFontMetrics M = Page->PartitionsList->fontMetrics();
  const QModelIndex FatCell = Page->PartitionsList->model()->index(Fat, 3);
  const QRect Cell = Page->PartitionsList->visualRect(FatCell);
  const auto Cells = OptionCells(F, Cell, M);
  ASSERT_EQ(Cells.size(), 2u);
  EXPECT_EQ(Cells[0].Text, QStringLiteral("FAT1"));
  EXPECT_EQ(Cells[1].Text, QStringLiteral("FAT2"));
  const int H = Cell.height(), S = H / 5;
  EXPECT_EQ(Cells[0].Box, QRect(Cell.left(), Cell.top(), H, H).adjusted(S, S, -S, -S));
  // The FAT2 box follows the FAT1 label directly.
  EXPECT_EQ(Cells[1].Box.left(), Cell.left() + H + M.horizontalAdvance(QStringLiteral("FAT1")) + S);
  EXPECT_TRUE(Cells[0].Checked);
  const auto NtfsCells = OptionCells(N, Page->PartitionsList->visualRect(Page->PartitionsList->model()->index(Ntfs, 3)), M);
  ASSERT_EQ(NtfsCells.size(), 1u);
  EXPECT_EQ(NtfsCells[0].Text, QStringLiteral("$MFT Only"));
  EXPECT_EQ(NtfsCells[0].Checked, N->GetUseMFTasFilesFilter());

  // A click inside a box toggles its option; a click on the label does not.
  const bool Before = F->GetUseFirstFAT();
  EXPECT_FALSE(Page->PartitionsListMouseDown(Cells[0].Label.center() + QPoint(2, 0)));
  EXPECT_EQ(F->GetUseFirstFAT(), Before);
  EXPECT_TRUE(Page->PartitionsListMouseDown(Cells[0].Box.center()));
  EXPECT_EQ(F->GetUseFirstFAT(), !Before);
  EXPECT_TRUE(Page->PartitionsListMouseDown(Cells[1].Box.topLeft()));  // edges count
  EXPECT_FALSE(F->GetUseSecondFAT());
  // Reset All Changes recomputes the parameters: both FATs in use again, the checks kept.
  const int Count = Page->SelectedCount();
  Page->ResetSettingsButtonClick();
  EXPECT_TRUE(F->GetUseFirstFAT());
  EXPECT_TRUE(F->GetUseSecondFAT());
  EXPECT_EQ(Page->SelectedCount(), Count);
  // Advanced Settings hands its defaults to the analysis: the first FAT goes out of use everywhere.
  // The dialog the button opened, changed and closed as the user would.
  auto Options = [&](bool UseFat1, bool Ok) {
    Page->OptionsButtonClick();
    auto* Dialog = kwtest::OpenDialog<TfmOptionsDlg>(Page.get());
    ASSERT_NE(Dialog, nullptr);
    Dialog->UseFAT1_cb->setChecked(UseFat1);
    QTest::mouseClick(Ok ? Dialog->OkButton : Dialog->CancelButton, Qt::LeftButton);
    ASSERT_FALSE(Dialog->isVisible());
  };
  Options(false, true);
  EXPECT_FALSE(Engine->Partitions()->DefaultUseFAT1());
  F = dynamic_cast<TSR_FATPartition*>(Page->PartitionOfRow(RowAt(TruthOf("FAT32").Start)));
  EXPECT_FALSE(F->GetUseFirstFAT());
  EXPECT_EQ(Page->SelectedCount(), Count);
  // A dialog closed with Cancel changes nothing.
  Options(true, false);
  EXPECT_FALSE(Engine->Partitions()->DefaultUseFAT1());
  Options(true, true);
  EXPECT_TRUE(Engine->Partitions()->DefaultUseFAT1());
  EXPECT_TRUE(F->GetUseFirstFAT());
}

TEST_F(PartitionsPage, AdvancedPropertiesShowTheFoundRecordsAndEditWhatTheyAllow) {
  const auto& FT = TruthOf("FAT32");
  const int Fat = RowAt(FT.Start), Ntfs = RowAt(TruthOf("NTFS").Start);
  auto* F = dynamic_cast<TSR_FATPartition*>(Page->PartitionOfRow(Fat));
  ASSERT_TRUE(F);
  TAdvPartProps* I = Page->JvInspector;
  Page->PartitionsList->setCurrentItem(Page->PartitionsList->topLevelItem(Fat));
  ASSERT_EQ(I->Shown(), F);
  ASSERT_EQ(I->topLevelItemCount(), 1);
  QTreeWidgetItem* Category = I->topLevelItem(0);
  EXPECT_EQ(Category->text(0), QStringLiteral("FAT Partition %1").arg(F->PartitionNumber()));
  // Focusing the same row again builds nothing anew.
  Page->ShowPartitionProperties(F);
  EXPECT_EQ(I->topLevelItem(0), Category);
  // The boot record as mkfs.fat wrote it and fsstat reads it.
  ASSERT_NE(I->FindRow(QStringLiteral("FAT 32 boot record")), nullptr);
  EXPECT_EQ(I->FindRow(QStringLiteral("Serial number"))->text(1), QStringLiteral("2468ACE0"));
  EXPECT_EQ(I->FindRow(QStringLiteral("Root cluster"))->text(1), QStringLiteral("2"));
  EXPECT_EQ(I->FindRow(QStringLiteral("Sectors per root")), nullptr);
  EXPECT_EQ(I->FindRow(QStringLiteral("File system"))->text(1), QStringLiteral("FAT 32"));
  EXPECT_EQ(I->FindRow(QStringLiteral("Partition start sector"))->text(1), QString::number(FT.Start));
  // Total clusters count the two reserved entries: fsstat's last cluster plus one.
  const std::string Fs = kwtest::ShellOut("fsstat -o " + std::to_string(FT.Start) + " '" + Disk + "'");
  const auto Clusters = kwtest::FsstatRange(Fs, "Total Cluster Range");
  QTreeWidgetItem* Total = I->FindRow(QStringLiteral("TotalClusters"));
  ASSERT_NE(Total, nullptr);
  EXPECT_EQ(Total->text(1), QString::number(Clusters.second + 1));
  EXPECT_TRUE(Total->flags() & Qt::ItemIsEditable);
  EXPECT_FALSE(I->FindRow(QStringLiteral("Found FAT1"))->flags() & Qt::ItemIsUserCheckable);

  // "12a" is refused without a word.
  const Cardinal Computed = F->TotalClusters();
  EXPECT_FALSE(I->EditRow(Total, QStringLiteral("12a")));
  EXPECT_EQ(F->TotalClusters(), Computed);
  EXPECT_EQ(Total->text(1), QString::number(Computed));
  EXPECT_TRUE(Messages.empty());
  // A number on a partition with a boot record while "Use Boot Records" is on: the warning, and the node's
  // setter still decides.
  ASSERT_TRUE(Engine->UseBootRecords());
  I->EditRow(Total, QString::number(Computed - 1000));
  ASSERT_EQ(Messages.size(), 1u);
  EXPECT_TRUE(Messages[0].startsWith(QStringLiteral("Cannot change Clusters count for this partition because it has "
                                                     "boot record")));
  EXPECT_EQ(Total->text(1), QString::number(F->TotalClusters()));
  // The check box of the first FAT writes the node, and the list's option cell follows.
  QTreeWidgetItem* UseFat1 = I->FindRow(QStringLiteral("UseFirstFAT"));
  ASSERT_NE(UseFat1, nullptr);
  EXPECT_TRUE(I->EditRow(UseFat1, false));
  EXPECT_FALSE(F->GetUseFirstFAT());
  const QRect Cell = Page->PartitionsList->visualRect(Page->PartitionsList->model()->index(Fat, 3));
  EXPECT_FALSE(OptionCells(F, Cell, Page->PartitionsList->fontMetrics())[0].Checked);
  // Reset All Changes: the computed values return, the inspector is empty until a row is focused anew.
  Page->ResetSettingsButtonClick();
  EXPECT_EQ(F->TotalClusters(), Computed);
  EXPECT_TRUE(F->GetUseFirstFAT());
  EXPECT_EQ(I->topLevelItemCount(), 0);

  // NTFS: the $MFT rows where the $MFT is known, the boot record as mkntfs wrote it.
  auto* N = dynamic_cast<TSR_NTFSPartition*>(Page->PartitionOfRow(Ntfs));
  ASSERT_TRUE(N);
  Page->PartitionsList->setCurrentItem(Page->PartitionsList->topLevelItem(Ntfs));
  ASSERT_EQ(I->Shown(), N);
  EXPECT_EQ(I->topLevelItem(0)->text(0), QStringLiteral("NTFS Partition %1").arg(N->PartitionNumber()));
  EXPECT_NE(I->FindRow(QStringLiteral("UseMFT")), nullptr);
  EXPECT_NE(I->FindRow(QStringLiteral("UseMFTasFilesFilter")), nullptr);
  ASSERT_NE(I->FindRow(QStringLiteral("NTFS boot record")), nullptr);
  EXPECT_EQ(I->FindRow(QStringLiteral("$MFT sector"))->text(1), QString::number(N->MFT()));
  EXPECT_EQ(I->FindRow(QStringLiteral("Serial number"))->text(1).size(), 16);
  EXPECT_EQ(I->FindRow(QStringLiteral("Flags"))->child(0)->text(1), QStringLiteral("Yes"));  // first boot record
  Page->EngineIsNotAvailable();
  EXPECT_EQ(I->topLevelItemCount(), 0);
}

TEST_F(PartitionsPage, TheAdvancedPanelOpensAndClosesAndThePageIsReadable) {
  EXPECT_EQ(Page->AdvState(), 3);
  EXPECT_FALSE(Page->AdvPanel->isVisible());
  const QString Dir = QStringLiteral(KW_BIN_DIR "/../screenshots");
  QDir().mkpath(Dir);
  EXPECT_TRUE(Page->grab().save(Dir + QStringLiteral("/partitions-page.png")));
  Page->CollapseButtonClick();
  EXPECT_EQ(Page->AdvState(), 1);
  ASSERT_TRUE(kwdrisket::WaitFor([&] { return Page->AdvState() == 0; }, 5000));
  EXPECT_EQ(Page->AdvPanel->width(), Page->AdvWidth());
  // Dragging the panel's left edge 40 pixels to the left widens it by as much, and the width is kept.
  const int Open = Page->AdvWidth();
  QWidget* Edge = Page->AdvPanelSplitter;
  ASSERT_TRUE(Edge->isVisible() && Edge->isEnabled());
  auto Send = [&](QEvent::Type T, int X) {
    const QPointF Local(X, 10);
    QMouseEvent E(T, Local, Edge->mapToGlobal(Local), Qt::LeftButton,
                  T == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(Edge, &E);
  };
  Send(QEvent::MouseButtonPress, 1);
  Send(QEvent::MouseMove, -39);
  Send(QEvent::MouseButtonRelease, -39);
  EXPECT_EQ(Page->AdvWidth(), Open + 40);
  EXPECT_EQ(Page->AdvPanel->width(), Open + 40);
  // Closing halfway and opening again reverses from the current width.
  Page->CollapseButtonClick();
  EXPECT_EQ(Page->AdvState(), 2);
  Page->CollapseButtonClick();
  EXPECT_EQ(Page->AdvState(), 1);
  ASSERT_TRUE(kwdrisket::WaitFor([&] { return Page->AdvState() == 0; }, 5000));
  Page->PartitionsList->setCurrentItem(Page->PartitionsList->topLevelItem(RowAt(TruthOf("FAT32").Start)));
  Page->PartitionsList->setFocus();
  QApplication::processEvents();
  EXPECT_TRUE(Page->grab().save(Dir + QStringLiteral("/partitions-page-advanced.png")));
  // Texts fit their places: the labels wrap inside the panel.
  EXPECT_LE(Page->TopHintLabel->geometry().right(), Page->RightPanel->width());
  Page->CollapseButtonClick();
  ASSERT_TRUE(kwdrisket::WaitFor([&] { return Page->AdvState() == 3; }, 5000));
  EXPECT_FALSE(Page->AdvPanel->isVisible());
  // The closed panel gives its room back: the columns fill the list again.
  QApplication::processEvents();
  EXPECT_EQ(Page->PartitionsList->header()->length(), Page->PartitionsList->viewport()->width());
}

// At the width an 800-pixel window leaves the page, and wider, every cell's text shows whole: each column is
// at least as wide as its contents, the Options column's boxes and labels included. Where the texts fit the
// list, its columns end at its right edge (it never scrolls sideways); at the narrowest page they do not, and
// the list scrolls sideways to the rest rather than cutting a text. The layout view is as tall as its rows of
// bars, so no empty band opens under them.
TEST_F(PartitionsPage, ColumnsFitTheListAndTheLayoutTakesTheHeightOfItsBars) {
  const QString Dir = QStringLiteral(KW_BIN_DIR "/../screenshots");
  QDir().mkpath(Dir);
  for (const QSize Size : {QSize(600, 540), QSize(824, 640), QSize(1100, 700)}) {
    SCOPED_TRACE(Size.width());
    Page->resize(Size);
    QApplication::processEvents();
    QTreeWidget* L = Page->PartitionsList;
    const QFontMetrics M = L->fontMetrics();
    ASSERT_GE(L->topLevelItemCount(), 2);
    // The contents' widths as the list's own delegate measures them (check box, picture, text, margins).
    auto* View = static_cast<QAbstractItemView*>(L);
    for (int c : {0, 1, 2, 4, 5}) EXPECT_GE(L->header()->sectionSize(c), View->sizeHintForColumn(c)) << "column " << c;
    for (int r = 0; r < L->topLevelItemCount(); ++r) {
      const QRect Cell = L->visualRect(L->model()->index(r, 3));
      const auto Cells = OptionCells(Page->PartitionOfRow(r), Cell, M);
      for (const TOptionCell& C : Cells) {
        EXPECT_LE(C.Box.right(), Cell.right()) << C.Text.toStdString();
        EXPECT_LE(C.Label.left() + M.horizontalAdvance(C.Text), Cell.right() + 1) << C.Text.toStdString();
      }
    }
    if (Size.width() >= 824 || L->header()->length() <= L->viewport()->width()) {
      EXPECT_EQ(L->header()->length(), L->viewport()->width());
      EXPECT_EQ(L->horizontalScrollBar()->maximum(), 0);
    } else {
      EXPECT_EQ(L->horizontalScrollBar()->maximum(), L->header()->length() - L->viewport()->width());
    }
    // Wide enough (the page in a window opened on a 1280 x 900 screen), every caption shows whole too.
    if (Size.width() >= 1100)
      for (int c = 0; c < 6; ++c)
        EXPECT_GE(L->header()->sectionSize(c), L->header()->fontMetrics().horizontalAdvance(L->headerItem()->text(c)) + 8);
    const TKWDiskLayout* V = Page->PartitionsLayout;
    EXPECT_EQ(V->viewport()->height(), V->ContentHeight());
    EXPECT_LE(Page->BottomPanel->height() - V->geometry().bottom() - 1,
              Page->BottomPanel->layout()->contentsMargins().bottom());
    EXPECT_TRUE(Page->grab().save(Dir + QStringLiteral("/partitions-page-%1.png").arg(Size.width())));
  }
}

// Hand-made nodes for the limit: more first-layer candidates than the usual limit, and one more.
TEST(PartitionsPageLimit, AllFirstLayerPartitionsComeCheckedAndTheLimitFollows) {
  const kwdrisket::TDrisketUnits Units;
  TEngine E;
  TScanResultTestAccess::Prepare(*E.ScanResult(), 1000000);
  TPartitionsOptions O;
  O.ForceRAWRecovery = true;
  E.Partitions()->SearchPartitions(E.ScanResult(), O, nullptr, nullptr, {});
  auto* L = new TSR_PartitionsList(E.Partitions());
  E.Partitions()->UpdatePointers();
  for (int i = 0; i < 9; ++i) {
    auto* P = new TSR_RAWPartition(L);
    P->InitValues(i + 1, PRT_RAW_PARTITION | (i < 8 ? PRT_LAYER1 : 0), {}, Cardinal(i * 100000), 50000,
                  Cardinal(1000 + i), -1);
  }
  ASSERT_EQ(E.Partitions()->PartitionsList(), L);
  TfrPartitions Page;
  std::vector<QString> Messages;
  kwtest::TBoxAnswers Told([&](const QMessageBox& Box) {
    Messages.push_back(Box.text());
    return QMessageBox::Ok;
  });
  Page.Init(nullptr);
  Page.EngineAvailable(12, &E);
  ASSERT_EQ(Page.PartitionsList->topLevelItemCount(), 9);
  EXPECT_EQ(Page.SelectedCount(), 8);
  EXPECT_EQ(Page.MaxSelected(), 8);
  auto Item = [&](int r) { return Page.PartitionsList->topLevelItem(r); };
  // RAW partitions have no option boxes.
  EXPECT_TRUE(OptionCells(Page.PartitionOfRow(0), QRect(0, 0, 98, 22), Page.fontMetrics()).empty());
  // Checking a ninth is refused with the limit; unchecking is never refused; then another may be checked.
  Item(8)->setCheckState(0, Qt::Checked);
  EXPECT_EQ(Item(8)->checkState(0), Qt::Unchecked);
  ASSERT_EQ(Messages.size(), 1u);
  EXPECT_EQ(Messages[0], QStringLiteral("You can select up to 8 partitions."));
  Item(3)->setCheckState(0, Qt::Unchecked);
  EXPECT_EQ(Item(3)->checkState(0), Qt::Unchecked);
  EXPECT_EQ(Page.SelectedCount(), 7);
  Item(8)->setCheckState(0, Qt::Checked);
  EXPECT_EQ(Item(8)->checkState(0), Qt::Checked);
  EXPECT_TRUE(Page.PartitionOfRow(8)->GetSelected());
  EXPECT_EQ(Page.SelectedCount(), 8);
  EXPECT_EQ(Messages.size(), 1u);
  // Checked partitions at one start stack; unchecked ones are not drawn.
  EXPECT_EQ(Page.PartitionsLayout->Items().size(), 8u);
  for (const auto& I : Page.PartitionsLayout->Items()) EXPECT_NE(I.Start, 300000);
}

// A text file opened as an image: the search finds nothing, and the page says so instead of asking for a
// selection that cannot be made; "Show Files" goes on to the files found by their contents.
TEST(PartitionsPageNothingFound, ATextFileSaysNothingWasFoundAndShowFilesGoesOn) {
  const kwdrisket::TDrisketUnits Units;
  const fs::path Text = kwdrisket::ScratchFolder("nothing-found") / "notes.txt";
  {
    std::ofstream Out(Text);
    for (int i = 0; i < 20000; ++i) Out << "Line " << i << " of a plain text file, no file system here.\n";
  }
  auto E = Analysed(Text.string(), {});
  TfrPartitions Page;
  std::vector<QString> Messages;
  kwtest::TBoxAnswers Told([&](const QMessageBox& Box) {
    Messages.push_back(Box.text());
    return QMessageBox::Ok;
  });
  Page.Init(nullptr);
  Page.EngineAvailable(12, E.get());
  ASSERT_EQ(Page.PartitionsList->topLevelItemCount(), 0);
  EXPECT_TRUE(Page.TopHintLabel->text().startsWith(QStringLiteral("No partition or file system was found on this device.")))
      << Page.TopHintLabel->text().toStdString();
  const QString Layout = Page.PartitionsLayoutLabel->text();
  EXPECT_TRUE(Layout.startsWith(QStringLiteral("No partition or file system was found on the disk \"")) &&
              Layout.contains(QStringLiteral("notes.txt")))
      << Layout.toStdString();
  EXPECT_TRUE(Page.BackButton->isEnabled());
  Page.ProcessButtonClick();
  EXPECT_TRUE(Messages.empty()) << Messages.front().toStdString();
}

}  // namespace

// An Apple map holding an HFS+ volume of xorriso and a classic HFS volume of hfsutils, scanned with the HFS
// adapter: the list names both kinds, offers "Catalog only", and the inspector shows their headers.
TEST(PartitionsPageHFS, AppleMapVolumesShowTheirHeadersAndTheCatalogOption) {
  const kwdrisket::TDrisketUnits Units;
  const fs::path Disk = kwtest::ApmHfsPlusAndHfsDisk();
  KW_REQUIRE_BUILT(Disk);
  const auto Analysis = Analysed(Disk.string(), {&HFSAdapter});
  TEngine& E = *Analysis;
  ASSERT_NE(E.Partitions()->PartitionsList(), nullptr);
  TfrPartitions Page;
  Page.resize(900, 560);
  Page.Init(nullptr);
  Page.show();
  Page.EngineAvailable(12, &E);
  // Both volumes listed by their kind, each with the catalog-only box.
  std::map<QString, int> Rows;
  for (int r = 0; r < Page.PartitionsList->topLevelItemCount(); ++r) {
    const TSR_Partition* P = Page.PartitionOfRow(r);
    if (auto* H = dynamic_cast<const TSR_HFSPartition*>(P)) {
      Rows[QString::fromStdString(H->FSTypeStr())] = r;
      EXPECT_EQ(Page.PartitionsList->topLevelItem(r)->text(0),
                QStringLiteral("Partition %1 %2").arg(P->PartitionNumber()).arg(QString::fromStdString(H->FSTypeStr())));
      const auto Cells = OptionCells(P, QRect(0, 0, 120, 22), Page.fontMetrics());
      ASSERT_EQ(Cells.size(), 1u);
      EXPECT_EQ(Cells[0].Text, QStringLiteral("Catalog only"));
      EXPECT_EQ(Cells[0].Checked, H->TakeFilesFromBTreeOnly());
    }
  }
  ASSERT_EQ(Rows.count(QStringLiteral("HFS+")), 1u);
  ASSERT_EQ(Rows.count(QStringLiteral("HFS")), 1u);
  TAdvPartProps* I = Page.JvInspector;
  Page.PartitionsList->setCurrentItem(Page.PartitionsList->topLevelItem(Rows[QStringLiteral("HFS+")]));
  auto* Plus1 = dynamic_cast<TSR_HFSPartition*>(Page.PartitionOfRow(Rows[QStringLiteral("HFS+")]));
  ASSERT_EQ(I->Shown(), Plus1);
  EXPECT_EQ(I->topLevelItem(0)->text(0), QStringLiteral("HFS+ Partition %1").arg(Plus1->PartitionNumber()));
  QTreeWidgetItem* Header = I->FindRow(QStringLiteral("First Volume Header"));
  ASSERT_NE(Header, nullptr);
  // The header's signature reads "H+", its attributes list only their set bits.
  EXPECT_EQ(I->FindRow(QStringLiteral("Signature"))->text(1), QStringLiteral("H+"));
  const Cardinal Attributes = Plus1->FirstVH().Attributes;
  int SetBits = 0;
  for (Cardinal Mask : {0x80u, 0x100u, 0x200u, 0x400u, 0x800u, 0x1000u, 0x2000u, 0x8000u}) SetBits += (Attributes & Mask) != 0;
  QTreeWidgetItem* AttrCategory = nullptr;
  for (int i = 0; i < Header->childCount(); ++i)
    if (Header->child(i)->text(0).startsWith(QStringLiteral("Attributes (0x"))) AttrCategory = Header->child(i);
  ASSERT_NE(AttrCategory, nullptr);
  EXPECT_EQ(AttrCategory->childCount(), SetBits);
  ASSERT_NE(I->FindRow(QStringLiteral("Catalog file layout (Cluster; Count)")), nullptr);
  // The catalog-only row writes the node and the list's box follows.
  QTreeWidgetItem* Catalog = I->FindRow(QStringLiteral("TakeFilesFromBTreeOnly"));
  ASSERT_NE(Catalog, nullptr);
  const bool Was = Plus1->TakeFilesFromBTreeOnly();
  EXPECT_TRUE(I->EditRow(Catalog, !Was));
  EXPECT_EQ(Plus1->TakeFilesFromBTreeOnly(), !Was);
  // The classic volume: its master directory blocks.
  Page.PartitionsList->setCurrentItem(Page.PartitionsList->topLevelItem(Rows[QStringLiteral("HFS")]));
  EXPECT_NE(I->FindRow(QStringLiteral("First MDB")), nullptr);
  const QString Dir = QStringLiteral(KW_BIN_DIR "/../screenshots");
  QDir().mkpath(Dir);
  Page.CollapseButtonClick();
  ASSERT_TRUE(kwdrisket::WaitFor([&] { return Page.AdvState() == 0; }, 5000));
  EXPECT_TRUE(Page.grab().save(Dir + QStringLiteral("/partitions-page-hfs.png")));
}

// A FAT16 volume of mkfs.fat in a table of sfdisk: its boot record counts the root's sectors, the table
// lists only its one entry, and the layout draws it with the FAT 16 header.
TEST(PartitionsPageFAT16, BootRecordAndTableAsTheToolsWroteThem) {
  KW_REQUIRE_TOOLS("sfdisk", "mkfs.fat", "mcopy", "fsstat");
  const kwdrisket::TDrisketUnits Units;
  const std::string Disk = kwdrisket::SecondDisk();
  const auto E = Analysed(Disk, {});
  TfrPartitions Page;
  Page.Init(nullptr);
  Page.EngineAvailable(12, E.get());
  int Row = -1;
  for (int r = 0; r < Page.PartitionsList->topLevelItemCount(); ++r)
    if (Page.PartitionOfRow(r)->VolumeStart() == 4096) Row = r;
  ASSERT_GE(Row, 0);
  auto* F = dynamic_cast<TSR_FATPartition*>(Page.PartitionOfRow(Row));
  ASSERT_NE(F, nullptr);
  EXPECT_EQ(Page.PartitionsList->topLevelItem(Row)->text(0), QStringLiteral("Partition %1 FAT 16").arg(F->PartitionNumber()));
  Page.ShowPartitionProperties(F);
  TAdvPartProps* I = Page.JvInspector;
  ASSERT_NE(I->FindRow(QStringLiteral("FAT 16 boot record")), nullptr);
  // 512 root entries of 32 bytes on 512-byte sectors.
  EXPECT_EQ(I->FindRow(QStringLiteral("Sectors per root"))->text(1), QStringLiteral("32"));
  EXPECT_EQ(I->FindRow(QStringLiteral("Root cluster")), nullptr);
  const std::string Fs = kwtest::ShellOut("fsstat -o 4096 '" + Disk + "'");
  const auto Root = kwtest::FsstatRange(Fs, "Root Directory");
  EXPECT_EQ(Root.second - Root.first + 1, 32u);
  EXPECT_EQ(I->FindRow(QStringLiteral("Serial number"))->text(1).size(), 8);
  ASSERT_TRUE(F->GetHavePartitionTable());
  ASSERT_NE(I->FindRow(QStringLiteral("Partition table")), nullptr);
  EXPECT_EQ(I->FindRow(QStringLiteral("Entry 1 start sector"))->text(1), QStringLiteral("4096"));
  // The empty entries are left out.
  EXPECT_EQ(I->FindRow(QStringLiteral("Entry 2 start sector")), nullptr);
  EXPECT_EQ(I->FindRow(QStringLiteral("Entry 4 end sector")), nullptr);
  ASSERT_TRUE(F->GetSelected());
  const auto& Items = Page.PartitionsLayout->Items();
  const auto It = std::find_if(Items.begin(), Items.end(), [](const TKWDiskLayoutItem& L) { return L.Start == 4096; });
  ASSERT_NE(It, Items.end());
  EXPECT_EQ(It->Kind, 2);
}

// A hand-made NTFS candidate whose $MFT was never found: no $MFT rows, no zero sectors, no option box.
TEST(PartitionsPageNTFS, WithoutAnMFTTheMFTRowsStayAway) {
  const kwdrisket::TDrisketUnits Units;
  TEngine E;
  TScanResultTestAccess::Prepare(*E.ScanResult(), 1000000);
  TPartitionsOptions O;
  O.ForceRAWRecovery = true;
  E.Partitions()->SearchPartitions(E.ScanResult(), O, nullptr, nullptr, {});
  auto* L = new TSR_PartitionsList(E.Partitions());
  E.Partitions()->UpdatePointers();
  auto* N = new TSR_NTFSPartition(L);
  N->InitValues(1, NTFS_PRT_FROM_INDX | PRT_LAYER1, {}, 2048, 500000, 5000, -1);
  ASSERT_EQ(N->MFT(), 0u);
  TfrPartitions Page;
  Page.Init(nullptr);
  Page.EngineAvailable(12, &E);
  ASSERT_EQ(Page.PartitionsList->topLevelItemCount(), 1);
  EXPECT_TRUE(OptionCells(N, QRect(0, 0, 120, 22), Page.fontMetrics()).empty());
  Page.ShowPartitionProperties(N);
  TAdvPartProps* I = Page.JvInspector;
  ASSERT_EQ(I->topLevelItemCount(), 1);
  for (const char* Absent : {"UseMFT", "UseMFTasFilesFilter", "$MFT sector", "$LogFile sector", "$AttrDef sector",
                             "$UpCase sector", "NTFS boot record", "Partition table"})
    EXPECT_EQ(I->FindRow(QLatin1String(Absent)), nullptr) << Absent;
  EXPECT_NE(I->FindRow(QStringLiteral("$LogFile match")), nullptr);
  EXPECT_EQ(I->FindRow(QStringLiteral("From INDX/Folders comparision"))->text(1), QStringLiteral("Yes"));
  EXPECT_EQ(I->FindRow(QStringLiteral("From first boot record"))->text(1), QStringLiteral("-"));
}
