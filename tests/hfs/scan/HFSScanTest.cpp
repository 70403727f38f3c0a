// The HFS scan adapter over real disks: Apple-partitioned HFS+ disks made by xorriso, a map holding two
// volumes with hostile partition names, classic HFS made by hfsutils and HFS+ volumes made on macOS, each
// cross-checked with The Sleuth Kit (mmls, fsstat, fls, fiwalk); the lists in the session stream and the
// XML report.
#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <algorithm>
#include <set>

#include "tests/hfs/scan/HFSScanPeers.h"
#include "tests/hfs/scan/HFSScanTestSupport.h"

using namespace kw;
using namespace kwtest;

namespace {

struct TFound {
  std::vector<Cardinal> Sectors;
  std::vector<THFSBTreeNodeRecord> Nodes;
};

// Every node the scan stored, over all node lists.
std::vector<THFSBTreeNodeRecord> AllNodes(TScanResult& R) {
  std::vector<THFSBTreeNodeRecord> all;
  for (Integer i = 0; i < R.GetChildrensCount(); ++i)
    if (auto* list = dynamic_cast<TSR_CommonHFSBTreeNodes*>(R.GetChildren(i))) {
      if (dynamic_cast<TSR_HFSPlusBTCatalogRecords*>(list)) continue;
      auto items = ListItems<THFSBTreeNodeRecord>(list);
      all.insert(all.end(), items.begin(), items.end());
    }
  return all;
}

template <class TList>
bool HasSector(TScanResult& R, Cardinal Sector) {
  const auto s = ListSectors<TList>(R);
  return std::find(s.begin(), s.end(), Sector) != s.end();
}

uint32_t BE32At(const std::vector<uint8_t>& B, size_t At) {
  return uint32_t(B[At]) << 24 | uint32_t(B[At + 1]) << 16 | uint32_t(B[At + 2]) << 8 | B[At + 3];
}

// The B-tree header record of a file starting at a byte of the image: node size, nodes, free nodes.
struct TBTreeHeader {
  uint32_t NodeSize, Nodes, Free;
};
TBTreeHeader ReadBTreeHeader(const fs::path& Image, uint64_t At) {
  const std::vector<uint8_t> b = ReadFileAt(Image, At, 512);
  return {uint32_t(b[32] << 8 | b[33]), BE32At(b, 36), BE32At(b, 40)};
}

// The carving types' HFS file records, by the extension list of their type.
std::vector<std::pair<std::string, TRAWFileHFSFileRecord>> RawHFSFiles(TScanResult& R) {
  std::vector<std::pair<std::string, TRAWFileHFSFileRecord>> out;
  if (!R.RawFiles()) return out;
  for (Integer i = 0; i < R.RawFiles()->GetChildrensCount(); ++i) {
    auto* type = dynamic_cast<TSR_RawFileType*>(R.RawFiles()->GetChildren(i));
    if (!type) continue;
    for (Integer k = 0; k < type->GetChildrensCount(); ++k)
      if (auto* list = dynamic_cast<TSR_RawFileHFSFiles*>(type->GetChildren(k)))
        for (const auto& rec : ListItems<TRAWFileHFSFileRecord>(list)) out.push_back({type->ExtList(), rec});
  }
  return out;
}

std::string WithoutUTC(std::string S) {
  const size_t p = S.find(" (UTC)");
  if (p != std::string::npos) S.erase(p);
  return S;
}

std::vector<uint8_t> SaveTree(const TStaticLeaf& Tree) {
  TMemoryStream s;
  TStaticWriter(s).Write(Tree);
  return s.Data();
}

// The volume at Start of the xorriso disk: its sectors as the volume header's block count gives them.
uint64_t VolumeSectors(const fs::path& Image, uint64_t Start) {
  const uint64_t blockSize = std::stoull(FsstatValue(Image, Start, "Allocation Block Size"));
  const std::string range = FsstatValue(Image, Start, "Block Range");  // "0 - N"
  return (std::stoull(range.substr(range.find('-') + 1)) + 1) * blockSize / 512;
}

}  // namespace

// An HFS+ volume in an Apple partition map: the map entries mmls lists, both volume headers with the
// values fsstat reads, the header nodes at the starts of the catalog and extents files fiwalk places, every
// used catalog node, the files fls lists, the root ".journal" and the JPEG-named file at their first blocks.
TEST(HFSScan, ApplePartitionedHFSPlusDiskAgainstTheSleuthKit) {
  KW_REQUIRE_TOOLS("xorriso", "mmls", "fsstat", "fls", "fiwalk");
  const fs::path disk = XorrisoHFSPlusDisk(2048);
  KW_REQUIRE_BUILT(disk);
  const auto map = MmlsMac(disk.string());
  ASSERT_FALSE(map.empty());
  const auto hfs = std::find_if(map.begin(), map.end(), [](const TMacPartition& P) { return P.Description == "Apple_HFS"; });
  ASSERT_NE(hfs, map.end());
  const uint64_t start = hfs->Start;
  const uint64_t sectors = VolumeSectors(disk, start);
  const auto runs = FiwalkRuns(disk.string());

  THFSScan s = ScanHFSImage(disk);
  TScanResult& r = *s.R;

  const auto parts = ListItems<TApplePartitionSRRecord>(r.FindDirectChild<TSR_ApplePartitions>());
  ASSERT_EQ(parts.size(), map.size());
  for (size_t i = 0; i < parts.size(); ++i) EXPECT_EQ(parts[i].PrtType, map[i].Description);
  EXPECT_EQ(size_t(s.Counters[hfsCntPartitionStructs]), map.size());

  const auto vhs = ListItems<THFSPlusVHRecord>(r.FindDirectChild<TSR_HFSPlusVHs>());
  ASSERT_EQ(vhs.size(), 2u);
  EXPECT_EQ(s.Counters[hfsCntVolumeHeaders], 2);
  EXPECT_EQ(+vhs[0].Sector, start + 2);
  EXPECT_EQ(+vhs[1].Sector, start + sectors - 2) << "the alternate header 1024 bytes before the volume's end";
  EXPECT_EQ(+vhs[0].FilesCount, std::stoul(FsstatValue(disk, start, "Number of files")));
  EXPECT_EQ(+vhs[0].FoldersCount, std::stoul(FsstatValue(disk, start, "Number of folders")));
  EXPECT_EQ(+vhs[0].SectPerCluster, 4);
  EXPECT_EQ(UInt64(vhs[0].TotalClusters) * 4, sectors);

  ASSERT_EQ(runs.count("$CatalogFile"), 1u);
  const TByteRun catalog = runs.at("$CatalogFile").front();
  const TByteRun extents = runs.at("$ExtentsFile").front();
  EXPECT_TRUE(HasSector<TSR_HFSBTHeaderNodes>(r, Cardinal(catalog.Offset / 512)));
  EXPECT_TRUE(HasSector<TSR_HFSBTHeaderNodes>(r, Cardinal(extents.Offset / 512)));
  const TBTreeHeader header = ReadBTreeHeader(disk, catalog.Offset);
  size_t inCatalog = 0, leaves = 0;
  for (const auto& n : AllNodes(r))
    if (n.Sector >= catalog.Offset / 512 && n.Sector < (catalog.Offset + catalog.Length) / 512) {
      ++inCatalog;
      EXPECT_EQ(+n.SectorsCount * 512u, header.NodeSize);
    }
  bool estimated = false;
  for (const auto& n : ListItems<THFSBTreeNodeRecord>(r.FindDirectChild<TSR_HFSPlusBTCatalogNodes>())) {
    ++leaves;
    // Estimated from the files of more than one block in the leaf, 0 without any.
    if (n.SPC != 0) EXPECT_EQ(+n.SPC, 4);
    estimated = estimated || n.SPC == 4;
  }
  EXPECT_TRUE(estimated);
  EXPECT_EQ(inCatalog, header.Nodes - header.Free) << "every used node of the catalog";
  EXPECT_GT(leaves, 1u);
  EXPECT_EQ(size_t(s.Counters[hfsCntBTreeNodes]), AllNodes(r).size());

  const auto files = FlsFiles(disk.string(), start);
  EXPECT_EQ(size_t(s.Counters[hfsCntFiles]), files.size());

  const auto journal = ListItems<TRAWFileHFSFileRecord>(r.FindDirectChild<TSR_HFSPlusJournalClusters>());
  ASSERT_EQ(journal.size(), 1u) << "only the root folder's .journal";
  EXPECT_EQ(start * 512 + UInt64(journal[0].FirstLCN) * 2048, runs.at(".journal").front().Offset);
  bool photo = false;
  for (const auto& [ext, rec] : RawHFSFiles(r)) {
    EXPECT_EQ(ext.find("JOURNAL"), std::string::npos) << "a .journal file is never offered to carving";
    if (ext.find(".JPG.") == std::string::npos) continue;
    photo = true;
    EXPECT_EQ(start * 512 + UInt64(rec.FirstLCN) * 2048, runs.at("sub/photo.jpg").front().Offset);
    EXPECT_EQ(+rec.ClustSize, 4);
    EXPECT_EQ(+rec.MaxLCN, rec.FirstLCN + (70000 + 2047) / 2048 - 1);
  }
  EXPECT_TRUE(photo);

  // The session stream keeps every list as it was, and the report reads as valid XML.
  const std::string before = ReportText(r);
  const std::vector<uint8_t> bytes = SaveTree(r);
  TMemoryStream in(bytes);
  std::unique_ptr<TStaticTree> loaded = TStaticReader(in).Read();
  ASSERT_NE(dynamic_cast<TScanResult*>(loaded.get()), nullptr);
  EXPECT_EQ(ReportText(*loaded), before);
  EXPECT_EQ(SaveTree(*loaded), bytes);
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(before.c_str())) << before;
  const pugi::xml_node vhList = doc.select_node("//TSR_HFSPlusVHs").node();
  EXPECT_STREQ(vhList.attribute("name").value(), "HFS+ Volume Headers");
  EXPECT_STREQ(vhList.child_value("total"), "2");
  const pugi::xml_node vh = vhList.child("HFSPlusVolumeHeader");
  EXPECT_STREQ(vh.child_value("signature"), "2B48") << "the signature as the bytes lie in memory";
  EXPECT_EQ(std::string(vh.child_value("CreationDate")), WithoutUTC(FsstatValue(disk, start, "Creation Date")));
  EXPECT_EQ(std::string(vh.child("CatalogFile").child_value("FileSize")), std::to_string(catalog.Length));
}

// Two HFS+ volumes in one hand-placed map whose partition names carry XML's special characters: both are
// found, each as fls and fsstat read it, and the report stays valid XML holding the names as they are.
TEST(HFSScan, TwoVolumesInOneMapAndHostileNames) {
  KW_REQUIRE_TOOLS("xorriso", "mmls", "fsstat", "fls");
  const fs::path a = XorrisoHFSPlusDisk(2048, 40), b = XorrisoHFSPlusDisk(2048, 7);
  KW_REQUIRE_BUILT(a);
  KW_REQUIRE_BUILT(b);
  const std::string nameA = "Vol<1>&\"A\"", nameB = "Caf\x8e 'B'";  // 0x8E: MacRoman e acute
  const fs::path disk = fs::path(KW_FIXTURE_DIR) / "hfs" / ("two-volumes-" + std::to_string(getpid()) + ".img");
  std::vector<std::pair<uint64_t, uint64_t>> volumes;
  {
    std::vector<uint8_t> image(64 * 512, 0);
    for (const fs::path& src : {a, b}) {
      const auto m = MmlsMac(src.string());
      const auto hfs = std::find_if(m.begin(), m.end(), [](const TMacPartition& P) { return P.Description == "Apple_HFS"; });
      ASSERT_NE(hfs, m.end());
      const uint64_t n = VolumeSectors(src, hfs->Start);
      const std::vector<uint8_t> vol = ReadFileAt(src, hfs->Start * 512, n * 512);
      volumes.push_back({image.size() / 512, n});
      image.insert(image.end(), vol.begin(), vol.end());
    }
    image.resize(image.size() + 64 * 512, 0);
    auto entry = [&](int Index, uint64_t Start, uint64_t Count, const std::string& Name, const std::string& Type) {
      uint8_t* e = image.data() + 512 * Index;
      e[0] = 'P', e[1] = 'M';
      auto put = [](uint8_t* P, uint32_t V) {
        for (int i = 0; i < 4; ++i) P[i] = uint8_t(V >> (24 - 8 * i));
      };
      put(e + 4, 3);
      put(e + 8, uint32_t(Start));
      put(e + 12, uint32_t(Count));
      std::memcpy(e + 16, Name.data(), Name.size());
      std::memcpy(e + 48, Type.data(), Type.size());
      put(e + 84, uint32_t(Count));
    };
    entry(1, 1, 63, "Apple", "Apple_partition_map");
    entry(2, volumes[0].first, volumes[0].second, nameA, "Apple_HFS");
    entry(3, volumes[1].first, volumes[1].second, nameB, "Apple_HFS");
    ASSERT_TRUE(WriteFile(disk, image));
  }
  struct TRemove {
    fs::path P;
    ~TRemove() { fs::remove(P); }
  } remove{disk};
  const auto map = MmlsMac(disk.string());
  ASSERT_EQ(std::count_if(map.begin(), map.end(), [](const TMacPartition& P) { return P.Description == "Apple_HFS"; }), 2);

  THFSScan s = ScanHFSImage(disk);
  TScanResult& r = *s.R;
  const auto parts = ListItems<TApplePartitionSRRecord>(r.FindDirectChild<TSR_ApplePartitions>());
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[1].PrtName, nameA);
  EXPECT_EQ(parts[2].PrtName, nameB);
  const auto vhs = ListItems<THFSPlusVHRecord>(r.FindDirectChild<TSR_HFSPlusVHs>());
  ASSERT_EQ(vhs.size(), 4u);
  size_t files = 0;
  for (size_t v = 0; v < 2; ++v) {
    EXPECT_EQ(+vhs[2 * v].Sector, volumes[v].first + 2);
    EXPECT_EQ(+vhs[2 * v + 1].Sector, volumes[v].first + volumes[v].second - 2);
    EXPECT_EQ(+vhs[2 * v].FilesCount, std::stoul(FsstatValue(disk, volumes[v].first, "Number of files")));
    files += FlsFiles(disk.string(), volumes[v].first).size();
  }
  EXPECT_EQ(size_t(s.Counters[hfsCntFiles]), files);

  const std::string text = ReportText(r);
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(text.c_str())) << text;
  const auto entries = doc.select_nodes("//TSR_ApplePartitions/ApplePartition");
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(std::string(entries[1].node().child_value("PrtName")), nameA);
  EXPECT_EQ(std::string(entries[2].node().child_value("PrtName")), "Caf\xc3\xa9 'B'") << "MacRoman read as such";
  EXPECT_EQ(std::string(entries[2].node().child_value("PrtType")), "Apple_HFS");
}

// Classic HFS made by hfsutils, two of its files deleted: both master directory blocks, 512-byte catalog
// nodes, the live files hls lists, the JPEG-named file; the quick scan of the volume and its record.
TEST(HFSScan, ClassicHFSVolumeOfHfsutils) {
  KW_REQUIRE_TOOLS("hformat", "hcopy", "hdel", "hmount", "hls");
  const fs::path volume = ClassicHFSVolume();
  KW_REQUIRE_BUILT(volume);
  const uint64_t sectors = fs::file_size(volume) / 512;
  THFSScan s = ScanHFSImage(volume);
  TScanResult& r = *s.R;
  const auto mdbs = ListItems<THFSMDBRecord>(r.FindDirectChild<TSR_HFSMDBs>());
  ASSERT_EQ(mdbs.size(), 2u);
  EXPECT_EQ(s.Counters[hfsCntMDB], 2);
  EXPECT_EQ(mdbs[0].Sector, 2u);
  EXPECT_EQ(mdbs[1].Sector, sectors - 2) << "the alternate block";
  EXPECT_EQ(mdbs[0].VolumeLabel, "Caf\x8e Disk") << "kept as the disk holds it";
  EXPECT_EQ(mdbs[0].EmbedSigWord, 0);
  for (const auto& n : AllNodes(r)) EXPECT_EQ(+n.SectorsCount, 1) << "HFS nodes are 512 bytes";
  EXPECT_FALSE(ListSectors<TSR_HFSBTCatalogNodes>(r).empty());
  EXPECT_TRUE(HasSector<TSR_HFSBTHeaderNodes>(r, mdbs[0].ZeroCluster + mdbs[0].CatalogRunList.Extents[0].xdrStABN *
                                                                          mdbs[0].SectPerCluster));
  // hls: the seven files left; nodes freed by the deletions still hold their old records, which count too.
  const std::string home = "HOME=" + Quote(fs::temp_directory_path().string()) + " ";
  ShellOut(home + "hmount " + Quote(volume.string()) + " >/dev/null 2>&1");
  std::istringstream ls(ShellOut(home + "hls -1 :"));
  ShellOut(home + "humount >/dev/null 2>&1");
  std::vector<std::string> names;
  for (std::string l; std::getline(ls, l);)
    if (!l.empty()) names.push_back(l);
  ASSERT_EQ(names.size(), 7u);
  EXPECT_GE(size_t(s.Counters[hfsCntFiles]), names.size());
  bool photo = false;
  for (const auto& [ext, rec] : RawHFSFiles(r))
    if (ext.find(".JPG.") != std::string::npos) {
      photo = true;
      EXPECT_EQ(+rec.ClustSize, 0) << "not estimated for HFS";
    }
  EXPECT_TRUE(photo);

  std::u16string label, fsName;
  TFileStream64 stream(volume.string(), fmOpenRead | fmShareDenyNone);
  EXPECT_TRUE(THFSScanFSAdapter::IsYourPartition(stream, 512, 0, Cardinal(sectors), true, label, fsName));
  EXPECT_EQ(fsName, u"HFS");
  EXPECT_EQ(label, u"Caf\u00e9 Disk") << "classic HFS names are MacRoman";

  THFSScan q = ScanHFSImage(volume, 512, true);
  EXPECT_TRUE(q.QuickScanResult);
  auto* info = q.R->FindDirectChild<TSL_HFSQuickScanInfo>();
  ASSERT_NE(info, nullptr);
  EXPECT_FALSE(info->HFSPlus);
  EXPECT_FALSE(info->HasWrapper);
  EXPECT_EQ(+info->ZeroLCN, +mdbs[0].ZeroCluster);
  EXPECT_EQ(+info->SPC, +mdbs[0].SectPerCluster);
  EXPECT_EQ(+info->TotalClusters, +mdbs[0].TotalClusters);
  pugi::xml_document doc;
  const std::string text = ReportText(*info);
  ASSERT_TRUE(doc.load_string(text.c_str())) << text;
  EXPECT_TRUE(doc.select_node("//WrapperMDB").node().empty());
  EXPECT_STREQ(doc.select_node("//HFSMDB/EmbeddedSig").node().child_value(), "0000");
}

// A journaled HFS+ volume made on an Intel Mac: its journal header, written little-endian, at the offset the
// journal info block names, and the root folder's ".journal" file starting there.
TEST(HFSScan, JournalOfAMacOSVolume) {
  KW_REQUIRE_TOOLS("fsstat");
  const fs::path image = UnpackedSample(fs::path(KW_TESTDATA_DIR) / "hfs" / "nps-2009-hfsjtest1.gen1.zip",
                                        "image.gen1.dmg", fs::path(KW_FIXTURE_DIR) / "hfs", "nps-hfsjtest1.img");
  KW_REQUIRE_BUILT(image);
  EXPECT_EQ(FsstatValue(image, 0, "Journal Info Block"), "2");
  // The journal info block (allocation block 2 of 4096 bytes): the journal's byte offset at its byte 36.
  const std::vector<uint8_t> jib = ReadFileAt(image, 2 * 4096 + 36, 8);
  const uint64_t journal = uint64_t(BE32At(jib, 0)) << 32 | BE32At(jib, 4);
  THFSScan s = ScanHFSImage(image);
  const auto headers = ListSectors<TSR_HFSPlusJournalHeaders>(*s.R);
  EXPECT_NE(std::find(headers.begin(), headers.end(), Cardinal(journal / 512)), headers.end());
  bool found = false;
  for (const auto& rec : ListItems<TRAWFileHFSFileRecord>(s.R->FindDirectChild<TSR_HFSPlusJournalClusters>()))
    found = found || UInt64(rec.FirstLCN) * 4096 == journal;
  EXPECT_TRUE(found) << "a .journal record at the journal's first block";
}
