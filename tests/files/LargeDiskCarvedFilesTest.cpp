// Carved files of a bare disk of more than 2^32 sectors, as the photos edition and the lost-partitions edition
// without a volume recover them: the carved-files pseudo-partition of the whole disk and the files tree built
// on it. Pictures lie at sector 10,000, at 2^31, just below, across and past 2^32 of a test disk whose holes
// cost nothing; the scan covers the three regions that hold them. Every picture is listed once and reads back
// byte for byte, before and after the files tree went through its session stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/devices/KWFilesStreams.h"
#include "engine/files/KWFilesProcessing.h"
#include "engine/partitions/KWPartitions.h"
#include "engine/scan/KWScanRawFiles.h"
#include "engine/scan/KWScanResult.h"
#include "tests/carving/PhotoFiles.h"
#include "tests/common/Require.h"
#include "tests/common/Text.h"
#include "tests/scan/LargeDiskTestSupport.h"

using namespace kw;
using namespace kwtest;

namespace largecarved {

TSR_RawFileType* TypeOf(TScanResult& R, const std::string& Description) {
  for (Integer i = 0; R.RawFiles() && i < R.RawFiles()->GetChildrensCount(); ++i)
    if (auto* t = dynamic_cast<TSR_RawFileType*>(R.RawFiles()->GetChildren(i)); t && t->Description() == Description)
      return t;
  return nullptr;
}

// Every hit of From's type Description added to Into's type of the same description, at its whole sectors:
// a scan covers one range, so the regions scanned one by one are joined into the one result.
void JoinHits(TScanResult& From, TScanResult& Into, const std::string& Description) {
  TSR_RawFileType *from = TypeOf(From, Description), *into = TypeOf(Into, Description);
  ASSERT_TRUE(from && into && from->SignaturesList() && into->SignaturesList());
  TScanResultFindItem fi;
  for (void* p = ScanResultFindFirstItem(from->SignaturesList(), fi); p; p = ScanResultFindNextItem(fi)) {
    const auto* leaf = static_cast<TSL_RawFilesListArray*>(fi.ItemsArray);
    const auto& item = *static_cast<const TRawFileListItem*>(p);
    std::vector<TRawItemRunListRecord> runs = leaf->GetItemRuns(item);
    TRawItem raw{item.Kind, leaf->GetItemSector(item), Int64{item.tLength}, Integer(runs.size()), runs.data()};
    into->AddItem(leaf->GetItemWholeSector(item), 512, &raw);
  }
  into->SignaturesList()->SortBySector();
}

struct TFoundFile {
  std::string Path;
  const TSL_File* File;
};

void Flatten(const TST_Folder& Folder, const std::string& Prefix, std::vector<TFoundFile>& Out) {
  for (Integer i = 0; i < Folder.GetChildrensCount(); ++i) {
    TStaticLeaf* c = Folder.GetChildren(i);
    if (auto* f = dynamic_cast<const TSL_File*>(c)) Out.push_back({Prefix + Utf8(f->GetName()), f});
    else if (auto* d = dynamic_cast<const TST_Folder*>(c)) Flatten(*d, Prefix + Utf8(d->GetName()) + "/", Out);
  }
}

std::vector<uint8_t> ReadAll(TStream64& S) {
  std::vector<uint8_t> out, buf(1 << 16);
  for (Int64 n; (n = S.Read64(buf.data(), Int64(buf.size()))) > 0;) out.insert(out.end(), buf.begin(), buf.begin() + n);
  return out;
}

std::vector<uint8_t> SaveTree(const TStaticLeaf& Tree) {
  TMemoryStream s;
  TStaticWriter(s).Write(Tree);
  return s.Data();
}

TEST(LargeDiskCarvedFiles, EveryPictureOfABareDiskOver2To32SectorsIsListedAndReadsBackWhole) {
  KW_REQUIRE_TOOLS("convert", "cjpeg", "exiftool");
  SetUpCheckers();
  struct TUnregister {
    ~TUnregister() { UnregisterKWRawRecovery(); }
  } const unregister;
  const TSector disk = kPast32 + 65536;
  const std::vector<uint8_t> pictures[] = {PhotoFile(JpegBaseline()), PhotoFile(JpegProgressive()),
                                           PhotoFile(JpegRestarts()), PhotoFile(JpegExif()), PhotoFile(JpegCamera())};
  // At 10,000, at 2^31, ending just below 2^32, across it and past it.
  const TSector starts[] = {10000, TSector{1} << 31, kPast32 - 3000, kPast32 - 40, kPast32 + 5000};
  TPlantedDrives drives;
  drives.AddDisk(disk);
  for (size_t i = 0; i < 5; ++i) {
    ASSERT_GT(pictures[i].size(), 40u * 512);
    drives.Plant(starts[i], pictures[i]);
  }
  TDiskStream stream(&drives, 0);
  auto scan = [&](TScanResult& R, TSector From, TSector To) {
    R.Scan(Int64(disk), 512, drives.GetItemIdByIndex(0), "bare", 0xF8, false, stream, true, true, nullptr, {}, {},
           From, To);
  };
  TScanResult result, low, middle;
  scan(result, kPast32 - 5000, kPast32 + 8000);
  scan(low, 0, 12000);
  scan(middle, starts[1] - 1000, starts[1] + 1000);
  JoinHits(low, result, "JPEG images");
  JoinHits(middle, result, "JPEG images");
  if (HasFatalFailure()) return;
  ASSERT_EQ(result.DiskSectors(), disk);

  // Every picture once among the files, byte for byte through its volume, and no two files at one path (they
  // would be saved onto each other).
  auto check = [&](TFiles& F, const char* Where) {
    SCOPED_TRACE(Where);
    std::vector<TFoundFile> tree;
    for (TSR_Volume* v : F.Volumes())
      for (TST_Folder* root : {v->RootFolder(), v->RawRoot()})
        if (root) Flatten(*root, Utf8(root->GetName()) + "/", tree);
    std::vector<int> seen(5, 0);
    std::string listed;
    std::vector<std::string> paths;
    for (const TFoundFile& f : tree) {
      listed += "\n  " + f.Path;
      paths.push_back(f.Path);
      std::unique_ptr<TKWFileStream> s = f.File->GetDataStream(-1, &stream, false, 0, 0, 512);
      ASSERT_TRUE(s) << f.Path;
      const std::vector<uint8_t> bytes = ReadAll(*s);
      for (size_t k = 0; k < 5; ++k) seen[k] += bytes == pictures[k] ? 1 : 0;
    }
    for (size_t k = 0; k < 5; ++k) EXPECT_EQ(seen[k], 1) << "the picture at " << starts[k] << "; listed:" << listed;
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(std::adjacent_find(paths.begin(), paths.end()), paths.end()) << listed;
  };

  // The photos edition asks for the carved files' pseudo-partition of the disk; the lost-partitions edition
  // comes to it when the analysis finds no file system.
  for (const bool photos : {true, false}) {
    SCOPED_TRACE(photos ? "photos edition" : "lost-partitions edition");
    TPartitionsOptions options;
    options.ForceRAWRecovery = photos;
    TPartitions partitions;
    partitions.SearchPartitions(&result, options, nullptr, nullptr, {});
    ASSERT_NE(partitions.PartitionsList(), nullptr);
    ASSERT_EQ(partitions.PartitionsList()->ChildrensCount(), 1);
    auto* raw = dynamic_cast<TSR_RAWPartition*>(partitions.PartitionsList()->GetPartitions(0));
    ASSERT_NE(raw, nullptr);
    EXPECT_TRUE(raw->GetSelected());
    EXPECT_EQ(raw->VolumeStart(), 0u);
    EXPECT_EQ(raw->VolumeSize(), disk);
    TFiles files;
    files.ExtractFiles_Streamed({1}, stream, &result, &partitions, true, true, true, false, 50000000, {});
    check(files, "built");
    if (HasFatalFailure()) return;
    // The files tree through its session stream: the same files at the same sectors.
    const std::vector<uint8_t> bytes = SaveTree(files);
    TMemoryStream in(bytes);
    std::unique_ptr<TStaticTree> loaded = TStaticReader(in).Read();
    auto* back = dynamic_cast<TFiles*>(loaded.get());
    ASSERT_NE(back, nullptr);
    check(*back, "loaded");
    EXPECT_EQ(SaveTree(*back), bytes);
  }
}

}  // namespace largecarved
