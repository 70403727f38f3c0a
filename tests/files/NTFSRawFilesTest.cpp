// The NTFS tree builder's crosslink search and its carved files: flags on readers made by hand and on a copy
// of a real volume whose run lists are edited, and JPEG, PNG and PDF files written into free clusters of a
// real volume, carved by the device scan and placed under "Raw Files".
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "engine/files/KWFilesNTFSProcessor.h"
#include "files/NTFSTreeTestSupport.h"
#include "engine/carving/RJPG.h"

namespace {

using namespace kw;
using namespace ntfstree;

// ---- Crosslinks on readers made by hand ----

struct TXLFile {
  const char* Name;
  bool Deleted, Unknown, Folder;
  TRunList Runs;
  const char* Flags;  // expected: n normal, u unknown, d deleted crosslink
};

std::string CrosslinkFlags(const TNTFSFileReader& R) {
  return std::string(R.Crosslink() ? "n" : "") + (R.CrosslinkWithUnknown() ? "u" : "") +
         (R.CrosslinkWithDeleted() ? "d" : "");
}

std::string LayoutText(const TRunList& L) {
  std::string s;
  for (const TRunListRecord& r : L) s += "(" + std::to_string(r.LCN) + "," + std::to_string(r.Size) + ")";
  return s;
}

TEST(NTFSRawFiles, CrosslinkFlagsByHand) {
  struct TCase {
    const char* Name;
    std::vector<TXLFile> Files;
    const char* Normal;   // NFilesLayout afterwards (with the MFT and system clusters)
    const char* Deleted;  // DFilesLayout
  } cases[] = {
      {"two normal files share a cluster",
       {{"a", false, false, false, {{100, 4}}, "n"}, {"b", false, false, false, {{103, 2}}, "n"},
        {"c", false, false, false, {{105, 1}}, ""}},
       "(2,2)(50,1)(100,6)", ""},
      {"normal against deleted unknown",
       {{"live", false, false, false, {{200, 2}}, "ud"}, {"gone", true, true, false, {{201, 5}}, "n"}},
       "(2,2)(50,1)(200,2)", "(201,5)"},
      {"deleted known against unknown",
       {{"gone", true, false, false, {{300, 1}}, "u"}, {"lost", false, true, false, {{300, 1}}, "d"}},
       "(2,2)(50,1)(300,1)", "(300,1)"},
      {"a folder's index clusters count; sparse runs do not",
       {{"dir", false, false, true, {{400, 2}}, "n"}, {"f", false, false, false, {{0, 10}, {401, 1}}, "n"},
        {"g", false, false, false, {{0, 500}}, ""}},
       "(2,2)(50,1)(400,2)", ""},
      {"a file whose own runs overlap", {{"self", false, false, false, {{500, 3}, {502, 1}}, "n"}},
       "(2,2)(50,1)(500,3)", ""},
      {"no runs at all", {{"r", false, false, false, {}, ""}}, "(2,2)(50,1)", ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TSR_NTFSPartition Prt;
    Prt.InitValues(1, 0, TPartitionTable{}, 0, 100000, 0, -1);  // cluster 0 at sector 0, one sector a cluster
    TNTFSProcessor Proc;
    TNTFSPrtData P;
    P.Prt = &Prt;
    P.MFTLayout = {{2, 2}};    // records read, in sectors
    P.SFilesLayout = {{50, 1}};  // system files
    std::vector<TNTFSFileReader*> Readers;
    for (const TXLFile& f : c.Files) {
      auto* R = new TNTFSFileReader;
      R->InitFromData(0, (f.Deleted ? 0 : NTFS_FILE_INUSE) | (f.Folder ? NTFS_FILE_FOLDER : 0), 0, f.Runs, 4096);
      R->SetUnknown(f.Unknown);
      R->SetName(std::u16string(f.Name, f.Name + std::strlen(f.Name)));
      (f.Folder ? P.Folders : P.Files).push_back(R);
      Readers.push_back(R);
    }
    Proc.Partitions().push_back(std::move(P));
    std::vector<Int64> positions;
    Int64 total = -1;
    const TEngineProgress progress = [&](Integer Code, Int64 Total, Int64 Position, const std::u16string&, bool&) {
      EXPECT_EQ(Code, 13);
      positions.push_back(Position);
      total = Total;
    };
    bool Abort = false;
    Proc.SearchCrosslinks(progress, Abort);
    ASSERT_FALSE(Abort);
    for (size_t i = 0; i < Readers.size(); ++i)
      EXPECT_EQ(CrosslinkFlags(*Readers[i]), c.Files[i].Flags) << c.Files[i].Name;
    const TNTFSPrtData& Q = Proc.Partitions().front();
    EXPECT_EQ(LayoutText(Q.NFilesLayout), c.Normal);
    EXPECT_EQ(LayoutText(Q.DFilesLayout), c.Deleted);
    EXPECT_TRUE(Q.MFTLayout.empty() && Q.SFilesLayout.empty());
    // Steps up by one from 0 to the total, which the count of runs fixes.
    ASSERT_FALSE(positions.empty());
    EXPECT_EQ(positions.front(), 0);
    EXPECT_EQ(positions.back(), total);
    for (size_t i = 1; i + 1 < positions.size(); ++i) EXPECT_EQ(positions[i], Int64(i));
    const bool anyRun = std::any_of(c.Files.begin(), c.Files.end(), [](const TXLFile& f) {
      return std::any_of(f.Runs.begin(), f.Runs.end(), [](const TRunListRecord& r) { return r.LCN != 0; });
    });
    if (anyRun) EXPECT_EQ(Int64(positions.size()) - 1, total) << "one report per unit of the total";
  }
}

TEST(NTFSRawFiles, HeapSortAndSearch) {
  TXLArray XL;
  const Cardinal keys[] = {50, 3, 3, 900, 12, 0xFFFFFFF0u, 7, 50, 1};
  for (Cardinal k : keys) XL.push_back({nullptr, {k, 1}});
  bool Abort = false;
  Int64 reports = 0;
  const TEngineProgress count = [&](Integer, Int64, Int64, const std::u16string&, bool&) { ++reports; };
  TStepProgress Step(count, 26, 100, Abort);
  ASSERT_TRUE(TNTFSProcessor::HeapSort_XLArray(XL, Step));
  EXPECT_EQ(reports, Int64(std::size(keys) / 2 + std::size(keys) - 1)) << "n div 2 sifts, then n - 1 extractions";
  for (size_t i = 1; i < XL.size(); ++i) EXPECT_LE(XL[i - 1].RL.LCN, XL[i].RL.LCN);
  struct {
    Cardinal Cluster;
    bool Found;
    Integer Index;
  } probes[] = {{3, true, 1}, {4, false, 3}, {0, false, 0}, {0xFFFFFFFFu, false, 9}, {900, true, 7}};
  for (const auto& p : probes) {
    Integer at = -1;
    EXPECT_EQ(TNTFSProcessor::BinarySearch_XLArray_LCN(XL, p.Cluster, at), p.Found) << p.Cluster;
    if (p.Found)
      EXPECT_EQ(XL[size_t(at)].RL.LCN, p.Cluster);
    else
      EXPECT_EQ(at, p.Index) << p.Cluster;
  }
  // A cancel stops the sort at the next sift.
  Int64 calls = 0;
  const TEngineProgress cancel = [&](Integer, Int64, Int64, const std::u16string&, bool& Cancel) {
    Cancel = ++calls == 2;
  };
  TStepProgress Stop(cancel, 26, 100, Abort);
  EXPECT_FALSE(TNTFSProcessor::HeapSort_XLArray(XL, Stop));
  EXPECT_EQ(calls, 2);
}

// ---- Placement in the NTFS step, on hits a scan finds in a made-up disk ----

// A disk in memory of 4096-byte clusters (8 sectors of 512): BMP headers (the checker gives their size) and PDF
// headers (the start only) written at clusters; every other byte is 0x5A.
struct TCarvedDisk {
  static constexpr Cardinal kSPC = 8;
  std::vector<Byte> Bytes;
  explicit TCarvedDisk(Cardinal Clusters) : Bytes(size_t(Clusters) * kSPC * 512, 0x5A) {}
  Byte* At(Cardinal Cluster) { return &Bytes[size_t(Cluster) * kSPC * 512]; }
  void Bmp(Cardinal Cluster, Cardinal Size) {
    Byte* b = At(Cluster);
    std::memset(b, 0, 54);
    b[0] = 'B', b[1] = 'M';
    std::memcpy(b + 2, &Size, 4);
    b[10] = 54, b[14] = 40, b[26] = 1, b[28] = 24;
  }
  void Pdf(Cardinal Cluster) { std::memcpy(At(Cluster), "%PDF-1.4\n", 9); }
};

struct TPlacedFile {
  std::string Path;  // below "Raw Files"
  TRunList Runs;
  Int64 Size;
};

// Runs the carved-files step over one partition of the disk: cluster 0 at sector 0, Total clusters, Occupied
// as the clusters of the files in use.
struct TRawStepBench {
  TMemoryStream Disk;
  TScanResult Scan;
  TSR_NTFSPartition Prt;
  TNTFSProcessor Proc;
  TRawStepBench(TCarvedDisk& D, Cardinal Total, const TRunList& Occupied) : Disk(D.Bytes) {
    Scan.Scan(Int64(D.Bytes.size() / 512), 512, {1}, "memory", 0xF8, false, Disk, true, true, nullptr, {}, {}, 0,
              0xFFFFFFFF);
    // The partition's geometry as its stored form gives it: fourteen uint32 values and the boot record.
    Prt.InitValues(1, 0, TPartitionTable{}, 0, Total * TCarvedDisk::kSPC, 1, 0);
    TMemoryStream Out;
    Prt.SaveToStream(Out);
    std::vector<Byte> Bytes = Out.Data();
    Bytes.resize(Bytes.size() - 14 * 4 - 45);
    auto Add32 = [&](Cardinal V) { Bytes.insert(Bytes.end(), {Byte(V), Byte(V >> 8), Byte(V >> 16), Byte(V >> 24)}); };
    for (Cardinal V : {Cardinal(0), TCarvedDisk::kSPC, Total}) Add32(V);
    Bytes.insert(Bytes.end(), 11 * 4 + 4, 0);
    Bytes.push_back(Byte(TCarvedDisk::kSPC));
    Bytes.insert(Bytes.end(), 40, 0);
    TMemoryStream In(Bytes);
    Prt.LoadFromStream(In, TOnGetClassVersion());
    TNTFSPrtData P;
    P.Prt = &Prt;
    P.NFilesLayout = Occupied;
    Proc.Partitions().push_back(std::move(P));
  }
  TNTFSPrtData& Data() { return Proc.Partitions().front(); }
  void Run(Int64 MaxRAWFileSize) {
    bool Abort = false;
    Proc.ProcessRAWFiles(Disk, Scan, MaxRAWFileSize, nullptr, Abort);
    ASSERT_FALSE(Abort);
  }
  // The folders below "Raw Files" with their file counts, and every file.
  std::vector<TPlacedFile> Files(std::string& Folders) {
    std::vector<TPlacedFile> out;
    Folders.clear();
    if (!Data().RawRoot) return out;
    std::function<void(const TNTFSFileReader*, const std::string&)> walk = [&](const TNTFSFileReader* r,
                                                                                 const std::string& path) {
      for (Integer i = 0; i < r->SubNodesCount(); ++i) {
        const TNTFSFileReader* c = r->SubNodes(i);
        const std::string p = path + (path.empty() ? "" : "/") + WideToUtf8(c->Name());
        if (c->Folder()) {
          Folders += p + "(" + std::to_string(c->SubNodesCount()) + ") ";
          walk(c, p);
        } else {
          out.push_back({p, c->Streams().front().RunList, c->Streams().front().RealSize()});
        }
      }
    };
    walk(Data().RawRoot, "");
    return out;
  }
};

TEST(NTFSRawFiles, PlacementInTheVolume) {
  UnregisterKWRawRecovery();
  RegisterKWRawRecovery();
  struct TUnregister {
    ~TUnregister() { UnregisterKWRawRecovery(); }
  } unregister;
  TCarvedDisk d(1100);
  d.Bmp(10, 3000);              // fits its cluster
  d.Bmp(20, 5000);              // two free clusters: the exact fit
  d.Bmp(30, 5000);              // cluster 31 in use: around it
  d.Pdf(100);                   // up to the next hit at 140, around the clusters in use
  d.Pdf(140);                   // up to the size limit
  d.Bmp(998, 5 * 4096);         // the volume ends two clusters later: a sparse tail
  d.Pdf(1050);                  // beyond the volume: no file
  TRawStepBench b(d, 1000, {{0, 5}, {31, 1}, {110, 5}});
  b.Run(200 * 4096);
  std::string folders;
  auto files = b.Files(folders);
  std::map<std::string, std::pair<std::string, Int64>> got;
  for (const auto& f : files) got[f.Path] = {LayoutText(f.Runs), f.Size};
  const std::map<std::string, std::pair<std::string, Int64>> want{
      // Numbered as placed: at once, then pass 1 from the top (30 fits in the free runs below the PDF at 100),
      // then pass 2.
      {"BMP images/file1.bmp", {"(10,1)", 3000}}, {"BMP images/file2.bmp", {"(30,1)(32,1)", 5000}},
      {"BMP images/file3.bmp", {"(20,2)", 5000}}, {"BMP images/file4.bmp", {"(998,2)(0,3)", 5 * 4096}},
      {"Adobe Acrobat Documents/file1.pdf", {"(140,200)", 200 * 4096}},
      {"Adobe Acrobat Documents/file2.pdf", {"(100,10)(115,25)", 35 * 4096}},
  };
  EXPECT_EQ(got, want) << folders;
  EXPECT_EQ(folders, "BMP images(4) Adobe Acrobat Documents(2) ");
  EXPECT_TRUE(b.Data().NFilesLayout.empty() && b.Data().DFilesLayout.empty());

  // The sparse tail reads back as zeros through the found file's stream.
  const TNTFSFileReader* tail = nullptr;
  for (const TNTFSFileReader* r : b.Data().RawFiles)
    if (r->Streams().front().RunList.front().LCN == 998) tail = r;
  ASSERT_NE(tail, nullptr);
  TST_Folder holder;
  auto* file = new TSL_NTFSFile(&holder);
  file->InitializeFromNTFSFileClass(*tail);
  std::unique_ptr<TKWFileStream> stream =
      file->GetDataStream(DEFAULT_STREAM, &b.Disk, false, 0, TCarvedDisk::kSPC, 512);
  std::vector<Byte> bytes(6 * 4096);
  bytes.resize(size_t(stream->Read64(bytes.data(), Int64(bytes.size()))));
  ASSERT_EQ(bytes.size(), size_t(5 * 4096));
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.begin() + 2 * 4096, d.At(998)));
  EXPECT_TRUE(std::all_of(bytes.begin() + 2 * 4096, bytes.end(), [](Byte x) { return x == 0; }));
}

TEST(NTFSRawFiles, NumberedFolders) {
  UnregisterKWRawRecovery();
  RegisterKWRawRecovery();
  struct TUnregister {
    ~TUnregister() { UnregisterKWRawRecovery(); }
  } unregister;
  struct TCase {
    const char* Name;
    Cardinal Pdfs;
    const char* Folders;
  } cases[] = {
      {"457 files", 457,
       "Adobe Acrobat Documents(2) Adobe Acrobat Documents/1-300(300) Adobe Acrobat Documents/301-457(157) "},
      {"120 files sit in the type folder", 120, "Adobe Acrobat Documents(120) "},
      {"a volume without carved files", 0, ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TCarvedDisk d(600);
    for (Cardinal i = 0; i < c.Pdfs; ++i) d.Pdf(20 + i);
    d.Bmp(590, 3000);  // a hit outside the volume: its type gets no folder
    TRawStepBench b(d, 500, {});
    b.Run(4096);
    std::string folders;
    const auto files = b.Files(folders);
    EXPECT_EQ(folders, c.Folders);
    EXPECT_EQ(files.size(), c.Pdfs);
    EXPECT_EQ(b.Data().RawRoot != nullptr, c.Pdfs > 0);
  }
}

// ---- The real volume ----

std::filesystem::path RawFixture() {
  const std::string script = std::string(KW_SOURCE_DIR) + "/tests/fixtures/make_ntfs_raw.sh";
  return kwtest::CachedFixture(
      KW_FIXTURE_DIR, "ntfs-raw", kwtest::ReadTextFile(script),
      [&](const std::filesystem::path&, const std::filesystem::path& Out, std::string& Why) {
        return kwtest::ShellStep("bash " + kwtest::Quote(script) + " " + kwtest::Quote(Out.string()), Why);
      });
}

constexpr uint64_t kRawVolumeStart = 2048;

struct TCarvedOriginal {
  Cardinal Cluster = 0;
  Int64 Size = 0;
  std::string Md5;
};

std::map<std::string, TCarvedOriginal> ReadCarved(const std::filesystem::path& Dir, Cardinal& Total) {
  std::map<std::string, TCarvedOriginal> out;
  std::istringstream in(kwtest::ReadTextFile(Dir / "carved.txt"));
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    std::string name;
    f >> name;
    if (name == "total") {
      f >> Total;
      continue;
    }
    TCarvedOriginal c;
    f >> c.Cluster >> c.Size >> c.Md5;
    out[name] = c;
  }
  return out;
}

uint32_t InodeOf(const std::vector<TFlsRow>& Rows, const std::string& Path) {
  for (const TFlsRow& r : Rows)
    if (r.Path == Path && r.Stream.empty()) return r.Inode;
  ADD_FAILURE() << "no " << Path << " in fls";
  return 0;
}

// The first cluster of the unnamed data attribute of a record holding one run; Set moves that run.
struct TSingleRun {
  size_t At = 0;  // offset of the run's header byte in the record
  int LenBytes = 0, OffBytes = 0;
  int64_t LCN = 0;
};

TSingleRun FindSingleRun(const std::vector<uint8_t>& R) {
  auto get = [&](size_t At, int Bytes) {
    uint64_t v = 0;
    for (int i = Bytes - 1; i >= 0; --i) v = v << 8 | R.at(At + size_t(i));
    return v;
  };
  for (size_t at = get(0x14, 2); at + 16 <= R.size();) {
    const uint32_t type = uint32_t(get(at, 4)), len = uint32_t(get(at + 4, 4));
    if (type == 0xFFFFFFFF || len < 16) break;
    if (type == 0x80 && R[at + 8] == 1 && R[at + 9] == 0) {
      TSingleRun s;
      s.At = at + get(at + 0x20, 2);
      s.LenBytes = R[s.At] & 15;
      s.OffBytes = R[s.At] >> 4;
      s.LCN = int64_t(get(s.At + 1 + size_t(s.LenBytes), s.OffBytes));
      if (R[s.At + 1 + size_t(s.LenBytes + s.OffBytes)] != 0) return {};  // more than one run
      return s;
    }
    at += len;
  }
  return {};
}

void MoveSingleRun(const TNtfsRecordEditor& Editor, uint32_t No, int64_t LCN) {
  std::vector<uint8_t> r = Editor.ReadRecord(No);
  ASSERT_FALSE(r.empty()) << No;
  const TSingleRun s = FindSingleRun(r);
  ASSERT_GT(s.OffBytes, 0) << "record " << No << " has no single data run";
  ASSERT_LT(LCN, int64_t(1) << (8 * s.OffBytes - 1)) << "the new cluster must fit the run's offset bytes";
  for (int i = 0; i < s.OffBytes; ++i) r[s.At + 1 + size_t(s.LenBytes + i)] = uint8_t(LCN >> (8 * i));
  Editor.WriteRecord(No, std::move(r));
}

const TSL_NTFSFile* FileAt(const std::vector<TTreeItem>& Items, const std::string& Path) {
  const TTreeItem* i = FindItem(Items, Path);
  return i ? i->File : nullptr;
}

TEST(NTFSRawFiles, CrosslinksOnAnEditedVolume) {
  const auto dir = RawFixture();
  ASSERT_FALSE(dir.empty());
  TTreeImageCopy copy(dir / "disk.img", "xlink.img");
  const auto rows = FlsRows(copy.Path, kRawVolumeStart);
  const uint32_t notes = InodeOf(rows, "notes.txt"), other = InodeOf(rows, "other.txt"),
                 keep = InodeOf(rows, "keep.jpg"), photo = InodeOf(rows, "photo.jpg");
  TNtfsRecordEditor editor(copy.Path, kRawVolumeStart * 512);
  ASSERT_TRUE(editor.Ok());
  const int64_t keepLCN = FindSingleRun(editor.ReadRecord(keep)).LCN;
  const int64_t photoLCN = FindSingleRun(editor.ReadRecord(photo)).LCN;
  ASSERT_GT(keepLCN, 0);
  ASSERT_GT(photoLCN, 0);
  // notes.txt now starts in keep.jpg's first cluster, other.txt in the deleted photo.jpg's (the files lie one after
  // the other: each edited file then covers the clusters of the file it moved onto).
  MoveSingleRun(editor, notes, keepLCN);
  MoveSingleRun(editor, other, photoLCN);
  // The Sleuth Kit reads the edited runs the same way.
  const std::string istat = kwtest::ToolOut("istat -o 2048 " + kwtest::Quote(copy.Path.string()) + " " +
                                            std::to_string(notes));
  EXPECT_NE(istat.find("\n" + std::to_string(keepLCN) + " "), std::string::npos) << istat;

  auto b = BuildTreeOf(copy.Path);
  ASSERT_TRUE(b->Present);
  ASSERT_FALSE(b->Cancel);
  const auto volumes = b->Files.Volumes();
  ASSERT_EQ(volumes.size(), 1u);
  const auto items = FlattenVolume(*volumes[0]);
  struct TExpect {
    const char* Path;
    bool Normal, Unknown, Deleted;
  } expects[] = {
      {"notes.txt", true, false, false},   {"keep.jpg", true, false, false},   // two normal files
      {"other.txt", false, false, true},   {"photo.jpg", true, false, false},  // normal against deleted
      {"data.bin", true, false, false},  // notes.txt is longer than keep.jpg and runs on into data.bin
      {"readme.txt", false, false, false},
  };
  for (const TExpect& e : expects) {
    const TSL_NTFSFile* f = FileAt(items, e.Path);
    ASSERT_NE(f, nullptr) << e.Path;
    EXPECT_EQ(f->GetCrosslinkWithNormalFile(), e.Normal) << e.Path;
    EXPECT_EQ(f->GetCrosslinkWithUnknownFile(), e.Unknown) << e.Path;
    EXPECT_EQ(f->GetCrosslinkWithDeletedFile(), e.Deleted) << e.Path;
  }
  EXPECT_TRUE(FileAt(items, "photo.jpg")->Deleted());
}

// Every file below a folder of the flattened tree, by its path below that folder.
std::map<std::string, const TSL_NTFSFile*> FilesBelow(const std::vector<TTreeItem>& Items, const std::string& Folder) {
  std::map<std::string, const TSL_NTFSFile*> out;
  for (const TTreeItem& i : Items)
    if (i.File && i.Path.rfind(Folder + "/", 0) == 0) out[i.Path.substr(Folder.size() + 1)] = i.File;
  return out;
}

Cardinal FirstCluster(const TSL_NTFSFile& F) {
  TStreamInfo info;
  F.GetRealDataStreamInfo(0, info);
  return info.RunList.empty() ? 0 : info.RunList.front().LCN;
}

TEST(NTFSRawFiles, CarvedFilesFromFreeClusters) {
  const auto dir = RawFixture();
  ASSERT_FALSE(dir.empty());
  const auto image = dir / "disk.img";
  Cardinal total = 0;
  const auto carved = ReadCarved(dir, total);
  ASSERT_EQ(carved.size(), 4u);
  const Cardinal photoLCN = carved.at("photo").Cluster;
  const auto rows = FlsRows(image, kRawVolumeStart);
  TNtfsRecordEditor editor(image, kRawVolumeStart * 512);
  const Cardinal keepLCN = Cardinal(FindSingleRun(editor.ReadRecord(InodeOf(rows, "keep.jpg"))).LCN);
  const std::string dataAddress = std::to_string(InodeOf(rows, "data.bin"));

  // The built-in checkers (PNG, PDF among them) and the JPEG checkers, as a program registers them.
  UnregisterKWRawRecovery();
  RegisterKWRawRecovery();
  RegisterRJPG();
  struct TUnregister {
    ~TUnregister() { UnregisterKWRawRecovery(); }
  } unregister;
  auto b = BuildTreeOf(image);
  ASSERT_TRUE(b->Present);
  const auto volumes = b->Files.Volumes();
  ASSERT_EQ(volumes.size(), 1u);
  const auto items = FlattenVolume(*volumes[0]);
  const auto raw = FilesBelow(items, "Raw Files");

  // What each carved file must read back as: whole files, their size given by their format (the JPEG's
  // markers, the PNG's chunks, the PDF's last %%EOF line).
  const std::vector<uint8_t> data = IcatBytes(image, kRawVolumeStart, dataAddress);
  struct TWant {
    const char* Folder;
    Cardinal Cluster;
    Int64 Size, Prefix;
    std::string Md5;  // of the first Prefix bytes
  } wants[] = {
      {"JPEG images", carved.at("carve.jpg").Cluster, carved.at("carve.jpg").Size, carved.at("carve.jpg").Size,
       carved.at("carve.jpg").Md5},
      {"JPEG images", 0, Int64(data.size()), Int64(data.size()), TreeMd5(data)},  // data.bin holds a JPEG
      {"PNG images", carved.at("carve.png").Cluster, carved.at("carve.png").Size, carved.at("carve.png").Size,
       carved.at("carve.png").Md5},
      {"Adobe Acrobat Documents", carved.at("carve.pdf").Cluster, carved.at("carve.pdf").Size,
       carved.at("carve.pdf").Size, carved.at("carve.pdf").Md5},
  };
  std::set<std::string> matched;
  for (const TWant& w : wants) {
    SCOPED_TRACE(w.Folder + std::string(" at ") + std::to_string(w.Cluster));
    bool found = false;
    for (const auto& [path, file] : raw) {
      if (path.rfind(std::string(w.Folder) + "/", 0) != 0 || matched.count(path)) continue;
      if (w.Cluster != 0 && FirstCluster(*file) != w.Cluster) continue;
      const auto bytes = StreamBytes(*file, DEFAULT_STREAM, *b->Disk, 512);
      if (Int64(bytes.size()) != w.Size ||
          TreeMd5(std::vector<uint8_t>(bytes.begin(), bytes.begin() + w.Prefix)) != w.Md5)
        continue;
      EXPECT_EQ(file->GetFileSize(), w.Size);
      EXPECT_TRUE(file->GetRaw());
      EXPECT_FALSE(file->Deleted());
      EXPECT_TRUE(std::all_of(bytes.begin() + w.Prefix, bytes.end(), [](uint8_t x) { return x == 0; }));
      matched.insert(path);
      found = true;
      break;
    }
    EXPECT_TRUE(found) << "carved files:\n" << [&] {
      std::string s;
      for (const auto& [path, file] : raw) s += path + " " + std::to_string(file->GetFileSize()) + "\n";
      return s;
    }();
  }
  // The starts of the live keep.jpg and the deleted photo.jpg are files of the volume already.
  for (const auto& [path, file] : raw) {
    EXPECT_NE(FirstCluster(*file), photoLCN) << path;
    EXPECT_NE(FirstCluster(*file), keepLCN) << path;
  }
  EXPECT_EQ(matched.size(), raw.size()) << "no other carved files";
  const TTreeItem* photo = FindItem(items, "photo.jpg");
  ASSERT_NE(photo, nullptr);
  EXPECT_TRUE(photo->Deleted());
  // Names from the type's numbering, one type folder each, no numbered folders for so few files.
  for (const auto& [path, file] : raw) {
    EXPECT_EQ(std::count(path.begin(), path.end(), '/'), 1) << path;
    EXPECT_EQ(kwtest::Utf8(file->GetName()).rfind("file", 0), 0u) << path;
  }
}

}  // namespace
