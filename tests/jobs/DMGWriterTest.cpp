// DMG images written by the writer and read back by independent readers: The Sleuth Kit (mmls, fsstat,
// fls, icat, tsk_recover) and 7-Zip, beside a reading of the bytes by the published layout.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <map>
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

// Path inside the volume (UTF-8, "/"-separated) -> content of the data fork.
using TTree = std::map<std::string, std::vector<uint8_t>>;

// fls -r -p: path -> inode, the volume's own metadata files left out.
std::map<std::string, std::string> FlsFiles(const fs::path& Image, int* Status) {
  return dmgtest::FlsFileInodes(kwtest::ShellOut("fls -r -p -o 64 " + Quote(Image.string()), Status));
}

std::vector<uint8_t> Icat(const fs::path& Image, const std::string& Address, int* Status) {
  const std::string out = kwtest::ShellOut("icat -o 64 " + Quote(Image.string()) + " " + Address, Status);
  return std::vector<uint8_t>(out.begin(), out.end());
}

// Extracts the image with 7-Zip; answers the folder of the volume's root.
fs::path SevenZipExtract(const fs::path& Image, const fs::path& Dir, const std::string& VolumeName,
                         std::string& Error) {
  const std::string cmd = "7z x -y -o" + Quote(Dir.string()) + " " + Quote(Image.string());
  const kwtest::TShellResult r = kwtest::ShellRun(cmd);
  if (r.Status != 0) Error = kwtest::FailureText(cmd, r);
  return Dir / VolumeName;
}

TEST(DMGWriter, EmptyImageHasTheFixedLayout) {
  KW_REQUIRE_TOOLS("mmls", "fsstat", "7z");
  kwtest::TempDir dir("kw-dmg");
  const fs::path image = dir.Path() / "empty.dmg";
  {
    TDMGWriter w(image.string(), "Recovered Files");
    w.Finalize();
  }
  const TImage img(image);
  ASSERT_TRUE(img.Valid());
  EXPECT_EQ(img.Bytes.size(), 52224u);
  const uint8_t* b = img.Bytes.data();
  // Driver descriptor and the two map entries.
  EXPECT_EQ(Be16(b), 0x4552);
  EXPECT_EQ(Be16(b + 2), 512);
  EXPECT_EQ(Be32(b + 4), 102u);
  const struct {
    size_t At;
    uint32_t Start, Count, Status;
    const char *Name, *Type, *Signature;
  } entries[] = {{512, 1, 63, 3, "Apple", "Apple_partition_map", "\0\0\0\0"},
                 {1024, 64, 38, 0x40000013, "Apple_HFS_Untitled1", "Apple_HFS", "goon"}};
  for (const auto& e : entries) {
    SCOPED_TRACE(e.Name);
    const uint8_t* p = b + e.At;
    EXPECT_EQ(Be16(p), 0x504D);
    EXPECT_EQ(Be32(p + 4), 2u);
    EXPECT_EQ(Be32(p + 8), e.Start);
    EXPECT_EQ(Be32(p + 12), e.Count);
    EXPECT_STREQ(reinterpret_cast<const char*>(p + 16), e.Name);
    EXPECT_STREQ(reinterpret_cast<const char*>(p + 48), e.Type);
    EXPECT_EQ(Be32(p + 84), e.Count);
    EXPECT_EQ(Be32(p + 88), e.Status);
    EXPECT_EQ(std::memcmp(p + 136, e.Signature, 4), 0);
  }
  for (size_t at = 3 * 512; at < 66 * 512; ++at) ASSERT_EQ(b[at], 0) << "byte " << at;
  // Volume header.
  EXPECT_EQ(Be16(img.VH), 0x482B);
  EXPECT_EQ(Be16(img.VH + 2), 4);
  EXPECT_EQ(img.VH32(4), 0x8180u);
  EXPECT_EQ(std::memcmp(img.VH + 8, "10.0", 4), 0);
  EXPECT_EQ(img.VH32(32), 0u);   // files
  EXPECT_EQ(img.VH32(36), 0u);   // folders
  EXPECT_EQ(img.VH32(40), 512u);
  EXPECT_EQ(img.VH32(44), 38u);
  EXPECT_EQ(img.VH32(48), 0u);
  EXPECT_EQ(img.VH32(64), 16u);  // next CNID
  EXPECT_EQ(Be64(img.VH + 72), 1u);
  EXPECT_EQ(img.Catalog.Size, 8192u);
  EXPECT_EQ(img.Catalog.Start, 3u);
  EXPECT_EQ(img.Catalog.Count, 16u);
  EXPECT_EQ(img.Extents.Size, 8192u);
  EXPECT_EQ(img.Extents.Start, 19u);
  EXPECT_EQ(img.Allocation.Size, 512u);
  EXPECT_EQ(img.Allocation.Start, 35u);
  // The bitmap marks all 38 blocks used and nothing past them.
  const uint8_t* bitmap = img.Block(35);
  ASSERT_NE(bitmap, nullptr);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(bitmap[i], 0xFF);
  EXPECT_EQ(bitmap[4], 0xFC);
  for (int i = 5; i < 512; ++i) ASSERT_EQ(bitmap[i], 0);
  // Catalog: two records in one leaf.
  EXPECT_EQ(img.NodesCount, 2u);
  EXPECT_EQ(img.Depth, 1);
  EXPECT_EQ(img.Root, 1u);
  EXPECT_EQ(img.FirstLeaf, 1u);
  EXPECT_EQ(img.LastLeaf, 1u);
  EXPECT_EQ(img.LeafRecords, 2u);
  EXPECT_EQ(img.NodeSize, 4096);
  EXPECT_EQ(img.MaxKeyLength, 516);
  EXPECT_EQ(img.CompareType, 0xCF);
  EXPECT_EQ(img.Attributes, 6u);
  EXPECT_EQ(img.CatalogNode(0)[248], 0xC0);
  ASSERT_EQ(img.Records.size(), 2u);
  EXPECT_EQ(img.Records[0].Parent, 1u);
  EXPECT_EQ(kwtest::Utf8(img.Records[0].Name), "Recovered Files");
  EXPECT_EQ(img.Records[1].Type, 3);
  // Extents overflow file: an empty B-tree's header node.
  const uint8_t* x = img.Block(19);
  EXPECT_EQ(x[8], 1);
  EXPECT_EQ(Be16(x + 10), 3);
  EXPECT_EQ(Be16(x + 32), 4096);
  EXPECT_EQ(Be16(x + 34), 10);
  EXPECT_EQ(Be32(x + 36), 2u);
  EXPECT_EQ(Be32(x + 40), 1u);
  EXPECT_EQ(Be32(x + 46), 0x003E6000u);
  EXPECT_EQ(Be32(x + 52), 2u);
  EXPECT_EQ(x[248], 0x80);
  const uint8_t* xo = img.Block(26);
  EXPECT_EQ(Be16(xo + 510), 14);
  EXPECT_EQ(Be16(xo + 508), 120);
  EXPECT_EQ(Be16(xo + 506), 248);
  EXPECT_EQ(Be16(xo + 504), 4088);
  // The alternate volume header sits 1024 bytes before the volume's end, a zero block after it.
  EXPECT_EQ(std::memcmp(img.Block(36), img.VH, 512), 0);
  const uint8_t* last = img.Block(37);
  EXPECT_TRUE(std::all_of(last, last + 512, [](uint8_t c) { return c == 0; }));

  int st = -1;
  const std::string mmls = kwtest::ShellOut("mmls " + Quote(image.string()), &st);
  EXPECT_EQ(st, 0) << mmls;
  EXPECT_NE(mmls.find("MAC Partition Map"), std::string::npos) << mmls;
  EXPECT_NE(mmls.find("0000000001   0000000063   0000000063   Apple_partition_map"), std::string::npos) << mmls;
  EXPECT_NE(mmls.find("0000000064   0000000101   0000000038   Apple_HFS"), std::string::npos) << mmls;
  const std::string fsstat = kwtest::ShellOut("fsstat -o 64 " + Quote(image.string()), &st);
  EXPECT_EQ(st, 0) << fsstat;
  EXPECT_NE(fsstat.find("File System Type: HFS+"), std::string::npos) << fsstat;
  EXPECT_NE(fsstat.find("Volume Name: Recovered Files"), std::string::npos) << fsstat;
  const std::string sz = kwtest::ShellOut("7z l " + Quote(image.string()), &st);
  EXPECT_NE(sz.find("Type = HFS"), std::string::npos) << sz;
  EXPECT_NE(sz.find("0 files, 1 folders"), std::string::npos) << sz;
}

// A tree of folders and files of awkward sizes, one with a resource fork and Finder data.
class DMGTree : public ::testing::Test {
protected:
  void Write(const fs::path& Image) {
    const size_t sizes[] = {0, 1, 511, 512, 513, 65536 + 7, 300000};
    TDMGWriter w(Image.string(), "Recovered Files");
    const char* folders[] = {"docs", "docs/deep", "docs/deep/deeper", "pictures"};
    uint32_t seed = 1;
    for (const char* folder : folders) {
      const std::string path = folder;
      size_t depth = 0;
      for (size_t at = 0, next; at <= path.size(); at = next + 1) {
        next = path.find('/', at);
        if (next == std::string::npos) next = path.size();
        const std::u16string part = W(path.substr(at, next - at));
        ASSERT_TRUE(w.CreateFolder(part));
        ASSERT_TRUE(w.SetCurrentFolder(part));
        ++depth;
      }
      for (size_t size : sizes) {
        const std::string name = "file" + std::to_string(size) + ".bin";
        Tree[path + "/" + name] = Content(size, seed++);
        ASSERT_EQ(WriteFork(w, W(name), fkData, Tree[path + "/" + name], 4000), int64_t(size));
      }
      while (depth--) ASSERT_TRUE(w.SetCurrentFolder(u".."));
    }
    Tree["top.txt"] = Content(1000, seed++);
    ASSERT_EQ(WriteFork(w, u"top.txt", fkData, Tree["top.txt"]), 1000);
    Resource = Content(777, seed++);
    ASSERT_EQ(WriteFork(w, u"top.txt", fkResource, Resource, 65536, 0x74747874 /*creator ttxt*/, 0x54455854 /*type TEXT*/), 777);
    Estimate = w.EstimateSize(0);
    w.Finalize();
    const auto first = kwtest::ReadFile(Image);
    w.Finalize();
    EXPECT_EQ(kwtest::ReadFile(Image), first) << "a second Finalize wrote";
  }

  TTree Tree;
  std::vector<uint8_t> Resource;
  int64_t Estimate = 0;
};

TEST_F(DMGTree, SleuthKitListsAndReturnsEveryFile) {
  KW_REQUIRE_TOOLS("fls", "icat", "fsstat");
  kwtest::TempDir dir("kw-dmg");
  const fs::path image = dir.Path() / "tree.dmg";
  ASSERT_NO_FATAL_FAILURE(Write(image));
  EXPECT_LE(int64_t(fs::file_size(image)), Estimate);

  int st = -1;
  const auto listed = FlsFiles(image, &st);
  ASSERT_EQ(st, 0);
  std::vector<std::string> names, expected;
  for (const auto& [path, inode] : listed) names.push_back(path);
  for (const auto& [path, data] : Tree) expected.push_back(path);
  EXPECT_EQ(names, expected);
  for (const auto& [path, inode] : listed) {
    SCOPED_TRACE(path);
    EXPECT_EQ(Icat(image, inode, &st), Tree[path]);
    EXPECT_EQ(st, 0);
  }
  EXPECT_EQ(Icat(image, listed.at("top.txt") + "-4353", &st), Resource);

  const std::string fsstat = kwtest::ShellOut("fsstat -o 64 " + Quote(image.string()), &st);
  EXPECT_NE(fsstat.find("Number of files: 29"), std::string::npos) << fsstat;
  EXPECT_NE(fsstat.find("Number of folders: 4"), std::string::npos) << fsstat;

  // Each fork starts on the block after the previous one: a 1-byte fork holds a whole block.
  const TImage img(image);
  const TRecord* docs = img.Find(2, u"docs");
  ASSERT_NE(docs, nullptr);
  const TRecord* empty = img.Find(RecordID(*docs), u"file0.bin");
  const TRecord* one = img.Find(RecordID(*docs), u"file1.bin");
  const TRecord* next = img.Find(RecordID(*docs), u"file511.bin");
  ASSERT_TRUE(empty && one && next);
  const TFork f1 = ForkAt(&one->Data[88]), f511 = ForkAt(&next->Data[88]);
  EXPECT_EQ(ForkAt(&empty->Data[88]).Count, 0u);
  EXPECT_EQ(f1.Size, 1u);
  EXPECT_EQ(f1.Count, 1u);
  EXPECT_EQ(f511.Start, f1.Start + 1);
  EXPECT_EQ(Be32(&docs->Data[4]), 8u);  // valence: seven files and a folder
  // Type, creator and the resource fork of the last file.
  const TRecord* top = img.Find(2, u"top.txt");
  ASSERT_NE(top, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&top->Data[48]), 8), "TEXTttxt");
  EXPECT_EQ(ForkAt(&top->Data[168]).Size, 777u);
  EXPECT_EQ(Be16(&top->Data[2]), 0x0002);
}

TEST_F(DMGTree, SevenZipExtractsTheSameTree) {
  KW_REQUIRE_TOOLS("7z");
  kwtest::TempDir dir("kw-dmg");
  const fs::path image = dir.Path() / "tree.dmg";
  ASSERT_NO_FATAL_FAILURE(Write(image));
  std::string error;
  const fs::path root = SevenZipExtract(image, dir.Path() / "out", "Recovered Files", error);
  ASSERT_TRUE(error.empty()) << error;
  TTree found;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) found[fs::relative(e.path(), root).string()] = kwtest::ReadFile(e.path());
  ASSERT_TRUE(found.count("top.txt:rsrc"));
  EXPECT_EQ(found["top.txt:rsrc"], Resource);
  found.erase("top.txt:rsrc");
  EXPECT_EQ(found.size(), Tree.size());
  EXPECT_TRUE(found == Tree);
}

// A fork rewritten in place shorter than before: the image still ends where its volume ends.
TEST(DMGWriter, ImageEndsWithItsVolume) {
  kwtest::TempDir dir("kw-dmg");
  const fs::path image = dir.Path() / "rewritten.dmg";
  {
    TDMGWriter w(image.string(), "Rewritten");
    ASSERT_EQ(WriteFork(w, u"big.bin", fkData, Content(200000, 1)), 200000);
    ASSERT_EQ(WriteFork(w, u"big.bin", fkData, Content(1, 2)), 1);
    w.Finalize();
  }
  const TImage img(image);
  EXPECT_EQ(img.Bytes.size(), size_t(Be32(&img.Bytes[4])) * 512);
  EXPECT_EQ(img.Bytes.size(), (64 + size_t(img.VH32(44))) * 512);
  EXPECT_EQ(std::memcmp(img.Block(img.VH32(44) - 2), img.VH, 512), 0);
}

// Writes that the file system refuses (here a file-size limit): the fork stream reports the short count
// and raises nothing; the metadata write that fails raises from Finalize, which then counts as done.
TEST(DMGWriter, RefusedWritesAreShortNotFatal) {
  kwtest::TempDir dir("kw-dmg");
  const fs::path image = dir.Path() / "limited.dmg";
  struct TLimit {
    rlimit Old{};
    sighandler_t OldSignal;
    explicit TLimit(rlim_t Bytes) : OldSignal(std::signal(SIGXFSZ, SIG_IGN)) {
      getrlimit(RLIMIT_FSIZE, &Old);
      rlimit r = Old;
      r.rlim_cur = Bytes;
      setrlimit(RLIMIT_FSIZE, &r);
    }
    ~TLimit() {
      setrlimit(RLIMIT_FSIZE, &Old);
      std::signal(SIGXFSZ, OldSignal);
    }
  };
  TDMGWriter w(image.string(), "Limited");
  {
    const TLimit limit(100000);
    const std::vector<uint8_t> data = Content(200000, 1);
    auto s = w.CreateFileStream(u"cut.bin", fkData, 0, 0);
    const Int64 first = s->Write64(data.data(), 60000);
    EXPECT_EQ(first, 60000);
    const Int64 second = s->Write64(data.data() + 60000, 140000);
    EXPECT_LT(second, 140000);
    EXPECT_EQ(s->Write64(data.data(), 1000), 0);
    s.reset();
    Int64 size = -1;
    EXPECT_TRUE(w.FileExistsEx(u"cut.bin", size));
    EXPECT_EQ(size, first + second) << "the fork keeps what was written";
    EXPECT_THROW(w.Finalize(), EStreamError);
  }
  EXPECT_TRUE(w.Finalized());
  const auto before = kwtest::ReadFile(image);
  w.Finalize();
  EXPECT_EQ(kwtest::ReadFile(image), before);
}

// A saving into images that may not pass a size limit starts the next part when the estimate with the
// next file would pass it, as the files saver does on FAT targets: Recovered.dmg, Recovered.part1.dmg, ...
TEST(DMGWriter, EstimateKeepsSplitPartsUnderTheLimit) {
  KW_REQUIRE_TOOLS("fls", "icat");
  kwtest::TempDir dir("kw-dmg");
  constexpr Int64 kLimit = 400 * 1024;
  const fs::path first = dir.Path() / "Recovered.dmg";
  std::vector<fs::path> parts = {first};
  std::vector<TTree> contents(1);
  auto writer = std::make_unique<TDMGWriter>(first.string(), "Recovered Files");
  ASSERT_TRUE(writer->CreateFolder(u"photos"));
  ASSERT_TRUE(writer->SetCurrentFolder(u"photos"));
  for (uint32_t i = 0; i < 60; ++i) {
    const std::vector<uint8_t> data = Content(1000 + (i * 7919) % 40000, i);
    if (writer->EstimateSize(Int64(data.size())) > kLimit) {
      writer->Finalize();
      const std::string n = std::to_string(parts.size());
      parts.push_back(dir.Path() / ("Recovered.part" + n + ".dmg"));
      contents.emplace_back();
      writer = std::make_unique<TDMGWriter>(parts.back().string(), "Recovered Files #" + n);
      ASSERT_TRUE(writer->CreateFolder(u"photos"));
      ASSERT_TRUE(writer->SetCurrentFolder(u"photos"));
    }
    const std::string name = "IMG_" + std::to_string(1000 + i) + ".JPG";
    ASSERT_EQ(WriteFork(*writer, W(name), fkData, data), Int64(data.size()));
    contents.back()["photos/" + name] = data;
  }
  writer->Finalize();
  writer.reset();

  ASSERT_GE(parts.size(), 3u);
  EXPECT_TRUE(fs::exists(dir.Path() / "Recovered.part1.dmg"));
  size_t files = 0;
  for (size_t p = 0; p < parts.size(); ++p) {
    SCOPED_TRACE(parts[p].filename().string());
    EXPECT_LE(Int64(fs::file_size(parts[p])), kLimit);
    EXPECT_GT(Int64(fs::file_size(parts[p])), kLimit / 2) << "parts are filled before the next starts";
    int st = -1;
    const auto listed = FlsFiles(parts[p], &st);
    ASSERT_EQ(st, 0);
    ASSERT_EQ(listed.size(), contents[p].size());
    for (const auto& [path, inode] : listed) {
      ASSERT_TRUE(contents[p].count(path)) << path;
      EXPECT_EQ(Icat(parts[p], inode, &st), contents[p][path]) << path;
    }
    files += listed.size();
  }
  EXPECT_EQ(files, 60u);
}

}  // namespace
