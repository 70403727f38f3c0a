// The FAT folder list over the "." sectors of folders made by mmd, each record checked against where
// fls and istat place the folder, and its gap-encoded payload against golden bytes.
#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

#include "engine/scan/KWScanResult.h"
#include "filesystems/FATTestSupport.h"
#include "tests/common/Require.h"

using namespace kw;
using namespace kwtest;

namespace {

// Sector counts in units of Size from the start of the image, so sector 3 of 4096 bytes starts at
// byte 12288. A short read fails the test but still returns Size bytes, the missing ones left
// zero.
std::vector<Byte> ReadSector(const std::string& Path, uint64_t Sector, size_t Size) {
  std::vector<Byte> b(Size, 0);
  std::ifstream f(Path, std::ios::binary);
  f.seekg(std::streamoff(Sector * Size));
  f.read(reinterpret_cast<char*>(b.data()), std::streamsize(Size));
  EXPECT_EQ(+f.gcount(), std::streamsize(Size)) << Path;
  return b;
}

// A non-zero exit is recorded with EXPECT rather than ASSERT, because ASSERT cannot leave a
// function that returns a value; the caller still gets the output.
std::string ToolOut(const std::string& Command) {
  int status = 0;
  std::string out = ShellOut(Command, &status);
  EXPECT_EQ(status, 0) << Command << "\n" << out;
  return out;
}

uint64_t FsstatNumber(const std::string& Text, const std::string& Name) {
  const size_t p = Text.find(Name + ": ");
  if (p == std::string::npos) {
    ADD_FAILURE() << "no " << Name << " in\n" << Text;
    return 0;
  }
  // The 2 skips the colon and space. stoull stops at the first character that is no digit, so a
  // range such as "100 - 8191" gives its start, 100.
  return std::stoull(Text.substr(p + Name.size() + 2));
}

std::vector<Byte> SaveTree(const TStaticLeaf& Tree) {
  TMemoryStream s;
  TStaticWriter(s).Write(Tree);
  return s.Data();
}

// Calls the leaf's own SaveToStream, whereas SaveTree goes through TStaticWriter, so the golden
// bytes below describe the leaf's payload alone.
std::vector<Byte> Payload(const TSL_FATFoldersArray& Leaf) {
  TMemoryStream s;
  Leaf.SaveToStream(s);
  return s.Data();
}

// Shifting writes the low byte first whatever the host's byte order: 1000 is 0x3E8 and becomes E8
// 03 00 00.
std::vector<Byte> Le32s(std::initializer_list<Cardinal> Values) {
  std::vector<Byte> b;
  for (Cardinal v : Values)
    for (int k = 0; k < 4; ++k) b.push_back(Byte(v >> (8 * k)));
  return b;
}

// A sector whose first entry is a "." entry naming Cluster.
std::vector<Byte> DotSector(Cardinal Cluster) {
  std::vector<Byte> s(512, 0);
  // The name field is 11 bytes, a dot padded with ten spaces, and is copied without a terminator.
  std::memcpy(s.data(), ".          ", 11);
  s[0x0B] = 0x10;
  // The cluster is split into two little-endian words: 65538 is 0x00010002, so 01 00 goes to 0x14
  // and 02 00 to 0x1A.
  s[0x14] = Byte(Cluster >> 16), s[0x15] = Byte(Cluster >> 24);
  s[0x1A] = Byte(Cluster), s[0x1B] = Byte(Cluster >> 8);
  return s;
}

// Sector counts from the start of the image in the volume's own sector size, the unit ReadSector
// expects.
struct TFolderOnDisk {
  std::string Path;
  Cardinal Sector;
  Cardinal Cluster;
};

// Every folder fls names, at the first sector istat gives it, with the cluster that sector lies in.
std::vector<TFolderOnDisk> FoldersByTools(const std::string& Img) {
  const std::string fs = ToolOut("fsstat " + Quote(Img));
  const uint64_t sectorSize = FsstatNumber(fs, "Sector Size");
  const uint64_t clusterSectors = FsstatNumber(fs, "Cluster Size") / sectorSize;
  const uint64_t clusterArea = FsstatNumber(fs, "** Cluster Area");
  std::vector<TFolderOnDisk> folders;
  std::istringstream in(ToolOut("fls -r -D -p " + Quote(Img)));
  for (std::string line; std::getline(in, line);) {
    unsigned long long inode = 0;
    char path[256] = {};
    // A line counts only if both the inode and the path are read, which skips entries of other
    // types. The width 255 leaves room for the terminator in path.
    if (std::sscanf(line.c_str(), "d/d %llu:\t%255[^\n]", &inode, path) != 2) continue;
    const std::string ist = ToolOut("istat " + Quote(Img) + " " + std::to_string(inode));
    const size_t p = ist.find("Sectors:\n");
    EXPECT_NE(p, std::string::npos) << ist;
    if (p == std::string::npos) continue;
    // The 9 is the length of "Sectors:" and its newline; stoull then takes only the first address
    // of the list.
    const uint64_t first = std::stoull(ist.substr(p + 9));
    // Data clusters are numbered from 2. With the area at sector 100 and 4 sectors a cluster,
    // sector 108 gives (108 - 100) / 4 + 2 = 4.
    folders.push_back({path, Cardinal(first), Cardinal((first - clusterArea) / clusterSectors + 2)});
  }
  return folders;
}

}  // namespace

// Subfolders of FAT12, FAT16 and FAT32 volumes; on FAT32 one folder lies beyond cluster 65535, so the
// high word of its "." entry counts.
TEST(FATFolderList, MmdFoldersAsFlsAndIstatPlaceThem) {
  KW_REQUIRE_TOOLS("mkfs.fat", "mmd", "mcopy", "fls", "istat", "fsstat");
  struct Case {
    const char* Mkfs;
    uint64_t Bytes;
    Cardinal B;
    bool FarFolder;
  };
  const Case cases[] = {
      {"-F 12", 4u << 20, 512, false},
      {"-F 16 -s 4", 32u << 20, 512, false},
      {"-F 16 -s 1", 16u << 20, 4096, false},
      {"-F 32 -s 1", 64u << 20, 512, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Mkfs);
    std::string script = "truncate -s " + std::to_string(c.Bytes) + " \"$OUT\" && mkfs.fat " + c.Mkfs + " -S " +
                         std::to_string(c.B) + " \"$OUT\" >/dev/null\nI=\"-i $OUT\"\n"
                         "mmd $I ::/Alpha ::/Alpha/Beta ::/Alpha/Beta/Gamma ::/Delta\n";
    // The filler must come before the folders: 40 MiB in 512-byte clusters takes 81920 of them,
    // which pushes Far and Inner past cluster 65535.
    if (c.FarFolder) script += "truncate -s 40M big.bin && mcopy $I big.bin ::/BIG.BIN && mmd $I ::/Far ::/Far/Inner\n";
    const std::string img = Fixture("scan-fat-folders", script);
    const auto folders = FoldersByTools(img);
    // Alpha, Beta, Gamma and Delta make four; Far and Inner make six.
    ASSERT_EQ(folders.size(), c.FarFolder ? 6u : 4u);
    // Checks the fixture itself, since with only low clusters the high word would be zero and its
    // handling would go untested.
    if (c.FarFolder)
      EXPECT_GT(std::max_element(folders.begin(), folders.end(), [](auto& a, auto& b) { return a.Cluster < b.Cluster; })
                    ->Cluster,
                0xFFFFu);

    // Added in reverse order, sorted, then walked: the records of the tools in sector order.
    TSR_FATFolders list;
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
      const auto sector = ReadSector(img, it->Sector, c.B);
      // Confirms that istat's sector really begins with the "." entry before the list takes a
      // cluster from it.
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(sector.data()), 11), ".          ") << it->Path;
      list.Add(it->Sector, c.B, sector.data());
    }
    list.SortBySector();
    auto expected = folders;
    std::sort(expected.begin(), expected.end(), [](auto& a, auto& b) { return a.Sector < b.Sector; });
    TScanResultFindItem fi;
    size_t i = 0;
    // i advances with the walk: the ASSERT_LT inside stops a surplus record from indexing past
    // expected, and the check after the loop catches missing ones.
    for (void* p = ScanResultFindFirstItem(&list, fi); p; p = ScanResultFindNextItem(fi), ++i) {
      ASSERT_LT(i, expected.size());
      const auto& f = *static_cast<TFATFolder*>(p);
      // The unary plus passes a copied value, because the macro takes references and a reference
      // cannot bind to a packed field.
      EXPECT_EQ(+f.Sector, +expected[i].Sector) << expected[i].Path;
      EXPECT_EQ(+f.Cluster, +expected[i].Cluster) << expected[i].Path;
    }
    EXPECT_EQ(i, expected.size());

    // The session payload reads back byte for byte.
    const auto bytes = SaveTree(list);
    TMemoryStream in(bytes);
    auto loaded = TStaticReader(in).Read();
    ASSERT_TRUE(dynamic_cast<TSR_FATFolders*>(loaded.get()));
    EXPECT_EQ(SaveTree(*loaded), bytes);

    // The report names each folder's sector and cluster.
    TStaticReport r;
    list.WriteReport(r);
    std::string text;
    for (const auto& l : r.Strings()) text += l + "\n";
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(text.c_str())) << text;
    auto top = doc.child("TSR_FATFolders");
    EXPECT_STREQ(top.attribute("name").value(), "FAT Folders");
    EXPECT_EQ(top.child("total").text().as_uint(), expected.size());
    i = 0;
    for (auto f : top.children("FATFolder")) {
      ASSERT_LT(i, expected.size());
      EXPECT_EQ(+f.child("sector").text().as_uint(), +expected[i].Sector);
      EXPECT_EQ(+f.child("cluster").text().as_uint(), +expected[i].Cluster);
      ++i;
    }
    EXPECT_EQ(i, expected.size());
  }
}

// The leaf payload: both fields gap-encoded modulo 2^32, which restores any order.
TEST(FATFolderList, PayloadGoldenBytes) {
  struct Case {
    const char* What;
    std::vector<TFATFolder> Records;
    std::vector<Byte> Gaps;  // after the count
  };
  // The first record is stored whole, then each field as value - previous - 1, sector before
  // cluster. In the first case 1008 - 1000 - 1 = 7 and 3 - 2 - 1 = 0. In the third, sector 0 after
  // 0xFFFFFFFF wraps to gap 0, and an equal sector gives 0xFFFFFFFF.
  const Case cases[] = {
      {"two folders in order", {{1000, 2}, {1008, 3}}, Le32s({1000, 2, 7, 0})},
      {"clusters fall while sectors rise", {{10, 500}, {20, 100}, {30, 101}},
       Le32s({10, 500, 9, 100u - 500u - 1u, 9, 0})},
      {"equal sectors and a sector wrap", {{0xFFFFFFFF, 0}, {0, 0xFFFFFFFF}, {0, 7}},
       Le32s({0xFFFFFFFF, 0, 0, 0xFFFFFFFE, 0xFFFFFFFF, 7})},
      {"one folder", {{5, 65538}}, Le32s({5, 65538})},
      {"empty", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    TSL_FATFoldersArray leaf;
    // The temporary sector lives until the end of the full expression, so its pointer stays valid
    // throughout Add.
    for (const auto& r : c.Records) leaf.Add(r.Sector, 512, DotSector(r.Cluster).data());
    // The count takes two bytes, low byte first, so an empty leaf is just two zero bytes.
    std::vector<Byte> expected = {Byte(c.Records.size()), 0};
    expected.insert(expected.end(), c.Gaps.begin(), c.Gaps.end());
    EXPECT_EQ(Payload(leaf), expected);
    TMemoryStream in(expected);
    TSL_FATFoldersArray back;
    // Loading the golden bytes rather than the saved ones tests the reader independently of the
    // writer.
    back.LoadFromStream(in, {});
    ASSERT_EQ(back.GetCount(), Integer(c.Records.size()));
    for (Integer i = 0; i < back.GetCount(); ++i) {
      EXPECT_EQ(+back.Item(i).Sector, c.Records[size_t(i)].Sector);
      EXPECT_EQ(+back.Item(i).Cluster, c.Records[size_t(i)].Cluster);
    }
    // Dropping one byte leaves the last cluster with three of its four bytes, which must throw.
    // The empty case has no record to cut.
    if (expected.size() > 2) {
      auto cut = expected;
      cut.pop_back();
      TMemoryStream short_(cut);
      TSL_FATFoldersArray refused;
      EXPECT_THROW(refused.LoadFromStream(short_, {}), EStreamError);
    }
  }
}

// The cluster is the entry's high word at 0x14 over its low word at 0x1A, the high word as stored.
TEST(FATFolderList, ClusterFromTheDotEntry) {
  struct Case {
    Word High, Low;
    Cardinal Cluster;
  };
  const Case cases[] = {{0x0001, 0x0002, 65538}, {0, 0x1234, 0x1234}, {0xFFFF, 0xFFFF, 0xFFFFFFFF}, {0x0FFF, 0, 0x0FFF0000}};
  for (const auto& c : cases) {
    // The 0xAA filler leaves no valid name or attribute, so Add has to take the cluster from the
    // two words alone, and a read at a wrong offset would show in the result.
    std::vector<Byte> s(512, 0xAA);
    s[0x14] = Byte(c.High), s[0x15] = Byte(c.High >> 8);
    s[0x1A] = Byte(c.Low), s[0x1B] = Byte(c.Low >> 8);
    TSL_FATFoldersArray leaf;
    // The size given is 4096 but the buffer holds 512 bytes, so Add must not read beyond those.
    leaf.Add(77, 4096, s.data());
    EXPECT_EQ(+leaf.Item(0).Cluster, c.Cluster) << c.High << ":" << c.Low;
    EXPECT_EQ(+leaf.Item(0).Sector, 77u);
  }
}
