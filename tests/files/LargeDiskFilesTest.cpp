// Volumes past the first 2^32 sectors of a real 3 TiB block device (a sparse file, loop-attached): the
// enumeration lists them at their own start, and the files tree of each gives every file, live and deleted,
// byte for byte as The Sleuth Kit reads it from the same disk. Both logical sector sizes, 512 and 4096. The
// whole-disk route too, on a scan of the region of the disk that holds the volumes: the trees then work in the
// disk's own sectors, all past 2^32.
#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "engine/devices/KWDrivesEnum.h"
#include "engine/devices/KWDrivesInterface.h"
#include "engine/files/KWFilesProcessing.h"
#include "engine/partitions/KWPartitions.h"
#include "engine/scan/KWScanResult.h"
#include "tests/common/Files.h"
#include "tests/common/Fixture.h"
#include "tests/common/LoopDevice.h"
#include "tests/common/Require.h"
#include "tests/common/Shell.h"
#include "tests/common/Text.h"
#include "tests/files/NTFSTreeTestSupport.h"

using namespace kw;
namespace fs = std::filesystem;

namespace {

// tests/fixtures/make_large_disk.sh: disk.img, volumes.txt and manifest.txt, cached per sector size.
fs::path LargeDisk(Cardinal SectorSize) {
  // The script's whole text and the sector size are passed along with the fixture's name, so an
  // edited script no longer gives the same string as the one a cached disk was built with.
  const std::string script = std::string(KW_SOURCE_DIR) + "/tests/fixtures/make_large_disk.sh";
  const std::string ss = std::to_string(SectorSize);
  return kwtest::CachedFixture(
      KW_FIXTURE_DIR, "large-disk-" + ss, kwtest::ReadTextFile(script) + "|" + ss,
      [&](const fs::path&, const fs::path& Out, std::string& Why) {
        return kwtest::ShellStep("bash " + kwtest::Quote(script) + " " + kwtest::Quote(Out.string()) + " " + ss +
                                     " >/dev/null 2>&1",
                                 Why);
      });
}

// The log is kept zlib-compressed, with its unpacked size beside it, and uncompress needs a buffer
// of that size up front. A negative size counts as zero, and a log that fails to unpack comes back
// empty. The text only goes into failure messages, so an empty one changes no result.
std::string EnumLog(const TDrives& D) {
  const auto& z = D.EnumLog().Data();
  std::string out(size_t(std::max(0, D.EnumLogSize())), '\0');
  // Goes in as the room in the buffer and comes out as the number of bytes written, hence the
  // resize below.
  uLongf n = out.size();
  if (uncompress(reinterpret_cast<Bytef*>(out.data()), &n, z.data(), z.size()) != Z_OK) return {};
  out.resize(n);
  return out;
}

// One manifest line. Sys uses the same names as the keys of volumes.txt, and a State of "deleted"
// selects the looser name matching. Any other state is taken as live.
struct TManifestRow {
  std::string Sys, State, Md5, Path;
  Int64 Size = 0;
};

// Fields are separated by tabs in the order system, state, MD5, size, path. A missing file gives
// no rows, which the count at the end of ExpectFilesOf turns into a failure.
std::vector<TManifestRow> Manifest(const fs::path& Dir) {
  std::vector<TManifestRow> rows;
  std::ifstream in(Dir / "manifest.txt");
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    TManifestRow r;
    std::string size;
    std::getline(f, r.Sys, '\t');
    std::getline(f, r.State, '\t');
    std::getline(f, r.Md5, '\t');
    std::getline(f, size, '\t');
    // The path comes last and is read to the end of the line, so spaces or tabs in a name survive.
    std::getline(f, r.Path);
    // Throws on a line without a number here, so the manifest may hold no blank lines.
    r.Size = std::stoll(size);
    rows.push_back(r);
  }
  return rows;
}

// Maps a file system name to its first sector and its sector count, both in the disk's logical
// sectors. A name listed twice keeps its last entry, and a missing file gives an empty map, which
// the tests catch by requiring two entries.
std::map<std::string, std::pair<Int64, Int64>> VolumesTxt(const fs::path& Dir) {
  std::map<std::string, std::pair<Int64, Int64>> out;
  std::ifstream in(Dir / "volumes.txt");
  std::string sys;
  Int64 start = 0, sectors = 0;
  while (in >> sys >> start >> sectors) out[sys] = {start, sectors};
  return out;
}

// A deleted FAT entry has lost the first character of its short name: the names match apart from it.
bool SamePath(const std::string& Want, const std::string& Got, bool Deleted) {
  if (Want == Got) return true;
  // Only one character may differ, so the lengths must still agree.
  if (!Deleted || Want.size() != Got.size()) return false;
  // Index of the first character of the last path component; without a slash, npos + 1 wraps to 0.
  // For "DIR/FILE.TXT" against "DIR/_ILE.TXT" it is 4: "DIR/" and "ILE.TXT" are compared and index
  // 4 is skipped. Want must not end in a slash, or at + 1 would lie past its end and compare could
  // throw.
  const size_t at = Want.rfind('/') + 1;
  return Want.compare(0, at, Got, 0, at) == 0 && Want.compare(at + 1, std::string::npos, Got, at + 1) == 0;
}

// File points into the files tree and is not owned, so the TFiles it came from must outlive the
// list.
struct TFoundFile {
  std::string Path;
  const TSL_File* File;
};

// Walks depth first and lists files only; a folder just adds its name to the prefix. Started with
// an empty prefix, it gives paths without a leading slash, the form the manifest and fls -p are
// compared in.
void Flatten(const TST_Folder& Folder, const std::string& Prefix, std::vector<TFoundFile>& Out) {
  for (Integer i = 0; i < Folder.GetChildrensCount(); ++i) {
    TStaticLeaf* c = Folder.GetChildren(i);
    if (auto* f = dynamic_cast<const TSL_File*>(c)) Out.push_back({Prefix + kwtest::Utf8(f->GetName()), f});
    else if (auto* d = dynamic_cast<const TST_Folder*>(c)) Flatten(*d, Prefix + kwtest::Utf8(d->GetName()) + "/", Out);
  }
}

std::string Md5Of(const std::vector<uint8_t>& Bytes) {
  // The process id keeps test processes running side by side from overwriting each other's file.
  const fs::path tmp = fs::temp_directory_path() / ("kw-large-md5-" + std::to_string(getpid()));
  kwtest::WriteFile(tmp, Bytes);
  const std::string out = kwtest::ShellOut("md5sum < " + kwtest::Quote(tmp.string()));
  fs::remove(tmp);
  // md5sum prints 32 hex digits before the name. If the tool fails, the shorter text simply
  // matches no manifest sum.
  return out.substr(0, 32);
}

// Stops at the first read that returns zero or less, so a read error shows up as a short result,
// which the size comparison in ExpectFilesOf reports.
std::vector<uint8_t> ReadAll(TStream64& S) {
  std::vector<uint8_t> out, buf(1 << 16);
  for (Int64 n; (n = S.Read64(buf.data(), Int64(buf.size()))) > 0;) out.insert(out.end(), buf.begin(), buf.begin() + n);
  return out;
}

// fls's address of a path (the deleted rows' names matched as SamePath does), or empty.
std::string FlsAddress(const std::string& Fls, const std::string& Path, bool Deleted) {
  std::istringstream in(Fls);
  for (std::string line; std::getline(in, line);) {
    const size_t tab = line.find('\t');
    // A file line looks like "r/r * 12-128-1:", a tab, then the path. Lines without a tab and
    // folders are passed over.
    if (tab == std::string::npos || line.compare(0, 3, "d/d") == 0) continue;
    const std::string name = line.substr(tab + 1);
    // fls marks a deleted entry with a lone asterisk, so a live file and a deleted one at the same
    // path are told apart.
    if (!SamePath(Path, name, Deleted) || (line.find(" * ") != std::string::npos) != Deleted) continue;
    // Ending at tab - 1 drops the colon, and the text after the last space is the address: "r/r *
    // 12-128-1:" gives "12-128-1".
    const std::string head = line.substr(0, tab - 1);
    return head.substr(head.rfind(' ') + 1);
  }
  return {};
}

// Every manifest file of one file system found in Tree reads back as written and as icat reads it.
void ExpectFilesOf(const std::string& Sys, const std::vector<TFoundFile>& Tree,
                   const std::vector<TManifestRow>& Manifest, const fs::path& Image, Int64 Start, Cardinal SS,
                   TStream64& Disk) {
  // Both tools get the sector size and the volume's start counted in sectors of that size. They
  // read the image file directly, independently of the engine's stream.
  const std::string tsk =
      " -b " + std::to_string(SS) + " -o " + std::to_string(Start) + " " + kwtest::Quote(Image.string());
  const std::string fls = kwtest::ShellOut("fls -r -p" + tsk);
  int checked = 0;
  for (const TManifestRow& want : Manifest) {
    if (want.Sys != Sys) continue;
    const bool deleted = want.State == "deleted";
    SCOPED_TRACE(want.Path);
    const TFoundFile* got = nullptr;
    // The deleted flag has to agree as well as the path, since the loose match alone could take a
    // live file for a deleted one.
    for (const TFoundFile& f : Tree)
      if (f.File->GetDeleted() == deleted && SamePath(want.Path, f.Path, deleted)) got = &f;
    // A fatal assertion leaves only this function; the caller still goes on to the next volume.
    ASSERT_TRUE(got) << "not in the tree";
    // Disk must be the stream that the tree's sectors refer to: the volume's own in the first
    // test, the whole disk in the second.
    std::unique_ptr<TKWFileStream> s = got->File->GetDataStream(-1, &Disk, false, 0, 0, SS);
    ASSERT_TRUE(s);
    const std::vector<uint8_t> bytes = ReadAll(*s);
    EXPECT_EQ(Int64(bytes.size()), want.Size);
    EXPECT_EQ(Md5Of(bytes), want.Md5);
    const std::string address = FlsAddress(fls, want.Path, deleted);
    ASSERT_FALSE(address.empty()) << fls;
    const std::string icat = kwtest::ShellOut("icat" + tsk + " " + address);
    // Compared inside EXPECT_TRUE so that a mismatch does not print both files' contents.
    EXPECT_TRUE(std::string(bytes.begin(), bytes.end()) == icat) << "differs from icat " << address;
    ++checked;
  }
  // Without this, a manifest with no rows for Sys would pass with nothing compared.
  EXPECT_GE(checked, 3);
}

}  // namespace

TEST(LargeDiskVolumes, VolumesPast2To32SectorsAreListedAtTheirStartAndGiveTheirFiles) {
  // Attaching a loop device needs root; the whole-disk test below reads the image as a plain file
  // and does not.
  KW_REQUIRE(kwtest::MissingRoot());
  KW_REQUIRE_TOOLS("losetup", "sgdisk", "mkntfs", "ntfs-3g", "mkfs.fat", "mcopy", "fls", "icat");
  for (const Cardinal ss : {512u, 4096u}) {
    SCOPED_TRACE("sector size " + std::to_string(ss));
    const fs::path dir = LargeDisk(ss);
    KW_REQUIRE_BUILT(dir);
    const fs::path image = dir / "disk.img";
    const auto volumes = VolumesTxt(dir);
    ASSERT_EQ(volumes.size(), 2u);
    // Attached read-only, so the cached image stays as built for later runs.
    kwtest::TLoopDevice loop(image, ss == 4096 ? "-r -b 4096" : "-r");
    ASSERT_TRUE(loop.Ok()) << loop.Why();
    TDrives drives;
    EnumDrives(drives, TEnumOptions{});
    Integer disk = -1;
    for (Integer i = 0; i < drives.GetCount(); ++i) {
      auto* d = drives.GetItemType(i) == INDEX_PHYSICAL ? dynamic_cast<TST_PhysicalDrive*>(drives.GetItem(i)) : nullptr;
      if (d && d->NTInterface == loop.Device()) disk = i;
    }
    ASSERT_GE(disk, 0) << EnumLog(drives);
    // Both limits are 2 TiB: 2^32 sectors of 512 bytes or 2^29 of 4096. A 3 TiB disk has
    // 6,442,450,944 or 805,306,368 sectors.
    EXPECT_GT(drives.GetSectorsCount(disk), Int64(1) << (ss == 512 ? 32 : 29));
    std::map<std::string, Integer> found;  // file system -> volume index
    for (Integer i = 0; i < drives.GetCount(); ++i) {
      auto* v = drives.GetItemType(i) == INDEX_SIMPLE ? dynamic_cast<TSL_SimpleVolume*>(drives.GetItem(i)) : nullptr;
      // The enumeration also lists the host's own volumes; only those on the loop device count.
      if (!v || !v->DiskAssigned || v->DiskIndex != disk) continue;
      // Must come before the lookups below, as at() throws on an unknown name.
      ASSERT_TRUE(volumes.count(v->Sys)) << v->Sys;
      EXPECT_EQ(v->VolumeStart, volumes.at(v->Sys).first) << v->Sys;
      EXPECT_EQ(v->VolumeSize, volumes.at(v->Sys).second) << v->Sys;
      EXPECT_EQ(v->Name, v->Sys == "NTFS" ? "BIGNTFS" : "BIGFAT");
      found[v->Sys] = i;
    }
    ASSERT_EQ(found.size(), 2u) << EnumLog(drives);
    const std::vector<TManifestRow> manifest = Manifest(dir);
    for (const auto& [sys, index] : found) {
      SCOPED_TRACE(sys);
      // The deleted-files route: the volume scan of the volume, its analysis and its files tree.
      TScanResult scan;
      bool cancelled = true;
      const TItemID id = drives.GetItemIdByIndex(index);
      // The full scan runs only when the quick one does not report success.
      if (scan.QuickScanDrive(drives, id, true, true, nullptr, nullptr, cancelled, {}, {}) != qsdrOk)
        ASSERT_TRUE(scan.ScanDrive(drives, id, true, true, nullptr, cancelled, {}, {}));
      TPartitions partitions;
      partitions.SearchPartitions(&scan, TPartitionsOptions{}, nullptr, nullptr, {});
      TFiles files;
      bool cancel = false;
      ASSERT_TRUE(files.ExtractFiles(drives, &scan, &partitions, true, true, true, false, 4000000, nullptr, cancel));
      ASSERT_FALSE(files.Volumes().empty());
      std::vector<TFoundFile> tree;
      for (TSR_Volume* v : files.Volumes())
        if (v->RootFolder()) Flatten(*v->RootFolder(), "", tree);
      // Opened on the volume, not the disk, so position 0 is the volume's first sector, while fls
      // and icat are given the volume's start on the disk.
      TDiskStream stream(&drives, index);
      ExpectFilesOf(sys, tree, manifest, image, volumes.at(sys).first, ss, stream);
    }
  }
}

TEST(LargeDiskVolumes, WholeDiskRouteOnARegionPast2To32GivesBothTrees) {
  KW_REQUIRE_TOOLS("sgdisk", "mkntfs", "ntfs-3g", "mkfs.fat", "mcopy", "fls", "icat");
  for (const Cardinal ss : {512u, 4096u}) {
    SCOPED_TRACE("sector size " + std::to_string(ss));
    const fs::path dir = LargeDisk(ss);
    KW_REQUIRE_BUILT(dir);
    const fs::path image = dir / "disk.img";
    const auto volumes = VolumesTxt(dir);
    ASSERT_EQ(volumes.size(), 2u);
    ASSERT_TRUE(fs::exists(image));
    ntfstree::TTreeImageStream disk(image.string());
    const Int64 sectors = disk.GetSize() / ss;
    Int64 first = INT64_MAX, last = 0;
    // Spans from the lowest start to the sector after the highest end, whichever volume comes
    // first.
    for (const auto& [sys, v] : volumes) first = std::min(first, v.first), last = std::max(last, v.first + v.second);
    // The full scan of the volumes' region alone: a scan of the whole disk takes hours of holes.
    TScanResult scan;
    // The region is widened by 2048 sectors on each side, while the disk's full sector count is
    // still passed, so positions found are numbered from the start of the disk.
    scan.Scan(sectors, ss, {1}, "large disk", 0xF8, false, disk, true, true, nullptr, {}, {}, TSector(first - 2048),
              TSector(last + 2048));
    TPartitions partitions;
    partitions.SearchPartitions(&scan, TPartitionsOptions{}, nullptr, nullptr, {});
    ASSERT_NE(partitions.PartitionsList(), nullptr);
    int chosen = 0;
    for (Integer i = 0; i < partitions.PartitionsList()->ChildrensCount(); ++i) {
      TSR_Partition* p = partitions.PartitionsList()->GetPartitions(i);
      // Whatever layer the analysis gives a volume without its partition table in the region.
      if (!p || dynamic_cast<TSR_RAWPartition*>(p)) continue;
      // Type and start must both match, so a file system reported at another place is not
      // selected.
      const bool ntfs = dynamic_cast<TSR_NTFSPartition*>(p) && Int64(p->VolumeStart()) == volumes.at("NTFS").first;
      const bool fat = dynamic_cast<TSR_FATPartition*>(p) && Int64(p->VolumeStart()) == volumes.at("FAT32").first;
      if (ntfs || fat) p->SetSelected(true), ++chosen;
    }
    // Lists all partitions found, for the failure message only.
    std::string seen;
    for (Integer i = 0; i < partitions.PartitionsList()->ChildrensCount(); ++i)
      if (TSR_Partition* p = partitions.PartitionsList()->GetPartitions(i))
        seen += std::string(p->GetStaticClass().ClassName) + " at " + std::to_string(p->VolumeStart()) + " size " +
                std::to_string(p->VolumeSize()) + " layers " + std::to_string(Integer(p->GetLayer())) + "\n";
    // Exactly two: a volume reported twice at its start fails here just as a missing one does.
    ASSERT_EQ(chosen, 2) << "the analysis found the volumes elsewhere:\n" << seen;
    TFiles files;
    files.ExtractFiles_Streamed({1}, disk, &scan, &partitions, true, true, true, false, 4000000, {});
    ASSERT_EQ(files.Volumes().size(), 2u);
    const std::vector<TManifestRow> manifest = Manifest(dir);
    for (TSR_Volume* v : files.Volumes()) {
      // Anything but FAT is taken for NTFS; the check of the start below exposes a wrong guess.
      const std::string sys = dynamic_cast<TSR_FATVolume*>(v) ? "FAT32" : "NTFS";
      SCOPED_TRACE(sys);
      EXPECT_EQ(Int64(v->VolumeStart()), volumes.at(sys).first);
      std::vector<TFoundFile> tree;
      if (v->RootFolder()) Flatten(*v->RootFolder(), "", tree);
      ExpectFilesOf(sys, tree, manifest, image, volumes.at(sys).first, ss, disk);
    }
  }
}
