// The device properties dialog on devices made at test time: a disk copy on an image (its header's rows,
// its volumes and its carrier nested) and one whose carrier is gone, the dynamic volumes of real dynamic
// disks against ldmtool's report and fsstat, and a fault-tolerant set with the texts of its codes.
#include <gtest/gtest.h>

#include <QLabel>
#include <QLocale>
#include <QTreeWidget>

#include <cstring>
#include <fstream>
#include <regex>

#include "devices/VolumeSetsTestSupport.h"
#include "engine/devices/KWDiskCopy.h"
#include "recovery-ui/devices/UfmDiskProperties.h"
#include "tests/recovery-ui/DrisketTestSupport.h"
#include "tests/recovery-ui/PropertyRowsSupport.h"

using namespace kw;
using namespace kw::drisket;
using namespace kwdrisket;
namespace fs = std::filesystem;

namespace {

QString Bytes(int64_t N) { return QLocale().toString(qlonglong(N)); }

// A carrier holding a copy of the first Count sectors of Source, under the copy format's header.
void WriteCarrier(const std::string& Source, const fs::path& Carrier, int64_t Count) {
  std::ifstream In(Source, std::ios::binary);
  TDiskCopyHeader H{};
  std::memcpy(H.HeaderGUID, DiskCopySignature, 16);
  H.DiskCopyGUID = {0x12345678, 0x9ABC, 0xDEF0, {1, 2, 3, 4, 5, 6, 7, 8}};
  H.Version = DISK_COPY_VERSION;
  std::memcpy(H.DiskFriendlyName, "KW Test Disk", 12);
  H.DiskSectorsCount = int64_t(fs::file_size(Source) / 512);
  H.DiskHeads = 255;
  H.DiskSectorsPerTrack = 63;
  H.StartSector = 0;
  H.SectorsCount = Count;
  H.CompressedSector = -1;
  std::ofstream Out(Carrier, std::ios::binary);
  Out.write(reinterpret_cast<const char*>(&H), 512);
  std::array<uint8_t, 512> S;
  for (int64_t I = 0; I < Count; ++I) {
    In.read(reinterpret_cast<char*>(S.data()), 512);
    TST_DiskCopy::UnmaskSector(S);  // masking and unmasking are the same
    Out.write(reinterpret_cast<const char*>(S.data()), 512);
  }
}

int FirstOfKind(TDrives& D, int Kind) {
  for (Integer I = 0; I < D.GetCount(); ++I)
    if (D.GetItemType(I) == Kind) return I;
  return -1;
}

}  // namespace

TEST(DiskProperties, DiskCopyShowsItsHeaderItsVolumesAndItsCarrier) {
  KW_REQUIRE_TOOLS("sfdisk", "mkfs.fat", "mcopy", "mkntfs", "ntfscp", "mmls");
  const TDrisketUnits Units;
  const std::string Raw = RecoveryDisk();
  const auto Truth = SleuthKitVolumes(Raw);
  ASSERT_EQ(Truth.size(), 2u);
  // The copy reaches into the second volume, so that both are found on it.
  const int64_t Copied = Truth[1].Start + 64;
  kwtest::TempDir Dir("kw-disk-copy-props");
  const fs::path Carrier = Dir.Path() / "carrier.img";
  WriteCarrier(Raw, Carrier, Copied);
  TDrives D;
  D.AddDiskImage(TRawDiskImageReader::DeviceNameFor(Carrier.string()), false);
  TEnumOptions O;
  O.DiscoverDrives = false;
  EnumDrives(D, O);
  const int Copy = FirstOfKind(D, INDEX_DISK_COPY);
  ASSERT_GE(Copy, 0);
  TfmDiskProperties Dlg;
  Dlg.Fill(&D, Copy);
  QTreeWidgetItem* Top = Dlg.JvInspector->topLevelItem(0);
  EXPECT_EQ(Top->text(0), "Disk Copy");
  EXPECT_TRUE(Top->isExpanded());
  const QStringList R = OwnRows(Top);
  EXPECT_EQ(RowNames(R).mid(0, 9), (QStringList{"Disk name", "Disk size", "Disk sectors", "Copy start sector",
                                                 "Copy sectors count", "Copy Id", "MBR is valid", "MBR signature",
                                                 "Dynamic disk"}));
  // The copied disk's size and signature as the tools see the disk itself.
  const std::string Dump = kwtest::ShellOut("sfdisk -d " + kwtest::Quote(Raw));
  std::smatch M;
  ASSERT_TRUE(std::regex_search(Dump, M, std::regex("label-id: 0x([0-9a-f]{8})")));
  const int64_t Sectors = int64_t(fs::file_size(Raw) / 512);
  EXPECT_EQ(R.mid(0, 9), (QStringList{"Disk name=KW Test Disk", "Disk size=" + Bytes(Sectors * 512),
                                      "Disk sectors=" + QString::number(Sectors), "Copy start sector=0",
                                      "Copy sectors count=" + QString::number(Copied), "Copy Id={12345678-9ABC-DEF0-0102-030405060708}",
                                      "MBR is valid=Yes", "MBR signature=" + QString::fromStdString(M[1]).toUpper(),
                                      "Dynamic disk=No"}));
  // Its volumes (the partitions mmls lists) and the image that carries it, nested and collapsed.
  const auto Volumes = Categories(Top, "Volume ");
  ASSERT_EQ(Volumes.size(), Truth.size());
  for (size_t I = 0; I < Volumes.size(); ++I) {
    EXPECT_FALSE(Volumes[I]->isExpanded());
    const QStringList V = OwnRows(Volumes[I]);
    EXPECT_EQ(RowValue(V, "Start sector"), QString::number(Truth[I].Start));
    EXPECT_EQ(RowValue(V, "Sectors count"), QString::number(Truth[I].Sectors));
    EXPECT_EQ(RowValue(V, "Has adapter params"), "<none>");
  }
  // The label the FAT volume's boot record carries, not its name in the system.
  EXPECT_EQ(RowValue(OwnRows(Volumes[0]), "Volume label"), "DRISKFAT");
  const auto Carriers = Categories(Top, "Disk Image");
  ASSERT_EQ(Carriers.size(), 1u);
  EXPECT_FALSE(Carriers[0]->isExpanded());
  EXPECT_EQ(RowValue(PropertyRows(Carriers[0]), "File 1"), QString::fromStdString(Carrier.string()));
  EXPECT_EQ(RowValue(R, "Parent disk"), "<none>");

  // The same copy read back from a session into a tree without its carrier.
  TMemoryStream S;
  D.GetItem(Copy)->SaveToStream(S);
  S.SetPosition(0);
  TST_DiskCopy Lost;
  Lost.LoadFromStream(S, {});
  TDrives Empty;
  QTreeWidget Inspector;
  FillDeviceProperties(&Inspector, nullptr, &Empty, true, &Lost);
  const QStringList L = OwnRows(Inspector.topLevelItem(0));
  EXPECT_EQ(RowValue(L, "Copy sectors count"), QString::number(Copied));
  EXPECT_EQ(L.last(), "Parent disk=not found");
}

// The real dynamic disks of the volume-set tests: every dynamic volume shows its rows in order, its group,
// its components and their partitions as ldmtool reports them, and the label fsstat reads in it.
TEST(DiskProperties, DynamicVolumesShowGroupComponentsAndPartitions) {
  const TDrisketUnits Units;
  const fs::path Dir = kwtest::LdmFixture();
  KW_REQUIRE_BUILT(Dir);
  TDrives D;
  std::map<std::string, Integer> Disks;  // image file name -> index
  std::vector<fs::path> Images;
  for (const auto& E : fs::directory_iterator(Dir))
    if (E.path().extension() == ".img") Images.push_back(E.path());
  for (const fs::path& P : Images) D.AddDiskImage(TRawDiskImageReader::DeviceNameFor(P.string()), false);
  TEnumOptions O;
  O.DiscoverDrives = false;
  EnumDrives(D, O);
  for (Integer I = 0; I < D.GetCount(); ++I)
    if (D.GetItemType(I) == INDEX_DISK_IMAGE)
      Disks[fs::path(dynamic_cast<TST_DiskImage*>(D.GetItem(I))->FMainFile).filename().string()] = I;
  // ldmtool's report: "group GUID NAME", "volume NAME TYPE SIZE CHUNK", "part NAME DEVICE START SIZE ...".
  std::ifstream Summary(Dir / "ldm.txt");
  std::string Line, Group, GroupName;
  int Checked = 0;
  struct TPart {
    std::string Name, Device;
    int64_t Start, Size;
  };
  struct TVolume {
    std::string Group, GroupName, Name, Type;
    int64_t Size = 0;
    std::vector<TPart> Parts;
  };
  std::vector<TVolume> Expected;
  while (std::getline(Summary, Line)) {
    std::istringstream W(Line);
    std::string Kind;
    W >> Kind;
    if (Kind == "group") {
      W >> Group;
      std::getline(W >> std::ws, GroupName);
    } else if (Kind == "volume") {
      TVolume V;
      V.Group = Group;
      V.GroupName = GroupName;
      W >> V.Name >> V.Type >> V.Size;
      Expected.push_back(V);
    } else if (Kind == "part") {
      TPart P;
      W >> P.Name >> P.Device >> P.Start >> P.Size;
      Expected.back().Parts.push_back(P);
    }
  }
  ASSERT_FALSE(Expected.empty());
  for (const TVolume& E : Expected) {
    SCOPED_TRACE(E.Name);
    int Index = -1;
    for (Integer I = 0; I < D.GetCount(); ++I)
      if (auto* V = dynamic_cast<TST_LDMVolume*>(D.GetItem(I)); V && D.GetItemType(I) == INDEX_LDM) {
        auto* G = dynamic_cast<TST_LDMGroup*>(V->Owner());
        if (V->Data.Name == E.Name && G && G->GroupId == ParseGUIDText(E.Group)) Index = I;
      }
    ASSERT_GE(Index, 0);
    TfmDiskProperties Dlg;
    Dlg.Fill(&D, Index);
    QTreeWidgetItem* Top = Dlg.JvInspector->topLevelItem(0);
    EXPECT_EQ(Top->text(0), "Dynamic Volume " + QString::fromStdString(D.GetFriendlyName(Index)));
    QStringList R = OwnRows(Top);
    R.removeIf([](const QString& Row) { return Row.startsWith("Interface="); });
    EXPECT_EQ(RowNames(R).mid(0, 21),
              (QStringList{"Name", "File system", "Volume label", "Size", "Bytes per sector", "Serial number",
                           "Object Id", "Internal Name", "Volume type", "Volume state", "Volume type byte",
                           "Volume number", "Volume flags", "Childrens count", "Internal Size", "Partition type",
                           "Volume GUID", "ExSize", "Drive hint", "Errors in structure", "All disks found"}));
    EXPECT_EQ(RowValue(R, "Internal Name"), QString::fromStdString(E.Name));
    EXPECT_EQ(RowValue(R, "Internal Size"), QString::number(E.Size));
    EXPECT_EQ(RowValue(R, "Size"), Bytes(E.Size * 512));
    EXPECT_EQ(RowValue(R, "Errors in structure"), "No");
    EXPECT_EQ(RowValue(R, "All disks found"), "Yes");
    EXPECT_TRUE(std::regex_match(RowValue(R, "Volume flags").toStdString(), std::regex("\\$[0-9A-F]{2}")));
    // The label is the one in the volume's file system.
    const std::string Fs =
        kwtest::ShellOut("fsstat " + kwtest::Quote((Dir / (E.Group + "-" + E.Name + ".vol")).string()));
    std::smatch M;
    if (std::regex_search(Fs, M, std::regex("Volume Name: ([^\\n]*)")))
      EXPECT_EQ(RowValue(R, "Volume label"), QString::fromStdString(M[1]));
    // Its group, then its components with their partitions.
    const auto Groups = Categories(Top, "Group Properties");
    ASSERT_EQ(Groups.size(), 1u);
    EXPECT_EQ(OwnRows(Groups[0]), (QStringList{"Group Id=" + QString::fromStdString("{" + E.Group + "}").toUpper(),
                                               "Group Name=" + QString::fromStdString(E.GroupName)}));
    const auto Components = Categories(Top, "Component");
    const bool Mirror = E.Type == "mirrored";
    ASSERT_EQ(Components.size(), Mirror ? E.Parts.size() : 1u);
    const QString Type = E.Type == "striped" ? "Stripe set (RAID0)"
                         : E.Type == "RAID5" ? "RAID5 backward dynamic"
                                             : "Volume set";
    std::vector<QTreeWidgetItem*> Parts;
    for (QTreeWidgetItem* C : Components) {
      EXPECT_FALSE(C->isExpanded());
      EXPECT_EQ(RowValue(OwnRows(C), "Component type"), Type);
      for (QTreeWidgetItem* P : Categories(C, "Partition")) Parts.push_back(P);
    }
    ASSERT_EQ(Parts.size(), E.Parts.size());
    for (size_t I = 0; I < Parts.size(); ++I) {
      const QStringList P = OwnRows(Parts[I]);
      EXPECT_EQ(RowValue(P, "Name"), QString::fromStdString(E.Parts[I].Name));
      EXPECT_EQ(RowValue(P, "Start sector"), QString::number(E.Parts[I].Start));
      EXPECT_EQ(RowValue(P, "Sectors count"), QString::number(E.Parts[I].Size));
      EXPECT_EQ(RowValue(P, "Disk assigned"), "Yes");
      ASSERT_TRUE(Disks.count(E.Parts[I].Device));
      EXPECT_EQ(P.last(), "Disk=" + QString::fromStdString(D.GetFriendlyName(Disks[E.Parts[I].Device])));
    }
    ++Checked;
  }
  EXPECT_EQ(Checked, int(Expected.size()));
}

// A fault-tolerant set of two members (no disk of it present) and components of known and unknown types.
TEST(DiskProperties, FaultTolerantSetAndComponentTexts) {
  TDrives D;
  TST_NT4FTVolume Set;
  Set.LogicalName = "F:";
  Set.Name = "MIRROR";
  Set.Sys = "NTFS";
  Set.VolumeType = 0;
  Set.VolumeState = 1;
  Set.Size = 1 << 20;
  Set.Good = true;
  for (Cardinal I = 0; I < 2; ++I) {
    auto* M = new TSL_NT4FTMember(&Set);
    M->MemberIndex = I;
    M->State = I == 0 ? 0 : 9;
    M->Partition.Start = 32256;
    M->Partition.Size = 1 << 20;
    M->Partition.DiskSign = 0x1A2B3C4D;
  }
  QTreeWidget I;
  FillDeviceProperties(&I, nullptr, &D, true, &Set);
  const QStringList R = PropertyRows(I.topLevelItem(0));
  EXPECT_EQ(R, (QStringList{"Name=F:", "File system=NTFS", "Volume label=MIRROR", "Size=" + Bytes(1 << 20),
                            "Letter assigned=No", "Logical found=No", "Volume type=PART_TYPE_Mirror",
                            "Volume state=VOL_STATE_FtHasOrphan (set is running, but one member is turned off)",
                            "Stripe size=0", "Errors in structure=No", "[Member 0]",
                            "Partition state=PART_STATE_Healthy", "Partition start=32256",
                            "Partition size=1048576", "Disk MBR signature=1A2B3C4D", "Disk assigned=No",
                            "Disk assigned manually=No", "[Member 1]", "Partition state=Unknown",
                            "Partition start=32256", "Partition size=1048576", "Disk MBR signature=1A2B3C4D",
                            "Disk assigned=No", "Disk assigned manually=No"}));
  const std::pair<Byte, const char*> Types[] = {{1, "Stripe set (RAID0)"},  {2, "Volume set"},
                                                {3, "RAID5 backward dynamic"}, {24, "RAID4"},
                                                {0x1F, "Unknown ($1F)"},       {0, "Unknown ($00)"}};
  for (const auto& [Type, Text] : Types) {
    TST_LDMComponent C;
    C.Data.ComponentType = Type;
    QTreeWidget J;
    FillDeviceProperties(&J, nullptr, &D, true, &C);
    EXPECT_EQ(RowValue(OwnRows(J.topLevelItem(0)), "Component type"), Text);
  }
  EXPECT_EQ(NT4VolumeStateText(7), "Unknown");
  EXPECT_EQ(NT4VolumeTypeText(5), "PART_TYPE_WholeDisk");
}

// A disk's adapter block names its bus: the eight first numbers, and past them the ones the drive
// enumeration gives Linux's buses (SATA, MMC, virtio, loop devices, NVMe); any other number as it is.
TEST(DiskProperties, AdapterBusTypesPastEightHaveTheirNames) {
  TDrives D;
  const std::pair<Byte, const char*> Buses[] = {
      {1, "SCSI"},      {3, "ATA"},     {7, "USB"},                  {8, "RAID"},  {11, "SATA"},
      {13, "MMC"},      {14, "Virtual"}, {15, "File Backed Virtual"}, {17, "NVMe"}, {0, "Unknown (0)"},
      {18, "Unknown (18)"}};
  for (const auto& [Bus, Text] : Buses) {
    TST_PhysicalDrive Drive;
    Drive.Name = "KW Test Disk";
    Drive.ntAdapter_InfoOk = true;
    Drive.ntAdapter_BusType = Bus;
    QTreeWidget I;
    FillDeviceProperties(&I, nullptr, &D, true, &Drive);
    EXPECT_EQ(RowValue(OwnRows(I.topLevelItem(0)), "Adapter bus type"), Text) << int(Bus);
  }
}
