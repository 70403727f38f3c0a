// The files root: its payload in every stored version, its XML, the build through the device tree with the
// files adapters of file-system plug-ins, cancellation and errors, and the totals and filter over volumes.
#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <cstring>
#include <functional>
#include <memory>

#include "engine/files/KWFilesProcessing.h"
#include "tests/common/Files.h"
#include "tests/files/FilesTestSupport.h"
#include "tests/files/FilesVolumesTestSupport.h"

using namespace kwtest;
using namespace kwvoltest;

namespace {

// ---- Files adapters that record their calls ----------------------------------------------------------

struct TRootAdapterCall {
  Cardinal Id;
  TFiles* Owner;
  TScanResult* Scan;
  TPartitions* Partitions;
};

struct TRootAdapterLog {
  std::vector<TRootAdapterCall> Calls;
  // What an adapter does inside its ExtractFiles.
  std::function<void(Cardinal Id, TFiles& Owner, TStream64& Stream, bool& Cancel)> Action;
};

TRootAdapterLog& AdapterLog() {
  static TRootAdapterLog Log;
  return Log;
}

template <Cardinal Id>
class TRootTestAdapter : public TCustomFilesProcessingAdapter {
public:
  explicit TRootTestAdapter(TFiles* AOwner) : TCustomFilesProcessingAdapter(AOwner) {}
  Cardinal AdapterId() const override { return Id; }
  void ExtractFiles(TStream64& Stream, TScanResult& ScanResult, TPartitions& Partitions, const TEngineProgress&,
                    bool& Cancel) override {
    AdapterLog().Calls.push_back({Id, FOwner, &ScanResult, &Partitions});
    if (AdapterLog().Action) AdapterLog().Action(Id, *FOwner, Stream, Cancel);
  }
  static std::unique_ptr<TCustomFilesProcessingAdapter> Make(TFiles* AOwner) {
    return std::make_unique<TRootTestAdapter>(AOwner);
  }
};

const TFilesProcessingAdapterClassInfo kFirstAdapter{"TFirstFilesAdapter", &TRootTestAdapter<1>::Make};
const TFilesProcessingAdapterClassInfo kSecondAdapter{"TSecondFilesAdapter", &TRootTestAdapter<2>::Make};
// A file-system plug-in that brings no files adapter.
const TFilesProcessingAdapterClassInfo kNoFilesAdapter{"TPartitionsOnlyAdapter", nullptr};

// Installs an adapter registry for one test and empties it afterwards.
class TRootAdapters {
public:
  explicit TRootAdapters(TFilesProcessingAdapterClasses Classes) {
    AdapterLog() = {};
    SetFilesProcessingAdapterClassesSource([Classes](TFilesProcessingAdapterClasses& C) { C = Classes; });
  }
  ~TRootAdapters() {
    SetFilesProcessingAdapterClassesSource({});
    AdapterLog() = {};
  }
};

// The scans of the test images with every partition chosen, once per process.
TScannedDisk& Scanned(bool Quick) {
  static std::unique_ptr<TScannedDisk> Disks[2];
  auto& D = Disks[Quick];
  if (!D) {
    D = std::make_unique<TScannedDisk>(Quick ? FATVolumeDevice() : TwoVolumeDisk(), Quick);
    if (auto* List = D->Partitions.PartitionsList())
      for (Integer i = 0; i < List->ChildrensCount(); ++i) List->GetPartitions(i)->SetSelected(true);
  }
  return *D;
}

// A volume with one folder, for the adapters to add.
TSR_NTFSVolume* AddVolume(TFiles& Owner, const std::u16string& FolderName) {
  auto* V = new TSR_NTFSVolume(&Owner);
  auto* Root = Folder(V, FolderName);
  File(Root, u"file.txt", 10);
  Recount(*Root);
  return V;
}

void ExpectCleared(const TFiles& F) {
  EXPECT_EQ(F.GetChildrensCount(), 0);
  EXPECT_TRUE(F.NeedToCheckDateOfFileDescriptors());
  EXPECT_TRUE(F.NeedToCheckTimeOfFileDescriptors());
  EXPECT_TRUE(F.FATReadWholeCluster());
  EXPECT_EQ(F.MaxRAWFileSize(), 1000000);
  EXPECT_TRUE(F.DiskId().empty());
  EXPECT_FALSE(F.DoneQuickScan());
  EXPECT_EQ(F.QuickScanInfo().FileSystem, qsfsNTFS);
  EXPECT_EQ(F.QuickScanInfo().Values[0], 0u);
  EXPECT_TRUE(F.DiskFriendlyName().empty());
  EXPECT_EQ(F.ScanResultId(), TGUID{});
  EXPECT_EQ(F.PartitionsId(), TGUID{});
  EXPECT_EQ(F.FilesId(), TGUID{});
  EXPECT_TRUE(F.Ready()) << "every change bracket is closed";
}

// A payload of the given stored version, field by field as it lies in the stream.
std::vector<Byte> RootPayload(int Version, const std::string& DiskName, bool QuickScan, bool XP) {
  TPayloadBytes b;
  b.U8(1).U32(0);                                        // root: completed flag, content id
  b.U8(1).U8(0).U8(1);                                   // check date, check time, whole clusters
  b.I64(5000000);                                        // largest carved file
  b.U32(3).U8(0x10).U8(0x20).U8(0x30);                   // device id
  b.Raw("SCAN-0123456789A").Raw("PARTITIONS-01234").Raw("FILES-0123456789");
  if (Version >= 1) {
    b.Str(DiskName).U8(QuickScan);
    b.U32(qsfsFAT16);
    for (uint32_t v = 1; v <= 7; ++v) b.U32(v * 100);
  }
  if (Version >= 2) b.U8(XP);
  return b.Data();
}

std::string ReportText(const TStaticLeaf& Node) {
  std::string Text;
  for (const auto& Line : ReportLines(Node)) Text += Line + "\n";
  return Text;
}

}  // namespace

// ---- Payload and report ------------------------------------------------------------------------------

// Each stored version loads field by field; an older one leaves the disk name empty, no quick scan, and the
// FAT option of the newest version as it was.
TEST(FilesRootPayload, EveryVersionLoads) {
  for (int version = 0; version <= 2; ++version) {
    for (bool xpBefore : {false, true}) {
      SCOPED_TRACE("version " + std::to_string(version) + (xpBefore ? ", option set before" : ""));
      const std::vector<Byte> bytes = RootPayload(version, "Old disk", true, false);
      EXPECT_EQ(bytes.size(), std::vector<size_t>({71, 116, 117})[size_t(version)]);
      TFiles f;
      TMemoryStream none;
      f.ExtractFiles_Streamed({}, none, nullptr, nullptr, true, true, true, xpBefore, 0, {});
      ASSERT_EQ(f.FATSpecialXPDelFilesCase(), xpBefore);
      TMemoryStream s(bytes);
      f.LoadFromStream(s, [&](const TStaticClass& C) -> Word { return &C == &TFiles::Class ? Word(version) : 0; });
      EXPECT_EQ(s.GetPosition(), Int64(bytes.size())) << "the whole payload and no more";
      EXPECT_TRUE(f.NeedToCheckDateOfFileDescriptors());
      EXPECT_FALSE(f.NeedToCheckTimeOfFileDescriptors());
      EXPECT_TRUE(f.FATReadWholeCluster());
      EXPECT_EQ(f.MaxRAWFileSize(), 5000000);
      EXPECT_EQ(f.DiskId(), (TItemID{0x10, 0x20, 0x30}));
      EXPECT_EQ(std::memcmp(&f.ScanResultId(), "SCAN-0123456789A", 16), 0);
      EXPECT_EQ(std::memcmp(&f.PartitionsId(), "PARTITIONS-01234", 16), 0);
      EXPECT_EQ(std::memcmp(&f.FilesId(), "FILES-0123456789", 16), 0);
      EXPECT_EQ(f.DiskFriendlyName(), version >= 1 ? "Old disk" : "");
      EXPECT_EQ(f.DoneQuickScan(), version >= 1);
      EXPECT_EQ(f.QuickScanInfo().FileSystem, version >= 1 ? qsfsFAT16 : qsfsNTFS);
      EXPECT_EQ(f.QuickScanInfo().Values[6], version >= 1 ? 700u : 0u);
      EXPECT_EQ(f.FATSpecialXPDelFilesCase(), version >= 2 ? false : xpBefore);
      EXPECT_TRUE(f.Ready());
      if (version == 2) EXPECT_EQ(PayloadOf(f), bytes);
    }
  }
  std::vector<Byte> cut = RootPayload(2, "Old disk", false, true);
  cut.pop_back();
  TMemoryStream s(cut);
  TFiles f;
  EXPECT_THROW(f.LoadFromStream(s, [](const TStaticClass&) -> Word { return 2; }), EStreamError);
}

// A files tree with its volumes goes through the session stream and comes back byte for byte.
TEST(FilesRootPayload, TreeRoundTrip) {
  TFiles f;
  TMemoryStream device;
  f.ExtractFiles_Streamed({9, 9}, device, nullptr, nullptr, false, false, false, true, 123, {});
  AddVolume(f, u"C");
  auto* fat = new TSR_FATVolume(&f);
  auto* fatRoot = new TST_FATFolder(fat);
  fatRoot->SetName(u"FAT");
  fat->UpdatePointers();  // as the folder initialisers do once the folder is whole
  const std::vector<Byte> first = TreeBytesOf(f);
  TMemoryStream s(first);
  std::unique_ptr<TStaticTree> back = TStaticReader(s).Read();
  auto* loaded = dynamic_cast<TFiles*>(back.get());
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(TreeBytesOf(*loaded), first);
  EXPECT_EQ(loaded->FilesId(), f.FilesId());
  EXPECT_EQ(loaded->MaxRAWFileSize(), 123);
  EXPECT_TRUE(loaded->FATSpecialXPDelFilesCase());
  ASSERT_EQ(loaded->Volumes().size(), 2u);
  EXPECT_NE(loaded->Volumes()[0]->RootFolder(), nullptr);
  EXPECT_EQ(ReportText(*loaded), ReportText(f));
}

// The report parses as XML whatever the device is called, and the name reads back as it was; the quick
// scan's description follows the disk information only after a quick scan.
TEST(FilesRootReport, ElementsAndAHostileDiskName) {
  struct Case {
    const char* Name;
    bool QuickScan;
  } cases[] = {{"Disk <one> & \"two\"", true}, {"plain", false}, {"</diskName><x>", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TFiles f;
    TMemoryStream s(RootPayload(2, c.Name, c.QuickScan, false));
    f.LoadFromStream(s, {});
    AddVolume(f, u"C");
    const std::string text = ReportText(f);
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(text.c_str())) << text;
    const pugi::xml_node files = doc.child("Files");
    EXPECT_EQ(std::string(files.child("diskInfo").child("diskName").text().get()), c.Name);
    EXPECT_EQ(bool(files.child("quickScanInfo")), c.QuickScan);
    EXPECT_TRUE(files.child("NTFSVolume"));
    const std::vector<std::string> lines = ReportLines(f);
    const std::vector<std::string> head(lines.begin(), lines.begin() + 18);
    const std::vector<std::string> want = {
        "<?xml version=\"1.0\"?>",
        "<Files>",
        "<ScanId>" + GUIDToText(f.ScanResultId()) + "</ScanId>",
        "<PartitionsId>" + GUIDToText(f.PartitionsId()) + "</PartitionsId>",
        "<FilesId>" + GUIDToText(f.FilesId()) + "</FilesId>",
        "<options>",
        "<CheckDateOfFileDescriptors>true</CheckDateOfFileDescriptors>",
        "<CheckTimeOfFileDescriptors>false</CheckTimeOfFileDescriptors>",
        "<FATReadWholeCluster>true</FATReadWholeCluster>",
        "<MaxRAWFileSize>5000000</MaxRAWFileSize>",
        "</options>",
        "<diskInfo>",
        std::string("<quickScan>") + (c.QuickScan ? "true" : "false") + "</quickScan>",
        "<diskID>" + ItemIdToStr({0x10, 0x20, 0x30}) + "</diskID>",
        "<diskName>" + TStaticReport::XMLValidateStr(Utf8ToWide(c.Name)) + "</diskName>",
        "</diskInfo>",
        c.QuickScan ? "<quickScanInfo>" : "<NTFSVolume>",
        c.QuickScan ? "<fileSystem>FAT 16</fileSystem>" : "<ZeroLCN>0</ZeroLCN>"};
    EXPECT_EQ(head, want);
    EXPECT_EQ(lines.back(), "</Files>");
  }
}

// ---- The build ---------------------------------------------------------------------------------------

// Clearing sets the defaults; a build with partitions but no scan result makes no volume, only a new
// identity and the options it was given.
TEST(FilesRootBuild, DefaultsAndABuildWithoutScanResult) {
  TFiles f;
  EXPECT_EQ(f.MaxRAWFileSize(), 0) << "all zero until the first clear";
  AddVolume(f, u"old");
  f.Clear();
  ExpectCleared(f);

  TRootAdapters adapters({&kFirstAdapter});
  TPartitions partitions;
  partitions.SearchPartitions(nullptr, TPartitionsOptions{}, nullptr, nullptr, {});
  TMemoryStream device;
  TGUID previous{};
  for (int build = 0; build < 2; ++build) {
    f.ExtractFiles_Streamed({1, 2}, device, nullptr, &partitions, false, false, false, true, 777, {});
    EXPECT_EQ(f.GetChildrensCount(), 0);
    EXPECT_NE(f.FilesId(), TGUID{});
    EXPECT_NE(f.FilesId(), previous) << "every build has its own identity";
    previous = f.FilesId();
    EXPECT_EQ(f.PartitionsId(), TGUID{}) << "identities are taken only with a scan result";
    EXPECT_EQ(f.DiskId(), (TItemID{1, 2}));
    EXPECT_EQ(f.MaxRAWFileSize(), 777);
    EXPECT_FALSE(f.FATReadWholeCluster());
    EXPECT_TRUE(f.FATSpecialXPDelFilesCase());
    EXPECT_TRUE(f.NeedToCheckDateOfFileDescriptors()) << "the checks are set only with a scan result";
    EXPECT_FALSE(f.Cancel());
  }
  EXPECT_TRUE(AdapterLog().Calls.empty()) << "adapters run only with a scan result";
}

// The build of a scanned device through the device tree: the identities and options of the scan and the
// analysis, every files adapter in registry order (one without a files class skipped) reading the device,
// and names shortened after the adapters added their volumes.
TEST(FilesRootBuild, ThroughTheDeviceTree) {
  struct Case {
    const char* What;
    bool Quick;
    Int64 BootOffset;  // a boot sector the adapters read through the device stream
  } cases[] = {{"full scan of a partitioned disk", false, Int64(kDiskNTFSStart) * 512},
               {"quick scan of a volume device", true, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    TScannedDisk& disk = Scanned(c.Quick);
    const std::string image = c.Quick ? FATVolumeDevice() : TwoVolumeDisk();
    ASSERT_EQ(disk.Partitions.DoneQuickScan(), c.Quick);
    TRootAdapters adapters({&kFirstAdapter, &kNoFilesAdapter, nullptr, &kSecondAdapter});
    const std::u16string longName(300, u'n');
    std::vector<Byte> read;
    AdapterLog().Action = [&](Cardinal Id, TFiles& Owner, TStream64& Stream, bool&) {
      if (Id == 1) {
        read.assign(512, 0);
        Stream.SetPosition(c.BootOffset);
        EXPECT_EQ(Stream.Read64(read.data(), 512), 512);
      } else {
        AddVolume(Owner, longName);
      }
    };
    TFiles f;
    bool cancel = true;
    ASSERT_TRUE(f.ExtractFiles(disk.Drive->Drives, &disk.Scan, &disk.Partitions, true, true, false, true, 4321, {},
                               cancel));
    EXPECT_FALSE(cancel);
    ASSERT_EQ(AdapterLog().Calls.size(), 2u);
    EXPECT_EQ(AdapterLog().Calls[0].Id, 1u);
    EXPECT_EQ(AdapterLog().Calls[1].Id, 2u);
    for (const auto& call : AdapterLog().Calls) {
      EXPECT_EQ(call.Owner, &f);
      EXPECT_EQ(call.Scan, &disk.Scan);
      EXPECT_EQ(call.Partitions, &disk.Partitions);
    }
    EXPECT_EQ(read, ReadFileAt(image, uint64_t(c.BootOffset), 512));
    EXPECT_EQ(f.DiskId(), disk.Partitions.DiskId());
    EXPECT_EQ(f.ScanResultId(), disk.Scan.ScanId());
    EXPECT_EQ(f.PartitionsId(), disk.Partitions.PartitionsId());
    EXPECT_NE(f.FilesId(), TGUID{});
    EXPECT_EQ(f.DiskFriendlyName(), disk.Partitions.DiskFriendlyName());
    EXPECT_FALSE(f.DiskFriendlyName().empty());
    EXPECT_EQ(f.DoneQuickScan(), c.Quick);
    EXPECT_EQ(std::memcmp(&f.QuickScanInfo(), &disk.Partitions.QuickScanInfo(), sizeof(TQSFileSystemInfo)), 0);
    EXPECT_EQ(f.NeedToCheckDateOfFileDescriptors(), !c.Quick) << "a quick scan leaves no entries to check";
    EXPECT_EQ(f.NeedToCheckTimeOfFileDescriptors(), !c.Quick);
    EXPECT_FALSE(f.FATReadWholeCluster());
    EXPECT_TRUE(f.FATSpecialXPDelFilesCase());
    EXPECT_EQ(f.MaxRAWFileSize(), 4321);
    const std::vector<TSR_Volume*> volumes = f.Volumes();
    // The FAT builder's volume comes first, then the NTFS builder's, then the adapters'.
    ASSERT_EQ(volumes.size(), c.Quick ? 2u : 3u);
    EXPECT_NE(dynamic_cast<TSR_FATVolume*>(volumes[0]), nullptr);
    if (!c.Quick) {
      auto* ntfs = dynamic_cast<TSR_NTFSVolume*>(volumes[1]);
      ASSERT_NE(ntfs, nullptr);
      EXPECT_EQ(ntfs->ZeroLCN(), kDiskNTFSStart);
      EXPECT_NE(ntfs->RootFolder(), nullptr);
    }
    TST_Folder* added = volumes.back()->RootFolder();
    ASSERT_NE(added, nullptr);
    auto* file = dynamic_cast<TSL_File*>(added->GetChildren(0));
    ASSERT_NE(file, nullptr);
    // The adapter's long name stays whole: the saver fits each name to its target.
    EXPECT_EQ(file->GetPath(true), longName + u"\\file.txt") << "a name was shortened after the adapters";
  }
}

// A build stopped at any stage, or failing, leaves an empty root with the defaults; the device stream gives
// nothing once the build is cancelled. A device that is not there gives false and an empty root.
TEST(FilesRootBuild, CancelErrorsAndAbsentDevice) {
  struct Case {
    const char* What;
    std::function<void(Cardinal Id, TFiles& Owner, TStream64& Stream, bool& Cancel)> Action;
    Integer CancelAtCode;  // progress code whose report cancels; 0 none
    bool Throws;
    size_t Calls;
  };
  const Case cases[] = {
      {"the first adapter cancels",
       [](Cardinal, TFiles& Owner, TStream64& Stream, bool& Cancel) {
         AddVolume(Owner, u"half");
         Cancel = true;
         std::vector<Byte> b(512);
         Stream.SetPosition(100 * 512);  // a sector no builder has read
         EXPECT_EQ(Stream.Read64(b.data(), 512), 0) << "device reads stop with the build";
       },
       0, false, 1},
      {"an adapter fails",
       [](Cardinal, TFiles& Owner, TStream64&, bool&) {
         AddVolume(Owner, u"half");
         throw Exception("adapter failed");
       },
       0, true, 1},
  };
  TScannedDisk& disk = Scanned(false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    TRootAdapters adapters({&kFirstAdapter, &kSecondAdapter});
    AdapterLog().Action = c.Action;
    TEngineProgress progress = [&](Integer Code, Int64, Int64, const std::u16string&, bool& Cancel) {
      if (Code == c.CancelAtCode) Cancel = true;
    };
    TFiles f;
    bool cancel = false;
    auto build = [&] {
      return f.ExtractFiles(disk.Drive->Drives, &disk.Scan, &disk.Partitions, false, false, false, true, 5, progress,
                            cancel);
    };
    if (c.Throws) {
      EXPECT_THROW(build(), Exception);
    } else {
      EXPECT_TRUE(build());
      EXPECT_TRUE(cancel);
      EXPECT_TRUE(f.Cancel());
    }
    EXPECT_EQ(AdapterLog().Calls.size(), c.Calls);
    ExpectCleared(f);
    EXPECT_TRUE(f.FATSpecialXPDelFilesCase()) << "clearing leaves this option as the build set it";
  }

  // The device of the analysis is not in this device tree.
  TRootAdapters adapters({&kFirstAdapter});
  TDrives empty;
  TFiles f;
  AddVolume(f, u"old");
  bool cancel = false;
  EXPECT_FALSE(f.ExtractFiles(empty, &disk.Scan, &disk.Partitions, true, true, true, false, 5, {}, cancel));
  ExpectCleared(f);
  EXPECT_TRUE(AdapterLog().Calls.empty());
}

// ---- Totals and filter over the volumes --------------------------------------------------------------

TEST(FilesRootTotals, SumsAndFilterOverVolumes) {
  TFiles f;
  EXPECT_FALSE(f.GetFilterShowNormal()) << "no volume shows anything";
  EXPECT_EQ(f.GetMaxPathSelected(), 0);
  TSR_NTFSVolume* a = AddVolume(f, u"A");  // A\file.txt, 10 bytes
  auto* b = new TSR_NTFSVolume(&f);
  auto* bRoot = Folder(b, u"LongerRoot");
  TSL_NTFSFile* secret = File(bRoot, u"secret.bin", 3000);
  secret->SetNTFSFlags(secret->NTFSFlags() | NTFS_FILE_ENCRYPTED);
  File(bRoot, u"gone.txt", 500, Cat::Deleted);
  Recount(*bRoot);
  a->RootFolder()->ChangeSelection(true, false);
  EXPECT_EQ(f.GetCFilesCount(), 1u);
  EXPECT_EQ(f.GetCFilesSize(), 10);
  EXPECT_FALSE(f.GetEncryptedFilesSelected());
  EXPECT_EQ(f.GetMaxPathSelected(), 10);  // "A\file.txt"
  secret->SetSelected(true);
  EXPECT_EQ(f.GetCFilesCount(), 2u);
  EXPECT_EQ(f.GetCFilesSize(), 10 + secret->FileSize());
  EXPECT_TRUE(f.GetEncryptedFilesSelected());
  EXPECT_EQ(f.GetMaxPathSelected(), 21);  // "LongerRoot\secret.bin"
  EXPECT_EQ(f.GetMaxFileSizeSelected(), secret->FileSize());
  EXPECT_EQ(f.GetFilteredFilesCount(), 3u);

  struct Case {
    const char* What;
    std::function<void()> Change;
    bool Normal, Deleted;
    Cardinal Filtered;
  };
  const Case cases[] = {
      {"deleted hidden everywhere", [&] { f.SetFilterShowDeleted(false); }, true, false, 2},
      {"deleted shown again in one volume", [&] { b->SetFilterShowDeleted(true); }, true, true, 3},
      {"normal hidden everywhere", [&] { f.SetFilterShowNormal(false); }, false, true, 1},
      {"normal shown in one volume", [&] { a->SetFilterShowNormal(true); }, true, true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    c.Change();
    EXPECT_EQ(f.GetFilterShowNormal(), c.Normal);
    EXPECT_EQ(f.GetFilterShowDeleted(), c.Deleted);
    EXPECT_EQ(f.GetFilteredFilesCount(), c.Filtered);
  }
  f.SetFilterShowRaw(false);
  f.SetFilterShowUnknown(false);
  EXPECT_FALSE(f.GetFilterShowRaw() || f.GetFilterShowUnknown());
  EXPECT_FALSE(a->FilterShowRaw() || b->FilterShowUnknown());
}
