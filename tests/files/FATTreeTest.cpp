// The FAT tree builder on FAT12, FAT16 and FAT32 images made by mkfs.fat and mtools and then partly deleted:
// names, sizes, deleted marks and bytes against the originals and against fls and icat; damaged copies of the
// same images (a FAT copy, both copies, a directory cluster, the high words of deleted entries, a circle of
// ".." entries); the DFTT FAT images against their published values.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <random>
#include <set>

#include "tests/common/Require.h"
#include "tests/files/FATTreeTestSupport.h"

using namespace kw;
using namespace kwtest;

namespace {

using F = TFATTreeFate;

// The tree of every image: BIG spans two 2048-byte clusters on FAT16, with SUB in the second one; B.BIN is
// deleted before FRAG.BIN is written, so FRAG.BIN may take its clusters.
std::vector<TFATTreeEntry> FATTreeEntries() {
  std::vector<TFATTreeEntry> e = {
      {"README.TXT", 300, 1, F::Live},
      {"notes about recovery.txt", 5000, 2, F::Live},
      {"Photos", -1, 0, F::Live},
      {"Photos/holiday picture 01.jpg", 9000, 3, F::Live},
      {"Photos/Summer", -1, 0, F::Live},
      {"Photos/Summer/beach.bin", 70000, 4, F::Live},
      {"A.BIN", 8000, 5, F::Live},
      {"B.BIN", 3000, 6, F::Reused},
      {"C.BIN", 1000, 7, F::Live},
      {"mdel -i \"$OUT\" ::/B.BIN", -2, 0, F::Live},
      {"FRAG.BIN", 9000, 8, F::Live},
      {"BIG", -1, 0, F::Live},
  };
  for (int i = 1; i <= 80; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "BIG/F%02d.BIN", i);
    e.push_back({name, 600, unsigned(100 + i), F::Live});
    if (i == 70) {
      e.push_back({"BIG/SUB", -1, 0, F::Live});
      e.push_back({"BIG/SUB/INNER.BIN", 3000, 99, F::Live});
    }
  }
  const std::vector<TFATTreeEntry> tail = {
      {"gone report.doc", 12000, 20, F::Deleted},
      {"OLD.TXT", 700, 21, F::Deleted},
      {"Trash", -1, 0, F::Deleted},
      {"Trash/letter one.txt", 2500, 22, F::Deleted},
      {"Trash/LETTER2.TXT", 100, 23, F::Deleted},
      {"Trash/Deep", -1, 0, F::Deleted},
      {"Trash/Deep/DEEP.BIN", 5000, 24, F::Deleted},
      {"KEEP.TXT", 400, 25, F::Live},
  };
  e.insert(e.end(), tail.begin(), tail.end());
  return e;
}

const std::vector<std::string> FATTreeDeletions = {"mdel -i \"$OUT\" \"::/gone report.doc\"", "mdel -i \"$OUT\" ::/OLD.TXT",
                                                   "mdeltree -i \"$OUT\" ::/Trash"};

struct TFATTreeKind {
  const char* Name;
  const char* Mkfs;
  const char* Size;
  const char* Before;
};

// FAT32 first fills its first 0x10000 clusters, so that every other cluster number has a high word.
const TFATTreeKind FATTreeKinds[] = {
    {"FAT12", "-F 12 -s 4 -n DATA -i 12121212", "4M", ""},
    {"FAT16", "-F 16 -s 4 -n DATA -i 16161616", "24M", ""},
    {"FAT32", "-F 32 -s 1 -n DATA -i 32323232", "48M",
     "head -c 34000000 /dev/zero > filler.bin && mcopy -i \"$OUT\" filler.bin ::/FILLER.BIN\n"},
};

std::string FATTreeImage(const TFATTreeKind& K) {
  return Fixture(std::string("fattree-") + K.Name,
                 FATTreeRecipe(K.Mkfs, K.Size, FATTreeEntries(), FATTreeDeletions, K.Before));
}

// A short name of upper-case 8.3 form has no long name: deleted, it shows its first letter as "x".
bool IsPlainShortName(const std::string& N) {
  const size_t dot = N.find('.');
  const std::string base = N.substr(0, dot), ext = dot == std::string::npos ? "" : N.substr(dot + 1);
  if (base.empty() || base.size() > 8 || ext.size() > 3 || ext.find('.') != std::string::npos) return false;
  return std::all_of(N.begin(), N.end(), [](char c) { return std::isupper(c) || std::isdigit(c) || c == '.'; });
}

// The path the builder shows for an entry: components that were deleted under a plain short name start with x.
std::string ShownPath(const std::vector<TFATTreeEntry>& Entries, const TFATTreeEntry& E) {
  std::string out, prefix;
  for (size_t at = 0; at <= E.Path.size();) {
    size_t slash = E.Path.find('/', at);
    if (slash == std::string::npos) slash = E.Path.size();
    const std::string full = E.Path.substr(0, slash), name = E.Path.substr(at, slash - at);
    const auto it = std::find_if(Entries.begin(), Entries.end(), [&](const TFATTreeEntry& X) { return X.Path == full; });
    const bool deleted = it != Entries.end() && it->Fate != F::Live;
    out += (out.empty() ? "" : "/") + (deleted && IsPlainShortName(name) ? "x" + name.substr(1) : name);
    at = slash + 1;
  }
  return out;
}

std::vector<Byte> Bytes(const std::string& Path) { return ReadImage(Path); }

TSR_FATVolume& OnlyVolume(TFATTreeBuild& B) {
  auto v = B.Volumes();
  if (v.size() != 1) throw std::runtime_error("expected one FAT volume, got " + std::to_string(v.size()));
  return *v[0];
}

// What the tree must show of the table: every entry not in Missing, its bytes unless in Unchecked.
void ExpectTable(const std::map<std::string, TFATTreeFile>& Tree, const std::set<std::string>& Missing,
                 const std::set<std::string>& Unchecked) {
  const auto entries = FATTreeEntries();
  for (const auto& e : entries) {
    if (e.Size < 0) continue;
    const std::string shown = ShownPath(entries, e);
    SCOPED_TRACE(shown);
    const auto it = Tree.find(shown);
    if (Missing.count(e.Path)) {
      EXPECT_EQ(it, Tree.end());
      continue;
    }
    ASSERT_NE(it, Tree.end());
    EXPECT_EQ(it->second.Size, e.Size);
    EXPECT_EQ(it->second.Deleted, e.Fate != F::Live);
    EXPECT_FALSE(it->second.Unknown);
    if (e.Fate != F::Reused && !Unchecked.count(e.Path))
      EXPECT_TRUE(it->second.Bytes == FATTreeBytes(size_t(e.Size), e.Seed)) << "bytes differ";
  }
}

}  // namespace

// Every file of the table comes back under its own path, deleted ones with their long names or an x for the
// lost first letter, byte for byte; fls and icat read the deleted ones the same.
TEST(FATTree, MtoolsImagesAsMadeAndAsFlsAndIcatReadThem) {
  KW_REQUIRE_TOOLS("mkfs.fat", "mcopy", "mmd", "mdel", "mdeltree", "python3", "fls", "icat");
  for (const auto& K : FATTreeKinds) {
    SCOPED_TRACE(K.Name);
    const std::string image = FATTreeImage(K);
    TFATTreeBuild B(Bytes(image));
    TSR_FATVolume& V = OnlyVolume(B);
    ASSERT_NE(V.RootFolder(), nullptr);
    EXPECT_EQ(Utf8(V.RootFolder()->GetName()),
              std::to_string(V.PartitionNumber()) + " " + std::string(K.Name) + "(DATA)");
    std::vector<std::string> folders;
    const auto tree = B.Tree(V, &folders);
    ExpectTable(tree, {}, {});
    for (const char* f : {"Photos/Summer", "BIG/SUB", "Trash/Deep"})
      EXPECT_NE(std::find(folders.begin(), folders.end(), f), folders.end()) << f;
    EXPECT_EQ(std::find(folders.begin(), folders.end(), "Lost Folders"), folders.end());
    if (std::string(K.Name) == "FAT32") EXPECT_TRUE(tree.at("FILLER.BIN").Bytes == std::string(34000000, '\0'));

    const auto fls = FlsDeletedFiles(image);
    EXPECT_GE(fls.size(), 6u);
    for (const auto& [path, inode] : fls) {
      SCOPED_TRACE("fls: " + path);
      const auto it = tree.find(path);
      ASSERT_NE(it, tree.end());
      EXPECT_TRUE(it->second.Deleted);
      if (path == "xBIN" || path == "x.BIN") continue;  // its clusters went to FRAG.BIN
      const std::string icat = ToolOut("icat " + Quote(image) + " " + inode);
      if (it->second.Bytes != icat.substr(0, it->second.Bytes.size())) ADD_FAILURE() << "icat reads other bytes";
    }
  }
}

namespace {

// Offsets of a FAT16 image from its boot sector.
struct TFAT16Layout {
  size_t FAT1, FATBytes, Data, ClusterBytes;
};
TFAT16Layout LayoutOf(const std::vector<Byte>& I) {
  const size_t bps = GetLE16(I.data(), 11), spc = I[13], res = GetLE16(I.data(), 14), fats = I[16];
  const size_t rootEntries = GetLE16(I.data(), 17), spf = GetLE16(I.data(), 22);
  return {res * bps, spf * bps, (res + fats * spf) * bps + rootEntries * 32, spc * bps};
}

// The first sector of a folder as istat lists it.
size_t FirstSectorOf(const std::string& Image, const std::string& Path) {
  std::string inode = ToolOut("ifind -n " + Quote(Path) + " " + Quote(Image));
  inode.erase(inode.find_last_not_of("\n ") + 1);
  const std::string istat = ToolOut("istat " + Quote(Image) + " " + inode);
  const size_t at = istat.find("Sectors:\n");
  if (at == std::string::npos) throw std::runtime_error("no sectors in istat of " + Path);
  return std::stoul(istat.substr(at + 9));
}

struct TFATDamage {
  const char* Name;
  void (*Apply)(std::vector<Byte>& Image, const std::string& Path);
  std::set<std::string> Missing, Unchecked;
};

std::set<std::string> BigFiles(int From, int To) {
  std::set<std::string> s;
  for (int i = From; i <= To; ++i) {
    char n[16];
    std::snprintf(n, sizeof n, "BIG/F%02d.BIN", i);
    s.insert(n);
  }
  return s;
}

}  // namespace

// Damaged copies of the FAT16 image: a FAT copy of random bytes (the other copy wins by its error count),
// both copies zeroed (BIG's second cluster joins BIG by the vote of its SUB entry, and the files are taken as
// contiguous), BIG's first cluster zeroed (its second cluster makes a folder for BIG's cluster, which the root
// entry names; the files listed in the lost cluster are gone).
TEST(FATTree, DamagedFAT16CopiesKeepEveryFolderThatCanBeFound) {
  KW_REQUIRE_TOOLS("mkfs.fat", "mcopy", "mmd", "mdel", "mdeltree", "python3", "ifind", "istat");
  const std::string image = FATTreeImage(FATTreeKinds[1]);
  const TFATDamage damages[] = {
      {"first FAT copy of random bytes",
       [](std::vector<Byte>& I, const std::string&) {
         const auto L = LayoutOf(I);
         std::mt19937 rnd(7);
         for (size_t k = L.FAT1 + 512; k < L.FAT1 + L.FATBytes; ++k) I[k] = Byte(rnd());
       },
       {},
       {}},
      {"both FAT copies zeroed",
       [](std::vector<Byte>& I, const std::string&) {
         const auto L = LayoutOf(I);
         std::fill(I.begin() + std::ptrdiff_t(L.FAT1), I.begin() + std::ptrdiff_t(L.FAT1 + 2 * L.FATBytes), 0);
       },
       {},
       {"FRAG.BIN"}},
      {"first cluster of BIG zeroed",
       [](std::vector<Byte>& I, const std::string& Path) {
         const size_t at = FirstSectorOf(Path, "BIG") * 512;
         std::fill(I.begin() + std::ptrdiff_t(at), I.begin() + std::ptrdiff_t(at + LayoutOf(I).ClusterBytes), 0);
       },
       BigFiles(1, 62),
       {}},
  };
  for (const auto& d : damages) {
    SCOPED_TRACE(d.Name);
    std::vector<Byte> img = Bytes(image);
    d.Apply(img, image);
    TFATTreeBuild B(std::move(img));
    TSR_FATVolume& V = OnlyVolume(B);
    std::vector<std::string> folders;
    const auto tree = B.Tree(V, &folders);
    ExpectTable(tree, d.Missing, d.Unchecked);
    EXPECT_EQ(std::find(folders.begin(), folders.end(), "Lost Folders"), folders.end());
    if (d.Name == damages[0].Name) {
      EXPECT_GT(V.FAT1ErrorsCount(), 0u);
      EXPECT_EQ(V.FAT2ErrorsCount(), 0u);
    }
  }
}
