// The FAT tree builder on FAT12, FAT16 and FAT32 images made by mkfs.fat and mtools and then partly deleted:
// names, sizes, deleted marks and bytes against the originals and against fls and icat; damaged copies of the
// same images (a FAT copy, both copies, a directory cluster, the high words of deleted entries, a circle of
// ".." entries); the DFTT FAT images against their published values.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>

#include "tests/common/Files.h"
#include "tests/common/Require.h"
#include "tests/files/FATTreeTestSupport.h"

using namespace kw;
using namespace kwtest;

namespace {

using F = TFATTreeFate;

// The tree of every image: BIG spans two 2048-byte clusters on FAT16, with SUB in the second one; B.BIN is
// deleted before FRAG.BIN is written, so FRAG.BIN takes its entry and may take its clusters.
std::vector<TFATTreeEntry> FATTreeEntries() {
  std::vector<TFATTreeEntry> e = {
      {"README.TXT", 300, 1, F::Live},
      {"notes about recovery.txt", 5000, 2, F::Live},
      {"Photos", -1, 0, F::Live},
      {"Photos/holiday picture 01.jpg", 9000, 3, F::Live},
      {"Photos/Summer", -1, 0, F::Live},
      {"Photos/Summer/Beach.bin", 70000, 4, F::Live},
      {"A.BIN", 8000, 5, F::Live},
      {"B.BIN", 3000, 6, F::Overwritten},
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

const std::vector<std::string> FATTreeDeletions = {"mdel -i \"$OUT\" \"::/gone report.doc\"",
                                                   "mdel -i \"$OUT\" ::/OLD.TXT",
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
    const auto it =
        std::find_if(Entries.begin(), Entries.end(), [&](const TFATTreeEntry& X) { return X.Path == full; });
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
    if (e.Size < 0 || e.Fate == F::Overwritten) continue;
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
    if (!Unchecked.count(e.Path))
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

    // The deleted files and their sizes are the ones fls lists and icat reads, no more and no fewer.
    const auto fls = FlsDeletedFiles(image);
    EXPECT_EQ(fls.size(), 5u);
    std::map<std::string, Int64> deleted, listed;
    for (const auto& [path, file] : tree)
      if (file.Deleted) deleted[path] = file.Size;
    for (const auto& [path, inode] : fls) {
      SCOPED_TRACE("fls: " + path);
      const auto it = tree.find(path);
      ASSERT_NE(it, tree.end());
      EXPECT_TRUE(it->second.Deleted);
      const std::string icat = ToolOut("icat " + Quote(image) + " " + inode);
      listed[path] = Int64(icat.size());
      if (it->second.Bytes != icat.substr(0, it->second.Bytes.size())) ADD_FAILURE() << "icat reads other bytes";
    }
    EXPECT_EQ(deleted, listed);
  }
}

namespace {

// Files and folders by path as fls -r -p lists them, deleted ones too ("r/r * 10:\tpath"), a lost first
// letter ("_") shown as x; the volume label, TSK's virtual files and the orphan folder left out.
std::set<std::string> FlsPaths(const std::string& Image) {
  std::set<std::string> out;
  std::istringstream in(ToolOut("fls -r -p " + Quote(Image)));
  for (std::string line; std::getline(in, line);) {
    const size_t colon = line.find(":\t");
    if (colon == std::string::npos || line.find("(Volume Label Entry)") != std::string::npos) continue;
    std::string path = line.substr(colon + 2);
    if (path.rfind("$", 0) == 0) continue;
    for (size_t at = 0; at < path.size();) {
      if (path[at] == '_') path[at] = 'x';
      const size_t slash = path.find('/', at);
      at = slash == std::string::npos ? path.size() : slash + 1;
    }
    out.insert(path);
  }
  return out;
}

}  // namespace

// mtools, as Windows, stores a short name in lower case (or with a lower-case base or extension alone) as
// upper case with the case flags of the entry and no long name: the tree shows the name as it was written,
// as fls does; a mixed-case name keeps its long name.
TEST(FATTree, LowerCaseShortNamesKeepTheirCase) {
  KW_REQUIRE_TOOLS("mkfs.fat", "mcopy", "mmd", "mdel", "python3", "fls");
  const std::vector<TFATTreeEntry> entries = {
      {"readme.txt", 300, 41, F::Live},   {"lower.TXT", 200, 42, F::Live}, {"UPPER.txt", 100, 43, F::Live},
      {"PLAIN.TXT", 50, 44, F::Live},     {"Mixed.txt", 70, 45, F::Live},  {"docs", -1, 0, F::Live},
      {"docs/main.c", 900, 46, F::Live},  {"docs/noext", 10, 47, F::Live}, {"gone.txt", 1500, 48, F::Deleted},
      {"docs/old.doc", 2100, 49, F::Deleted},
  };
  const std::string image = Fixture(
      "fattree-case",
      FATTreeRecipe("-F 12 -n CASE", "1440K", entries, {"mdel -i \"$OUT\" ::/gone.txt ::/docs/old.doc"}));
  TFATTreeBuild B(Bytes(image));
  std::vector<std::string> folders;
  const auto tree = B.Tree(OnlyVolume(B), &folders);
  std::set<std::string> found(folders.begin(), folders.end());
  for (const auto& [path, file] : tree) found.insert(path);
  const std::set<std::string> expected = {"readme.txt", "lower.TXT", "UPPER.txt",  "PLAIN.TXT",   "Mixed.txt",
                                          "docs",       "docs/main.c", "docs/noext", "xone.txt", "docs/xld.doc"};
  EXPECT_EQ(found, expected);
  EXPECT_EQ(FlsPaths(image), expected);
  for (const auto& e : entries) {
    if (e.Size < 0) continue;
    const std::string shown = e.Fate == F::Live ? e.Path : (e.Path == "gone.txt" ? "xone.txt" : "docs/xld.doc");
    SCOPED_TRACE(shown);
    ASSERT_TRUE(tree.count(shown));
    EXPECT_TRUE(tree.at(shown).Bytes == FATTreeBytes(size_t(e.Size), e.Seed)) << "bytes differ";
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

// Deleted entries whose high cluster words were cleared, as Windows XP leaves them: the guess of the high word
// finds their clusters above the filler; without it they read the filler's clusters.
TEST(FATTree, FAT32DeletedEntriesWithoutHighWords) {
  KW_REQUIRE_TOOLS("mkfs.fat", "mcopy", "mmd", "mdel", "mdeltree", "python3");
  std::vector<Byte> img = Bytes(FATTreeImage(FATTreeKinds[2]));
  size_t cleared = 0;
  const Int64 sectors = Int64(img.size() / 512);
  for (size_t s = 0; s + 512 <= img.size(); s += 512) {
    if (!IsDirectorySector(img.data() + s, false, false, 512, sectors)) continue;
    for (size_t e = s; e < s + 512; e += 32)
      if (img[e] == 0xE5 && img[e + 11] != ATTR_LONG_NAME && GetLE16(img.data(), e + 20) != 0) {
        SetLE16(img.data(), e + 20, 0);
        ++cleared;
      }
  }
  EXPECT_EQ(cleared, 7u) << "five files and two folders";
  const auto entries = FATTreeEntries();
  for (bool xp : {false, true}) {
    SCOPED_TRACE(xp ? "high words guessed" : "high words not guessed");
    TFATTreeBuild B(img, xp);
    const auto tree = B.Tree(OnlyVolume(B));
    for (const auto& e : entries) {
      if (e.Size < 0 || e.Fate != F::Deleted) continue;
      SCOPED_TRACE(e.Path);
      const auto it = tree.find(ShownPath(entries, e));
      ASSERT_NE(it, tree.end());
      EXPECT_TRUE(it->second.Deleted);
      EXPECT_EQ(it->second.Bytes == FATTreeBytes(size_t(e.Size), e.Seed), xp);
    }
  }
}

namespace {

// C, A and B under the root, in that cluster order; then ".." of C names A, ".." of A names B and ".." of B
// names A: A and B make a circle that C hangs from.
const std::vector<TFATTreeEntry> FATCircleEntries = {
    {"C", -1, 0, F::Live},           {"A", -1, 0, F::Live},           {"B", -1, 0, F::Live},
    {"C/C.BIN", 1500, 31, F::Live}, {"A/A.BIN", 700, 32, F::Live}, {"B/B.BIN", 2600, 33, F::Live},
};
const char* const FATCircleEdit = R"SH(python3 - "$OUT" <<'PY'
import struct, sys
with open(sys.argv[1], 'r+b') as f:
    b = bytearray(f.read())
    bps, spc, res, nf, rootents = struct.unpack_from('<HBHBH', b, 11)
    spf = struct.unpack_from('<H', b, 22)[0]
    root = (res + nf * spf) * bps
    data = root + rootents * 32
    cl = {}
    for i in range(rootents):
        e = b[root + 32 * i: root + 32 * i + 32]
        if e[0] in (0, 0xE5) or e[11] != 0x10:
            continue
        cl[e[0:11].decode('latin1').strip()] = struct.unpack_from('<H', e, 26)[0]
    def dotdot(name, to):
        struct.pack_into('<H', b, data + (cl[name] - 2) * spc * bps + 32 + 26, cl[to])
    dotdot('C', 'A'); dotdot('A', 'B'); dotdot('B', 'A')
    f.seek(0)
    f.write(b)
PY)SH";

}  // namespace

// An ancestor chain that runs into a circle it is not part of ends: the circle is cut and every file is shown
// once, byte for byte.
TEST(FATTree, FolderCircleOfDotDotEntriesIsCut) {
  KW_REQUIRE_TOOLS("mkfs.fat", "mcopy", "mmd", "python3");
  const std::string recipe = FATTreeRecipe("-F 12 -n CIRCLE", "1440K", FATCircleEntries, {FATCircleEdit});
  TFATTreeBuild B(Bytes(Fixture("fattree-circle", recipe)));
  const auto tree = B.Tree(OnlyVolume(B));
  const struct {
    const char* Name;
    size_t Size;
    unsigned Seed;
  } files[] = {{"C.BIN", 1500, 31}, {"A.BIN", 700, 32}, {"B.BIN", 2600, 33}};
  for (const auto& f : files) {
    SCOPED_TRACE(f.Name);
    int found = 0;
    for (const auto& [path, file] : tree)
      if (path.size() >= std::strlen(f.Name) &&
          path.compare(path.size() - std::strlen(f.Name), std::string::npos, f.Name) == 0) {
        ++found;
        EXPECT_TRUE(file.Bytes == FATTreeBytes(f.Size, f.Seed)) << path;
      }
    EXPECT_EQ(found, 1);
  }
}

namespace {

std::string Md5(const std::string& Bytes) {
  const std::string path = std::string(KW_FIXTURE_DIR) + "/fattree-md5-" + std::to_string(getpid()) + ".bin";
  {
    std::ofstream out(path, std::ios::binary);
    out.write(Bytes.data(), std::streamsize(Bytes.size()));
  }
  std::string sum = ToolOut("md5sum " + Quote(path));
  std::remove(path.c_str());
  return sum.substr(0, 32);
}

struct TDFTTFile {
  const char* Path;  // as the builder names it: a deleted short name starts with x
  Int64 Size;
  bool Deleted;
  std::vector<std::string> Md5;  // the published values it may have; none: not published
  TFATDateTime Created{};         // checked when its year is set
};

struct TDFTTImage {
  const char* Archive;
  const char* Member;
  const char* RootName;  // after the partition number; not checked when none
  std::vector<TDFTTFile> Files;
  std::vector<std::string> Absent;
};

}  // namespace

// DFTT 5 (FAT12 floppy: two files and their times), 6 (FAT16 undelete: six deleted files in deleted folders,
// three of them fragmented, published with the sums a contiguous reading gives too) and 9 (FAT16 with a
// volume label entry in the root and one in a folder, both with clusters).
TEST(FATTree, DFTTImagesGiveThePublishedValues) {
  KW_REQUIRE_TOOLS("unzip", "md5sum");
  const TDFTTImage images[] = {
      {"5-fat-daylight.zip",
       "5-fat-daylight/daylight.dd",
       " FAT12",
       {{"winter.txt", 8, false, {}, {2004, 1, 1, 14, 0, 0}}, {"summer.txt", 8, false, {}, {2004, 6, 1, 15, 0, 0}}},
       {}},
      {"6-undel-fat.zip",
       "6-undel-fat/6-fat-undel.dd",
       " FAT16(FAT_REC_1)",
       {{"xing.dat", 780, true, {"59b20779f69ff9f0ac5fcd2c38835a79"}},
        {"xult1.dat", 3801, true, {"ffd27bd782bdce67750b6b9ee069d2ef"}},
        {"xir1/mult2.dat", 1715, true, {"59cf0e9cd107bc1e75afb7374f6e05bb"}},
        // The fragmented ones: frag2.dat's clusters and frag3.dat's are free from their first on, so they are
        // read as contiguous (the published sums of that reading); frag1.dat's second cluster then belongs to
        // frag2.dat, so it matches neither reading.
        {"xrag1.dat", 1584, true, {}},
        {"xrag2.dat", 3873, true, {"965370acfa85aa7e26ab04bbd45cdcae"}},
        {"xir1/dir2/frag3.dat", 2027, true, {"a7a14ac62f79fdea4056ed5e8bcf97ef"}}},
       {}},
      // The root directory's label entry owns clusters, which the directory-sector test refuses: the scan keeps
      // no root sector, so only the absence of the two label entries is checked.
      {"9-fat-label.zip", "9-fat-label/9-fat-label.dd", nullptr, {}, {"DIR1/FILE2.DLL", "dir1/FILE2.DLL", "LABEL2"}},
  };
  for (const auto& I : images) {
    SCOPED_TRACE(I.Archive);
    const auto path = UnpackedSample(std::string(KW_TESTDATA_DIR) + "/dftt/" + I.Archive, I.Member, KW_FIXTURE_DIR,
                                     std::string("dftt-") + I.Archive + ".dd");
    ASSERT_FALSE(path.empty());
    TFATTreeBuild B(Bytes(path.string()));
    TSR_FATVolume& V = OnlyVolume(B);
    if (I.RootName) EXPECT_EQ(Utf8(V.RootFolder()->GetName()), std::to_string(V.PartitionNumber()) + I.RootName);
    const auto tree = B.Tree(V);
    for (const auto& f : I.Files) {
      SCOPED_TRACE(f.Path);
      const auto it = tree.find(f.Path);
      ASSERT_NE(it, tree.end());
      EXPECT_EQ(it->second.Deleted, f.Deleted);
      if (f.Size) EXPECT_EQ(it->second.Size, f.Size);
      if (f.Created.Year) {
        const auto& d = it->second.Node->Data();
        TFATDateTime c = FATDateTimeToFields(d.CDate, d.CTime);
        c.Second = 0;
        EXPECT_EQ(c, f.Created);
      }
      if (!f.Md5.empty()) EXPECT_NE(std::find(f.Md5.begin(), f.Md5.end(), Md5(it->second.Bytes)), f.Md5.end());
    }
    for (const auto& a : I.Absent) EXPECT_EQ(tree.count(a), 0u) << a;
  }
}

namespace {

// Deleted files and a folder whose long names a lost first byte used to hide (short names of underscores, or
// without the leading dots and spaces), a live one beside them, and a deleted name whose entries' checksum was
// changed afterwards. The emoji is written into its entry after mtools, which keeps only the low 16 bits of a
// character outside the BMP (and finds the file by its short name); Name is what the tree shows.
struct TDeletedNameCase {
  const char* Path;
  const char* Name;
  bool Deleted;
};
const TDeletedNameCase FATDeletedNameCases[] = {
    {"удалённый файл.txt", "удалённый файл.txt", true},
    {"中文文件名.txt", "中文文件名.txt", true},
    {"한국어 파일.txt", "한국어 파일.txt", true},
    {"été à paris.txt", "été à paris.txt", true},
    {"café résumé.txt", "café résumé.txt", true},
    {"..dots..txt", "..dots..txt", true},
    {" . spaced.txt", " . spaced.txt", true},
    {"😀 smile.txt", "😀 smile.txt", true},
    {"Удалённая папка/внутри.txt", "Удалённая папка/внутри.txt", true},
    {"wrong checksum zebra.txt", "xRONGC~1.TXT", true},
    {"живой файл.txt", "живой файл.txt", false},
};

const char* const FATDeletedNamesEdit = R"SH(python3 - "$OUT" <<'PY'
import sys
b = bytearray(open(sys.argv[1], 'rb').read())
def text(at):
    return bytes(b[at + 1:at + 11] + b[at + 14:at + 26] + b[at + 28:at + 32]).decode('utf-16-le', 'replace')
def put(at, s):
    u = s.encode('utf-16-le')
    b[at + 1:at + 11], b[at + 14:at + 26], b[at + 28:at + 32] = u[0:10], u[10:22], u[22:26]
done = []
for at in range(0, len(b), 32):
    if b[at + 11] != 0x0F or b[at] != 0xE5:
        continue
    t = text(at)
    if t[1:].startswith(' smile.txt\0'):
        put(at, '\U0001F600 smile.txt\0')
        done.append('emoji')
    elif t.startswith('wrong checksu') or t.startswith('m zebra.txt\0'):
        b[at + 13] ^= 0x5A
        done.append('checksum')
assert sorted(done) == ['checksum', 'checksum', 'emoji'], done
open(sys.argv[1], 'wb').write(b)
PY)SH";

std::string FATDeletedNamesImage() {
  std::vector<TFATTreeEntry> entries = {{"Удалённая папка", -1, 0, F::Deleted}};
  std::string deletions;
  unsigned seed = 60;
  for (const auto& c : FATDeletedNameCases) {
    entries.push_back({c.Path, long(600 + 50 * seed), seed, c.Deleted ? F::Deleted : F::Live});
    ++seed;
    const std::string stored = std::string(c.Path) == "😀 smile.txt" ? "_SMILE~1.TXT" : c.Path;
    if (c.Deleted && stored.find('/') == std::string::npos) deletions += " \"::/" + stored + "\"";
  }
  return Fixture("fattree-deleted-names",
                 FATTreeRecipe("-F 32 -s 1 -n NAMES -i 20261225", "40M", entries,
                               {"mdel -i \"$OUT\"" + deletions, "mdeltree -i \"$OUT\" \"::/Удалённая папка\"",
                                FATDeletedNamesEdit}));
}

// Every file and folder below a volume's root by path, with its deleted mark.
void ShownNames(TST_Folder& F, const std::string& Prefix, std::map<std::string, bool>& Out) {
  for (Integer i = 0; i < F.ChildrensCount(); ++i) {
    if (auto* Sub = dynamic_cast<TST_Folder*>(F.Childrens(i))) {
      const std::string path = Prefix + Utf8(Sub->GetName());
      Out[path] = Sub->GetDeleted();
      ShownNames(*Sub, path + "/", Out);
    } else if (auto* File = dynamic_cast<TSL_FATFile*>(F.Childrens(i))) {
      Out[Prefix + Utf8(File->GetName())] = File->GetDeleted();
    }
  }
}

}  // namespace

// Deleted entries take their whole long names in both editions' trees (the scan's FAT folders of a disk, and
// the quick scan of a volume), as fls lists them, one of them cut by a cluster's end; a name whose checksum no
// guess of the lost byte makes keeps its short name; the bytes are the files'.
TEST(FATTree, DeletedEntriesTakeTheirLongNamesAsFlsGivesThem) {
  KW_REQUIRE_TOOLS("mkfs.fat", "mcopy", "mmd", "mdel", "mdeltree", "python3", "fls");
  const std::string image = FATDeletedNamesImage();
  const std::vector<Byte> img = Bytes(image);
  // Some deleted name runs over a cluster's end (one sector each): its entries end the sector.
  bool cut = false;
  for (size_t s = 0; s + 512 <= img.size() && !cut; s += 512)
    cut = IsDirectorySector(img.data() + s, false, false, 512, Int64(img.size() / 512)) && img[s + 480] == 0xE5 &&
          img[s + 480 + 11] == ATTR_LONG_NAME;
  EXPECT_TRUE(cut) << "the fixture should cut a deleted long name at a cluster's end";

  const auto fls = FlsDeletedFiles(image);
  TFATTreeBuild scanned(img);
  const auto tree = scanned.Tree(OnlyVolume(scanned));
  std::map<std::string, bool> disk, volume;
  ShownNames(*OnlyVolume(scanned).RootFolder(), "", disk);

  TImageDrive drive(image);
  ASSERT_GE(drive.Index, 0);
  TScanResult quick;
  bool cancelled = true;
  ASSERT_EQ(quick.QuickScanDrive(drive.Drives, drive.Id(), true, true, nullptr, nullptr, cancelled, {}, {}), qsdrOk);
  TPartitions partitions;
  partitions.SearchPartitions(&quick, TPartitionsOptions{}, nullptr, nullptr, {});
  ASSERT_TRUE(partitions.DoneQuickScan());
  if (auto* List = partitions.PartitionsList())
    for (Integer i = 0; i < List->ChildrensCount(); ++i) List->GetPartitions(i)->SetSelected(true);
  TFiles files;
  bool cancel = false;
  ASSERT_TRUE(files.ExtractFiles(drive.Drives, &quick, &partitions, true, true, false, false, 0, {}, cancel));
  ASSERT_EQ(files.Volumes().size(), 1u);
  ShownNames(*files.Volumes()[0]->RootFolder(), "", volume);

  unsigned seed = 60;
  for (const auto& c : FATDeletedNameCases) {
    SCOPED_TRACE(c.Name);
    const unsigned s = seed++;
    for (const auto* names : {&disk, &volume}) {
      SCOPED_TRACE(names == &disk ? "the disk's scan" : "the volume's quick scan");
      const auto it = names->find(c.Name);
      ASSERT_NE(it, names->end());
      EXPECT_EQ(it->second, c.Deleted);
    }
    // fls takes a deleted long name whatever its checksum: only there do the names differ.
    if (c.Deleted) EXPECT_TRUE(fls.count(c.Path)) << "fls names it otherwise";
    ASSERT_TRUE(tree.count(c.Name));
    EXPECT_TRUE(tree.at(c.Name).Bytes == FATTreeBytes(size_t(600 + 50 * s), s)) << "bytes differ";
  }
  EXPECT_TRUE(disk.count("Удалённая папка") && disk.at("Удалённая папка")) << "the deleted folder by its name";
  EXPECT_TRUE(volume.count("Удалённая папка") && volume.at("Удалённая папка"));
  EXPECT_EQ(fls.size(), std::size(FATDeletedNameCases) - 1);
}
