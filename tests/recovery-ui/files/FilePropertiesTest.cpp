// The file properties dialog on real volumes: the Properties page of a file, a folder and a volume root,
// the Advanced page's rows in order with the run list of each file against istat, fixed attribute boxes,
// the data stream shown from the device, and the volume roots' records (FAT, NTFS, HFS, HFS+) and HFS
// catalog ids against The Sleuth Kit.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QDir>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QTabWidget>
#include <QTreeWidget>

#include <cstring>
#include <regex>

#include "engine/hfs/adapter/KWHFSAdapter.h"
#include "engine/hfs/files/KWHFSFiles.h"
#include "recovery-ui/files/UFilesListModel.h"
#include "recovery-ui/KWDisplayTexts.h"
#include "recovery-ui/files/UfmFilePropertiesDlg.h"
#include "tests/common/OpenDialogs.h"
#include "tests/hfs/HFSFixtures.h"
#include "tests/recovery-ui/FilesPageTestSupport.h"
#include "tests/recovery-ui/PropertyRowsSupport.h"
#include "tests/recovery-ui/PictureVolume.h"

using namespace kw;
using namespace kw::drisket;
using kwdrisket::PropertyRows;
using kwdrisket::RowNames;
using kwdrisket::RowValue;
using kwdrisket::OwnRows;
namespace fs = std::filesystem;

namespace {

void Screenshot(QWidget& W, const QString& Name) {
  const QString Dir = QStringLiteral(KW_BIN_DIR "/../screenshots");
  QDir().mkpath(Dir);
  W.grab().save(Dir + "/" + Name + ".png");
}

// The clusters istat lists for an inode, as runs "first; count" (FAT: cluster = (sector - area) / spc + 2).
QStringList IstatRuns(const std::string& Image, const std::string& Inode, int Area, int Spc) {
  const std::string Out = kwtest::ToolOut("istat " + kwtest::Quote(Image) + " " + Inode);
  std::istringstream In(Out.substr(Out.find("Sectors:") + 8));
  std::vector<long> Clusters;
  for (long S; In >> S;)
    if (S >= Area && (S - Area) % Spc == 0) Clusters.push_back((S - Area) / Spc + 2);
  QStringList Runs;
  long Vcn = 0;
  for (size_t I = 0; I < Clusters.size();) {
    size_t J = I + 1;
    while (J < Clusters.size() && Clusters[J] == Clusters[J - 1] + 1) ++J;
    Runs << QString("%1=%2; %3").arg(Vcn).arg(Clusters[I]).arg(J - I);
    Vcn += long(J - I);
    I = J;
  }
  return Runs;
}

// A device stream over the volume's bytes held by the test.
class TBorrowedDisk : public TStream64 {
public:
  explicit TBorrowedDisk(TStream64& Disk) : FDisk(Disk) {}
  Int64 Read64(void* B, Int64 N) override {
    FDisk.Seek64(FPos, soFromBeginning);
    const Int64 Got = FDisk.Read64(B, N);
    FPos += std::max<Int64>(Got, 0);
    return Got;
  }
  Int64 Write64(const void*, Int64) override { return 0; }
  Int64 Seek64(Int64 Offset, Word Origin) override {
    const Int64 Base = Origin == soFromBeginning ? 0 : Origin == soFromCurrent ? FPos : FDisk.GetSize();
    FPos = Base + Offset;
    return FPos;
  }

private:
  TStream64& FDisk;
  Int64 FPos = 0;
};

TPropertiesSource SourceOf(kwtest::TPictureVolume& V, bool DevicePresent) {
  TPropertiesSource S;
  S.ModuleId = 1;
  S.DeviceName = QString::fromStdString(V.Image);
  S.OpenDevice = [&V, DevicePresent]() -> std::unique_ptr<TStream64> {
    if (!DevicePresent) return nullptr;
    return std::make_unique<TBorrowedDisk>(*V.Disk);
  };
  return S;
}

// The dialog, with the stream Show Data Stream opens kept instead of a viewer.
class TStreamKept : public TfmFilePropertiesDlg {
public:
  using TfmFilePropertiesDlg::TfmFilePropertiesDlg;
  std::string Shown;
  QString Caption;

protected:
  void ShowStream(std::unique_ptr<TStream64> S, const QString& C) override {
    Caption = C;
    Shown.resize(size_t(S->GetSize()));
    S->Read64(Shown.data(), Int64(Shown.size()));
  }
};

}  // namespace

TEST(FileProperties, FileRowsRunListsAndTheStreamFromTheDevice) {
  KW_REQUIRE_TOOLS("fls", "icat", "istat", "fsstat", "convert", "mcopy", "mkfs.fat");
  kwtest::TPictureVolume V;
  const std::string Fs = kwtest::ToolOut("fsstat " + kwtest::Quote(V.Image));
  std::smatch M;
  ASSERT_TRUE(std::regex_search(Fs, M, std::regex("Cluster Area: (\\d+)")));
  const int Area = std::stoi(M[1]);
  ASSERT_TRUE(std::regex_search(Fs, M, std::regex("Cluster Size: (\\d+)")));
  const int Spc = std::stoi(M[1]) / 512;
  int Checked = 0;
  for (const auto& [Path, F] : V.Tree) {
    SCOPED_TRACE(Path);
    auto* File = const_cast<TSL_FATFile*>(F.Node);
    TStreamKept Dlg(File, SourceOf(V, true));
    // Properties page.
    EXPECT_EQ(Dlg.FileNameEdit->text(), ItemName(File));
    EXPECT_EQ(Dlg.SizeLabel->text(), QLocale().toString(qlonglong(F.Size)) + " bytes.");
    EXPECT_EQ(Dlg.cbDeleted->isChecked(), F.Deleted);
    EXPECT_FALSE(Dlg.cbCrosslinked->isChecked());
    EXPECT_FALSE(Dlg.cbCorrupted->isHidden());
    EXPECT_EQ(Dlg.LocationEdit->text(), SafeDisplayName(File->GetPath(false)));
    Dlg.cbDeleted->click();  // the boxes cannot be changed
    EXPECT_EQ(Dlg.cbDeleted->isChecked(), F.Deleted);
    // Advanced page: rows in order, the main stream's run list as istat reads the clusters.
    Dlg.TrPageControl1->setCurrentWidget(Dlg.AdvTabSheet);
    ASSERT_EQ(Dlg.JvInspector->topLevelItemCount(), 1);
    EXPECT_EQ(Dlg.JvInspector->topLevelItem(0)->text(0), "File \"" + ItemName(File) + "\"");
    QStringList R;
    PropertyRows(Dlg.JvInspector->topLevelItem(0), R);
    const QStringList Expected = {"Name", "File size", "Location", "Deleted", "Raw", "Lost", "Created", "Modified",
                                  "Accessed", "Crosslinked", "Crosslinked with deleted file",
                                  "Crosslinked with lost file", "Corruption detected", "Data streams count",
                                  "[Data Streams]", "[Main Stream]", "Name", "Size", "Flags",
                                  "[Layout (Cluster; Count)]"};
    EXPECT_EQ(RowNames(R).mid(0, Expected.size()), Expected);
    EXPECT_TRUE(R.contains("File size=" + QLocale().toString(qlonglong(F.Size)) + " bytes"));
    EXPECT_TRUE(R.contains(QString("Deleted=") + (F.Deleted ? "Yes" : "No")));
    const QStringList Runs = R.mid(Expected.size());
    const auto Fls = V.Fls.find(Path);
    ASSERT_NE(Fls, V.Fls.end());
    EXPECT_EQ(Runs, IstatRuns(V.Image, Fls->second.Inode, Area, Spc));
    EXPECT_FALSE(Dlg.FindCrosslinksButton->isEnabled());
    EXPECT_TRUE(Dlg.ShowDataStreamButton->isEnabled());
    // Selecting a row inside the stream's category names that stream; the stream comes from the device.
    QTreeWidgetItem* Main = Dlg.JvInspector->topLevelItem(0)->child(14)->child(0);
    Dlg.JvInspector->setCurrentItem(Main->child(1));
    EXPECT_EQ(Dlg.ShowDataStreamTag, 0);
    EXPECT_EQ(Dlg.ShowDataStreamButton->text(), "Show main data stream");
    Dlg.ShowDataStreamButton->click();
    EXPECT_EQ(Dlg.Shown, kwtest::Icat(V.Image, Fls->second.Inode));
    EXPECT_EQ(Dlg.Caption, ItemName(File));
    if (Path == "DCIM/IMG_0005.JPG") {
      Dlg.resize(420, 560);
      Dlg.show();
      Screenshot(Dlg, "file-properties-advanced");
      Dlg.TrPageControl1->setCurrentIndex(0);
      Screenshot(Dlg, "file-properties");
    }
    ++Checked;
  }
  EXPECT_EQ(Checked, 14);
}

TEST(FileProperties, FolderAndVolumeRootRows) {
  KW_REQUIRE_TOOLS("fls", "icat", "convert", "mcopy", "mkfs.fat");
  kwtest::TPictureVolume V;
  TST_Folder* Root = V.Volume->RootFolder();
  TST_Folder* Dcim = nullptr;
  for (Integer I = 0; I < Root->ChildrensCount(); ++I)
    if (auto* D = AsFolder(Root->Childrens(I))) Dcim = D;
  ASSERT_NE(Dcim, nullptr);
  {
    TfmFilePropertiesDlg Dlg(Dcim, SourceOf(V, true));
    EXPECT_EQ(Dlg.FileTypeLabel->text(), "Folder");
    EXPECT_EQ(Dlg.ContainsLabel->text(), QString("Total %1 bytes in 9 files.").arg(QLocale().toString(qlonglong(Dcim->GetFilteredFilesSize()))));
    EXPECT_TRUE(Dlg.ContainsDelLabel->text().endsWith(" bytes in 2 files."));
    EXPECT_FALSE(Dlg.cbCorrupted->isVisibleTo(&Dlg));
    Dlg.ShowAdvanced();
    QStringList R;
    PropertyRows(Dlg.JvInspector->topLevelItem(0), R);
    EXPECT_EQ(RowNames(R), (QStringList{"Sector", "Cluster", "Name", "Location", "Deleted", "Raw", "Lost", "Created",
                                     "Modified", "Accessed", "Total files", "Total size", "Total selected files",
                                     "Total selected size", "Deleted files", "Deleted files size",
                                     "Selected deleted files", "Selected deleted files size", "Lost files",
                                     "Lost files size", "Selected lost files", "Selected lost files size"}));
    EXPECT_TRUE(R.contains("Total files=9"));
    EXPECT_TRUE(R.contains("Deleted files=2"));
    EXPECT_FALSE(Dlg.ShowDataStreamButton->isEnabled());
  }
  {
    TfmFilePropertiesDlg Dlg(Root, SourceOf(V, false));
    EXPECT_EQ(Dlg.FileTypeLabel->text(), "Partition");
    EXPECT_FALSE(Dlg.CreatedAtLabel->isVisibleTo(&Dlg));
    EXPECT_FALSE(Dlg.cbDeleted->isVisibleTo(&Dlg));
    Dlg.ShowAdvanced();
    ASSERT_EQ(Dlg.JvInspector->topLevelItemCount(), 1);
    EXPECT_TRUE(Dlg.JvInspector->topLevelItem(0)->text(0).startsWith("FAT Partition "));
    QStringList R;
    PropertyRows(Dlg.JvInspector->topLevelItem(0), R);
    EXPECT_EQ(RowNames(R).mid(0, 10), (QStringList{"Rank", "File system", "[Flags]", "From folders analysis",
                                                   "From FAT 32 boot record", "From FAT 32 backup boot record",
                                                   "From FAT 16 boot record", "From FAT 12 boot record",
                                                   "From files analysis", "Partition start sector"}));
    EXPECT_TRUE(R.contains("Sectors per cluster=4"));
    EXPECT_TRUE(R.last().startsWith("Source Disk=Disk is not found in the system: "));
    Dlg.show();
    Screenshot(Dlg, "volume-properties");
  }
  // A file whose device is gone cannot be shown.
  TfmFilePropertiesDlg Dlg(const_cast<TSL_FATFile*>(V.Tree.begin()->second.Node), SourceOf(V, false));
  QString Error;
  kwtest::TBoxAnswers Told([&](const QMessageBox& Box) {
    Error = Box.text();
    return QMessageBox::Ok;
  });
  Dlg.ShowDataStreamButtonClick();
  EXPECT_EQ(Error, "Can't view files. Source device is not found.");
  EXPECT_EQ(PropertiesTime(0), "n/a");
  EXPECT_FALSE(InspectorTime(0).isEmpty());
}

// NTFS files (mkntfs, ntfscp) after the engine's stages: the record's sector and the NTFS attribute rows, a
// non-resident stream's run list as istat lists its clusters, and a resident one's sector and offset.
TEST(FileProperties, NtfsStreamsAndRunLists) {
  KW_REQUIRE_TOOLS("mkntfs", "ntfscp", "sfdisk", "istat", "ifind", "mcopy", "mkfs.fat");
  kwdrisket::TDrisketUnits Units;
  const std::string Image = kwdrisket::RecoveryDisk();
  auto E = kwdrisket::BuildFilesTree(Image);
  ASSERT_TRUE(E);
  std::map<std::u16string, TSL_NTFSFile*> Found;
  for (Integer I = 0; I < E->Files()->ChildrensCount(); ++I)
    if (auto* V = dynamic_cast<TSR_NTFSVolume*>(E->Files()->Childrens(I)); V && V->RootFolder())
      for (Integer K = 0; K < V->RootFolder()->ChildrensCount(); ++K)
        if (auto* F = dynamic_cast<TSL_NTFSFile*>(V->RootFolder()->Childrens(K))) Found[F->GetName()] = F;
  ASSERT_TRUE(Found.count(u"numbers.txt"));
  ASSERT_TRUE(Found.count(u"note.txt"));
  TPropertiesSource Source;
  for (const auto& [Name, F] : Found) {
    if (Name != u"numbers.txt" && Name != u"note.txt") continue;
    SCOPED_TRACE(QString::fromStdU16String(Name).toStdString());
    TfmFilePropertiesDlg Dlg(F, Source);
    Dlg.ShowAdvanced();
    QStringList R;
    PropertyRows(Dlg.JvInspector->topLevelItem(0), R);
    EXPECT_EQ(RowNames(R).mid(0, 10), (QStringList{"Sector", "Name", "File size", "Location", "Deleted", "Raw", "Lost",
                                                "Compressed", "Encrypted", "Created"}));
    EXPECT_EQ(R[0], "Sector=" + QString::number(F->GetSector()));
    const int Main = R.indexOf("[Main Stream]");
    ASSERT_GE(Main, 0);
    const std::string Inode =
        kwtest::ToolOut("ifind -o 73728 -n " + QString::fromStdU16String(Name).toStdString() + " " + kwtest::Quote(Image));
    const std::string Istat = kwtest::ToolOut("istat -o 73728 " + kwtest::Quote(Image) + " " + Inode.substr(0, Inode.find('\n')));
    if (Name == u"note.txt") {
      EXPECT_EQ(R[Main + 3], "Flags=Resident");
      EXPECT_TRUE(R[Main + 4].startsWith("Sector="));
      EXPECT_TRUE(R[Main + 5].startsWith("Start offset="));
      EXPECT_FALSE(R.contains("[Layout (Cluster; Count)]"));
      continue;
    }
    // istat lists the clusters of $DATA after its attribute line.
    const size_t At = Istat.find("Type: $DATA");
    ASSERT_NE(At, std::string::npos);
    std::istringstream In(Istat.substr(Istat.find('\n', At)));
    std::vector<long> Clusters;
    for (long C; In >> C;) Clusters.push_back(C);
    QStringList Runs;
    long Vcn = 0;
    for (size_t I = 0; I < Clusters.size();) {
      size_t J = I + 1;
      while (J < Clusters.size() && Clusters[J] == Clusters[J - 1] + 1) ++J;
      Runs << QString("%1=%2; %3").arg(Vcn).arg(Clusters[I]).arg(J - I);
      Vcn += long(J - I);
      I = J;
    }
    const int Layout = R.indexOf("[Layout (Cluster; Count)]");
    ASSERT_GT(Layout, Main);
    EXPECT_EQ(R.mid(Layout + 1, Runs.size()), Runs);
    EXPECT_FALSE(Runs.isEmpty());
  }
}

namespace {

// The source of the engine's files: its image, the first device of its tree.
TPropertiesSource EngineSource(TEngine& E, const std::string& Image) {
  TPropertiesSource S;
  S.DeviceName = QString::fromStdString(Image);
  S.Drives = E.Drives();
  S.DeviceIndex = 0;
  return S;
}

QStringList RootRows(TSR_Volume* V, const TPropertiesSource& S) {
  TfmFilePropertiesDlg Dlg(V->RootFolder(), S);
  Dlg.ShowAdvanced();
  return PropertyRows(Dlg.JvInspector->topLevelItem(0));
}

std::string Match(const std::string& Text, const char* Pattern) {
  std::smatch M;
  return std::regex_search(Text, M, std::regex(Pattern)) ? M[1].str() : std::string("<missing>");
}

// The rows of the category captioned Caption in Rows, up to the next category.
QStringList CategoryRows(const QStringList& Rows, const QString& Caption) {
  const int At = Rows.indexOf("[" + Caption + "]");
  QStringList Out;
  for (int I = At + 1; At >= 0 && I < Rows.size() && !Rows[I].startsWith('['); ++I) Out << Rows[I];
  return Out;
}

}  // namespace

// The roots of the FAT32 and NTFS volumes the engine found on a disk of sfdisk: their discovery flags, the
// boot record as fsstat reads it, the partition table as mmls lists it, and the image they were found on.
TEST(FileProperties, VolumeRootsShowFlagsBootRecordsTableAndDevice) {
  KW_REQUIRE_TOOLS("mkntfs", "ntfscp", "sfdisk", "mmls", "fsstat", "mcopy", "mkfs.fat");
  kwdrisket::TDrisketUnits Units;
  const std::string Image = kwdrisket::RecoveryDisk();
  auto E = kwdrisket::BuildFilesTree(Image);
  ASSERT_TRUE(E);
  const auto Truth = kwdrisket::SleuthKitVolumes(Image);
  ASSERT_EQ(Truth.size(), 2u);
  const TPropertiesSource Source = EngineSource(*E, Image);
  int Seen = 0;
  for (Integer I = 0; I < E->Files()->ChildrensCount(); ++I) {
    auto* V = dynamic_cast<TSR_Volume*>(E->Files()->Childrens(I));
    if (!V || !V->RootFolder()) continue;
    const bool Fat = dynamic_cast<TSR_FATVolume*>(V) != nullptr;
    if (!Fat && (!dynamic_cast<TSR_NTFSVolume*>(V) || dynamic_cast<TSR_RAWVolume*>(V))) continue;
    SCOPED_TRACE(Fat ? "FAT" : "NTFS");
    const QStringList R = RootRows(V, Source);
    const auto& T = Truth[Fat ? 0 : 1];
    EXPECT_EQ(RowValue(R, "Partition start sector"), QString::number(T.Start));
    const std::string Fs = kwtest::ShellOut("fsstat -o " + std::to_string(T.Start) + " " + kwtest::Quote(Image));
    const QStringList Flags = CategoryRows(R, "Flags");
    if (Fat) {
      EXPECT_EQ(RowValue(Flags, "From FAT 32 boot record"), "Yes");
      const QStringList Boot = CategoryRows(R, "FAT 32 boot record");
      EXPECT_EQ(RowValue(Boot, "Sector"), QString::number(T.Start));
      EXPECT_EQ(RowValue(Boot, "Sectors count"), QString::number(T.FsSectors));
      EXPECT_EQ(RowValue(Boot, "Reserved sectors"),
                QString::number(std::stoll(Match(Fs, "Reserved: 0 - (\\d+)")) + 1));
      EXPECT_EQ(RowValue(Boot, "Serial number"), QString::fromStdString(Match(Fs, "Volume ID: 0x([0-9a-f]+)")).toUpper());
    } else {
      EXPECT_EQ(RowValue(Flags, "From first boot record"), "Yes");
      const QStringList Boot = CategoryRows(R, "NTFS boot record");
      EXPECT_EQ(RowValue(Boot, "Sector"), QString::number(T.Start));
      EXPECT_EQ(RowValue(Boot, "$MFT LCN"), QString::fromStdString(Match(Fs, "First Cluster of MFT: (\\d+)")));
      EXPECT_EQ(RowValue(Boot, "Serial number"), QString::fromStdString(Match(Fs, "Volume Serial Number: ([0-9A-F]+)")));
    }
    // The table the volume was found in lists both partitions.
    const QStringList Table = CategoryRows(R, "Partition table");
    EXPECT_EQ(RowValue(Table, "Sector"), "0");
    EXPECT_EQ(RowValue(Table, "Entry 1 start sector"), QString::number(Truth[0].Start));
    EXPECT_EQ(RowValue(Table, "Entry 2 start sector"), QString::number(Truth[1].Start));
    // The device is the image, with its own rows.
    EXPECT_EQ(RowValue(R, "Source Disk"), "<none>");
    EXPECT_TRUE(R.contains("[Disk Image]"));
    EXPECT_EQ(RowValue(R, "File 1"), QString::fromStdString(Image));
    ++Seen;
  }
  EXPECT_EQ(Seen, 2);
}

// An Apple map with an HFS+ volume of xorriso and a classic HFS volume of hfsutils, through the engine with
// the HFS adapter: the roots show their records, HFS+ files and folders their catalog ids as fls reads them.
TEST(FileProperties, HfsRootsFilesAndFolders) {
  const kwdrisket::TDrisketUnits Units;
  const fs::path Disk = kwtest::ApmHfsPlusAndHfsDisk();
  KW_REQUIRE_BUILT(Disk);
  const fs::path Plus = kwtest::HfsPlusXorrisoVolume();
  auto E = kwdrisket::BuildFilesTree(Disk.string(), {&HFSAdapter});
  ASSERT_TRUE(E);
  TSR_HFSVolume* PlusVolume = nullptr;
  TSR_HFSVolume* ClassicVolume = nullptr;
  for (Integer I = 0; I < E->Files()->ChildrensCount(); ++I)
    if (auto* V = dynamic_cast<TSR_HFSVolume*>(E->Files()->Childrens(I)); V && V->RootFolder())
      (V->FSType() == ptHFSPlus ? PlusVolume : ClassicVolume) = V;
  ASSERT_NE(PlusVolume, nullptr);
  ASSERT_NE(ClassicVolume, nullptr);
  const TPropertiesSource Source = EngineSource(*E, Disk.string());
  // The HFS+ root: the Apple partition record as mmls lists the partition, both volume headers.
  {
    TfmFilePropertiesDlg Dlg(PlusVolume->RootFolder(), Source);
    Dlg.ShowAdvanced();
    QTreeWidgetItem* Top = Dlg.JvInspector->topLevelItem(0);
    EXPECT_EQ(Top->text(0), QString("HFS+ Partition %1").arg(PlusVolume->PartitionNumber()));
    const QStringList R = PropertyRows(Top);
    EXPECT_EQ(RowNames(OwnRows(Top)).mid(0, 3), (QStringList{"Rank", "[Flags]", "Creation date"}));
    const std::string Map = kwtest::ShellOut("mmls -t mac " + kwtest::Quote(Disk.string()));
    std::smatch M;
    ASSERT_TRUE(std::regex_search(Map, M, std::regex("(\\d+) +(\\d+) +(\\d+) +Apple_HFS")));
    EXPECT_EQ(RowValue(R, "Partition start sector"), QString::number(std::stoll(M[1])));
    const QStringList Record = CategoryRows(R, "Apple Partition Record");
    EXPECT_EQ(RowValue(Record, "Start sector"), QString::number(std::stoll(M[1])));
    EXPECT_EQ(RowValue(Record, "Sectors count"), QString::number(std::stoll(M[3])));
    EXPECT_TRUE(R.contains("[First Volume Header]"));
    EXPECT_TRUE(R.contains("[Last Volume Header]"));
    EXPECT_EQ(RowValue(R, "Files from catalog only"), PlusVolume->TakeFilesFromBTreeOnly() ? "Yes" : "No");
    EXPECT_TRUE(R.contains("[Disk Image]"));
  }
  // The classic root: its master directory blocks.
  {
    const QStringList R = RootRows(ClassicVolume, Source);
    EXPECT_TRUE(R.contains("[First MDB]"));
    EXPECT_EQ(RowValue(R, "Rank"), FormatRank(ClassicVolume->Rank(), 3, false));
  }
  // A file and a folder of the HFS+ root, their ids as fls reads them.
  const std::string Fls = kwtest::ShellOut("fls " + kwtest::Quote(Plus.string()));
  TST_Folder* Root = PlusVolume->RootFolder();
  int Seen = 0;
  for (Integer I = 0; I < Root->ChildrensCount(); ++I) {
    TStaticLeaf* Item = Root->Childrens(I);
    const QString Name = ItemName(Item);
    if (Name != "top.jpg" && Name != "sub") continue;
    SCOPED_TRACE(Name.toStdString());
    const std::string Id = Match(Fls, (std::string("(\\d+):\\s+") + Name.toStdString() + "\\n").c_str());
    TfmFilePropertiesDlg Dlg(Item, Source);
    Dlg.ShowAdvanced();
    const QStringList R = OwnRows(Dlg.JvInspector->topLevelItem(0));
    const QStringList N = RowNames(R);
    if (auto* F = dynamic_cast<TSL_HFSFile*>(Item)) {
      EXPECT_EQ(N.mid(N.indexOf("Accessed"), 7), (QStringList{"Accessed", "Backed up", "File Id", "Parent Id",
                                                             "File type", "File creator", "Crosslinked"}));
      EXPECT_EQ(RowValue(R, "Sector"), QString::number(F->GetSector()));
      EXPECT_EQ(RowValue(R, "File Id"), QString::fromStdString(Id));
      EXPECT_TRUE(QRegularExpression("^[0-9A-F]{8} \".{4}\"$").match(RowValue(R, "File type")).hasMatch())
          << RowValue(R, "File type").toStdString();
    } else {
      EXPECT_EQ(N.mid(N.indexOf("Accessed"), 5),
                (QStringList{"Accessed", "Backed up", "Folder Id", "Parent Id", "Total files"}));
      EXPECT_EQ(RowValue(R, "Folder Id"), QString::fromStdString(Id));
    }
    EXPECT_EQ(RowValue(R, "Parent Id"), "2");  // the root folder's catalog id
    ++Seen;
  }
  EXPECT_EQ(Seen, 2);
  // The value the catalog's big-endian bytes 'T','E','X','T' give, as istat prints it: "54455854  TEXT".
  EXPECT_EQ(FinderCodeText(0x54455854), "54455854 \"TEXT\"");
  EXPECT_EQ(FinderCodeText(0x74747874), "74747874 \"ttxt\"");
}
