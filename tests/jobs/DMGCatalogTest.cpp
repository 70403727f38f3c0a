// The DMG catalog: names as HFS+ stores them, folders and valences, forks restarted, the writer's
// refusals, and catalogs large enough for index levels and map nodes, read back by The Sleuth Kit and
// 7-Zip.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>

#include "engine/hfs/structures/KWHFSUnicode.h"
#include "engine/jobs/KWDMGWriter.h"
#include "tests/common/Files.h"
#include "tests/common/Require.h"
#include "tests/common/Shell.h"
#include "tests/common/Text.h"
#include "tests/jobs/DMGTestSupport.h"

using namespace kw;
using namespace dmgtest;
namespace fs = std::filesystem;
using kwtest::Quote;

namespace {

std::set<std::string> FlsPaths(const fs::path& Image) {
  std::set<std::string> paths;
  int st = -1;
  std::istringstream out(kwtest::ShellOut("fls -r -p -o 64 " + Quote(Image.string()), &st));
  EXPECT_EQ(st, 0);
  for (std::string line; std::getline(out, line);) {
    const size_t tab = line.find('\t');
    if (tab != std::string::npos && line[tab + 1] != '$') paths.insert(line.substr(tab + 1));
  }
  return paths;
}

// "N files, M folders" of 7-Zip's listing.
std::string SevenZipSummary(const fs::path& Image) {
  int st = -1;
  const std::string out = kwtest::ShellOut("7z l " + Quote(Image.string()), &st);
  EXPECT_EQ(st, 0) << out;
  const size_t at = out.rfind(" files, ");
  if (at == std::string::npos) return out;
  const size_t from = out.find_last_of(' ', out.find_last_not_of(' ', at - 1)) + 1;
  return out.substr(from, out.find('\n', at) - from);
}

TEST(DMGCatalog, NamesAreDecomposedAndCut) {
  KW_REQUIRE_TOOLS("fls", "7z");
  kwtest::TempDir dir("kw-dmg");
  const fs::path image = dir.Path() / "names.dmg";
  std::u16string longName;
  for (int i = 0; i < 300; ++i) longName.push_back(char16_t(u'a' + i % 26));
  const std::u16string accented[] = {u"caf\u00E9.txt", u"\u00C5ngstr\u00F6m", u"na\u00EFve.doc"};
  {
    TDMGWriter w(image.string(), "Names");
    ASSERT_EQ(WriteFork(w, longName, fkData, Content(10, 1)), 10);
    for (const auto& name : accented) ASSERT_EQ(WriteFork(w, name, fkData, Content(5, 2)), 5);
    ASSERT_TRUE(w.CreateFolder(u"R\u00E9sum\u00E9s"));
    // Looked up again precomposed, in another case, or already decomposed: the same entries.
    Int64 size = -1;
    EXPECT_TRUE(w.FileExistsEx(u"CAF\u00C9.TXT", size));
    EXPECT_EQ(size, 5);
    EXPECT_TRUE(w.FileExistsEx(u"cafe\u0301.txt", size));
    EXPECT_TRUE(w.FolderExists(u"r\u00C9SUM\u00C9S"));
    EXPECT_TRUE(w.SetCurrentFolder(u"R\u00E9sum\u00E9s"));
    EXPECT_TRUE(w.SetCurrentFolder(u".."));
    // The 300-unit name is found by its first 255 units.
    EXPECT_TRUE(w.FileExistsEx(longName.substr(0, 255) + u"xyz", size));
    EXPECT_EQ(size, 10);
    w.Finalize();
  }
  const TImage img(image);
  const TRecord* cut = img.Find(2, longName.substr(0, 255));
  ASSERT_NE(cut, nullptr);
  EXPECT_EQ(cut->KeyLength, 516);
  const TRecord* thread = img.Thread(RecordID(*cut));
  ASSERT_NE(thread, nullptr);
  EXPECT_EQ(Be16(&thread->Data[8]), 255);
  for (const auto& name : accented) EXPECT_NE(img.Find(2, HFSPlusDecompose(name)), nullptr) << kwtest::Utf8(name);
  EXPECT_EQ(img.Find(2, accented[0]), nullptr) << "stored precomposed";

  std::set<std::string> expected = {kwtest::Utf8(longName.substr(0, 255)), "Re\u0301sume\u0301s"};
  for (const auto& name : accented) expected.insert(kwtest::Utf8(HFSPlusDecompose(name)));
  EXPECT_EQ(FlsPaths(image), expected);
  EXPECT_EQ(SevenZipSummary(image), "4 files, 2 folders");
}

TEST(DMGCatalog, FoldersValencesAndRefusals) {
  kwtest::TempDir dir("kw-dmg");
  const fs::path image = dir.Path() / "folders.dmg";
  {
    TDMGWriter w(image.string(), "Folders");
    EXPECT_FALSE(w.CreateFolder(u""));
    EXPECT_FALSE(w.SetCurrentFolder(u""));
    EXPECT_TRUE(w.SetCurrentFolder(u"."));
    EXPECT_TRUE(w.SetCurrentFolder(u".."));
    EXPECT_EQ(w.CurrentFolderID(), kHFSRootFolderID) << "the root stays current";
    EXPECT_FALSE(w.SetCurrentFolder(u"missing"));
    ASSERT_TRUE(w.CreateFolder(u"kept"));
    ASSERT_TRUE(w.CreateFolder(u"kept")) << "an existing folder is fine";
    ASSERT_TRUE(w.CreateFolder(u"empty"));
    ASSERT_TRUE(w.CreateFolder(u"gone"));
    ASSERT_TRUE(w.SetCurrentFolder(u"kept"));
    const Cardinal kept = w.CurrentFolderID();
    ASSERT_EQ(WriteFork(w, u"a.txt", fkData, Content(3, 1)), 3);
    ASSERT_TRUE(w.CreateFolder(u"inner"));
    ASSERT_TRUE(w.SetCurrentFolder(u"inner"));
    ASSERT_TRUE(w.SetCurrentFolder(u".."));
    EXPECT_EQ(w.CurrentFolderID(), kept);
    ASSERT_TRUE(w.SetCurrentFolder(u".."));
    EXPECT_FALSE(w.RemoveFolder(u"kept")) << "a folder that received a file stays";
    EXPECT_FALSE(w.RemoveFolder(u"missing"));
    EXPECT_TRUE(w.RemoveFolder(u"gone"));
    EXPECT_FALSE(w.FolderExists(u"gone"));
    EXPECT_EQ(w.Catalog().TotalFoldersCount(), 3);

    // A folder's name is no file's; one fork at a time; the fork streams only write.
    try {
      w.CreateFileStream(u"kept", fkData, 0, 0);
      ADD_FAILURE() << "a file over a folder";
    } catch (const EFCreateError& e) {
      EXPECT_STREQ(e.what(), "Cannot create file \"kept\"");
    }
    {
      auto open = w.CreateFileStream(u"b.txt", fkData, 0, 0);
      try {
        w.CreateFileStream(u"c.txt", fkData, 0, 0);
        ADD_FAILURE() << "a second open fork";
      } catch (const EFCreateError& e) {
        EXPECT_STREQ(e.what(), "Too many streams opened");
      }
      char byte = 0;
      EXPECT_THROW(open->Read64(&byte, 1), EStreamError);
      try {
        open->Seek64(0, soFromBeginning);
        ADD_FAILURE() << "a seek";
      } catch (const EStreamError& e) {
        EXPECT_STREQ(e.what(), "Invalid operation on write-only stream");
      }
    }
    EXPECT_EQ(WriteFork(w, u"c.txt", fkData, Content(1, 1)), 1) << "the next fork after the first closed";
    w.Finalize();
  }
  const TImage img(image);
  EXPECT_EQ(img.VH32(32), 3u);  // a.txt, b.txt, c.txt
  EXPECT_EQ(img.VH32(36), 3u);  // kept, empty, inner
  const TRecord* root = img.Find(1, u"Folders");
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(Be32(&root->Data[4]), 4u);  // kept, empty, b.txt, c.txt
  const TRecord* kept = img.Find(2, u"kept");
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(Be32(&kept->Data[4]), 2u);
  EXPECT_EQ(Be16(&kept->Data[42]), 0x41FF);
  EXPECT_EQ(img.Find(2, u"gone"), nullptr);
  const TRecord* thread = img.Thread(RecordID(*kept));
  ASSERT_NE(thread, nullptr);
  EXPECT_EQ(thread->Type, 3);
  EXPECT_EQ(Be32(&thread->Data[4]), 2u);
  EXPECT_EQ(img.LeafRecords, img.Records.size());
  EXPECT_EQ(img.Records.size(), 2u + 2 * 6);  // root and its thread, three files and three folders
}

TEST(DMGCatalog, ForksRestartInPlaceOrMoveOn) {
  kwtest::TempDir dir("kw-dmg");
  const fs::path image = dir.Path() / "forks.dmg";
  const THFSCommonInfo info{0x12345678, 0x23456789, 0xFFFF, 0xFFFF};
  {
    TDMGWriter w(image.string(), "Forks");
    ASSERT_EQ(WriteFork(w, u"same.bin", fkData, Content(5000, 1)), 5000);
    // Written again at once: the same blocks.
    ASSERT_EQ(WriteFork(w, u"same.bin", fkData, Content(700, 2)), 700);
    ASSERT_EQ(WriteFork(w, u"moved.bin", fkData, Content(2000, 3)), 2000);
    ASSERT_EQ(WriteFork(w, u"other.bin", fkData, Content(100, 4)), 100);
    // Written again after another file: the old blocks stay behind, the fork moves to the end.
    ASSERT_EQ(WriteFork(w, u"moved.bin", fkData, Content(1500, 5), 65536, 0, 0, &info), 1500);
    ASSERT_EQ(WriteFork(w, u"moved.bin", fkResource, Content(10, 6)), 10);
    w.Finalize();
  }
  const TImage img(image);
  const TRecord* same = img.Find(2, u"same.bin");
  const TRecord* moved = img.Find(2, u"moved.bin");
  const TRecord* other = img.Find(2, u"other.bin");
  ASSERT_TRUE(same && moved && other);
  const TFork s = ForkAt(&same->Data[88]), m = ForkAt(&moved->Data[88]), o = ForkAt(&other->Data[88]);
  const TFork r = ForkAt(&moved->Data[168]);
  EXPECT_EQ(s.Start, 3u);
  EXPECT_EQ(s.Size, 700u);
  EXPECT_EQ(s.Count, 2u);
  EXPECT_EQ(o.Start, 3u + 2 + 4) << "moved.bin's first fork took blocks 5-8";
  EXPECT_EQ(m.Start, o.Start + 1);
  EXPECT_EQ(m.Count, 3u);
  EXPECT_EQ(r.Start, m.Start + 3);
  EXPECT_EQ(r.Size, 10u);
  EXPECT_EQ(img.Catalog.Start, r.Start + 1);
  const std::vector<uint8_t> bytes(img.Block(m.Start), img.Block(m.Start) + 1500);
  EXPECT_EQ(bytes, Content(1500, 5));
  // Dates and the Finder flags the writer keeps from the caller.
  EXPECT_EQ(Be32(&moved->Data[12]), 0x12345678u);
  EXPECT_EQ(Be32(&moved->Data[16]), 0x23456789u);
  EXPECT_EQ(Be16(&moved->Data[56]), 0x040E);
  EXPECT_EQ(Be16(&moved->Data[72]), 0x8100);
  EXPECT_EQ(Be16(&same->Data[72]), 0x8000);
  EXPECT_EQ(Be16(&same->Data[42]), 0x81FF);
  EXPECT_NE(Be32(&same->Data[12]), 0u);
  EXPECT_EQ(Be32(&same->Data[12]), Be32(&same->Data[16]));
  EXPECT_EQ(img.VH32(32), 3u);
}

// Thousands of files: several leaf nodes, index levels and the records in key order.
TEST(DMGCatalog, ThousandsOfFilesBuildIndexLevels) {
  KW_REQUIRE_TOOLS("fls", "tsk_recover", "7z");
  kwtest::TempDir dir("kw-dmg");
  const fs::path image = dir.Path() / "many.dmg";
  constexpr int kFiles = 3000;
  std::map<std::string, std::vector<uint8_t>> tree;
  Int64 estimate = 0;
  {
    TDMGWriter w(image.string(), "Many");
    for (int f = 0; f < 3; ++f) {
      const std::string folder = "folder" + std::to_string(f);
      ASSERT_TRUE(w.CreateFolder(W(folder)));
      ASSERT_TRUE(w.SetCurrentFolder(W(folder)));
      for (int i = f; i < kFiles; i += 3) {
        // Long names make few records per node, so the tree grows tall.
        const std::string name = "n" + std::to_string(i) + "_" + std::string(150, char('a' + i % 26));
        std::vector<uint8_t> data = Content(size_t(i % 7 == 0 ? 1500 : i % 300), uint32_t(i));
        if (i == kFiles - 1) estimate = w.EstimateSize(Int64(data.size()));
        ASSERT_EQ(WriteFork(w, W(name), fkData, data), Int64(data.size()));
        tree[folder + "/" + name] = std::move(data);
      }
      ASSERT_TRUE(w.SetCurrentFolder(u".."));
    }
    w.Finalize();
  }
  EXPECT_LE(Int64(fs::file_size(image)), estimate) << "the estimate before the last file";
  const TImage img(image);
  EXPECT_GE(img.Depth, 3);
  EXPECT_GT(img.Leaves.size(), 100u);
  EXPECT_EQ(img.LeafRecords, 2u + 2 * (kFiles + 3));
  EXPECT_EQ(img.Records.size(), img.LeafRecords);
  EXPECT_EQ(img.Leaves.front(), img.FirstLeaf);
  EXPECT_EQ(img.Leaves.back(), img.LastLeaf);
  EXPECT_EQ(img.Info(img.Root).Height, img.Depth);
  // Leaves chain both ways; keys ascend by parent first, thread keys first within a parent.
  for (size_t i = 1; i < img.Leaves.size(); ++i) EXPECT_EQ(img.Info(img.Leaves[i]).BLink, img.Leaves[i - 1]);
  for (size_t i = 1; i < img.Records.size(); ++i) {
    const TRecord &a = img.Records[i - 1], &b = img.Records[i];
    ASSERT_TRUE(a.Parent < b.Parent ||
                (a.Parent == b.Parent && HFSPlusCompareStrings(a.Name, b.Name) < 0))
        << "record " << i;
  }
  // Thread keys sort by their own CNID as parent: the thread of CNID 17 follows every record inside
  // folder 16.
  auto position = [&](uint32_t parent, const std::u16string& name) {
    for (size_t i = 0; i < img.Records.size(); ++i)
      if (img.Records[i].Parent == parent && img.Records[i].Name == name) return i;
    return img.Records.size();
  };
  EXPECT_GT(position(17, u""), position(16, W("n2997_" + std::string(150, char('a' + 2997 % 26)))));

  int st = -1;
  const std::string out = (dir.Path() / "recovered").string();
  const std::string summary = kwtest::ShellOut("tsk_recover -a -o 64 " + Quote(image.string()) + " " + Quote(out), &st);
  ASSERT_EQ(st, 0) << summary;
  size_t compared = 0;
  for (const auto& [path, data] : tree) {
    ASSERT_EQ(kwtest::ReadFile(fs::path(out) / path), data) << path;
    ++compared;
  }
  EXPECT_EQ(compared, size_t(kFiles));
  EXPECT_EQ(FlsPaths(image).size(), size_t(kFiles + 3));
  EXPECT_EQ(SevenZipSummary(image), std::to_string(kFiles) + " files, 4 folders");
}

// Names whose order depends on case folding, ignorable characters and code units above ASCII, among
// enough others for index levels: The Sleuth Kit looks each file up through the index by its own
// comparison and finds every one.
TEST(DMGCatalog, SleuthKitFindsNamesInTheCatalogOrder) {
  KW_REQUIRE_TOOLS("fls", "icat");
  kwtest::TempDir dir("kw-dmg");
  const fs::path image = dir.Path() / "order.dmg";
  const std::u16string tricky[] = {u"a", u"B", u"c", u"_x", u"~x", u"Zeta", u"zz", u"\u00E9t\u00E9", u"\u00C9T\u00C9X",
                                   u"\u03A3\u03BF\u03C6\u03AF\u03B1", u"\u03C3\u03C3", u"\uFF21\uFF22", u"\uFF43",
                                   u"x\u200Dy", u"xz", u"1", u"10", u"9", u"\u4E2D\u6587", u"\U0001F600.png"};
  std::map<std::string, std::vector<uint8_t>> expected;
  {
    TDMGWriter w(image.string(), "Order");
    ASSERT_TRUE(w.CreateFolder(u"mixed"));
    ASSERT_TRUE(w.SetCurrentFolder(u"mixed"));
    uint32_t seed = 0;
    for (const auto& name : tricky) {
      expected["mixed/" + kwtest::Utf8(HFSPlusDecompose(name))] = Content(50, ++seed);
      ASSERT_EQ(WriteFork(w, name, fkData, Content(50, seed)), 50) << kwtest::Utf8(name);
    }
    for (int i = 0; i < 400; ++i) {
      const std::string name = "filler" + std::to_string(i) + std::string(100, 'f');
      expected["mixed/" + name] = Content(20, ++seed);
      ASSERT_EQ(WriteFork(w, W(name), fkData, Content(20, seed)), 20);
    }
    w.Finalize();
  }
  EXPECT_GE(TImage(image).Depth, 2);
  int st = -1;
  std::istringstream out(kwtest::ShellOut("fls -r -p -o 64 " + Quote(image.string()), &st));
  ASSERT_EQ(st, 0);
  size_t found = 0;
  for (std::string line; std::getline(out, line);) {
    const size_t tab = line.find('\t');
    if (tab == std::string::npos || line.compare(0, 4, "r/r ") != 0 || line[tab + 1] == '$') continue;
    const std::string path = line.substr(tab + 1);
    ASSERT_TRUE(expected.count(path)) << path;
    // Each tricky name and every tenth filler, spread over all leaves, is looked up by its number.
    if (path.compare(0, 12, "mixed/filler") != 0 || found % 10 == 0) {
      const std::string data =
          kwtest::ShellOut("icat -o 64 " + Quote(image.string()) + " " + line.substr(4, tab - 5), &st);
      EXPECT_EQ(st, 0) << path;
      EXPECT_EQ(std::vector<uint8_t>(data.begin(), data.end()), expected[path]) << path;
    }
    ++found;
  }
  EXPECT_EQ(found, expected.size());
}

// Past 30,720 nodes the header's map is full and map nodes follow the tree.
TEST(DMGCatalog, LargeCatalogGetsMapNodes) {
  KW_REQUIRE_TOOLS("7z");
  kwtest::TempDir dir("kw-dmg");
  const fs::path image = dir.Path() / "huge.dmg";
  constexpr int kFiles = 90000;
  {
    TDMGWriter w(image.string(), "Huge");
    for (int i = 0; i < kFiles; ++i) {
      std::u16string name = W(std::to_string(i) + "_");
      name.resize(255, u'x');
      auto s = w.CreateFileStream(name, fkData, 0, 0);
    }
    w.Finalize();
  }
  const TImage img(image);
  ASSERT_GT(img.NodesCount, 30720u);
  EXPECT_EQ(img.Catalog.Size, uint64_t(img.NodesCount) * 4096);
  const uint8_t* header = img.CatalogNode(0);
  for (int i = 0; i < 3840; ++i) ASSERT_EQ(header[248 + i], 0xFF) << "header map byte " << i;
  // Follow the map chain from the header and count the bits it marks.
  uint64_t bits = 30720;
  uint32_t previous = 0, mapNodes = 0;
  for (uint32_t n = Be32(header); n != 0; n = img.Info(n).FLink) {
    const TNodeInfo info = img.Info(n);
    ASSERT_EQ(info.Kind, 2) << "node " << n;
    EXPECT_EQ(info.BLink, previous);
    EXPECT_EQ(info.Records, 1);
    const uint8_t* p = img.CatalogNode(n);
    EXPECT_EQ(Be16(p + 4094), 14);
    EXPECT_EQ(Be16(p + 4092), 4090);
    for (int i = 0; i < 4076; ++i)
      for (int b = 7; b >= 0; --b) bits += (p[14 + i] >> b) & 1;
    previous = n;
    ++mapNodes;
  }
  EXPECT_GE(mapNodes, 1u);
  EXPECT_EQ(bits, img.NodesCount);
  EXPECT_EQ(previous, img.NodesCount - 1) << "the map nodes come last";
  EXPECT_EQ(img.Info(img.Root).Height, img.Depth);
  EXPECT_EQ(img.Records.size(), size_t(2 + 2 * kFiles));
  EXPECT_EQ(SevenZipSummary(image), std::to_string(kFiles) + " files, 1 folders");
}

}  // namespace
