// Carved files of FAT volumes: a JPEG, a PNG and a PDF written into free clusters of mkfs.fat volumes, found
// by the device scan's carving and shown under "Raw Files"; foremost and scalpel carve the same image.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>

#include "carving/CarvingTestSupport.h"
#include "engine/files/KWFilesProcessing.h"
#include "partitions/PartitionsTestSupport.h"
#include "tests/common/CarverPeers.h"
#include "tests/common/Fixture.h"
#include "tests/common/Files.h"
#include "tests/common/Shell.h"
#include "tests/common/Text.h"

namespace {

using namespace kw;

constexpr Int64 kFATRawMaxSize = 1 << 20;

std::string FileBytes(const std::filesystem::path& Path) {
  return kwtest::ReadTextFile(Path);
}

std::filesystem::path FATRawFixture(int Bits) {
  const std::string script = std::string(KW_SOURCE_DIR) + "/tests/fixtures/make_fat_raw.sh";
  const std::string name = "fat" + std::to_string(Bits) + "-raw";
  return kwtest::CachedFixture(
      KW_FIXTURE_DIR, name, FileBytes(script) + name,
      [&](const std::filesystem::path&, const std::filesystem::path& Out, std::string& Why) {
        return kwtest::ShellStep("bash " + kwtest::Quote(script) + " " + kwtest::Quote(Out.string()) + " " +
                                     std::to_string(Bits),
                                 Why);
      });
}

struct TFATRawFile {
  std::string Path;  // below "Raw Files"
  Int64 Size = 0;
  Cardinal Cluster = 0;
  std::string Bytes;
};

std::vector<Byte> ImageBytes(const std::filesystem::path& Image) {
  const std::string s = FileBytes(Image);
  return std::vector<Byte>(s.begin(), s.end());
}

// The whole chain over the image: the device scan with the carving checkers, the partition search, the FAT
// volume chosen, the files tree.
struct TFATRawBuild {
  kwtest::TImageDrive Drive;
  TMemoryStream Disk;
  TScanResult Scan;
  TPartitions Partitions;
  TFiles Files;
  std::vector<TFATRawFile> Raw;
  std::vector<std::string> Folders;

  explicit TFATRawBuild(const std::filesystem::path& Image) : Drive(Image.string()), Disk(ImageBytes(Image)) {
    EXPECT_GE(Drive.Index, 0) << Image;
    bool cancelled = true;
    EXPECT_TRUE(Scan.ScanDrive(Drive.Drives, Drive.Id(), true, true, nullptr, cancelled, {}, {}));
    EXPECT_FALSE(cancelled);
    Partitions.SearchPartitions(&Scan, TPartitionsOptions{}, nullptr, nullptr, {});
    int chosen = 0;
    if (auto* List = Partitions.PartitionsList())
      for (Integer i = 0; i < List->ChildrensCount(); ++i)
        if (auto* F = dynamic_cast<TSR_FATPartition*>(List->GetPartitions(i)))
          if (F->GetLayer() & LayerBit(plLayer1)) F->SetSelected(true), ++chosen;
    EXPECT_EQ(chosen, 1);
    bool cancel = false;
    EXPECT_TRUE(Files.ExtractFiles(Drive.Drives, &Scan, &Partitions, true, true, false, false, kFATRawMaxSize, {},
                                   cancel));
    EXPECT_FALSE(cancel);
    for (Integer i = 0; i < Files.ChildrensCount(); ++i)
      if (auto* V = dynamic_cast<TSR_FATVolume*>(Files.Childrens(i)); V && V->RootFolder())
        for (Integer k = 0; k < V->RootFolder()->ChildrensCount(); ++k)
          if (auto* R = dynamic_cast<TST_Folder*>(V->RootFolder()->Childrens(k)); R && R->GetName() == u"Raw Files")
            Walk(*R, "");
  }

  void Walk(TST_Folder& F, const std::string& Prefix) {
    for (Integer i = 0; i < F.ChildrensCount(); ++i) {
      if (auto* Sub = dynamic_cast<TST_Folder*>(F.Childrens(i))) {
        Folders.push_back(Prefix + kwtest::Utf8(Sub->GetName()));
        Walk(*Sub, Folders.back() + "/");
      } else if (auto* File = dynamic_cast<TSL_FATFile*>(F.Childrens(i))) {
        TFATRawFile t;
        t.Path = Prefix + kwtest::Utf8(File->GetName());
        t.Size = File->GetFileSize();
        TStreamInfo info;
        File->GetRealDataStreamInfo(0, info);
        t.Cluster = info.RunList.empty() ? 0 : info.RunList.front().LCN;
        auto s = File->GetDataStream(0, &Disk, false, 0, 0, 512);
        t.Bytes.resize(size_t(t.Size) + 1);
        t.Bytes.resize(size_t(std::max<Int64>(s->Read64(t.Bytes.data(), Int64(t.Bytes.size())), 0)));
        EXPECT_TRUE(File->GetRaw()) << t.Path;
        EXPECT_FALSE(File->GetDeleted()) << t.Path;
        Raw.push_back(std::move(t));
      }
    }
  }
};

// A carved file holds the original when its bytes are the original's, followed only by zeros (a file whose
// size the checker cannot tell runs on through free clusters).
bool Holds(const TFATRawFile& F, const std::string& Original, bool Exact) {
  if (F.Bytes.size() < Original.size() || F.Bytes.compare(0, Original.size(), Original) != 0) return false;
  if (Exact) return F.Bytes.size() == Original.size();
  return std::all_of(F.Bytes.begin() + Original.size(), F.Bytes.end(), [](char c) { return c == 0; });
}

std::string Listing(const std::vector<TFATRawFile>& Raw) {
  std::string s;
  for (const auto& f : Raw) s += f.Path + " size " + std::to_string(f.Size) + " cluster " + std::to_string(f.Cluster) + "\n";
  return s;
}

TEST(FATRawFiles, CarvedFilesFromFreeClusters) {
  kwtest::SetUpCheckers();
  struct TUnregister {
    ~TUnregister() { UnregisterKWRawRecovery(); }
  } unregister;
  for (int bits : {16, 32}) {
    SCOPED_TRACE("FAT" + std::to_string(bits));
    const auto dir = FATRawFixture(bits);
    ASSERT_FALSE(dir.empty());
    std::map<std::string, Cardinal> at;
    Cardinal live = 0;
    {
      std::istringstream in(FileBytes(dir / "carved.txt"));
      for (std::string name; in >> name;) {
        Cardinal v = 0;
        in >> v;
        if (name == "live") live = v;
        else if (name != "bpc") at[name] = v, in.ignore(1 << 10, '\n');
      }
    }
    ASSERT_EQ(at.size(), 3u);
    TFATRawBuild b(dir / "vol.img");
    // Exact: the checker reads the size from the file itself (the JPEG's markers, the PNG's chunks, the PDF's
    // last %%EOF line).
    struct TWant {
      const char* Name;
      const char* Ext;
      bool Exact;
    } wants[] = {{"carve.jpg", ".jpg", true}, {"carve.png", ".png", true}, {"carve.pdf", ".pdf", true}};
    for (const TWant& w : wants) {
      SCOPED_TRACE(w.Name);
      const std::string original = FileBytes(dir / w.Name);
      ASSERT_FALSE(original.empty());
      const TFATRawFile* got = nullptr;
      for (const auto& f : b.Raw)
        if (f.Cluster == at.at(w.Name)) got = &f;
      ASSERT_NE(got, nullptr) << Listing(b.Raw);
      EXPECT_TRUE(Holds(*got, original, w.Exact)) << got->Path << " size " << got->Size << " of " << original.size();
      EXPECT_EQ(Int64(got->Bytes.size()), got->Size);
      // Free clusters follow: a file of unknown size takes the size limit, in whole clusters.
      if (!w.Exact) EXPECT_EQ(got->Size, kFATRawMaxSize);
      // A type folder, and names numbered from 0 for so few files.
      EXPECT_EQ(std::count(got->Path.begin(), got->Path.end(), '/'), 1) << got->Path;
      EXPECT_EQ(got->Path.substr(got->Path.find('/') + 1), std::string("file0") + w.Ext);
    }
    EXPECT_EQ(b.Raw.size(), 3u) << "the live KEEP.JPG is no carved file\n" << Listing(b.Raw);
    for (const auto& f : b.Raw) EXPECT_NE(f.Cluster, live) << f.Path;

    // foremost and scalpel over the whole volume: each file either carves is one of the placed files or
    // the live KEEP.JPG, as mtools reads it, and between them they find all three placed files.
    std::map<std::string, std::string> truth;
    for (const TWant& w : wants) truth[w.Name] = FileBytes(dir / w.Name);
    truth["KEEP.JPG"] = kwtest::ToolOut("mcopy -n -i " + kwtest::Quote((dir / "vol.img").string()) + " ::/KEEP.JPG -");
    ASSERT_FALSE(truth["KEEP.JPG"].empty());
    const auto work = std::filesystem::temp_directory_path() / ("fatraw-peers-" + std::to_string(getpid()));
    const std::vector<std::pair<const char*, std::vector<kwtest::TCarvedFile>>> peers = {
        {"foremost", kwtest::RunForemost(dir / "vol.img", work / "foremost", "jpg,png,pdf")},
        {"scalpel", kwtest::RunScalpel(dir / "vol.img", work / "scalpel", {"jpg", "png", "pdf"})}};
    std::filesystem::remove_all(work);
    std::set<std::string> found;
    for (const auto& [peer, carved] : peers) {
      SCOPED_TRACE(peer);
      EXPECT_FALSE(carved.empty());
      for (const auto& f : carved) {
        const auto it = std::find_if(truth.begin(), truth.end(), [&](const auto& t) { return kwtest::SameStart(f.Bytes, t.second); });
        if (it == truth.end())
          ADD_FAILURE() << f.Path.filename() << " at " << f.Offset << ", " << f.Bytes.size() << " bytes: no placed file";
        else
          found.insert(it->first);
      }
    }
    for (const TWant& w : wants) EXPECT_TRUE(found.count(w.Name)) << w.Name << " carved by neither";
  }
}

TEST(FATRawFiles, NumberedFolders) {
  kwtest::SetUpCheckers();
  struct TUnregister {
    ~TUnregister() { UnregisterKWRawRecovery(); }
  } unregister;
  const auto dir = FATRawFixture(16);
  ASSERT_FALSE(dir.empty());
  // PDF starts written into free clusters below the carved JPEG of the fixture, besides its own PDF above it.
  struct TCase {
    int Extra;
    std::vector<std::string> Folders;
    const char* Last;  // the path of the fixture's PDF, numbered last
  } cases[] = {
      {5, {"Adobe Acrobat Documents", "JPEG images", "PNG images"}, "Adobe Acrobat Documents/file5.pdf"},
      {299, {"Adobe Acrobat Documents", "JPEG images", "PNG images"}, "Adobe Acrobat Documents/file299.pdf"},
      {300,
       {"Adobe Acrobat Documents", "Adobe Acrobat Documents/0-299", "Adobe Acrobat Documents/300-300", "JPEG images",
        "PNG images"},
       "Adobe Acrobat Documents/300-300/file300.pdf"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.Extra) + " more PDF files");
    std::string image = FileBytes(dir / "vol.img");
    constexpr size_t kBPC = 2048;
    std::istringstream in(FileBytes(dir / "carved.txt"));
    std::map<std::string, Cardinal> at;
    for (std::string name; in >> name;) in >> at[name], in.ignore(1 << 10, '\n');
    ASSERT_GT(at["carve.jpg"], Cardinal(4000 + 2 * c.Extra));
    // Where cluster 2 lies: from the carved JPEG's place in the image and its cluster.
    const std::string original = FileBytes(dir / "carve.jpg");
    const size_t jpg = image.find(original.substr(0, 4096));
    ASSERT_NE(jpg, std::string::npos);
    const size_t cluster2 = jpg - size_t(at["carve.jpg"] - 2) * kBPC;
    for (int i = 0; i < c.Extra; ++i) image.replace(cluster2 + size_t(4000 - 2 + 2 * i) * kBPC, 9, "%PDF-1.4\n");
    const auto path = std::filesystem::temp_directory_path() / ("fatraw-numbered-" + std::to_string(getpid()) + ".img");
    {
      std::ofstream out(path, std::ios::binary);
      out.write(image.data(), std::streamsize(image.size()));
      ASSERT_TRUE(out.flush().good()) << "cannot write " << path;
    }
    TFATRawBuild b(path);
    std::filesystem::remove(path);
    std::vector<std::string> folders = b.Folders;
    std::sort(folders.begin(), folders.end());
    EXPECT_EQ(folders, c.Folders);
    EXPECT_EQ(b.Raw.size(), size_t(c.Extra + 3));
    const auto last = std::find_if(b.Raw.begin(), b.Raw.end(), [&](const TFATRawFile& f) { return f.Path == c.Last; });
    ASSERT_NE(last, b.Raw.end()) << Listing(b.Raw);
    EXPECT_EQ(last->Cluster, at["carve.pdf"]);
    if (c.Extra == 300) {
      const auto inFirst = std::count_if(b.Raw.begin(), b.Raw.end(), [](const TFATRawFile& f) {
        return f.Path.rfind("Adobe Acrobat Documents/0-299/", 0) == 0;
      });
      EXPECT_EQ(inFirst, 300);
    }
  }
}

}  // namespace
