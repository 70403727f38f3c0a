// B-tree nodes of real volumes recognised class by class: HFS+ made by xorriso against The Sleuth Kit, classic
// HFS made by hfsutils against hfsutils' own listing; mutated copies of real nodes recognised or refused; record
// walks that never read past the bytes they are handed (every node is an exact-size heap copy, so a read past
// it shows under the address sanitizer).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <typeinfo>
#include <vector>

#include "HFSBytes.h"
#include "tests/hfs/HFSFixtures.h"
#include "engine/foundation/KWUtils.h"
#include "engine/hfs/structures/KWHFSBTree.h"
#include "tests/common/Files.h"

using namespace kw;
using namespace kwtest;
namespace fs = std::filesystem;

namespace {


// An exact-size heap copy of some bytes.
std::vector<Byte> Held(std::span<const Byte> B) { return {B.begin(), B.end()}; }

// The bytes of a file's runs, cut to its size.
std::vector<Byte> ForkBytes(const std::vector<Byte>& Data, const TRunList& Runs, uint64_t BlockSize, uint64_t Base,
                            uint64_t Size) {
  std::vector<Byte> out;
  for (const auto& r : Runs) {
    const uint64_t off = Base + uint64_t(r.LCN) * BlockSize, len = uint64_t(r.Size) * BlockSize;
    if (off + len > Data.size()) break;
    out.insert(out.end(), Data.begin() + off, Data.begin() + off + len);
  }
  if (out.size() > Size) out.resize(Size);
  return out;
}

// Every node of a B-tree file recognised on its own, from its start to the file's end.
// The header record's fields the tests read (the packed record's own fields may be misaligned).
struct THeader {
  Cardinal bthDepth = 0, bthRoot = 0, bthNRecs = 0, bthFNode = 0, bthLNode = 0, bthNNodes = 0;
};

struct TTree {
  THeader Header;
  Integer NodeSize = 0;
  std::map<Cardinal, std::unique_ptr<THFSBTreeNode>> Nodes;  // node number -> recognised node
  std::map<THFSBTNodeClass, int> Classes;
  std::string FirstRefusal;  // why the first refused non-empty node was refused
};

TTree ReadTree(const std::vector<Byte>& File, Cardinal SectorSize, Int64 Dev) {
  TTree t;
  const char* why = nullptr;
  auto first = HFSRecognizeBTreeNode(File, SectorSize, Dev, &why);
  if (!first || first->NodeClass() != btnHeader) {
    ADD_FAILURE() << "node 0 is no header node: " << (why ? why : "another class");
    return t;
  }
  const THFSBTHeaderRec h = static_cast<THFSBTHeaderNode&>(*first).GetHeaderRec();
  t.Header = {h.bthDepth, h.bthRoot, h.bthNRecs, h.bthFNode, h.bthLNode, h.bthNNodes};
  t.NodeSize = static_cast<THFSBTHeaderNode&>(*first).GetbthNodeSize();
  EXPECT_EQ(first->NodeSize(), t.NodeSize);
  for (Cardinal n = 1; n < t.Header.bthNNodes && uint64_t(n + 1) * t.NodeSize <= File.size(); ++n) {
    const auto at = std::span(File).subspan(size_t(n) * t.NodeSize);
    auto node = HFSRecognizeBTreeNode(at, SectorSize, Dev, &why);
    if (!node) {
      const bool empty = std::all_of(at.begin(), at.begin() + t.NodeSize, [](Byte b) { return b == 0; });
      if (!empty && t.FirstRefusal.empty()) t.FirstRefusal = "node " + std::to_string(n) + ": " + why;
      continue;
    }
    ++t.Classes[node->NodeClass()];
    t.Nodes[n] = std::move(node);
  }
  ++t.Classes[btnHeader];
  t.Nodes[0] = std::move(first);
  return t;
}

// The leaves in the order of their forward links, from the header's first leaf.
std::vector<Cardinal> LeafChain(const TTree& T) {
  std::vector<Cardinal> chain;
  for (Cardinal n = T.Header.bthFNode; n != 0 && chain.size() <= T.Nodes.size(); n = T.Nodes.at(n)->ForwardLink()) {
    if (!T.Nodes.count(n)) {
      ADD_FAILURE() << "leaf " << n << " not recognised";
      break;
    }
    chain.push_back(n);
  }
  return chain;
}

std::string Utf8(const std::u16string& S) { return WideToUtf8(S); }

struct TCatalogSummary {
  std::map<Cardinal, std::string> Names;  // item id -> name, the volume's root folder left out
  std::map<Cardinal, Cardinal> Parents;
  int Files = 0, Folders = 0, Records = 0, Threads = 0;
};

TCatalogSummary Summarize(const TTree& T, const std::vector<Cardinal>& Leaves) {
  TCatalogSummary s;
  for (Cardinal n : Leaves) {
    const auto* leaf = dynamic_cast<const THFSBTCatCmmnLeafNode*>(T.Nodes.at(n).get());
    if (!leaf) {
      ADD_FAILURE() << "node " << n << " is no catalog leaf";
      continue;
    }
    for (Integer i = 0; i < leaf->GetCount(); ++i) {
      ++s.Records;
      const TCatLeafItemType type = leaf->GetItemType(i);
      if (type == itDirThd || type == itFileThd) {
        ++s.Threads;
        continue;
      }
      if (leaf->GetkeyParentID(i) == 1) continue;  // the volume's root folder
      (type == itFile ? s.Files : s.Folders)++;
      s.Names[leaf->GetitemID(i)] = Utf8(leaf->GetkeyName(i));
      s.Parents[leaf->GetitemID(i)] = leaf->GetkeyParentID(i);
    }
  }
  return s;
}

std::string FsstatValue(const std::string& Out, const std::string& Key) {
  const size_t p = Out.find(Key);
  if (p == std::string::npos) return {};
  const size_t e = Out.find('\n', p);
  return Out.substr(p + Key.size(), e - p - Key.size());
}

// A bare HFS+ volume, its header in host order, its catalog and extents files.
struct TPlusVolume {
  std::vector<Byte> Data;
  Int64 Sectors = 0;
  THFSPlusVolumeHeader VH{};
  std::vector<Byte> Catalog, Extents;
};

TPlusVolume LoadPlus(const fs::path& Img) {
  TPlusVolume v;
  v.Data = ReadFile(Img);
  v.Sectors = Int64(v.Data.size() / 512);
  std::memcpy(&v.VH, v.Data.data() + 1024, 512);
  ToIntelByteOrder(v.VH);
  TForkStream f;
  ConvertHFSPlusFork(v.VH.vhCatalogFile, f);
  v.Catalog = ForkBytes(v.Data, f.RunList, v.VH.vhBlockSize, 0, v.VH.vhCatalogFile.logicalSize);
  ConvertHFSPlusFork(v.VH.vhExtentsFile, f);
  v.Extents = ForkBytes(v.Data, f.RunList, v.VH.vhBlockSize, 0, v.VH.vhExtentsFile.logicalSize);
  return v;
}

// A bare classic HFS volume, its master directory block in host order, its catalog and extents files.
struct TClassicVolume {
  std::vector<Byte> Data;
  Int64 Sectors = 0;
  THFSMasterDirectoryBlock MDB{};
  uint64_t Base = 0;  // byte of allocation block 0
  std::vector<Byte> Catalog, Extents;
};

TClassicVolume LoadClassic(const fs::path& Img) {
  TClassicVolume v;
  v.Data = ReadFile(Img);
  v.Sectors = Int64(v.Data.size() / 512);
  std::memcpy(&v.MDB, v.Data.data() + 1024, sizeof v.MDB);
  ToIntelByteOrder(v.MDB);
  v.Base = uint64_t(v.MDB.drAlBlSt) * 512;
  TForkStream f;
  ConvertHFSFork(v.MDB.drCTFlSize, v.MDB.drCTExtRec, f);
  v.Catalog = ForkBytes(v.Data, f.RunList, v.MDB.drAlBlkSiz, v.Base, v.MDB.drCTFlSize);
  ConvertHFSFork(v.MDB.drXTFlSize, v.MDB.drXTExtRec, f);
  v.Extents = ForkBytes(v.Data, f.RunList, v.MDB.drAlBlkSiz, v.Base, v.MDB.drXTFlSize);
  return v;
}

// hfsutils' listing of a folder of a copy of the volume (hmount writes to the image it mounts), names
// converted from MacRoman.
std::set<std::string> HlsNames(const fs::path& Img, const std::string& Folder) {
  const std::string cmd = "d=$(mktemp -d) && cp " + Quote(Img.string()) + " $d/v.img && export HOME=$d && hmount $d/v.img >/dev/null && hls -1a " +
                          Quote(Folder) + " | iconv -f MACINTOSH -t UTF-8; humount >/dev/null 2>&1; rm -rf $d";
  std::set<std::string> names;
  std::istringstream in(ShellOut(cmd));
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) names.insert(line);
  return names;
}

// Names as fls prints them: control characters as "^"; the leading U+0000 our names turn into "_" as well.
std::string FlsForm(std::string Name) {
  for (size_t i = 0; i < Name.size() && Name[i] == '_'; ++i) Name[i] = '^';
  for (char& c : Name)
    if (static_cast<unsigned char>(c) < 0x20) c = '^';
  return Name;
}

std::map<Cardinal, std::string> FlsNames(const fs::path& Img) {
  std::map<Cardinal, std::string> names;
  std::istringstream in(ShellOut("fls -r -p " + Quote(Img.string())));
  for (std::string line; std::getline(in, line);) {
    const size_t colon = line.find(":\t"), sp = line.find(' ');
    if (colon == std::string::npos || sp == std::string::npos) continue;
    std::string name = line.substr(colon + 2);
    name = name.substr(name.rfind('/') == std::string::npos ? 0 : name.rfind('/') + 1);
    if (name[0] != '$') names[Cardinal(std::stoul(line.substr(sp + 1, colon - sp - 1)))] = name;
  }
  return names;
}

}  // namespace

// ---- real volumes ------------------------------------------------------------------------------------

TEST(HFSBTreeNodes, HfsPlusCatalogOfAnXorrisoVolumeAgreesWithTheSleuthKit) {
  KW_REQUIRE_TOOLS("fsstat", "istat", "fls");
  const fs::path img = HfsPlusXorrisoVolume();
  KW_REQUIRE_BUILT(img);
  const TPlusVolume v = LoadPlus(img);
  const std::string q = Quote(img.string());

  // Node sizes and counts: the header records against the file sizes istat gives.
  const TTree cat = ReadTree(v.Catalog, 512, v.Sectors);
  ASSERT_EQ(cat.NodeSize, 4096);
  EXPECT_EQ(uint64_t(cat.Header.bthNNodes) * cat.NodeSize, v.Catalog.size());
  EXPECT_NE(ShellOut("istat " + q + " 4").find("Size:\t" + std::to_string(v.Catalog.size()) + "\n"), std::string::npos);
  const TTree ext = ReadTree(v.Extents, 512, v.Sectors);
  EXPECT_EQ(ext.NodeSize, 2048);
  EXPECT_EQ(uint64_t(ext.Header.bthNNodes) * ext.NodeSize, v.Extents.size());
  EXPECT_NE(ShellOut("istat " + q + " 3").find("Size:\t" + std::to_string(v.Extents.size()) + "\n"), std::string::npos);

  // Every node in use is a catalog node of its class; the leaves are the ones the links chain.
  EXPECT_TRUE(cat.FirstRefusal.empty()) << cat.FirstRefusal;
  EXPECT_EQ(cat.Classes.count(btnUnknown), 0u);
  const std::vector<Cardinal> leaves = LeafChain(cat);
  EXPECT_EQ(cat.Header.bthLNode, leaves.empty() ? 0u : leaves.back());
  EXPECT_EQ(cat.Classes.at(btnCatLeafPlus), int(leaves.size()));
  ASSERT_GE(cat.Header.bthDepth, 2u) << "the fixture's catalog has an index level";
  const auto& root = *cat.Nodes.at(cat.Header.bthRoot);
  ASSERT_EQ(root.NodeClass(), btnCatIndexPlus);
  EXPECT_EQ(root.NodeLevel(), Integer(cat.Header.bthDepth));
  for (const auto& [n, node] : cat.Nodes)
    if (const auto* index = dynamic_cast<const THFSPlusBTCatIndexNode*>(node.get()))
      for (Integer i = 0; i < index->GetCount(); ++i) {
        const Cardinal child = index->GetNodePointer(i);
        ASSERT_TRUE(cat.Nodes.count(child)) << "child " << child << " of node " << n;
        EXPECT_EQ(cat.Nodes.at(child)->NodeLevel() + 1, node->NodeLevel());
      }

  // Records, files and folders against the header and fsstat; names and ids against fls.
  const TCatalogSummary s = Summarize(cat, leaves);
  EXPECT_EQ(Cardinal(s.Records), cat.Header.bthNRecs);
  const std::string fsstat = ShellOut("fsstat " + q);
  EXPECT_EQ(std::to_string(s.Files), FsstatValue(fsstat, "Number of files: "));
  EXPECT_EQ(std::to_string(s.Folders), FsstatValue(fsstat, "Number of folders: "));
  EXPECT_EQ(s.Threads, s.Files + s.Folders + 1);
  EXPECT_EQ(s.Names, FlsNames(img));
  EXPECT_EQ(s.Names.size(), 310u);  // 308 files, "sub" and "multi"

  // The allocation block estimated from the multi-block files; the highest block any file uses.
  std::set<Cardinal> spcs;
  Cardinal maxLCN = 0;
  for (Cardinal n : leaves) {
    const auto& leaf = *cat.Nodes.at(n);
    if (const Cardinal spc = leaf.GetSectorsPerCluster(512)) spcs.insert(spc);
    maxLCN = std::max(maxLCN, leaf.MaxRunListLCN());
    // The same as measured on the forks' run lists.
    auto& files = dynamic_cast<const THFSBTCatCmmnLeafNode&>(leaf);
    Cardinal fromForks = 0;
    TForkStream fork;
    for (Integer i = 0; i < files.GetCount(); ++i) {
      files.GetfileDataFork(i, fork);
      fromForks = std::max(fromForks, ForkMaxRunListLCN(fork));
      files.GetfileResFork(i, fork);
      fromForks = std::max(fromForks, ForkMaxRunListLCN(fork));
    }
    EXPECT_EQ(leaf.MaxRunListLCN(), fromForks) << "node " << n;
  }
  EXPECT_EQ(spcs, std::set<Cardinal>{v.VH.vhBlockSize / 512});
  EXPECT_GT(maxLCN, 0u);
  EXPECT_LT(maxLCN, Cardinal(v.VH.vhTotalBlocks));
}

// Volumes written by macOS: a plain one and a journaled one with its ".journal" file, a symbolic link, a
// resource fork and the private folders whose names begin with U+0000 or hold a carriage return.
TEST(HFSBTreeNodes, HfsPlusVolumesOfMacOsAgreeWithTheSleuthKit) {
  KW_REQUIRE_TOOLS("fsstat", "fls");
  struct Sample {
    const char* Archive;
    const char* Member;
  };
  for (const Sample& smp : {Sample{"hfs/dfvfs-hfsplus.raw.xz", ""}, Sample{"hfs/nps-2009-hfsjtest1.gen1.zip", "image.gen1.dmg"}}) {
    const fs::path src = fs::path(KW_TESTDATA_DIR) / smp.Archive;
    const fs::path img = UnpackedSample(src, smp.Member, HfsFixtureDir(), fs::path(smp.Archive).stem().string());
    KW_REQUIRE_BUILT(img);
    const TPlusVolume v = LoadPlus(img);
    const TTree cat = ReadTree(v.Catalog, 512, v.Sectors);
    ASSERT_EQ(cat.NodeSize, 4096) << smp.Archive;
    EXPECT_TRUE(cat.FirstRefusal.empty()) << cat.FirstRefusal;
    const std::vector<Cardinal> leaves = LeafChain(cat);
    for (Cardinal n : leaves) EXPECT_EQ(cat.Nodes.at(n)->NodeClass(), btnCatLeafPlus) << smp.Archive;
    const TCatalogSummary s = Summarize(cat, leaves);
    EXPECT_EQ(Cardinal(s.Records), cat.Header.bthNRecs);
    const std::string fsstat = ShellOut("fsstat " + Quote(img.string()));
    EXPECT_EQ(std::to_string(s.Files), FsstatValue(fsstat, "Number of files: ")) << smp.Archive;
    EXPECT_EQ(std::to_string(s.Folders), FsstatValue(fsstat, "Number of folders: ")) << smp.Archive;
    std::map<Cardinal, std::string> ours;
    for (const auto& [id, name] : s.Names) ours[id] = FlsForm(name);
    EXPECT_EQ(ours, FlsNames(img)) << smp.Archive;
    // The journal file lies in the root folder and has blocks.
    const bool journaled = FsstatValue(fsstat, "Last Mounted By: ").find("Journaled") != std::string::npos;
    bool journal = false;
    for (Cardinal n : leaves) {
      const auto& leaf = dynamic_cast<const THFSPlusBTCatLeafNode&>(*cat.Nodes.at(n));
      for (Integer i = 0; i < leaf.GetCount(); ++i)
        if (leaf.GetItemType(i) == itFile && leaf.GetkeyParentID(i) == 2 && leaf.GetkeyName(i) == u".journal") {
          TForkStream f;
          leaf.GetfileDataFork(i, f);
          journal = f.ClustersCnt > 0 && !f.RunList.empty();
        }
    }
    EXPECT_EQ(journal, journaled) << smp.Archive;
  }
  // Forks and permissions of the plain sample as istat shows them: a_resourcefork has an empty data fork
  // and a 17-byte resource fork; a_link is a symbolic link of 24 bytes (mode lrwxr-xr-x).
  const fs::path img = UnpackedSample(fs::path(KW_TESTDATA_DIR) / "hfs/dfvfs-hfsplus.raw.xz", "", HfsFixtureDir(),
                                      "dfvfs-hfsplus.raw");
  KW_REQUIRE_BUILT(img);
  const TPlusVolume v = LoadPlus(img);
  const TTree cat = ReadTree(v.Catalog, 512, v.Sectors);
  int seen = 0;
  for (Cardinal n : LeafChain(cat)) {
    const auto& leaf = dynamic_cast<const THFSPlusBTCatLeafNode&>(*cat.Nodes.at(n));
    for (Integer i = 0; i < leaf.GetCount(); ++i) {
      TForkStream data, rsrc;
      leaf.GetfileDataFork(i, data);
      leaf.GetfileResFork(i, rsrc);
      if (leaf.GetkeyName(i) == u"a_resourcefork") {
        ++seen;
        EXPECT_EQ(data.Size, 0);
        EXPECT_TRUE(data.RunList.empty());
        EXPECT_EQ(rsrc.Size, 17);
        EXPECT_EQ(rsrc.ClustersCnt, 1u);
      } else if (leaf.GetkeyName(i) == u"a_link") {
        ++seen;
        EXPECT_EQ(data.Size, 24);
        EXPECT_EQ(leaf.GetBSDInfo(i).fileMode, 0120755);
        EXPECT_EQ(leaf.GetFileInfo(i).fdType, 0x736C6E6Bu);  // "slnk"
      }
    }
  }
  EXPECT_EQ(seen, 2);
}

TEST(HFSBTreeNodes, ClassicHfsNodesAgreeWithHfsutils) {
  KW_REQUIRE_TOOLS("hls", "hmount", "humount", "iconv");
  const fs::path img = ClassicHfsVolume();
  KW_REQUIRE_BUILT(img);
  const TClassicVolume v = LoadClassic(img);

  const TTree cat = ReadTree(v.Catalog, 512, v.Sectors);
  ASSERT_EQ(cat.NodeSize, 512);
  EXPECT_EQ(uint64_t(cat.Header.bthNNodes) * 512, Cardinal(v.MDB.drCTFlSize));
  EXPECT_TRUE(cat.FirstRefusal.empty()) << cat.FirstRefusal;
  EXPECT_EQ(cat.Classes.count(btnUnknown), 0u);
  // hfsutils leaves emptied leaves as they were: they are still found, besides the chained ones.
  const std::vector<Cardinal> leaves = LeafChain(cat);
  EXPECT_GE(cat.Classes.at(btnCatLeaf), int(leaves.size()));
  for (Cardinal n : leaves) EXPECT_EQ(cat.Nodes.at(n)->NodeClass(), btnCatLeaf) << n;
  EXPECT_GT(cat.Classes.count(btnCatIndex), 0u);
  EXPECT_EQ(cat.Nodes.at(cat.Header.bthRoot)->NodeClass(), btnCatIndex);
  for (const auto& [n, node] : cat.Nodes)
    if (const auto* index = dynamic_cast<const THFSBTCatIndexNode*>(node.get()))
      for (Integer i = 0; i < index->GetCount(); ++i) {
        ASSERT_TRUE(cat.Nodes.count(index->GetNodePointer(i))) << "child of node " << n;
        // An index key repeats the first key of its child.
        const auto& child = dynamic_cast<const THFSBTCatCmmnLeafNode*>(cat.Nodes.at(index->GetNodePointer(i)).get());
        if (child) {
          EXPECT_EQ(index->GetKey(i), child->GetkeyName(0));
          EXPECT_EQ(index->GetParentNodeId(i), child->GetkeyParentID(0));
        }
      }

  // Names per folder (MacRoman, so "café.txt" carries é) as hls lists them; f3.txt was deleted.
  const TCatalogSummary s = Summarize(cat, leaves);
  EXPECT_EQ(Cardinal(s.Records), cat.Header.bthNRecs);
  std::map<Cardinal, std::set<std::string>> byParent;
  Cardinal docs = 0;
  for (const auto& [id, name] : s.Names) {
    byParent[s.Parents.at(id)].insert(name);
    if (name == "Docs") docs = id;
  }
  ASSERT_NE(docs, 0u);
  EXPECT_EQ(byParent[2], HlsNames(img, ":"));
  EXPECT_EQ(byParent[docs], HlsNames(img, ":Docs"));
  EXPECT_TRUE(byParent[2].count("caf\xC3\xA9.txt"));
  EXPECT_EQ(byParent[docs].size(), 39u);
  EXPECT_FALSE(byParent[docs].count("f3.txt"));

  // big.txt: three extents in its catalog record, the rest in a leaf of the extents file; read together
  // they give the file.
  const TTree ext = ReadTree(v.Extents, 512, v.Sectors);
  ASSERT_GT(ext.Classes.count(btnExtLeaf), 0u);
  TForkStream big;
  Cardinal bigId = 0;
  for (Cardinal n : leaves) {
    const auto& leaf = dynamic_cast<const THFSBTCatLeafNode&>(*cat.Nodes.at(n));
    for (Integer i = 0; i < leaf.GetCount(); ++i)
      if (leaf.GetItemType(i) == itFile && leaf.GetkeyName(i) == u"big.txt") {
        bigId = leaf.GetitemID(i);
        leaf.GetfileDataFork(i, big);
        EXPECT_EQ(leaf.GetFileInfo(i).fdType, 0x3F3F3F3Fu);  // "????" and "UNIX", as hls shows them
        EXPECT_EQ(leaf.GetFileInfo(i).fdCreator, 0x554E4958u);
        EXPECT_EQ(leaf.GetfileExInfo(i).fdFinderFlags, 0x8000);
        EXPECT_GT(leaf.GetcreateDate(i), 0u);
        EXPECT_EQ(leaf.GetaccessDate(i), 0u);
      }
  }
  ASSERT_NE(bigId, 0u);
  ASSERT_EQ(big.RunList.size(), 3u);
  std::map<Cardinal, TRunList> overflow;  // file-relative start block -> runs
  for (const auto& [n, node] : ext.Nodes)
    if (const auto* leaf = dynamic_cast<const THFSBTExtLeafNode*>(node.get()))
      for (Integer i = 0; i < leaf->GetCount(); ++i)
        if (leaf->GetFileId(i) == bigId && !leaf->GetForkType(i)) leaf->GetRunList(i, overflow[leaf->GetStartCluster(i)]);
  ASSERT_FALSE(overflow.empty());
  UInt64 blocks = RunListClusters(big.RunList);
  for (const auto& [start, runs] : overflow) {
    EXPECT_EQ(start, blocks);
    big.RunList.insert(big.RunList.end(), runs.begin(), runs.end());
    blocks += RunListClusters(runs);
  }
  std::string expected;
  for (int i = 1; i <= 12000; ++i) expected += std::to_string(i) + "\n";
  const auto bytes = ForkBytes(v.Data, big.RunList, v.MDB.drAlBlkSiz, v.Base, uint64_t(big.Size));
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), expected);
}

// ---- mutated copies of real nodes --------------------------------------------------------------------

namespace {

// Offset entry K of a node (from its end).
void PutOffset(std::vector<Byte>& Node, int K, uint16_t V) { PutBE16(&Node[Node.size() - 2 - 2 * K], V); }
uint16_t Offset(const std::vector<Byte>& Node, int K) { return BE16(&Node[Node.size() - 2 - 2 * K]); }

}  // namespace

TEST(HFSBTreeNodes, MutatedRealNodesAreRecognisedOrRefused) {
  const fs::path plusImg = HfsPlusXorrisoVolume();
  KW_REQUIRE_BUILT(plusImg);
  const fs::path classicImg = ClassicHfsVolume();
  KW_REQUIRE_BUILT(classicImg);
  const TPlusVolume pv = LoadPlus(plusImg);
  const TClassicVolume cv = LoadClassic(classicImg);
  const Int64 dev = pv.Sectors;
  const TTree cat = ReadTree(pv.Catalog, 512, dev);
  const std::vector<Cardinal> leaves = LeafChain(cat);
  ASSERT_GE(leaves.size(), 2u);
  const auto leafAt = std::span(pv.Catalog).subspan(size_t(leaves[0]) * 4096, 4096);
  const std::vector<Byte> leaf = Held(leafAt);
  const Integer leafRecords = cat.Nodes.at(leaves[0])->RecordsCount();
  ASSERT_GE(leafRecords, 3);

  struct Case {
    const char* What;
    void (*Mutate)(std::vector<Byte>&);
    const char* Why;  // null: still a catalog leaf
  };
  const Case cases[] = {
      {"intact", [](std::vector<Byte>&) {}, nullptr},
      {"offsets 1 and 2 swapped",
       [](std::vector<Byte>& n) {
         const uint16_t a = Offset(n, 1), b = Offset(n, 2);
         PutOffset(n, 1, b);
         PutOffset(n, 2, a);
       },
       "record offsets out of order or past the offset table"},
      {"record count 0", [](std::vector<Byte>& n) { PutBE16(&n[10], 0); }, "record count not 1 to 8187"},
      {"record count 8188", [](std::vector<Byte>& n) { PutBE16(&n[10], 8188); }, "record count not 1 to 8187"},
      {"record count 8187", [](std::vector<Byte>& n) { PutBE16(&n[10], 8187); }, "offset table larger than the node"},
      {"reserved word set", [](std::vector<Byte>& n) { PutBE16(&n[12], 1); }, "reserved word not zero"},
      {"kind 3", [](std::vector<Byte>& n) { n[8] = 3; }, "kind byte not 0, 1, 2 or 255"},
      {"forward link past the device", [](std::vector<Byte>& n) { PutBE32(&n[0], 0x7FFFFFFF); },
       "forward link beyond the device"},
      {"first offset not 14", [](std::vector<Byte>& n) { PutOffset(n, 0, 16); },
       "no node size ends with the offset of the first record"},
  };
  for (const Case& c : cases) {
    std::vector<Byte> n = leaf;
    c.Mutate(n);
    const char* why = "unset";
    auto node = HFSRecognizeBTreeNode(n, 512, dev, &why);
    if (!c.Why) {
      ASSERT_TRUE(node) << c.What << ": " << why;
      EXPECT_EQ(node->NodeClass(), btnCatLeafPlus) << c.What;
      EXPECT_EQ(node->RecordsCount(), leafRecords);
      continue;
    }
    EXPECT_FALSE(node) << c.What;
    EXPECT_STREQ(why, c.Why) << c.What;
  }

  // Offsets out of order: not recognised, but the record walk salvages every record.
  {
    std::vector<Byte> n = leaf;
    cases[1].Mutate(n);
    bool recognized = true;
    auto node = HFSScanBTreeNode(n, 512, recognized, dev);
    ASSERT_TRUE(node);
    EXPECT_FALSE(recognized);
    EXPECT_EQ(node->NodeClass(), btnCatLeafPlus);
    EXPECT_EQ(node->RecordsCount(), leafRecords);
    const auto& a = dynamic_cast<const THFSPlusBTCatLeafNode&>(*node);
    const auto& b = dynamic_cast<const THFSPlusBTCatLeafNode&>(*cat.Nodes.at(leaves[0]));
    for (Integer i = 0; i < leafRecords; ++i) {
      EXPECT_EQ(a.GetkeyName(i), b.GetkeyName(i));
      EXPECT_EQ(a.GetitemID(i), b.GetitemID(i));
    }
    // An intact node goes through the walk as well and says so.
    node = HFSScanBTreeNode(leaf, 512, recognized, dev);
    ASSERT_TRUE(node);
    EXPECT_TRUE(recognized);
    EXPECT_EQ(node->RecordsCount(), leafRecords);
    // Record counts 0 and 8188 are no nodes for the walk either when the kind is not index or leaf.
    n = leaf;
    n[8] = 1;
    PutBE16(&n[10], 0);
    EXPECT_FALSE(HFSScanBTreeNode(n, 512, recognized, dev));
  }

  // The catalog header: its leaf count exceeds its node count (the usual case), so its leaf fields are not
  // judged; once every field is plausible, no leaf records with a first leaf is refused as a header.
  {
    std::vector<Byte> h = Held(std::span(pv.Catalog).first(4096));
    ASSERT_GT(BE32(&h[14 + 6]), BE32(&h[14 + 22]));  // bthNRecs > bthNNodes
    auto node = HFSRecognizeBTreeNode(h, 512, dev);
    ASSERT_TRUE(node);
    EXPECT_EQ(node->NodeClass(), btnHeader);
    PutBE32(&h[14 + 6], 0);  // bthNRecs
    ASSERT_NE(BE32(&h[14 + 10]), 0u);  // bthFNode
    node = HFSRecognizeBTreeNode(h, 512, dev);
    ASSERT_TRUE(node);
    EXPECT_EQ(node->NodeClass(), btnUnknown);
    PutBE16(&h[14 + 18], 8192);  // bthNodeSize other than the node's: no longer plausible
    node = HFSRecognizeBTreeNode(h, 512, dev);
    ASSERT_TRUE(node);
    EXPECT_EQ(node->NodeClass(), btnHeader);
    EXPECT_EQ(dynamic_cast<THFSBTHeaderNode&>(*node).GetbthNodeSize(), 8192);
  }

  // A real 512-byte node turned into a map node: a 492-byte map record fills it, 494 bytes do not.
  {
    std::vector<Byte> m = Held(std::span(cv.Catalog).first(512));
    m[8] = 2;
    PutBE16(&m[10], 1);
    PutOffset(m, 0, 14);
    PutOffset(m, 1, 14 + 492);
    auto node = HFSRecognizeBTreeNode(m, 512, cv.Sectors);
    ASSERT_TRUE(node);
    EXPECT_EQ(node->NodeClass(), btnMap);
    EXPECT_EQ(node->RecordSize(0), 492);
    PutOffset(m, 1, 14 + 494);
    node = HFSRecognizeBTreeNode(m, 512, cv.Sectors);
    ASSERT_TRUE(node);
    EXPECT_EQ(node->NodeClass(), btnUnknown);
  }
}

// The slots a scan recognises into keep one node of each class from call to call and pass buffers between
// them: every node of two real volumes (catalog and extents, node sizes 512 to 4096; the HFS+ extents file
// holds no leaf) and mutated ones that fall back to a plain node, met in an order that hands each slot nodes of
// other sizes and record counts, come out as a recognition into fresh objects gives them.
TEST(HFSBTreeNodes, SlotsTakeEveryNodeAsAFreshRecognitionDoes) {
  const fs::path plusImg = HfsPlusXorrisoVolume();
  KW_REQUIRE_BUILT(plusImg);
  const fs::path classicImg = ClassicHfsVolume();
  KW_REQUIRE_BUILT(classicImg);
  const TPlusVolume pv = LoadPlus(plusImg);
  const TClassicVolume cv = LoadClassic(classicImg);

  struct TInput {
    std::vector<Byte> Bytes;
    Int64 Device;
  };
  std::vector<TInput> inputs;
  auto addFile = [&](const std::vector<Byte>& File, size_t NodeSize, Int64 Device) {
    for (size_t at = 0; at + NodeSize <= File.size(); at += NodeSize)
      inputs.push_back({Held(std::span(File).subspan(at, NodeSize)), Device});
  };
  addFile(pv.Catalog, 4096, pv.Sectors);
  addFile(pv.Extents, 2048, pv.Sectors);
  addFile(cv.Catalog, 512, cv.Sectors);
  addFile(cv.Extents, 512, cv.Sectors);
  // A header whose fields no longer agree, and a leaf whose kind says map: plain nodes.
  std::vector<Byte> header = Held(std::span(pv.Catalog).first(4096));
  PutBE32(&header[14 + 6], 0);
  inputs.push_back({header, pv.Sectors});
  std::vector<Byte> mapped = Held(std::span(pv.Catalog).subspan(4096, 4096));
  mapped[8] = 2;
  inputs.push_back({mapped, pv.Sectors});
  // Interleaved: a large catalog leaf, a small classic node, an extents node, and so on.
  std::vector<size_t> order;
  for (size_t i = 0; i < inputs.size(); ++i) order.push_back((i * 7919) % inputs.size());
  ASSERT_EQ(std::set<size_t>(order.begin(), order.end()).size(), inputs.size()) << "each input once";

  THFSBTreeNodeSlots slots;
  std::map<THFSBTNodeClass, int> classes;
  int nodes = 0;
  for (size_t i : order) {
    const TInput& in = inputs[i];
    const char* whyFresh = nullptr;
    const char* whySlot = nullptr;
    const auto fresh = HFSRecognizeBTreeNode(in.Bytes, 512, in.Device, &whyFresh);
    const THFSBTreeNode* slot = slots.Recognize(in.Bytes, 512, in.Device, &whySlot);
    ASSERT_EQ(bool(fresh), bool(slot)) << "input " << i;
    if (!fresh) {
      EXPECT_STREQ(whyFresh, whySlot);
      continue;
    }
    ++nodes;
    ++classes[fresh->NodeClass()];
    ASSERT_EQ(slot->NodeClass(), fresh->NodeClass()) << "input " << i;
    const THFSBTreeNode& freshNode = *fresh;
    EXPECT_EQ(typeid(*slot), typeid(freshNode));
    EXPECT_EQ(slot->ForwardLink(), fresh->ForwardLink());
    EXPECT_EQ(slot->BackwardLink(), fresh->BackwardLink());
    EXPECT_EQ(slot->NodeType(), fresh->NodeType());
    EXPECT_EQ(slot->NodeLevel(), fresh->NodeLevel());
    EXPECT_EQ(slot->NodeSize(), fresh->NodeSize());
    EXPECT_EQ(slot->DataSize(), fresh->DataSize());
    ASSERT_EQ(slot->RecordsCount(), fresh->RecordsCount()) << "input " << i;
    for (Integer r = 0; r < fresh->RecordsCount(); ++r) {
      ASSERT_EQ(slot->RecordSize(r), fresh->RecordSize(r));
      EXPECT_EQ(0, std::memcmp(slot->RecordRawData(r), fresh->RecordRawData(r), size_t(fresh->RecordSize(r))))
          << "input " << i << " record " << r;
    }
    EXPECT_EQ(slot->MaxRunListLCN(), fresh->MaxRunListLCN());
    EXPECT_EQ(slot->GetSectorsPerCluster(512), fresh->GetSectorsPerCluster(512));
  }
  for (THFSBTNodeClass c :
       {btnHeader, btnCatIndexPlus, btnCatLeafPlus, btnCatIndex, btnCatLeaf, btnExtLeaf, btnUnknown})
    EXPECT_GT(classes[c], 0) << "class " << int(c);
  EXPECT_GT(nodes, 40);
}

// ---- the bytes the caller holds -----------------------------------------------------------------------

TEST(HFSBTreeNodes, RecognitionAndWalksStayInsideTheHeldBytes) {
  const fs::path plusImg = HfsPlusXorrisoVolume();
  KW_REQUIRE_BUILT(plusImg);
  const fs::path classicImg = ClassicHfsVolume();
  KW_REQUIRE_BUILT(classicImg);
  const TPlusVolume pv = LoadPlus(plusImg);
  const TClassicVolume cv = LoadClassic(classicImg);
  const TTree cat = ReadTree(pv.Catalog, 512, pv.Sectors);
  const std::vector<Cardinal> leaves = LeafChain(cat);
  ASSERT_FALSE(leaves.empty());
  const auto plusLeaf = std::span(pv.Catalog).subspan(size_t(leaves[0]) * 4096, 4096);

  // A 4096-byte node handed with one byte less is refused, by recognition and by the walk alike.
  const std::vector<Byte> cut = Held(plusLeaf.first(4095));
  const char* why = nullptr;
  EXPECT_FALSE(HFSRecognizeBTreeNode(cut, 512, pv.Sectors, &why));
  EXPECT_STREQ(why, "no node size ends with the offset of the first record");
  bool recognized = true;
  EXPECT_FALSE(HFSScanBTreeNode(cut, 512, recognized, pv.Sectors));

  // A 512-byte classic leaf in the last sector of the buffer (the last sector of a device) is taken.
  const TTree hcat = ReadTree(cv.Catalog, 512, cv.Sectors);
  const std::vector<Cardinal> hleaves = LeafChain(hcat);
  ASSERT_FALSE(hleaves.empty());
  std::vector<Byte> device(4096, 0);
  std::memcpy(&device[3584], &cv.Catalog[size_t(hleaves[0]) * 512], 512);
  auto node = HFSRecognizeBTreeNode(std::span(device).subspan(3584), 512, cv.Sectors);
  ASSERT_TRUE(node);
  EXPECT_EQ(node->NodeClass(), btnCatLeaf);
  node = HFSScanBTreeNode(std::span(device).subspan(3584), 512, recognized, cv.Sectors);
  ASSERT_TRUE(node);
  EXPECT_TRUE(recognized);
  EXPECT_EQ(node->RecordsCount(), hcat.Nodes.at(hleaves[0])->RecordsCount());

  // Loose HFS+ catalog records in a sector that is no node: the record that starts in the sector and runs
  // on into the next one is taken when the next sector is held, and left (never read past) when the sector
  // is all there is.
  const auto& src = dynamic_cast<const THFSPlusBTCatLeafNode&>(*cat.Nodes.at(leaves[0]));
  Integer k = 0;
  while (k + 1 < src.GetCount() && !(src.RecordSize(k + 1) >= 40 && src.RecordSize(k) + src.RecordSize(k + 1) < 500)) ++k;
  ASSERT_LT(k + 1, src.GetCount());
  const Integer r0 = src.RecordOffset(k) + 14, l0 = src.RecordSize(k), l1 = src.RecordSize(k + 1);
  std::vector<Byte> two(1024, 0);
  // The second record starts half its length before the sector's end; the first lies before it.
  const Integer at1 = 512 - ((l1 / 2) & ~1), at0 = at1 - l0;
  std::memcpy(&two[size_t(at0)], &plusLeaf[size_t(r0)], size_t(l0 + l1));
  THFSPlusBTCatLeafNode both;
  ASSERT_TRUE(both.PopulateFromSector(two, 512, pv.Sectors));
  EXPECT_EQ(both.RecordsCount(), 2);
  const std::vector<Byte> one = Held(std::span(two).first(512));
  THFSPlusBTCatLeafNode first;
  ASSERT_TRUE(first.PopulateFromSector(one, 512, pv.Sectors));
  EXPECT_EQ(first.RecordsCount(), 1);
  EXPECT_EQ(first.GetkeyName(0), src.GetkeyName(k));
  EXPECT_EQ(both.GetkeyName(1), src.GetkeyName(k + 1));
  EXPECT_EQ(both.GetItemType(1), src.GetItemType(k + 1));
  EXPECT_EQ(both.GetthdNodeName(1), src.GetthdNodeName(k + 1));
}

// ---- record getters -----------------------------------------------------------------------------------

TEST(HFSBTreeNodes, SectorsPerClusterTakesTheMostFrequentEstimate) {
  // File records of a real node with their data forks set so that the estimates are 8, 8, 16, 16 (and 8,
  // 8, 8, 16, 16): the more frequent wins, the larger between equals.
  const fs::path img = HfsPlusXorrisoVolume();
  KW_REQUIRE_BUILT(img);
  const TPlusVolume pv = LoadPlus(img);
  const TTree cat = ReadTree(pv.Catalog, 512, pv.Sectors);
  std::vector<Byte> fileRec;
  for (const auto& [n, node] : cat.Nodes)
    if (const auto* leaf = dynamic_cast<const THFSPlusBTCatLeafNode*>(node.get()); leaf && fileRec.empty())
      for (Integer i = 0; i < leaf->GetCount() && fileRec.empty(); ++i)
        if (leaf->GetItemType(i) == itFile) {
          const auto raw = std::span(pv.Catalog).subspan(size_t(n) * 4096 + 14 + size_t(leaf->RecordOffset(i)),
                                                          size_t(leaf->RecordSize(i)));
          fileRec.assign(raw.begin(), raw.end());
        }
  ASSERT_FALSE(fileRec.empty());
  const size_t fork = fileRec.size() - 248 + 88;  // the data fork in the file record after the key
  auto spcOf = [&](std::initializer_list<int> Estimates) {
    std::vector<Byte> node(4096, 0);
    node[8] = 0xFF;
    node[9] = 1;
    size_t at = 14;
    for (int e : Estimates) {
      std::vector<Byte> r = fileRec;
      PutBE64(&r[fork], uint64_t(e) * 512 * 2 - 100);  // two blocks of e sectors, the last one not full
      PutBE32(&r[fork + 12], 2);
      PutBE32(&r[fork + 16], 100);
      PutBE32(&r[fork + 20], 2);
      std::memcpy(&node[at], r.data(), r.size());
      at += r.size();
    }
    THFSPlusBTCatLeafNode leaf;
    EXPECT_TRUE(leaf.PopulateFromScan(node, 4096, 14, pv.Sectors));
    EXPECT_EQ(leaf.RecordsCount(), Integer(Estimates.size()));
    return leaf.GetSectorsPerCluster(512);
  };
  EXPECT_EQ(spcOf({8, 8, 16, 16}), 16u);
  EXPECT_EQ(spcOf({16, 8, 8, 8, 16}), 8u);
  EXPECT_EQ(spcOf({5}), 8u);  // rounded up to a power of two
}

TEST(HFSBTreeNodes, MacRomanNamesAsIconvReadsThem) {
  KW_REQUIRE_TOOLS("iconv");
  std::string bytes;
  for (int c = 0x80; c < 0x100; ++c) bytes += char(c);
  const fs::path f = fs::path(testing::TempDir()) / "macroman.bin";
  ASSERT_TRUE(WriteFile(f, bytes));
  const std::string utf8 = ShellOut("iconv -f MACINTOSH -t UTF-8 " + Quote(f.string()));
  const std::u16string wide = Utf8ToWide(utf8);
  ASSERT_EQ(wide.size(), 128u);
  for (int c = 0x80; c < 0x100; ++c) {
    // glibc reads 0xC6 as Greek capital delta and 0xF0 as a private character; Apple's table has the
    // increment sign and its logo in the private area.
    const char16_t want = c == 0xC6 ? u'\u2206' : c == 0xF0 ? u'\uF8FF' : wide[size_t(c - 0x80)];
    EXPECT_EQ(MacRomanCharToWide(Byte(c)), want) << std::hex << c;
  }
  const Byte name[] = {4, 'c', 'a', 'f', 0x8E, 'x', 'y'};
  EXPECT_EQ(HFSStr31ToWide(name, sizeof name), u"caf\u00E9");
  EXPECT_EQ(HFSStr31ToWide(name, 3), u"ca") << "the length is cut to the bytes there";
}

TEST(HFSBTreeNodes, ExtentsLeafRunsStopAtTheFirstEmptyExtent) {
  const fs::path img = ClassicHfsVolume();
  KW_REQUIRE_BUILT(img);
  const TClassicVolume cv = LoadClassic(img);
  const TTree ext = ReadTree(cv.Extents, 512, cv.Sectors);
  Cardinal leafNo = 0;
  for (const auto& [n, node] : ext.Nodes)
    if (node->NodeClass() == btnExtLeaf) leafNo = n;
  ASSERT_NE(leafNo, 0u);
  // The real leaf with its first record's extents set to (10, 5), (20, 5), (0, 0): two runs.
  std::vector<Byte> n = Held(std::span(cv.Extents).subspan(size_t(leafNo) * 512, 512));
  Byte* rec = &n[14];
  ASSERT_EQ(rec[0], 7);
  const uint16_t ext3[6] = {10, 5, 20, 5, 0, 0};
  for (int i = 0; i < 6; ++i) PutBE16(rec + 8 + 2 * i, ext3[i]);
  auto node = HFSRecognizeBTreeNode(n, 512, cv.Sectors);
  ASSERT_TRUE(node);
  ASSERT_EQ(node->NodeClass(), btnExtLeaf);
  TRunList rl;
  dynamic_cast<THFSBTExtLeafNode&>(*node).GetRunList(0, rl);
  EXPECT_EQ(rl, (TRunList{{10, 5}, {20, 5}}));
  // An empty first extent makes the record invalid for the class: the node stays a plain node.
  PutBE16(rec + 10, 0);
  node = HFSRecognizeBTreeNode(n, 512, cv.Sectors);
  ASSERT_TRUE(node);
  EXPECT_EQ(node->NodeClass(), btnUnknown);
}
