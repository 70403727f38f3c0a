// Carved files of FAT volumes: a JPEG, a PNG and a PDF written into free clusters of mkfs.fat volumes, found
// by the device scan's carving and shown under "Raw Files"; PhotoRec on the same image as the peer.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>

#include "carving/CarvingTestSupport.h"
#include "engine/scan/KWFilesProcessing.h"
#include "partitions/PartitionsTestSupport.h"
#include "tests/common/Fixture.h"
#include "tests/common/Shell.h"
#include "tests/common/Text.h"

namespace {

using namespace kw;

constexpr Int64 kFATRawMaxSize = 1 << 20;

std::string FileBytes(const std::filesystem::path& Path) {
  std::ifstream in(Path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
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
    Cardinal live = 0, bpc = 0;
    {
      std::istringstream in(FileBytes(dir / "carved.txt"));
      for (std::string name; in >> name;) {
        Cardinal v = 0;
        in >> v;
        if (name == "live") live = v;
        else if (name == "bpc") bpc = v;
        else at[name] = v, in.ignore(1 << 10, '\n');
      }
    }
    ASSERT_EQ(at.size(), 3u);
    TFATRawBuild b(dir / "vol.img");
    // Exact: the checker reads the size from the file itself.
    struct TWant {
      const char* Name;
      const char* Ext;
      bool Exact;
    } wants[] = {{"carve.jpg", ".jpg", true}, {"carve.png", ".png", false}, {"carve.pdf", ".pdf", false}};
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
      if (!w.Exact) EXPECT_EQ(got->Size % bpc, 0);
      EXPECT_LE(got->Size, kFATRawMaxSize);
      // A type folder, and names numbered from 0 for so few files.
      EXPECT_EQ(std::count(got->Path.begin(), got->Path.end(), '/'), 1) << got->Path;
      EXPECT_EQ(got->Path.substr(got->Path.find('/') + 1), std::string("file0") + w.Ext);
    }
    EXPECT_EQ(b.Raw.size(), 3u) << "the live KEEP.JPG is no carved file\n" << Listing(b.Raw);
    for (const auto& f : b.Raw) EXPECT_NE(f.Cluster, live) << f.Path;

    // PhotoRec over the free space: each file it recovers is one of ours.
    const auto rec = std::filesystem::temp_directory_path() / ("fatraw-photorec-" + std::to_string(getpid()));
    std::filesystem::remove_all(rec);
    std::filesystem::create_directories(rec);
    kwtest::ToolOut("cd " + kwtest::Quote(rec.string()) + " && photorec /d out /cmd " +
                    kwtest::Quote((dir / "vol.img").string()) + " options,freespace,search </dev/null >/dev/null 2>&1");
    std::string disagreements;
    int recovered = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(rec)) {
      const std::string n = e.path().filename().string();
      if (!e.is_regular_file() || n == "report.xml" || n == "photorec.log" || n == "photorec.ses") continue;
      ++recovered;
      const std::string theirs = FileBytes(e.path());
      const bool matched = std::any_of(b.Raw.begin(), b.Raw.end(), [&](const TFATRawFile& f) { return Holds(f, theirs, false); });
      if (!matched) disagreements += n + " " + std::to_string(theirs.size()) + " bytes: none of ours holds it\n";
    }
    std::filesystem::remove_all(rec);
    EXPECT_EQ(recovered, 3);
    EXPECT_TRUE(disagreements.empty()) << "PhotoRec file | ours\n" << disagreements << Listing(b.Raw);
  }
}

}  // namespace
