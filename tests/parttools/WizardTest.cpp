// The tools module's wizard: every edge of its page graph, and the Master Boot Record tool with the undo
// tool on a loop device over the test's own image.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QLabel>
#include <QTest>
#include <QTimer>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <memory>

#include "parttools/BootTemplates.h"
#include "parttools/RecoveryLibrary.h"
#include "parttools/UfmMain.h"
#include "parttools/UfmScanProgress.h"
#include "tests/common/Files.h"
#include "tests/common/FixtureLock.h"
#include "tests/common/LoopDevice.h"
#include "tests/common/Require.h"
#include "tests/common/Shell.h"
#include "tests/parttools/WizardFixture.h"

using namespace kw::morrowcap;
using namespace kwtest_parttools;

namespace {

// A picture of the form showing its current page, under screenshots/ of the test build folder.
void Shot(TfmMain& M, const std::string& Suffix = {}) {
  const fs::path Folder = fs::path(KW_BIN_DIR).parent_path() / "screenshots";
  fs::create_directories(Folder);
  const std::string Name = "morrowcap-" + M.CurrentPage()->objectName().toStdString() + Suffix + ".png";
  // Texts set a moment ago are laid out first.
  for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
  EXPECT_TRUE(M.grab().save(QString::fromStdString((Folder / Name).string())));
}

// The write chain runs on a worker: the event loop turns until it has ended.
void WaitForWrite(TfmMain& M) {
  QSignalSpy Ended(M.oMbrBootRecordUpdate, &TUfrMbrWrite::writeEnded);
  if (M.oMbrBootRecordUpdate->Writing()) EXPECT_TRUE(Ended.wait(60000));
  EXPECT_FALSE(M.oMbrBootRecordUpdate->Writing());
}

std::string Page(TfmMain& M) {
  static std::set<std::string> Shown;
  const std::string Name = M.CurrentPage()->objectName().toStdString();
  if (Shown.insert(Name).second) Shot(M);
  return Name;
}

// Plays the user of the search dialog: waits for the search to end, keeps the last text and closes it.
// The viewer shown after a search that found something is closed at once.
std::vector<std::string> ViewerTypes;
int DriveSearchDialog(QDialog* D, std::string& EndText) {
  if (auto* S = qobject_cast<TScanProgress*>(D)) {
    EXPECT_TRUE(QTest::qWaitFor([&] { return S->qmScanTerminate->text() == "The scan is finished"; }, 600000));
    EndText = S->lblProgressInfo->text().toStdString();
    S->qmScanTerminate->click();
    return QDialog::Accepted;
  }
  if (auto* V = qobject_cast<TPartitionTableViewer*>(D)) {
    ViewerTypes.clear();
    for (const auto& E : V->Entries) ViewerTypes.push_back(E.Type->text().toStdString());
    return QDialog::Accepted;
  }
  ADD_FAILURE() << "unexpected dialog " << D->objectName().toStdString();
  return QDialog::Rejected;
}

}  // namespace

TEST(Wizard, EveryEdgeOfThePageGraph) {
  TProfileFolder Profile;
  const std::string Code(512, '\x90');
  kwtest::WriteFile(Profile.Folder() / "graph.bin", Code);
  Profile.Extra.push_back(Profile.Folder() / "graph.bin");
  Profile.WriteIni("[Profile]\nBackupType=1\nBackupLocalFolder=\n[Test OS]\nGraph boot=graph.bin\n");
  TMessages Messages;
  auto M = MakeMain();
  ASSERT_EQ(Page(*M), "oRecoveryToolSelection");
  ASSERT_EQ(M->oMbrBootBlockSelection->OsNameEdit->count(), 1);
  EXPECT_EQ(M->oMbrBootBlockSelection->OsNameEdit->itemText(0).toStdString(), "Test OS");
  // A drive of the table for the drive pages; nothing in this walk writes.
  kw::g_oLocalDrivesList[31] = {31, "Test drive", "Test drive long", "1.0 MB", 1};
  M->oMbrDriveSelection->FillDriveTree();
  M->oUndoUndoDriveSelection->FillDriveTree();

  QWidget* Tools = M->oRecoveryToolSelection;
  EXPECT_FALSE(Child(Tools, "qmExtTools")->isEnabled());
  Click(Tools, "qmFatTools");
  EXPECT_EQ(Page(*M), "oFatToolSelection");
  // The four FAT tools run one chain; only the drive page's title differs.
  const std::pair<const char*, const char*> FatTools[] = {{"qmButton12", "FAT Boot Sector Restore"},
                                                          {"qmButton13", "FAT Boot Sector Rebuild"},
                                                          {"qmButton14", "FAT Boot Sector Backup"},
                                                          {"qmButton15", "FAT Table Fix"}};
  for (uint32_t i = 0; i < 4; ++i) {
    Click(M->oFatToolSelection, FatTools[i].first);
    EXPECT_EQ(Page(*M), "oFatToolDriveSelection");
    EXPECT_EQ(M->iFatOperationType, i + 1);
    EXPECT_EQ(Child<QLabel>(M->oFatToolDriveSelection, "lblTitle")->text().toStdString(), FatTools[i].second);
    Click(M->oFatToolDriveSelection, "qmBack");
    EXPECT_EQ(Page(*M), "oFatToolSelection");
  }
  Click(M->oFatToolSelection, "qmButton13");
  M->oFatToolDriveSelection->Tree()->setCurrentItem(nullptr);
  Click(M->oFatToolDriveSelection, "qmContinue");
  EXPECT_EQ(Messages.Last(), "|Choose the drive to repair");
  EXPECT_EQ(Page(*M), "oFatToolDriveSelection");
  Click(M->oFatToolDriveSelection, "qmBack");
  Click(M->oFatToolSelection, "qmBack");
  EXPECT_EQ(Page(*M), "oRecoveryToolSelection");
  Click(Tools, "qmNtfsTools");
  EXPECT_EQ(Page(*M), "oNtfsToolSelection");
  Click(M->oNtfsToolSelection, "qmBack");
  EXPECT_EQ(Page(*M), "oRecoveryToolSelection");

  // Master Boot Record chain.
  Click(Tools, "qmMbrTool");
  EXPECT_EQ(Page(*M), "oMbrDriveSelection");
  Click(M->oMbrDriveSelection, "qmContinue");
  EXPECT_EQ(Messages.Last(), "|Choose the drive to repair");
  EXPECT_EQ(Page(*M), "oMbrDriveSelection");
  Click(M->oMbrDriveSelection, "qmBack");
  EXPECT_EQ(Page(*M), "oRecoveryToolSelection");
  Click(Tools, "qmMbrTool");
  QTreeWidget* Tree = M->oMbrDriveSelection->Tree();
  ASSERT_EQ(Tree->topLevelItemCount(), int(std::count_if(std::begin(kw::g_oLocalDrivesList),
                                                         std::end(kw::g_oLocalDrivesList), [](const auto& R) {
                                                           return !R.oNameShort.empty() && R.iDriveType == 1;
                                                         })));
  Tree->setCurrentItem(Tree->topLevelItem(Tree->topLevelItemCount() - 1));
  EXPECT_EQ(Tree->currentItem()->text(0).toStdString(), "Test drive, [1.0 MB]");
  Click(M->oMbrDriveSelection, "qmContinue");
  EXPECT_EQ(kw::g_oScanParam.iDriveId, 31u);
  EXPECT_EQ(Page(*M), "oMbrBootBlockSelection");
  Click(M->oMbrBootBlockSelection, "qmBack");
  EXPECT_EQ(Page(*M), "oMbrDriveSelection");
  EXPECT_EQ(Tree->currentItem()->text(0).toStdString(), "Test drive, [1.0 MB]");  // kept
  Click(M->oMbrDriveSelection, "qmContinue");
  M->oMbrBootBlockSelection->OsNameEdit->setCurrentIndex(-1);
  Click(M->oMbrBootBlockSelection, "qmContinue");
  EXPECT_EQ(Messages.Last(), "Notify|The type of Operating system is undefined");
  M->oMbrBootBlockSelection->OsNameEdit->setCurrentIndex(0);
  ASSERT_EQ(M->oMbrBootBlockSelection->BootNameEdit->count(), 1);
  EXPECT_EQ(M->oMbrBootBlockSelection->BootNameEdit->itemText(0).toStdString(), "Graph boot");
  Click(M->oMbrBootBlockSelection, "qmContinue");
  EXPECT_EQ(Page(*M), "oMbrUndoFileSelection");
  EXPECT_EQ(M->iWriteType, 1u);
  Click(M->oMbrUndoFileSelection, "qmBack");
  EXPECT_EQ(Page(*M), "oMbrBootBlockSelection");
  Click(M->oMbrBootBlockSelection, "qmContinue");
  Click(M->oMbrUndoFileSelection, "qmContinue");
  EXPECT_EQ(Messages.Last(), "|The Backup file name isn`t specified");
  EXPECT_EQ(Page(*M), "oMbrUndoFileSelection");
  kwtest::TempDir Backups("morrowcap-graph");
  QTest::keyClicks(M->oMbrUndoFileSelection->EditLocalFileName, QString::fromStdString(Backups.Path().string()));
  Click(M->oMbrUndoFileSelection, "qmContinue");
  EXPECT_EQ(Page(*M), "oMbrScan");
  EXPECT_EQ(M->iBackupType, 1);
  EXPECT_EQ(M->oBackupAddress, Backups.Path().string());
  // Recovering the table needs a search that found something first.
  M->oMbrScan->RadioButton2->setChecked(true);
  EXPECT_FALSE(Child(M->oMbrScan, "qmContinue")->isEnabled());
  Click(M->oMbrScan, "qmStartScan");
  EXPECT_EQ(Messages.Last(), "|The precision of Search isn`t defined");
  // A search that fails (the drive of the walk cannot be opened) is not a table to write.
  M->oMbrScan->EditSearchPrecision->setCurrentIndex(0);
  std::string SearchEnd;
  ExecHook() = [&](QDialog* D) { return DriveSearchDialog(D, SearchEnd); };
  Click(M->oMbrScan, "qmStartScan");
  ExecHook() = nullptr;
  EXPECT_NE(SearchEnd, "");
  EXPECT_FALSE(Child(M->oMbrScan, "qmContinue")->isEnabled());
  M->oMbrScan->RadioButton1->setChecked(true);
  Click(M->oMbrScan, "qmBack");
  EXPECT_EQ(Page(*M), "oMbrUndoFileSelection");
  Click(M->oMbrUndoFileSelection, "qmContinue");
  Click(M->oMbrScan, "qmContinue");
  EXPECT_EQ(Page(*M), "oMbrBootRecordUpdate");
  EXPECT_EQ(M->iCompilationType, 1u);
  Click(M->oMbrBootRecordUpdate, "qmBack");
  EXPECT_EQ(Page(*M), "oMbrScan");
  // A drive that holds the running system is written only on Yes: No ends the run before any step.
  Click(M->oMbrScan, "qmContinue");
  const auto IsSystem = kw::g_IsDriveSystemDrive;
  kw::g_IsDriveSystemDrive = [](int32_t) -> int32_t { return 1; };
  Messages.Answer = QMessageBox::No;
  Click(M->oMbrBootRecordUpdate, "qmContinue");
  kw::g_IsDriveSystemDrive = IsSystem;
  Messages.Answer = QMessageBox::Ok;
  EXPECT_EQ(Messages.Last(), "|Do choose the System Drive! You want to continue?");
  for (QLabel* L : M->oMbrBootRecordUpdate->lblResult) EXPECT_TRUE(L->text().isEmpty());
  EXPECT_EQ(M->oMbrBootRecordUpdate->qmButton2->text().toStdString(), "Done");
  Click(M->oMbrBootRecordUpdate, "qmBack");  // Back keeps the button's state
  Click(M->oMbrScan, "qmContinue");
  EXPECT_EQ(M->oMbrBootRecordUpdate->qmButton2->text().toStdString(), "Done");
  Click(M->oMbrBootRecordUpdate, "qmContinue");
  EXPECT_EQ(Page(*M), "oRecoveryToolSelection");
  EXPECT_EQ(M->oMbrBootRecordUpdate->qmButton2->text().toStdString(), "Write");
  Click(Tools, "qmMbrTool");
  Click(M->oMbrDriveSelection, "qmContinue");
  Click(M->oMbrBootBlockSelection, "qmContinue");
  Click(M->oMbrUndoFileSelection, "qmContinue");

  // Undo chain, up to the drive page (applying is the loop-device test's).
  Click(M->oMbrScan, "qmBack");
  Click(M->oMbrUndoFileSelection, "qmBack");
  Click(M->oMbrBootBlockSelection, "qmBack");
  Click(M->oMbrDriveSelection, "qmBack");
  Click(Tools, "qmUndoTool");
  EXPECT_EQ(Page(*M), "oUndoUndoPositionSelection");
  // The place comes from the stored settings, which the backup page stored as it was typed.
  EXPECT_EQ(M->oUndoUndoPositionSelection->EditLocalFileName->text().toStdString(), Backups.Path().string());
  Click(M->oUndoUndoPositionSelection, "qmBack");
  EXPECT_EQ(Page(*M), "oRecoveryToolSelection");
  Click(Tools, "qmUndoTool");
  Click(M->oUndoUndoPositionSelection, "qmContinue");
  EXPECT_EQ(Page(*M), "oUndoUndoFileSelection");
  EXPECT_EQ(M->oUndoUndoFileSelection->ComboBox1->count(), 0);  // no undo files yet
  EXPECT_FALSE(Child(M->oUndoUndoFileSelection, "qmContinue")->isEnabled());
  Click(M->oUndoUndoFileSelection, "qmBack");
  EXPECT_EQ(Page(*M), "oUndoUndoPositionSelection");
  EXPECT_FALSE(Child(M->oUndoUndoDone, "qmBack")->isEnabled());
  Click(M->oUndoUndoDone, "qmContinue");
  EXPECT_EQ(Page(*M), "oRecoveryToolSelection");

  // Closing asks first.
  Messages.Answer = QMessageBox::No;
  M->close();
  EXPECT_EQ(Messages.Last(), "Kestrelwyn Brackenmere|Close Skerrow?");
  EXPECT_TRUE(M->isVisible());
  Messages.Answer = QMessageBox::Yes;
  M->close();
  EXPECT_FALSE(M->isVisible());
  kw::g_oLocalDrivesList[31] = {};
}

namespace {

// The size text the drive list shows for a drive of Bytes bytes.
std::string SizeTextOf(uint64_t Bytes) {
  char Text[32];
  std::snprintf(Text, sizeof Text, "%3.1f MB", double(float(double(Bytes) / 1e6)));
  return Text;
}

}  // namespace

namespace {

// The drive-tree row of the test's drives (the library lists them alone) whose size text is the image's.
int RowOfSize(QTreeWidget* Tree, uint64_t Bytes) {
  const std::string Suffix = ", [" + SizeTextOf(Bytes) + "]";
  const char* SizeText = Suffix.c_str();
  int Match = -1, Matches = 0;
  for (int i = 0; i < Tree->topLevelItemCount(); ++i) {
    const std::string Text = Tree->topLevelItem(i)->text(0).toStdString();
    if (Text.size() > strlen(SizeText) &&
        Text.compare(Text.size() - strlen(SizeText), std::string::npos, SizeText) == 0) {
      Match = i;
      ++Matches;
    }
  }
  return Matches == 1 ? Match : -1;
}

std::string SfdiskEntries(const std::string& Device) {
  // The partition lines without the device names.
  return kwtest::ShellOut("sfdisk -d " + kwtest::Quote(Device) + " 2>/dev/null | grep 'start=' | sed 's/^[^:]*://'");
}

}  // namespace

TEST(Wizard, MbrToolWritesTemplateCodeAfterItsUndoFileAndTheUndoToolRestoresIt) {
  KW_REQUIRE(kwtest::MissingRoot());
  KW_REQUIRE_TOOLS("sfdisk", "losetup", "cmp");
  KW_REQUIRE(fs::exists(kSystemMbrCode) ? std::string() : std::string("not installed: syslinux-common"));
  kwtest::TempDir Work("morrowcap-mbr");
  const uint64_t Sectors = 47 * 2048 + 13 * 2;
  const fs::path Image = Work.Path() / "disk.img";
  std::string Why;
  ASSERT_TRUE(kwtest::ShellStep("truncate -s " + std::to_string(Sectors * 512) + " " + kwtest::Quote(Image.string()), Why)) << Why;
  ASSERT_TRUE(kwtest::ShellStep("printf 'label: dos\\nstart=2048, size=40960, type=6\\nstart=43008, size=8192, type=83\\n' | sfdisk -q " +
                                kwtest::Quote(Image.string()), Why)) << Why;
  // Random boot code and disk signature, so that the template's code is seen to replace it.
  ASSERT_TRUE(kwtest::ShellStep("dd if=/dev/urandom of=" + kwtest::Quote(Image.string()) +
                                " bs=444 count=1 conv=notrunc status=none", Why)) << Why;
  const fs::path Original = Work.Path() / "original.img";
  fs::copy_file(Image, Original);

  // A second drive, whose undo files are not this one's.
  const uint64_t OtherSectors = 29 * 2048 + 10;
  const fs::path OtherImage = Work.Path() / "other.img";
  ASSERT_TRUE(kwtest::ShellStep("dd if=/dev/urandom of=" + kwtest::Quote(OtherImage.string()) + " bs=512 count=" +
                                std::to_string(OtherSectors) + " status=none", Why)) << Why;
  const fs::path OtherOriginal = Work.Path() / "other-original.img";
  fs::copy_file(OtherImage, OtherOriginal);

  kwtest::TLoopDevice Loop(Image);
  KW_REQUIRE(Loop.Missing());
  ASSERT_TRUE(Loop.Ok()) << Loop.Why();
  kwtest::TLoopDevice OtherLoop(OtherImage);
  ASSERT_TRUE(OtherLoop.Ok()) << OtherLoop.Why();
  // The library lists these two drives alone, however many of their sizes the machine has.
  const kwtest::TOwnDrives Own({Loop.Name(), OtherLoop.Name()});
  ASSERT_EQ(Own.Why(), "");

  TProfileFolder Profile;
  Profile.WriteIni("[Profile]\nBackupType=1\n");
  TMessages Messages;
  auto M = MakeMain();
  // The first start wrote the template from the installed boot code.
  ASSERT_GE(M->oMbrBootBlockSelection->OsNameEdit->count(), 1);

  // The drive row of the loop device: of the two listed, the one of the image's size. The library lists the
  // drives once per process, so the device and its system folder are there before its first use (CTest runs
  // every test in a process of its own).
  QTreeWidget* Tree = M->oMbrDriveSelection->Tree();
  const uint64_t Bytes = Sectors * 512;
  const int Match = RowOfSize(Tree, Bytes);
  ASSERT_GE(Match, 0) << "the image of " << Bytes << " bytes is not in the drive list";

  QWidget* Tools = M->oRecoveryToolSelection;
  Click(Tools, "qmMbrTool");
  Tree->setCurrentItem(Tree->topLevelItem(Match));
  Click(M->oMbrDriveSelection, "qmContinue");
  const int Os = M->oMbrBootBlockSelection->OsNameEdit->findText(kTemplateOsSection);
  ASSERT_GE(Os, 0);
  M->oMbrBootBlockSelection->OsNameEdit->setCurrentIndex(Os);
  M->oMbrBootBlockSelection->BootNameEdit->setCurrentIndex(
      M->oMbrBootBlockSelection->BootNameEdit->findText(kTemplateBootKey));
  Click(M->oMbrBootBlockSelection, "qmContinue");
  const fs::path Backups = Work.Path() / "undo";
  fs::create_directories(Backups);
  M->oMbrUndoFileSelection->RadioButton1->setChecked(true);
  M->oMbrUndoFileSelection->EditLocalFileName->clear();
  QTest::keyClicks(M->oMbrUndoFileSelection->EditLocalFileName, QString::fromStdString(Backups.string()));
  Click(M->oMbrUndoFileSelection, "qmContinue");
  Click(M->oMbrScan, "qmContinue");
  ASSERT_EQ(Page(*M), "oMbrBootRecordUpdate");
  Click(M->oMbrBootRecordUpdate, "qmContinue");
  WaitForWrite(*M);
  for (QLabel* L : M->oMbrBootRecordUpdate->lblResult) EXPECT_EQ(L->text().toStdString(), "Done") << L->objectName().toStdString();
  Shot(*M, "-written");
  EXPECT_EQ(M->oMbrBootRecordUpdate->qmButton2->text().toStdString(), "Done");

  // Sector 0: the installed boot code, then the disk signature and table the drive had.
  const std::vector<uint8_t> CodeBytes = kwtest::ReadFile(kSystemMbrCode);
  std::vector<uint8_t> Expected = kwtest::ReadFileAt(Original, 0, 512);
  std::copy(CodeBytes.begin(), CodeBytes.end(), Expected.begin());
  const fs::path ExpectedFile = Work.Path() / "expected-sector0";
  kwtest::WriteFile(ExpectedFile, Expected);
  EXPECT_EQ(kwtest::Shell("cmp -n 512 " + kwtest::Quote(Loop.Device()) + " " + kwtest::Quote(ExpectedFile.string())), 0);
  EXPECT_EQ(kwtest::Shell("cmp -i 512 -n " + std::to_string(Bytes - 512) + " " + kwtest::Quote(Loop.Device()) + " " +
                          kwtest::Quote(Original.string())), 0);

  // Done leads back; the undo tool restores the old sector from the undo file just written.
  Click(M->oMbrBootRecordUpdate, "qmContinue");
  ASSERT_EQ(Page(*M), "oRecoveryToolSelection");
  Click(Tools, "qmUndoTool");
  EXPECT_EQ(M->oUndoUndoPositionSelection->EditLocalFileName->text().toStdString(), Backups.string());
  Click(M->oUndoUndoPositionSelection, "qmContinue");
  QComboBox* Files = M->oUndoUndoFileSelection->ComboBox1;
  ASSERT_EQ(Files->count(), 1);
  emit Files->activated(0);
  ASSERT_TRUE(Child(M->oUndoUndoFileSelection, "qmContinue")->isEnabled())
      << M->oUndoUndoFileSelection->Edit[0]->text().toStdString();
  EXPECT_EQ(M->oUndoUndoFileSelection->Edit[0]->text().toStdString(), "Backup of Boot Block with MBR");
  Click(M->oUndoUndoFileSelection, "qmContinue");
  QTreeWidget* UndoTree = M->oUndoUndoDriveSelection->Tree();
  // Another drive than the file's: the alert comes, and declining it applies nothing.
  const int OtherRow = RowOfSize(UndoTree, OtherSectors * 512);
  ASSERT_GE(OtherRow, 0);
  UndoTree->setCurrentItem(UndoTree->topLevelItem(OtherRow));
  std::vector<std::string> Alerts;
  bool Tick = false;
  AlertHook() = [&](QWidget*, const QString& TagFile, const QString& TagDrive) {
    Alerts.push_back(TagFile.toStdString() + " / " + TagDrive.toStdString());
    return Tick;
  };
  Click(M->oUndoUndoDriveSelection, "qmContinue");
  ASSERT_EQ(Alerts.size(), 1u);
  EXPECT_EQ(Page(*M), "oUndoUndoDriveSelection");
  EXPECT_EQ(kwtest::Shell("cmp " + kwtest::Quote(OtherLoop.Device()) + " " + kwtest::Quote(OtherOriginal.string())), 0);
  // The file's own drive: no alert.
  UndoTree->setCurrentItem(UndoTree->topLevelItem(Match));
  Click(M->oUndoUndoDriveSelection, "qmContinue");
  AlertHook() = nullptr;
  EXPECT_EQ(Alerts.size(), 1u);
  ASSERT_EQ(Page(*M), "oUndoUndoDone");
  Shot(*M, "-applied");
  EXPECT_EQ(M->oUndoUndoDone->lblOperationResult->palette().color(QPalette::WindowText), QColor(0, 0x80, 0))
      << M->oUndoUndoDone->lblOperationResult->text().toStdString();
  EXPECT_EQ(kwtest::Shell("cmp " + kwtest::Quote(Loop.Device()) + " " + kwtest::Quote(Original.string())), 0);
  Messages.Answer = QMessageBox::Yes;
  M->close();
}


TEST(Wizard, RecoveredPartitionTableIsShownThenWrittenAsSfdiskWroteIt) {
  KW_REQUIRE(kwtest::MissingRoot());
  KW_REQUIRE_TOOLS("sfdisk", "losetup", "mkfs.fat", "mkntfs", "truncate", "dd");
  KW_REQUIRE(fs::exists(kSystemMbrCode) ? std::string() : std::string("not installed: syslinux-common"));
  kwtest::TempDir Work("morrowcap-search");
  const uint64_t Sectors = 274432 + 2 * 7;
  const fs::path Image = Work.Path() / "disk.img";
  const std::string Q = kwtest::Quote(Image.string());
  struct TVol {
    const char* Make;
    uint64_t Start, Size;
  };
  const TVol Vols[] = {{"mkfs.fat -F 16 -h 2048", 2048, 65536},
                       {"mkntfs -F -Q -q -p 67584 -H 255 -S 63", 67584, 65536},
                       {"mkfs.fat -F 32 -s 1 -h 133120", 133120, 139264}};
  std::string Why;
  ASSERT_TRUE(kwtest::ShellStep("truncate -s " + std::to_string(Sectors * 512) + " " + Q, Why)) << Why;
  ASSERT_TRUE(kwtest::ShellStep("printf 'label: dos\\nstart=2048, size=65536, type=e\\nstart=67584, size=65536, "
                                "type=7\\nstart=133120, size=139264, type=c\\n' | sfdisk -q " + Q, Why)) << Why;
  for (const TVol& V : Vols) {
    const std::string Vol = kwtest::Quote((Work.Path() / "vol.img").string());
    ASSERT_TRUE(kwtest::ShellStep("rm -f " + Vol + " && truncate -s " + std::to_string(V.Size * 512) + " " + Vol +
                                      " && " + V.Make + " " + Vol + " >/dev/null && dd if=" + Vol + " of=" + Q +
                                      " bs=512 seek=" + std::to_string(V.Start) + " conv=notrunc status=none",
                                  Why)) << Why;
  }
  const std::string Before = SfdiskEntries(Image.string());
  ASSERT_NE(Before, "");
  // The table is lost: sector 0 is zeroed. (The search gives the FAT volumes their LBA types, as this
  // layout has them.)
  ASSERT_TRUE(kwtest::ShellStep("dd if=/dev/zero of=" + Q + " bs=512 count=1 conv=notrunc status=none", Why)) << Why;

  kwtest::TLoopDevice Loop(Image);
  KW_REQUIRE(Loop.Missing());
  ASSERT_TRUE(Loop.Ok()) << Loop.Why();
  // The library lists this drive alone, however many of its size the machine has.
  const kwtest::TOwnDrives Own({Loop.Name()});
  ASSERT_EQ(Own.Why(), "");
  TProfileFolder Profile;
  Profile.WriteIni("[Profile]\nBackupType=1\n");
  TMessages Messages;
  auto M = MakeMain();
  const int Row = RowOfSize(M->oMbrDriveSelection->Tree(), Sectors * 512);
  ASSERT_GE(Row, 0) << "the image's drive is not in the drive list";

  Click(M->oRecoveryToolSelection, "qmMbrTool");
  M->oMbrDriveSelection->Tree()->setCurrentItem(M->oMbrDriveSelection->Tree()->topLevelItem(Row));
  Click(M->oMbrDriveSelection, "qmContinue");
  M->oMbrBootBlockSelection->OsNameEdit->setCurrentIndex(
      M->oMbrBootBlockSelection->OsNameEdit->findText(kTemplateOsSection));
  Click(M->oMbrBootBlockSelection, "qmContinue");
  const fs::path Backups = Work.Path() / "undo";
  fs::create_directories(Backups);
  M->oMbrUndoFileSelection->RadioButton1->setChecked(true);
  M->oMbrUndoFileSelection->EditLocalFileName->setText(QString::fromStdString(Backups.string()));
  Click(M->oMbrUndoFileSelection, "qmContinue");
  M->oMbrScan->RadioButton2->setChecked(true);
  M->oMbrScan->EditSearchPrecision->setCurrentIndex(2);
  std::string SearchEnd;
  ViewerTypes.clear();
  ExecHook() = [&](QDialog* D) { return DriveSearchDialog(D, SearchEnd); };
  Click(M->oMbrScan, "qmStartScan");
  ExecHook() = nullptr;
  ASSERT_TRUE(Child(M->oMbrScan, "qmContinue")->isEnabled()) << SearchEnd;
  // The viewer showed the three volumes found before anything could be written.
  EXPECT_EQ(ViewerTypes, (std::vector<std::string>{"FAT16 Extended", "NTFS, HPFS", "FAT32 Extended", "Freespace"}));
  Click(M->oMbrScan, "qmContinue");
  EXPECT_EQ(M->iCompilationType, 2u);
  Click(M->oMbrBootRecordUpdate, "qmContinue");
  WaitForWrite(*M);
  for (QLabel* L : M->oMbrBootRecordUpdate->lblResult)
    EXPECT_EQ(L->text().toStdString(), "Done") << L->objectName().toStdString();
  EXPECT_EQ(SfdiskEntries(Loop.Device()), Before);
  EXPECT_EQ(kwtest::Shell("cmp -n 440 " + kwtest::Quote(Loop.Device()) + " " + kSystemMbrCode), 0);
  Messages.Answer = QMessageBox::Yes;
  M->close();
}

TEST(Wizard, AlertLetsTheUndoGoOnOnlyWithItsBoxTicked) {
  TUfmAlertDialogType1 Dlg("Drive: A, [1.0 MB]", "Drive: a, [1.0 MB]");
  auto* Box = Dlg.findChild<QCheckBox*>("CheckBox1");
  auto* Go = Dlg.findChild<QPushButton*>("qmButton1");
  ASSERT_TRUE(Box && Go);
  EXPECT_EQ(Dlg.findChild<QLabel*>("lblUndoFileTag")->text().toStdString(), "Drive: A, [1.0 MB]");
  EXPECT_FALSE(Go->isEnabled());
  Box->setChecked(true);
  EXPECT_TRUE(Go->isEnabled());
  Box->setChecked(false);
  EXPECT_FALSE(Go->isEnabled());
  Dlg.reject();
  EXPECT_FALSE(Dlg.bCanContine);
  Box->setChecked(true);
  Go->click();
  EXPECT_TRUE(Dlg.bCanContine);
  EXPECT_EQ(Dlg.result(), QDialog::Accepted);
}

TEST(Wizard, FtpPasswordStaysOutOfTheLibrarysIni) {
  TProfileFolder Profile;
  // An ini of an older version still holds a password in clear text.
  Profile.WriteIni("[Profile]\nBackupType=2\nBackupFtpFolder=ftp://127.0.0.1/undo/\nFtpUser=old\nFtpPassword=Clear-1\n"
                   "[Test OS]\nGraph boot=graph.bin\n");
  kwtest::TempDir Data("morrowcap-secrets");
  setenv("XDG_DATA_HOME", Data.Path().c_str(), 1);
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  TMessages Messages;
  auto M = MakeMain();
  TUfrBackupLocation* P = M->oMbrUndoFileSelection;
  P->LoadBackupInfo();
  EXPECT_TRUE(P->RadioButton2->isChecked());
  EXPECT_EQ(P->oFtpUserPassword, "Clear-1");
  const fs::path Ini = TemplateFolder() / "Tessivar.ini";
  EXPECT_EQ(kwtest::ReadTextFile(Ini).find("Clear-1"), std::string::npos) << "moved out of the ini";

  // A new password from the FTP dialog goes to the store as well.
  ExecHook() = [](QDialog* D) {
    D->findChild<QLineEdit*>("HostEdit")->setText("ftp://127.0.0.1:2121/disks/");
    D->findChild<QLineEdit*>("UserEdit")->setText("tools");
    D->findChild<QLineEdit*>("PwdEdit")->setText("S3cret-2");
    return int(QDialog::Accepted);
  };
  Click(P, "qmBrowseForFtp");
  ExecHook() = nullptr;
  EXPECT_EQ(P->EditRemoteFileName->text().toStdString(), "ftp://127.0.0.1:2121/disks/");
  const std::string Text = kwtest::ReadTextFile(Ini);
  EXPECT_EQ(Text.find("S3cret-2"), std::string::npos);
  EXPECT_NE(Text.find("tools"), std::string::npos);
  // The undo tool's place page reads it back.
  M->oUndoUndoPositionSelection->LoadBackupInfo();
  EXPECT_EQ(M->oUndoUndoPositionSelection->oFtpUserPassword, "S3cret-2");
  EXPECT_EQ(M->oUndoUndoPositionSelection->oFtpUserName, "tools");
  Messages.Answer = QMessageBox::Yes;
  M->close();
}

TEST(Wizard, FatToolRebuildsTheBootSectorFieldsSavesTheBackupAndWritesNothing) {
  KW_REQUIRE(kwtest::MissingRoot());
  KW_REQUIRE_TOOLS("sfdisk", "losetup", "mkfs.fat", "mmd", "mcopy", "truncate", "dd", "cmp");
  kwtest::TempDir Work("morrowcap-fat");
  // A whole number of 63-sector tracks: mkfs.fat then uses the whole partition, as a rebuilt sector counts it.
  const uint64_t PartSectors = 600012;
  const uint64_t Sectors = 2048 + PartSectors + 2 * 11;
  const fs::path Image = Work.Path() / "disk.img";
  const std::string Q = kwtest::Quote(Image.string());
  const std::string Vol = kwtest::Quote((Work.Path() / "vol.img").string());
  const std::string File = kwtest::Quote((Work.Path() / "data.txt").string());
  std::string Why;
  std::string Make = "truncate -s " + std::to_string(Sectors * 512) + " " + Q +
                     " && printf 'label: dos\\nstart=2048, size=" + std::to_string(PartSectors) +
                     ", type=c\\n' | sfdisk -q " + Q + " && truncate -s " + std::to_string(PartSectors * 512) + " " +
                     Vol + " && mkfs.fat -g 255/63 -h 2048 -F 32 -s 1 " + Vol + " >/dev/null";
  // Folders with files: the job finds the root directory through them.
  for (int i = 1; i <= 4; ++i) {
    Make += " && mmd -i " + Vol + " ::/FOLDER" + std::to_string(i);
    for (int j = 1; j <= 3; ++j)
      Make += " && seq 1 " + std::to_string(i * 1900 + j * 800) + " > " + File + " && mcopy -i " + Vol + " " + File +
              " ::/FOLDER" + std::to_string(i) + "/FILE" + std::to_string(j) + ".TXT";
  }
  Make += " && mcopy -i " + Vol + " " + File + " ::/ROOT1.TXT && dd if=" + Vol + " of=" + Q +
          " bs=512 seek=2048 conv=notrunc,sparse status=none";
  ASSERT_TRUE(kwtest::ShellStep(Make, Why)) << Why;
  const std::vector<uint8_t> Kept = kwtest::ReadFileAt(Image, 2048 * 512, 512);
  // The boot sector is lost.
  ASSERT_TRUE(kwtest::ShellStep("dd if=/dev/zero of=" + Q + " bs=512 seek=2048 count=1 conv=notrunc status=none", Why)) << Why;
  const fs::path Damaged = Work.Path() / "damaged.img";
  ASSERT_EQ(kwtest::Shell("cp --sparse=always " + Q + " " + kwtest::Quote(Damaged.string())), 0);

  kwtest::TLoopDevice Loop(Image);
  KW_REQUIRE(Loop.Missing());
  ASSERT_TRUE(Loop.Ok()) << Loop.Why();
  // The library lists this drive alone, however many of its size the machine has.
  const kwtest::TOwnDrives Own({Loop.Name()});
  ASSERT_EQ(Own.Why(), "");
  TProfileFolder Profile;
  const fs::path Backups = Work.Path() / "undo";
  fs::create_directories(Backups);
  Profile.WriteIni("[Profile]\nBackupType=1\nBackupLocalFolder=" + Backups.string() + "\n");
  TMessages Messages;
  auto M = MakeMain();
  const int Row = RowOfSize(M->oFatToolDriveSelection->Tree(), Sectors * 512);
  ASSERT_GE(Row, 0) << "the image's drive is not in the drive list";

  Click(M->oRecoveryToolSelection, "qmFatTools");
  Click(M->oFatToolSelection, "qmButton13");
  M->oFatToolDriveSelection->Tree()->setCurrentItem(M->oFatToolDriveSelection->Tree()->topLevelItem(Row));
  Click(M->oFatToolDriveSelection, "qmContinue");
  ASSERT_EQ(Page(*M), "oFatToolPartitionSelection");
  QTreeWidget* Parts = M->oFatToolPartitionSelection->Tree;
  ASSERT_EQ(Parts->topLevelItemCount(), 4);
  EXPECT_EQ(Parts->topLevelItem(0)->text(0).toStdString(), "FAT32 Extended; Started at: 2048; Length: 600012");
  Parts->setCurrentItem(Parts->topLevelItem(1));
  EXPECT_EQ(M->oFatToolPartitionSelection->lblErrorState->text().toStdString(),
            "The size of partition is too small for FAT File System");
  EXPECT_FALSE(Child(M->oFatToolPartitionSelection, "qmContinue")->isEnabled());
  Parts->setCurrentItem(Parts->topLevelItem(0));
  Click(M->oFatToolPartitionSelection, "qmContinue");
  ASSERT_EQ(Page(*M), "oFatToolUndoPosSelection");
  EXPECT_EQ(M->oFatToolUndoPosSelection->EditLocalFileName->text().toStdString(), Backups.string());
  Click(M->oFatToolUndoPosSelection, "qmContinue");
  ASSERT_EQ(Page(*M), "oFatToolBootRecovery");
  Click(M->oFatToolBootRecovery, "qmStartFatRecovery");
  EXPECT_FALSE(Child(M->oFatToolBootRecovery, "qmBack")->isEnabled());
  ASSERT_TRUE(QTest::qWaitFor([&] { return M->oFatToolBootRecovery->iScanSate != 1; }, 300000));
  ASSERT_EQ(M->oFatToolBootRecovery->oRecoveryState.iRecoveryDone, 100u)
      << M->oFatToolBootRecovery->lblState[0]->text().toStdString() << " | "
      << M->oFatToolBootRecovery->lblState[1]->text().toStdString() << " | "
      << M->oFatToolBootRecovery->lblState[2]->text().toStdString() << " | "
      << M->oFatToolBootRecovery->lblState[3]->text().toStdString();
  // The rebuilt fields are the kept sector's.
  auto U16 = [&](size_t At) { return std::to_string(Kept[At] | (Kept[At + 1] << 8)); };
  const std::string Fat32Size = std::to_string(uint32_t(Kept[36] | (Kept[37] << 8) | (Kept[38] << 16) | (Kept[39] << 24)));
  EXPECT_EQ(M->oFatToolBootRecovery->oInfoLine1,
            "FAT32; Sectors Per Cluster: " + std::to_string(Kept[13]) + "; Reserved Sectors: " + U16(14) + "; ");
  EXPECT_EQ(M->oFatToolBootRecovery->oInfoLine2, "FATs Counter: " + std::to_string(Kept[16]) + "; Sectors per FAT: " + Fat32Size + "; ");
  Click(M->oFatToolBootRecovery, "qmContinue");
  ASSERT_EQ(Page(*M), "oFatToolBootWrite");
  Click(M->oFatToolBootWrite, "qmContinue");
  EXPECT_EQ(M->oFatToolBootWrite->lblStep[1]->text().toStdString(), "Done");
  EXPECT_EQ(M->oFatToolBootWrite->lblStep[2]->text().toStdString(), "Not written");
  EXPECT_FALSE(M->oFatToolBootWrite->lblNotWritten->text().isEmpty());
  Shot(*M, "-saved");
  // The backup was saved and the drive is as it was.
  EXPECT_EQ(std::distance(fs::directory_iterator(Backups), fs::directory_iterator()), 1);
  EXPECT_EQ(kwtest::Shell("cmp " + kwtest::Quote(Loop.Device()) + " " + kwtest::Quote(Damaged.string())), 0);
  Click(M->oFatToolBootWrite, "qmContinue");
  EXPECT_EQ(Page(*M), "oRecoveryToolSelection");
  Messages.Answer = QMessageBox::Yes;
  M->close();
}

namespace {

// An FTP server on 127.0.0.1 whose one user may only list and read; stopped with the object.
class TReadOnlyFtp {
 public:
  explicit TReadOnlyFtp(const fs::path& Root) {
    const fs::path Script = Root.parent_path() / "ftpserver.py";
    kwtest::WriteFile(Script, std::string("import sys\n"
                                          "from pyftpdlib.authorizers import DummyAuthorizer\n"
                                          "from pyftpdlib.handlers import FTPHandler\n"
                                          "from pyftpdlib.servers import FTPServer\n"
                                          "a = DummyAuthorizer()\n"
                                          "a.add_user('reader', 'r-secret', sys.argv[1], perm='elr')\n"
                                          "FTPHandler.authorizer = a\n"
                                          "s = FTPServer(('127.0.0.1', 0), FTPHandler)\n"
                                          "print(s.address[1], flush=True)\n"
                                          "s.serve_forever()\n"));
    int Fds[2];
    if (pipe(Fds) != 0) return;
    FPid = fork();
    if (FPid == 0) {
      dup2(Fds[1], 1);
      close(Fds[0]);
      execl("/usr/bin/python3", "python3", Script.c_str(), Root.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(Fds[1]);
    char Line[32] = {};
    size_t N = 0;
    while (N < sizeof Line - 1 && read(Fds[0], Line + N, 1) == 1 && Line[N] != '\n') ++N;
    close(Fds[0]);
    FPort = atoi(Line);
  }
  ~TReadOnlyFtp() {
    if (FPid > 0) {
      kill(FPid, SIGTERM);
      waitpid(FPid, nullptr, 0);
    }
  }
  int Port() const { return FPort; }

 private:
  pid_t FPid = -1;
  int FPort = 0;
};

}  // namespace

TEST(Wizard, ReadOnlyFtpBackupPlaceStopsTheMbrWriteBeforeAnyWrite) {
  KW_REQUIRE(kwtest::MissingRoot());
  KW_REQUIRE_TOOLS("sfdisk", "losetup", "cmp", "truncate");
  KW_REQUIRE(kwtest::Shell("/usr/bin/python3 -c 'import pyftpdlib' 2>/dev/null") == 0
                 ? std::string() : std::string("not installed: python3-pyftpdlib"));
  KW_REQUIRE(fs::exists(kSystemMbrCode) ? std::string() : std::string("not installed: syslinux-common"));
  kwtest::TempDir Work("morrowcap-ftp");
  const uint64_t Sectors = 61 * 2048 + 2 * 17;
  const fs::path Image = Work.Path() / "disk.img";
  std::string Why;
  ASSERT_TRUE(kwtest::ShellStep("truncate -s " + std::to_string(Sectors * 512) + " " + kwtest::Quote(Image.string()) +
                                " && printf 'label: dos\\nstart=2048, size=40960, type=6\\n' | sfdisk -q " +
                                kwtest::Quote(Image.string()), Why)) << Why;
  const fs::path Original = Work.Path() / "original.img";
  fs::copy_file(Image, Original);
  fs::create_directories(Work.Path() / "ftp" / "undo");
  TReadOnlyFtp Ftp(Work.Path() / "ftp");
  ASSERT_GT(Ftp.Port(), 0) << "the FTP server did not start";

  kwtest::TLoopDevice Loop(Image);
  KW_REQUIRE(Loop.Missing());
  ASSERT_TRUE(Loop.Ok()) << Loop.Why();
  // The library lists this drive alone, however many of its size the machine has.
  const kwtest::TOwnDrives Own({Loop.Name()});
  ASSERT_EQ(Own.Why(), "");
  TProfileFolder Profile;
  Profile.WriteIni("[Profile]\nBackupType=2\nFtpUser=reader\n");
  kwtest::TempDir Data("morrowcap-secrets");
  setenv("XDG_DATA_HOME", Data.Path().c_str(), 1);
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ASSERT_TRUE(StoreFtpPassword("r-secret"));
  TMessages Messages;
  auto M = MakeMain();
  const int Row = RowOfSize(M->oMbrDriveSelection->Tree(), Sectors * 512);
  ASSERT_GE(Row, 0) << "the image's drive is not in the drive list";

  Click(M->oRecoveryToolSelection, "qmMbrTool");
  M->oMbrDriveSelection->Tree()->setCurrentItem(M->oMbrDriveSelection->Tree()->topLevelItem(Row));
  Click(M->oMbrDriveSelection, "qmContinue");
  M->oMbrBootBlockSelection->OsNameEdit->setCurrentIndex(
      M->oMbrBootBlockSelection->OsNameEdit->findText(kTemplateOsSection));
  Click(M->oMbrBootBlockSelection, "qmContinue");
  TUfrBackupLocation* Place = M->oMbrUndoFileSelection;
  EXPECT_TRUE(Place->RadioButton2->isChecked());
  EXPECT_EQ(Place->oFtpUserPassword, "r-secret");
  Place->EditRemoteFileName->setText(QString("ftp://127.0.0.1:%1/undo/").arg(Ftp.Port()));
  Click(Place, "qmContinue");
  EXPECT_EQ(M->iBackupType, 2);
  Click(M->oMbrScan, "qmContinue");
  Click(M->oMbrBootRecordUpdate, "qmContinue");
  WaitForWrite(*M);
  const auto& Lines = M->oMbrBootRecordUpdate->lblResult;
  EXPECT_EQ(Lines[2]->text().toStdString(), "Done");  // template
  EXPECT_EQ(Lines[0]->text().toStdString(), "Done");  // read
  EXPECT_NE(Lines[1]->text().toStdString(), "Done");  // the backup could not be stored
  EXPECT_FALSE(Lines[1]->text().isEmpty());
  EXPECT_TRUE(Lines[3]->text().isEmpty());
  EXPECT_TRUE(Lines[4]->text().isEmpty());
  EXPECT_EQ(kwtest::Shell("cmp " + kwtest::Quote(Loop.Device()) + " " + kwtest::Quote(Original.string())), 0);
  EXPECT_TRUE(fs::is_empty(Work.Path() / "ftp" / "undo"));
  Messages.Answer = QMessageBox::Yes;
  M->close();
}

namespace {

// The library's side of the write chain, played by the test: the backup place accepts and then never
// answers until the test lets it go (an FTP server gone silent); writes are counted.
struct TStalledLibrary {
  static inline std::mutex Lock;
  static inline std::condition_variable Wake;
  static inline bool Released = false;
  static inline std::atomic<int> SavesStarted{0}, Writes{0};
  TStalledLibrary()
      : Select(kw::g_SelectBootType), Read(kw::g_ReadBootRecord), Save(kw::g_SaveBackup), Compile(kw::g_CompileMbr),
        Write(kw::g_WriteMbr), System(kw::g_IsDriveSystemDrive) {
    kw::g_IsDriveSystemDrive = [](int32_t) -> int32_t { return 0; };
    kw::g_SelectBootType = [](int32_t, int32_t, int32_t* Start, int32_t* Count, char*, int32_t) -> int32_t {
      *Start = 0;
      *Count = 1;
      return 1;
    };
    kw::g_ReadBootRecord = [](int32_t, char*, int32_t) -> int32_t { return 1; };
    kw::g_SaveBackup = [](int32_t, uint64_t, uint64_t, const char*, const char*, int32_t, const char*, const char*,
                          char*, int32_t) -> int32_t {
      ++SavesStarted;
      std::unique_lock L(Lock);
      Wake.wait(L, [] { return Released; });
      return 1;
    };
    kw::g_CompileMbr = [](int32_t, char*, int32_t) -> int32_t { return 1; };
    kw::g_WriteMbr = [](int32_t, char*, int32_t) -> int32_t { return ++Writes, 1; };
  }
  void Release() {
    {
      std::lock_guard L(Lock);
      Released = true;
    }
    Wake.notify_all();
  }
  void Stall() {
    std::lock_guard L(Lock);
    Released = false;
  }
  ~TStalledLibrary() {
    Release();
    kw::g_SelectBootType = Select;
    kw::g_ReadBootRecord = Read;
    kw::g_SaveBackup = Save;
    kw::g_CompileMbr = Compile;
    kw::g_WriteMbr = Write;
    kw::g_IsDriveSystemDrive = System;
  }
  kw::TSelectBootId Select;
  kw::TReadBootRecord Read;
  kw::TSaveBackup Save;
  kw::TCompileMbr Compile;
  kw::TWriteMbr Write;
  kw::TIsDriveSystemDrive System;
};

}  // namespace

// The write chain with a backup place that never answers: the window keeps turning, Cancel gives a page
// the user can act on at once, the late answer of the backup is dropped and nothing is ever written;
// a run that is not cancelled writes only after its backup was saved.
TEST(Wizard, StalledBackupPlaceLeavesTheWindowLiveAndCancelWritesNothing) {
  TProfileFolder Profile;
  Profile.WriteIni("[Profile]\nBackupType=2\n");
  TMessages Messages;
  auto M = MakeMain();
  TStalledLibrary Library;
  kw::g_oScanParam.iDriveId = 31;
  M->iOsId = M->iBootId = 0;
  M->iWriteType = M->iCompilationType = 1;
  M->iBackupType = 2;
  M->oBackupAddress = "ftp://127.0.0.1:9/undo/";
  TUfrMbrWrite* P = M->oMbrBootRecordUpdate;
  M->ShowPage(P);
  P->ClearResults();

  QElapsedTimer Clock;
  Clock.start();
  qint64 Last = 0, LongestGap = 0;
  int Beats = 0;
  QTimer Beat;
  QObject::connect(&Beat, &QTimer::timeout, [&] {
    LongestGap = std::max(LongestGap, Clock.elapsed() - Last);
    Last = Clock.elapsed();
    ++Beats;
  });
  Beat.start(10);
  Last = Clock.elapsed();
  Click(P, "qmContinue");
  ASSERT_TRUE(QTest::qWaitFor([] { return TStalledLibrary::SavesStarted != 0; }, 30000));
  ASSERT_EQ(TStalledLibrary::SavesStarted, 1);
  const int Before = Beats;
  ASSERT_TRUE(QTest::qWaitFor([&] { return Beats >= Before + 3; }, 30000));
  EXPECT_TRUE(P->Writing());
  EXPECT_EQ(P->lblResult[2]->text().toStdString(), "Done");  // template
  EXPECT_EQ(P->lblResult[0]->text().toStdString(), "Done");  // read
  EXPECT_TRUE(P->lblResult[1]->text().isEmpty());            // the backup waits
  EXPECT_TRUE(P->qmCancel->isVisible());
  EXPECT_FALSE(P->qmButton2->isEnabled());
  EXPECT_FALSE(P->BackButton()->isEnabled());
  Shot(*M, "-stalled");
  Click(P, "qmCancel");
  EXPECT_FALSE(P->Writing());
  EXPECT_TRUE(P->qmButton2->isEnabled());
  EXPECT_TRUE(P->BackButton()->isEnabled());
  EXPECT_FALSE(P->qmCancel->isVisible());
  for (int Line : {1, 3, 4}) EXPECT_EQ(P->lblResult[size_t(Line)]->text().toStdString(), "Cancelled") << Line;
  Shot(*M, "-cancelled");
  // The backup answers late: its answer is dropped and the write never comes.
  Library.Release();
  EXPECT_TRUE(QTest::qWaitFor([&] { return !P->WorkerRunning(); }, 30000));
  // Whatever the ended worker posted reaches the page before the checks.
  QCoreApplication::sendPostedEvents();
  EXPECT_EQ(TStalledLibrary::Writes, 0);
  EXPECT_EQ(P->lblResult[1]->text().toStdString(), "Cancelled");
  EXPECT_LT(LongestGap, 2000) << "the loop never waits on the chain (generous for a loaded machine)";
  Click(P, "qmContinue");
  EXPECT_EQ(Page(*M), "oRecoveryToolSelection");

  // Not cancelled: the whole chain, the write last.
  M->ShowPage(P);
  P->ClearResults();
  Click(P, "qmContinue");
  WaitForWrite(*M);
  for (QLabel* L : P->lblResult) EXPECT_EQ(L->text().toStdString(), "Done") << L->objectName().toStdString();
  EXPECT_EQ(TStalledLibrary::Writes, 1);
  EXPECT_EQ(TStalledLibrary::SavesStarted, 2);

  // The window closed while the backup is stalled: it goes at once, the module's end waits for the worker
  // only within its bound, and the late answer reaches no freed page and writes nothing.
  Library.Stall();
  Click(P, "qmContinue");
  EXPECT_EQ(Page(*M), "oRecoveryToolSelection");
  M->ShowPage(P);
  P->ClearResults();
  Click(P, "qmContinue");
  ASSERT_TRUE(QTest::qWaitFor([] { return TStalledLibrary::SavesStarted >= 3; }, 30000));
  ASSERT_EQ(TStalledLibrary::SavesStarted, 3);
  Messages.Answer = QMessageBox::Yes;
  M->close();
  M.reset();
  EXPECT_FALSE(TUfrMbrWrite::OutwaitWorkers(std::chrono::milliseconds(50))) << "the backup still stalls";
  Library.Release();
  EXPECT_TRUE(TUfrMbrWrite::OutwaitWorkers(std::chrono::seconds(60)));
  QCoreApplication::sendPostedEvents();
  EXPECT_EQ(TStalledLibrary::Writes, 1);
}

namespace {

// The partition list of the NTFS chain's drive, played by the test.
int32_t FourEntries(int32_t, TPartitionsList* L) {
  *L = TPartitionsList{};
  const uint8_t Types[4] = {7, 0x0C, 7, 0};
  const uint32_t Lengths[4] = {0x200000, 0x300000, 0x1FFFFF, 0x200000};
  for (int i = 0; i < 4; ++i) {
    L->iIsDataValid[i] = 1;
    L->iPartititionType[i] = Types[i];
    L->iStartOffset[i] = 2048 + uint32_t(i) * 0x400000;
    L->iPartitionLength[i] = Lengths[i];
  }
  return 1;
}

}  // namespace

TEST(Wizard, NtfsChainTakesNtfsOrEmptySpaceOfOneGigabyteAndNeverStartsAnAnalysisTheLibraryLacks) {
  TProfileFolder Profile;
  kwtest::TempDir Backups("morrowcap-mft");
  Profile.WriteIni("[Profile]\nBackupType=1\nBackupLocalFolder=" + Backups.Path().string() + "\n");
  TMessages Messages;
  auto M = MakeMain();
  // The first show took the server-link manager's first job step; its message made the reduced twin.
  ASSERT_NE(M->UndManager(), nullptr);
  EXPECT_EQ(M->UndManager()->Job(), 1);
  (void)QTest::qWaitFor([&] { return M->RecoveryManager() != nullptr; }, 10000);
  EXPECT_NE(M->RecoveryManager(), nullptr);
  // Without a host that signs in, asking to connect ends at once with no connection.
  M->OnUserWantToConnect();
  EXPECT_FALSE(M->UndManager()->Connection().GetActive());
  // The NTFS tool list names its tools; none of them leads anywhere, and the page says what each would do
  // and why it cannot be chosen.
  Click(M->oRecoveryToolSelection, "qmNtfsTools");
  for (const char* Name : {"qmNtfsRebuildNTFSBootSector", "qmNtfsBackupNTFSBootSector", "qmNtfsNTFSBootSectorRestore",
                           "qmNtfsFixMFT"}) {
    EXPECT_FALSE(Child(M->oNtfsToolSelection, Name)->isEnabled());
    auto* What = M->oNtfsToolSelection->findChild<QLabel*>(QString::fromLatin1(Name) + QStringLiteral("Text"));
    ASSERT_NE(What, nullptr) << Name;
    EXPECT_TRUE(What->text().startsWith(QStringLiteral("Would "))) << What->text().toStdString();
  }
  auto* Note = M->oNtfsToolSelection->findChild<QLabel*>(QStringLiteral("qmNtfsNote"));
  ASSERT_NE(Note, nullptr);
  EXPECT_TRUE(Note->text().startsWith(QStringLiteral("This version does not write NTFS boot records")));
  EXPECT_EQ(Child(M->oNtfsToolSelection, "qmBack")->text().toStdString(), "Back to the Recovery Tool Selection page");
  // The partition-table tool's drive page only leads back.
  M->ShowPage(M->oPartitionDriveSelection);
  Click(M->oPartitionDriveSelection, "qmBack");
  EXPECT_EQ(Page(*M), "oRecoveryToolSelection");

  kw::g_oLocalDrivesList[31] = {31, "Test drive", "Test drive long", "9.9 GB", 1};
  M->oMftDriveSelection->FillDriveTree();
  const auto Partitions = kw::g_oGetPartitionsList;
  const auto StartMft = kw::g_oStartMftScan;
  kw::g_oGetPartitionsList = &FourEntries;
  M->ShowPage(M->oMftDriveSelection);
  Click(M->oMftDriveSelection, "qmContinue");
  EXPECT_EQ(Messages.Last(), "|Choose the drive to repair");
  QTreeWidget* Drives = M->oMftDriveSelection->Tree();
  Drives->setCurrentItem(Drives->topLevelItem(Drives->topLevelItemCount() - 1));
  Click(M->oMftDriveSelection, "qmContinue");
  ASSERT_EQ(Page(*M), "oMftPartitionSelection");
  EXPECT_EQ(M->oMftPartitionScan->iDriveId, 31u);
  QTreeWidget* Parts = M->oMftPartitionSelection->Tree;
  ASSERT_EQ(Parts->topLevelItemCount(), 4);
  EXPECT_EQ(Parts->topLevelItem(0)->text(0).toStdString(), "NTFS, HPFS; Started at: 2048; Length: 2097152");
  EXPECT_FALSE(Child(M->oMftPartitionSelection, "qmBack")->isEnabled());  // until a choice
  const std::pair<int, const char*> Cases[] = {
      {1, "Wrong Type of Partition."}, {2, "Partition is too small."}, {3, nullptr}, {0, nullptr}};
  for (const auto& [Row, Refusal] : Cases) {
    SCOPED_TRACE(Row);
    Messages.Seen.clear();
    Parts->setCurrentItem(Parts->topLevelItem(Row));
    Click(M->oMftPartitionSelection, "qmContinue");
    if (Refusal) {
      EXPECT_EQ(Messages.Last(), std::string("|") + Refusal);
      EXPECT_EQ(Page(*M), "oMftPartitionSelection");
      continue;
    }
    EXPECT_TRUE(Messages.Seen.empty());
    ASSERT_EQ(Page(*M), "oMftUndoFileSelection");
    if (Row != 0) Click(M->oMftUndoFileSelection, "qmBack");
  }
  EXPECT_EQ(M->oMftUndoFileSelection->EditLocalFileName->text().toStdString(), Backups.Path().string());
  Click(M->oMftUndoFileSelection, "qmContinue");
  ASSERT_EQ(Page(*M), "oMftPartitionScan");
  EXPECT_EQ(M->oMftPartitionScan->iStartOffset, 2048u);
  EXPECT_EQ(M->oMftPartitionScan->iPartitionLength, 0x200000u);

  // The library exports no NTFS analysis: the start fails on the page, no dialog waits for a job.
  kw::g_oStartMftScan = nullptr;
  int Dialogs = 0;
  ExecHook() = [&](QDialog*) { return ++Dialogs, int(QDialog::Rejected); };
  M->oMftPartitionScan->BackButton()->setEnabled(false);
  Click(M->oMftPartitionScan, "qmStartScan");
  ExecHook() = nullptr;
  EXPECT_EQ(Dialogs, 0);
  EXPECT_FALSE(M->oMftPartitionScan->EditNotification->text().isEmpty());
  EXPECT_TRUE(Child(M->oMftPartitionScan, "qmBack")->isEnabled());
  Click(M->oMftPartitionScan, "qmBack");
  EXPECT_EQ(Page(*M), "oMftUndoFileSelection");

  kw::g_oGetPartitionsList = Partitions;
  kw::g_oStartMftScan = StartMft;
  kw::g_oLocalDrivesList[31] = {};
  Messages.Answer = QMessageBox::Yes;
  M->close();
}

namespace {
int32_t StartMftJob(kw::tessivar::TMftScanThreadParams* P) { return P->iIsThreadActive = 1, 1; }
}  // namespace

TEST(Wizard, MftScanDialogStopsOnlyAfterItsQuestionAndClosesWithTheJobsResult) {
  const auto StartMft = kw::g_oStartMftScan;
  kw::g_oStartMftScan = &StartMftJob;
  TMessages Messages;
  {
    // Stopped by the user: the dialog stays until the job reports, then closes by itself.
    TMftScanDialog Dlg;
    ASSERT_TRUE(Dlg.Start(1, 0, 2048, 0x200000));
    EXPECT_EQ(Dlg.oScanParams.iStartOffset, 2048u);
    Dlg.show();
    Messages.Answer = QMessageBox::No;
    QTest::keyClick(&Dlg, Qt::Key_Escape);
    EXPECT_TRUE(Dlg.isVisible());
    EXPECT_EQ(Dlg.oScanParams.iUserRequestForStop, 0);
    Messages.Answer = QMessageBox::Yes;
    Dlg.qmScanTerminate->click();
    EXPECT_EQ(Messages.Last(), "|Do you want to terminate the scan process?");
    EXPECT_EQ(Dlg.oScanParams.iUserRequestForStop, 1);
    EXPECT_FALSE(Dlg.qmScanTerminate->isEnabled());
    EXPECT_TRUE(Dlg.isVisible());
    Dlg.oScanParams.iScanResult = 2;
    // The dialog polls once a second; a loaded machine may fire the timer late.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !Dlg.isVisible(); }, 10000));
    EXPECT_EQ(Dlg.qmScanTerminate->text().toStdString(), "Done with alerts");
  }
  {
    // A job that ends by itself: its values become the dialog's, and the button closes it.
    TMftScanDialog Dlg;
    ASSERT_TRUE(Dlg.Start(1, 0, 2048, 0x200000));
    Dlg.show();
    auto& P = Dlg.oScanParams;
    P.iClusterSize = 4096;
    P.iMftRecordSize = 1024;
    P.iMftLcn = 786432;
    std::strcpy(P.oNotifyMsg, "The MFT was found.");
    P.iScanResult = 1;
    EXPECT_TRUE(QTest::qWaitFor([&] { return Dlg.qmScanTerminate->text() == "Done"; }, 10000));
    EXPECT_EQ(Dlg.oClusterSize + "/" + Dlg.oMftRecordSize + "/" + Dlg.oMftLcn, "4096/1024/786432");
    const size_t Asked = Messages.Seen.size();
    Dlg.qmScanTerminate->click();
    EXPECT_EQ(Messages.Seen.size(), Asked);
    EXPECT_FALSE(Dlg.isVisible());
    EXPECT_EQ(Dlg.iScanResult, 1u);
  }
  kw::g_oStartMftScan = StartMft;
}
