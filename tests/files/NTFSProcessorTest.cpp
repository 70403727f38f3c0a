// The NTFS tree builder's record steps: which records are read, their sizes and numbers, extension records,
// data streams, the static tree, cancelling, and the numbers of a real ntfs-3g volume against The Sleuth Kit.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/scan/KWEngineProgress.h"
#include "engine/files/KWFilesNTFSProcessor.h"
#include "tests/common/Require.h"
#include "tests/filesystems/NtfsFixture.h"
#include "tests/filesystems/NtfsRecordBuilder.h"

namespace {

using namespace kw;
using ntfstest::Put16;
using ntfstest::Put32;
using ntfstest::Put64;
using ntfstest::RecordBuilder;

// ---- A disk made in memory: records and index buffers placed by sector, found by a real scan ----------

struct TProcDisk {
  std::vector<Byte> Bytes;
  explicit TProcDisk(Cardinal Sectors) : Bytes(size_t(Sectors) * 512, 0) {}
  void Put(Cardinal Sector, const std::vector<uint8_t>& Data) {
    ASSERT_LE(size_t(Sector) * 512 + Data.size(), Bytes.size());
    std::copy(Data.begin(), Data.end(), Bytes.begin() + ptrdiff_t(Sector) * 512);
  }
  void Scan(TScanResult& Result) const {
    TMemoryStream Disk(Bytes);
    Result.Scan(Int64(Bytes.size() / 512), 512, {1}, "crafted", 0xF8, false, Disk, false, false, nullptr, {}, {}, 0,
                0xFFFFFFFF);
  }
};

// A run list of one run (both fields fit one byte each).
std::vector<uint8_t> OneRun(uint8_t LCN, uint8_t Clusters) { return {0x11, Clusters, LCN, 0x00}; }

// A FILE record: name under folder Parent, resident data, in use.
std::vector<uint8_t> FileRecord(const std::u16string& Name, uint32_t Parent = 5) {
  RecordBuilder B;
  B.Resident(0x10, u"", RecordBuilder::StdInfo(0, 0, 0, 0x20));
  B.Resident(0x30, u"", RecordBuilder::FileName(Parent, 1, 1, Name));
  B.Resident(0x80, u"", {'d', 'a', 't', 'a'});
  return B.Build();
}

// An index root holding only its end entry: the entries live in the index buffers.
std::vector<uint8_t> EmptyIndexRoot() {
  std::vector<uint8_t> V(48, 0);
  Put32(V, 0, 0x30);
  Put32(V, 4, 1);
  Put32(V, 8, 4096);
  V[12] = 1;
  Put32(V, 16, 16);  // first entry, from offset 16
  Put32(V, 20, 32);
  Put32(V, 24, 32);
  Put16(V, 32 + 8, 16);
  V[32 + 12] = 2;  // last entry
  return V;
}

// An index buffer of 4096 bytes at VCN Vcn with one entry whose key names folder Parent.
std::vector<uint8_t> IndexBuffer(uint64_t Vcn, uint32_t Parent) {
  std::vector<uint8_t> B(4096, 0);
  const uint16_t Count = 4096 / 512 + 1;
  Put32(B, 0, 0x58444E49);
  Put16(B, 4, 0x28);
  Put16(B, 6, Count);
  Put64(B, 0x10, Vcn);
  const size_t First = (0x28 + 2 * Count + 7) & ~size_t(7);
  const auto Key = RecordBuilder::FileName(Parent, 1, 1, u"child.txt");
  const uint16_t Len = uint16_t((16 + Key.size() + 7) & ~size_t(7));
  size_t E = First;
  Put32(B, E, 300);
  Put16(B, E + 6, 1);
  Put16(B, E + 8, Len);
  Put16(B, E + 10, uint16_t(Key.size()));
  std::copy(Key.begin(), Key.end(), B.begin() + ptrdiff_t(E + 16));
  E += Len;
  Put16(B, E + 8, 16);
  B[E + 12] = 2;
  E += 16;
  Put32(B, 0x18, uint32_t(First - 0x18));
  Put32(B, 0x1C, uint32_t(E - 0x18));
  Put32(B, 0x20, 4096 - 0x18);
  const uint16_t Usn = 7;
  Put16(B, 0x28, Usn);
  for (uint32_t i = 1; i <= 8; ++i) {
    Put16(B, 0x28 + 2 * i, ntfstest::Get16(B, i * 512 - 2));
    Put16(B, i * 512 - 2, Usn);
  }
  return B;
}

// ---- Partition nodes with exactly the geometry a case needs --------------------------------------------

struct TProcGeometry {
  Integer Number = 1;
  Cardinal Flags = PRT_SELECTED;
  Cardinal Start = 64;
  Cardinal Size = 3968;  // sectors
  Cardinal ZeroLCN = 64;
  Cardinal SPC = 8;
  Cardinal TotalClusters = 496;
  Cardinal SPF = 0;
  Cardinal MFT = 0;
  Cardinal ClustPerFileRec = 0;
};

// The node's payload ends with fourteen uint32 values and the boot record (45 bytes): they are written as the
// case says and the node is loaded back from them.
template <class TNode = TSR_NTFSPartition>
TNode* AddProcNode(TSR_PartitionsList* List, const TProcGeometry& G) {
  auto* N = new TNode(List);
  N->InitValues(G.Number, G.Flags, TPartitionTable{}, G.Start, G.Size, 1, 0);
  TMemoryStream Out;
  N->SaveToStream(Out);
  std::vector<Byte> Bytes = Out.Data();
  Bytes.resize(Bytes.size() - 14 * 4 - 45);
  auto Add32 = [&](Cardinal V) { Bytes.insert(Bytes.end(), {Byte(V), Byte(V >> 8), Byte(V >> 16), Byte(V >> 24)}); };
  for (Cardinal V : {G.ZeroLCN, G.SPC, G.TotalClusters, G.SPF, G.MFT}) Add32(V);
  for (int i = 0; i < 9; ++i) Add32(0);
  Add32(0);                           // boot record: sector
  Bytes.push_back(Byte(G.SPC));       // sectors per cluster
  Bytes.insert(Bytes.end(), 24, 0);   // total sectors, $MFT and $MFTMirr clusters
  Add32(G.ClustPerFileRec);
  Bytes.insert(Bytes.end(), 12, 0);   // clusters per index block, serial number
  TMemoryStream In(Bytes);
  N->LoadFromStream(In, TOnGetClassVersion());
  return N;
}

struct TProcBench {
  TPartitions Partitions;
  TSR_PartitionsList* List;
  TNTFSProcessor Processor;
  TProcBench() : List(new TSR_PartitionsList(&Partitions)) { Partitions.UpdatePointers(); }
};

std::vector<Cardinal> Sectors(const TNTFSFileReaderArray& A) {
  std::vector<Cardinal> S;
  for (const TNTFSFileReader* R : A) S.push_back(R->Sector());
  return S;
}

TNTFSFileReader* NewReader(Cardinal Sector, Cardinal SelfNo, bool Folder, Byte RecSize = 2) {
  auto* R = new TNTFSFileReader();
  R->SetSector(Sector);
  R->SetSelfNo(SelfNo);
  R->SetFileRecSize(RecSize);
  R->SetFlags(NTFS_FILE_INUSE | (Folder ? NTFS_FILE_FOLDER : 0));
  return R;
}

// ---- Record size ---------------------------------------------------------------------------------------

TEST(NTFSProcessor, RecordSizeFromTheBootRecord) {
  struct Case {
    Cardinal ClustPerFileRec, SPC;
    bool UseBootRecords, HaveBoot;
    Integer SPF;
  };
  const Case Cases[] = {
      {0xF6, 8, true, true, 2},   // 1024-byte records
      {0xF8, 8, true, true, 0},   // 256 bytes: less than a sector
      {2, 8, true, true, 16},     // two clusters
      {0xF4, 1, true, true, 8},   // 4096-byte records
      {0xF6, 8, false, true, 0},  // boot records not used
      {0xF6, 8, true, false, 0},  // the partition has none
      {0x80, 8, true, true, 0},   // 2^128 bytes is no record size
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(testing::Message() << "ClustPerFileRec " << C.ClustPerFileRec << " SPC " << C.SPC);
    TProcBench B;
    TProcGeometry G;
    G.SPC = C.SPC;
    G.ClustPerFileRec = C.ClustPerFileRec;
    G.Flags |= C.HaveBoot ? NTFS_PRT_FROM_FIRST_BOOT : 0;
    AddProcNode(B.List, G);
    B.Processor.SelectNTFSandRAWPartitions(B.Partitions);
    ASSERT_EQ(B.Processor.Partitions().size(), 1u);
    TNTFSPrtData& P = B.Processor.Partitions()[0];
    // Records of every size, with the empty slots the reading step leaves.
    for (Byte Size : {Byte(2), Byte(4), Byte(8), Byte(16)}) {
      P.Files.push_back(NewReader(1000 + Size, 0, false, Size));
      P.Files.push_back(nullptr);
      P.Folders.push_back(NewReader(2000 + Size, 0, true, Size));
      P.ExtRecs.push_back(NewReader(3000 + Size, 0, false, Size));
    }
    B.Processor.FindFileRecordSize(C.UseBootRecords);
    EXPECT_EQ(P.SPF, C.SPF);
    const std::vector<Cardinal> Kept =
        C.SPF == 0 ? std::vector<Cardinal>{2, 4, 8, 16} : std::vector<Cardinal>{Cardinal(C.SPF)};
    std::vector<Cardinal> Files, Folders, Ext;
    for (Cardinal K : Kept) {
      Files.push_back(1000 + K);
      Folders.push_back(2000 + K);
      Ext.push_back(3000 + K);
    }
    EXPECT_EQ(Sectors(P.Files), Files);
    EXPECT_EQ(Sectors(P.Folders), Folders);
    EXPECT_EQ(Sectors(P.ExtRecs), Ext);
  }
}

// ---- Reading: the $MFT, the filter, the layout, the label and the system files' clusters -----------------

TEST(NTFSProcessor, ReadsTheRecordsInsideTheFilter) {
  // Volume from sector 64, 8 sectors per cluster; the $MFT's data is clusters 20..21 then 40..41 (sectors
  // 224..239 and 384..399: records 0..7 and 8..15).
  TProcDisk Disk(4096);
  RecordBuilder Mft;
  Mft.Resident(0x10, u"", RecordBuilder::StdInfo(0, 0, 0, 0x06));
  Mft.Resident(0x30, u"", RecordBuilder::FileName(5, 5, 3, u"$MFT"));
  Mft.NonResident(0x80, u"", 0, 3, 16384, 16384, {0x11, 2, 20, 0x11, 2, 20, 0});
  Disk.Put(224, Mft.Build());
  Disk.Put(226, FileRecord(u"a.txt"));
  Disk.Put(228, FileRecord(u"x.txt"));
  RecordBuilder Vol;
  Vol.selfNo = 3;
  Vol.Resident(0x10, u"", RecordBuilder::StdInfo(0, 0, 0, 0x06));
  Vol.Resident(0x30, u"", RecordBuilder::FileName(5, 5, 3, u"$Volume"));
  Vol.Resident(0x60, u"", RecordBuilder::Name16(u"CRAFTED"));
  Disk.Put(230, Vol.Build());
  RecordBuilder Dir;  // record 9, without its number
  Dir.flags = 3;
  Dir.withSelfNo = false;
  Dir.Resident(0x10, u"", RecordBuilder::StdInfo(0, 0, 0, 0x10));
  Dir.Resident(0x30, u"", RecordBuilder::FileName(5, 5, 1, u"Folder"));
  Dir.Resident(0x90, u"$I30", EmptyIndexRoot());
  Disk.Put(386, Dir.Build());
  Disk.Put(240, FileRecord(u"y.txt"));  // cluster 22, between the $MFT's runs
  Disk.Put(864, FileRecord(u"b.txt"));  // cluster 100, outside the $MFT
  Disk.Put(66, FileRecord(u"c.txt"));   // cluster 0
  TScanResult Scan;
  Disk.Scan(Scan);
  ASSERT_NE(Scan.NTFSSysFiles(), nullptr);
  ASSERT_NE(Scan.NTFSFiles(), nullptr);
  ASSERT_EQ(Scan.NTFSFiles()->GetTotalItemsCount(), 5);

  struct Case {
    const char* Name;
    Cardinal MFTSector;
    bool MFTUsed;
    std::vector<Cardinal> Files;
    TSectorSpans Layout;
    Cardinal FolderNumber;  // by its place in the $MFT's runs
  };
  const Case Cases[] = {
      {"the $MFT where the partition says", 224, true, {226, 228}, {{224, 8}, {386, 2}}, 9},
      {"a $MFT one sector after", 223, false, {226, 228, 240, 864}, {{224, 8}, {240, 2}, {386, 2}, {864, 2}}, 0},
      {"a $MFT one sector before", 225, false, {226, 228, 240, 864}, {{224, 8}, {240, 2}, {386, 2}, {864, 2}}, 0},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    TProcBench B;
    TProcGeometry G;
    G.MFT = C.MFTSector;
    G.SPF = 2;
    G.Flags |= NTFS_PRT_USE_MFT | NTFS_PRT_USE_MFT_FILTER;
    AddProcNode(B.List, G);
    B.Processor.SelectNTFSandRAWPartitions(B.Partitions);
    TMemoryStream Stream(Disk.Bytes);
    std::vector<std::pair<Int64, Int64>> Reports;
    bool Abort = false;
    B.Processor.ReadFileRecords(
        Stream, Scan,
        [&](Integer Code, Int64 Total, Int64 Pos, const std::u16string&, bool&) {
          EXPECT_EQ(Code, EP_FILES_NTFS_READING_FILES);
          Reports.push_back({Total, Pos});
        },
        Abort);
    ASSERT_EQ(B.Processor.Partitions().size(), 1u);
    const TNTFSPrtData& P = B.Processor.Partitions()[0];
    EXPECT_EQ(P.MFT != nullptr, C.MFTUsed);
    EXPECT_EQ(Sectors(P.Files), C.Files);
    EXPECT_EQ(Sectors(P.Folders), (std::vector<Cardinal>{386}));
    EXPECT_TRUE(P.ExtRecs.empty());
    EXPECT_EQ(P.MFTLayout, C.Layout);
    EXPECT_EQ(P.VolumeLabel, C.MFTUsed ? u"CRAFTED" : u"");
    EXPECT_EQ(P.SFilesLayout, (TRunList{{20, 2}, {40, 2}}));
    // Position 0 of 1, then one step per item inside the filter (a folder, two system files), then the total.
    const Int64 Total = 1 + Int64(C.Files.size()) + 3;
    ASSERT_EQ(Reports.size(), size_t(Total + 1));
    EXPECT_EQ(Reports.front(), (std::pair<Int64, Int64>{1, 0}));
    EXPECT_EQ(Reports.back(), (std::pair<Int64, Int64>{Total, Total}));

    B.Processor.FindFileRecordSize(true);
    B.Processor.FindMFTFileRecordNumbers(Stream, Scan, {}, Abort);
    ASSERT_EQ(P.Folders.size(), 1u);
    EXPECT_EQ(P.Folders[0]->SelfNo(), C.FolderNumber);
  }
}

// ---- Numbers -------------------------------------------------------------------------------------------

TEST(NTFSProcessor, DirectoryNumberFromItsIndexBufferAtVCN0) {
  struct Case {
    const char* Name;
    bool Buffer;
    uint64_t Vcn;
    Cardinal Number;
  };
  const Case Cases[] = {
      {"buffer at VCN 0", true, 0, 77},
      {"buffer of another VCN", true, 1, 0},
      {"no buffer", false, 0, 0},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    TProcDisk Disk(4096);
    RecordBuilder Dir;
    Dir.flags = 3;
    Dir.withSelfNo = false;
    Dir.Resident(0x10, u"", RecordBuilder::StdInfo(0, 0, 0, 0x10));
    Dir.Resident(0x30, u"", RecordBuilder::FileName(5, 5, 1, u"Folder"));
    Dir.Resident(0x90, u"$I30", EmptyIndexRoot());
    Dir.NonResident(0xA0, u"$I30", 0, 0, 4096, 4096, OneRun(50, 1));
    Disk.Put(1000, Dir.Build());
    if (C.Buffer) Disk.Put(64 + 50 * 8, IndexBuffer(C.Vcn, 77));
    TScanResult Scan;
    Disk.Scan(Scan);
    ASSERT_NE(Scan.NTFSFolders(), nullptr);
    ASSERT_EQ(Scan.INDXRecords() != nullptr, C.Buffer);

    TProcBench B;
    AddProcNode(B.List, TProcGeometry{});
    B.Processor.SelectNTFSandRAWPartitions(B.Partitions);
    TMemoryStream Stream(Disk.Bytes);
    bool Abort = false;
    B.Processor.ReadFileRecords(Stream, Scan, {}, Abort);
    B.Processor.FindFileRecordSize(true);
    B.Processor.FindMFTFileRecordNumbers(Stream, Scan, {}, Abort);
    const TNTFSPrtData& P = B.Processor.Partitions()[0];
    ASSERT_EQ(P.Folders.size(), 1u);
    EXPECT_EQ(P.Folders[0]->SelfNo(), C.Number);
  }
}

TEST(NTFSProcessor, NumbersAlongTheMFTLayout) {
  // One layout run of 2-sector records from sector 1000; a second run from 5000 that nothing numbers.
  struct Rec {
    Cardinal Position;  // in records from 1000
    Cardinal SelfNo;
    bool Folder;
    bool AttrList;
  };
  struct Case {
    const char* Name;
    std::vector<Rec> Records;
    std::vector<Cardinal> Expected;  // numbers afterwards, in the same order
  };
  const Case Cases[] = {
      {"a numbered record gives the run's offset", {{4, 120, false, false}, {7, 0, true, false}}, {120, 123}},
      {"two that agree", {{4, 120, false, false}, {5, 121, true, false}, {7, 0, true, false}}, {120, 121, 123}},
      {"a disagreeing record spoils the run", {{4, 120, false, false}, {5, 200, false, false}, {7, 0, true, false}},
       {120, 200, 0}},
      {"a number below its position spoils the run", {{4, 2, false, false}, {7, 0, true, false}}, {2, 0}},
      {"files with an attribute list are numbered too", {{4, 120, false, false}, {6, 0, false, true}}, {120, 122}},
      {"other files are not", {{4, 120, false, false}, {6, 0, false, false}}, {120, 0}},
      {"records of another run are not", {{4, 120, false, false}, {2000, 0, true, false}}, {120, 0}},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    TProcBench B;
    AddProcNode(B.List, TProcGeometry{});
    B.Processor.SelectNTFSandRAWPartitions(B.Partitions);
    TNTFSPrtData& P = B.Processor.Partitions()[0];
    P.SPF = 2;
    P.MFTLayout = {{1000, 40}, {5000, 40}};
    std::vector<TNTFSFileReader*> Order;
    Int64 Needing = 0;
    for (const Rec& R : C.Records) {
      Needing += R.SelfNo == 0 && (R.Folder || R.AttrList);
      const Cardinal Sector = R.Position >= 2000 ? 5000 + 2 * (R.Position - 2000) : 1000 + 2 * R.Position;
      TNTFSFileReader* Reader = NewReader(Sector, R.SelfNo, R.Folder);
      if (R.AttrList) Reader->SetFlags(Reader->Flags() | NTFS_FILE_HAS_ATTRLIST);
      (R.Folder ? P.Folders : P.Files).push_back(Reader);
      Order.push_back(Reader);
    }
    TScanResult Scan;
    TMemoryStream Stream;
    bool Abort = false;
    std::vector<Int64> Positions;
    B.Processor.FindMFTFileRecordNumbers(
        Stream, Scan,
        [&](Integer Code, Int64, Int64 Pos, const std::u16string&, bool&) {
          EXPECT_EQ(Code, EP_FILES_NTFS_SEARCHING_SELFNUMBERS);
          Positions.push_back(Pos);
        },
        Abort);
    std::vector<Cardinal> Got;
    for (const TNTFSFileReader* R : Order) Got.push_back(R->SelfNo());
    EXPECT_EQ(Got, C.Expected);
    ASSERT_EQ(Positions.size(), size_t(Needing + 2)) << "start, one per record without a number, the total";
    EXPECT_EQ(Positions.back(), Needing + 1);
  }
}

// ---- Extension records ---------------------------------------------------------------------------------

TEST(NTFSProcessor, ExtensionRecordsJoinTheirBase) {
  TProcBench B;
  AddProcNode(B.List, TProcGeometry{});
  B.Processor.SelectNTFSandRAWPartitions(B.Partitions);
  TNTFSPrtData& P = B.Processor.Partitions()[0];
  // A file and a folder that both carry number 40 (the slot was reused), each with an attribute list.
  TNTFSFileReader* File40 = NewReader(1000, 40, false);
  TNTFSFileReader* Dir40 = NewReader(1002, 40, true);
  TNTFSFileReader* File41 = NewReader(1004, 41, false);  // no attribute list: no owner
  for (TNTFSFileReader* R : {File40, Dir40}) R->SetFlags(R->Flags() | NTFS_FILE_HAS_ATTRLIST);
  P.Files = {File40, File41};
  P.Folders = {Dir40};
  // Extension records carry one data stream each, so a merge shows in the owner's streams.
  auto Ext = [&](Cardinal Sector, Cardinal Base, Word Seq, bool Folder) {
    auto* R = new TNTFSFileReader();
    R->InitFromData(Sector, Folder ? NTFS_FILE_FOLDER : 0, NTFS_DATA_STREAM_RESIDENT, {}, 0);
    R->SetFileRecSize(2);
    R->SetBase(Base, Seq);
    P.ExtRecs.push_back(R);
    return R;
  };
  File40->SetSeqNumber(3);
  Dir40->SetSeqNumber(3);
  Ext(2000, 40, 3, true);                         // into the folder only
  Ext(2002, 40, 3, false);                        // into the file
  Ext(2004, 40, 4, false);                        // other sequence: no base
  Ext(2006, 41, 3, false);                        // base without attribute list: no base
  Ext(2008, 41, 3, false);                        // joins the one before
  Ext(2010, 90, 1, true);                         // a folder's piece without base: dropped

  std::vector<Int64> Positions;
  bool Abort = false;
  B.Processor.LinkExtFileRecordsToOwners(
      [&](Integer Code, Int64 Total, Int64 Pos, const std::u16string&, bool&) {
        EXPECT_EQ(Code, EP_FILES_NTFS_PROCESSING_EXT_RECORDS);
        EXPECT_EQ(Total, 1 + 2 * 6);
        Positions.push_back(Pos);
      },
      Abort);
  EXPECT_EQ(Dir40->DataStreamsCount(), 1);
  EXPECT_EQ(File40->DataStreamsCount(), 1);
  EXPECT_EQ(File41->DataStreamsCount(), 0);
  ASSERT_EQ(P.ExtRecs.size(), 2u) << "40/4 and the joined pair of 41";
  EXPECT_EQ(Sectors(P.ExtRecs), (std::vector<Cardinal>{2004, 2006}));
  EXPECT_EQ(P.ExtRecs[1]->DataStreamsCount(), 2);
  EXPECT_EQ(Positions.front(), 0);
  EXPECT_EQ(Positions.back(), 13);
  EXPECT_TRUE(std::is_sorted(Positions.begin(), Positions.end()));

  // The data streams step makes the remaining pieces files of their own.
  B.Processor.CustomizeDataStreams(512, {}, Abort);
  EXPECT_TRUE(P.ExtRecs.empty());
  EXPECT_EQ(Sectors(P.Files), (std::vector<Cardinal>{1000, 1004, 2004, 2006}));
  EXPECT_EQ(Sectors(P.Folders), (std::vector<Cardinal>{1002}));
}

TEST(NTFSProcessor, DataStreamsLeavingTheVolumeDropTheRecord) {
  TProcBench B;
  TProcGeometry G;
  G.TotalClusters = 100;
  AddProcNode(B.List, G);
  B.Processor.SelectNTFSandRAWPartitions(B.Partitions);
  TNTFSPrtData& P = B.Processor.Partitions()[0];
  auto Stream = [](Cardinal Sector, Cardinal LCN, Cardinal Count) {
    auto* R = new TNTFSFileReader();
    R->InitFromData(Sector, NTFS_FILE_INUSE, 0, {{LCN, Count}}, Int64(Count) * 4096);
    R->SetFileRecSize(2);
    return R;
  };
  P.Files = {Stream(1000, 10, 5), Stream(1002, 98, 2), Stream(1004, 98, 3), Stream(1006, 100, 1)};
  bool Abort = false;
  B.Processor.CustomizeDataStreams(512, {}, Abort);
  EXPECT_EQ(Sectors(P.Files), (std::vector<Cardinal>{1000, 1002}));
}

// ---- The pipeline --------------------------------------------------------------------------------------

TEST(NTFSProcessor, NothingSelectedOrNothingGivenAddsNothing) {
  TProcDisk Disk(4096);
  Disk.Put(864, FileRecord(u"b.txt"));
  TScanResult Scan;
  Disk.Scan(Scan);
  TMemoryStream Stream(Disk.Bytes);
  TProcBench B;
  TProcGeometry G;
  G.Flags = 0;  // not selected
  AddProcNode(B.List, G);
  TFiles Files;
  Integer Reports = 0;
  const TEngineProgress Count = [&](Integer, Int64, Int64, const std::u16string&, bool&) { ++Reports; };
  bool Abort = false;
  B.Processor.ProcessNTFSPartitions(&Files, Stream, &Scan, &B.Partitions, 1000000, Count, Abort);
  B.Processor.ProcessNTFSPartitions(nullptr, Stream, &Scan, &B.Partitions, 1000000, Count, Abort);
  B.Processor.ProcessNTFSPartitions(&Files, Stream, nullptr, &B.Partitions, 1000000, Count, Abort);
  B.Processor.ProcessNTFSPartitions(&Files, Stream, &Scan, nullptr, 1000000, Count, Abort);
  TPartitions NoList;
  B.Processor.ProcessNTFSPartitions(&Files, Stream, &Scan, &NoList, 1000000, Count, Abort);
  EXPECT_EQ(Files.GetChildrensCount(), 0);
  EXPECT_EQ(Reports, 0);
  EXPECT_TRUE(B.Processor.Partitions().empty());

  // Selected but Abort already set: nothing either.
  B.List->GetPartitions(0)->SetFlags(PRT_SELECTED);
  Abort = true;
  B.Processor.ProcessNTFSPartitions(&Files, Stream, &Scan, &B.Partitions, 1000000, Count, Abort);
  EXPECT_EQ(Files.GetChildrensCount(), 0);
  EXPECT_EQ(Reports, 0);

  // Selected: one volume whose root holds the file; a raw partition gets an empty volume of its own.
  AddProcNode<TSR_RAWPartition>(B.List, TProcGeometry{});
  Abort = false;
  std::vector<Integer> Codes;
  B.Processor.ProcessNTFSPartitions(
      &Files, Stream, &Scan, &B.Partitions, 1000000,
      [&](Integer Code, Int64, Int64, const std::u16string&, bool&) {
        if (Codes.empty() || Codes.back() != Code) Codes.push_back(Code);
      },
      Abort);
  EXPECT_TRUE(B.Processor.Partitions().empty());
  EXPECT_EQ(Codes, (std::vector<Integer>{EP_FILES_NTFS_READING_FILES, EP_FILES_NTFS_SEARCHING_SELFNUMBERS,
                                         EP_FILES_NTFS_PROCESSING_EXT_RECORDS, EP_FILES_NTFS_PROCESSING_DATASTREAMS,
                                         EP_FILES_NTFS_BUILDING_FILES_TREE, EP_FILES_NTFS_SEARCHING_CROSSLINKS,
                                         EP_FILES_NTFS_PROCESSING_RAW_FILES, EP_FILES_NTFS_SORTING_FILES}));
  const auto Volumes = Files.Volumes();
  ASSERT_EQ(Volumes.size(), 2u);
  EXPECT_EQ(&Volumes[0]->GetStaticClass(), &TSR_NTFSVolume::Class);
  EXPECT_EQ(&Volumes[1]->GetStaticClass(), &TSR_RAWVolume::Class);
  EXPECT_EQ(Volumes[1]->GetChildrensCount(), 0);
  TST_Folder* Root = Volumes[0]->RootFolder();
  ASSERT_NE(Root, nullptr);
  EXPECT_EQ(Root->Name(), u"1 NTFS");
  ASSERT_EQ(Root->GetChildrensCount(), 1);
  auto* File = dynamic_cast<TSL_NTFSFile*>(Root->GetChildren(0));
  ASSERT_NE(File, nullptr);
  EXPECT_EQ(File->Name(), u"b.txt");
  EXPECT_EQ(File->GetSector(), 864u);
  EXPECT_EQ(Root->GetNormalFilesCount(), 1u);
}

// ---- A real volume -------------------------------------------------------------------------------------

// What The Sleuth Kit says about the volume: the $MFT's clusters and the records its folders name.
struct TProcTskView {
  std::vector<Cardinal> MFTClusters;
  std::set<Cardinal> Folders, Files, Deleted;
};

TProcTskView ReadTskView(const ntfstest::NtfsImage& Img) {
  TProcTskView V;
  std::istringstream Istat(ntfstest::Run("istat " + Img.Tsk() + " 0 2>/dev/null"));
  bool Inside = false;
  for (std::string Line; std::getline(Istat, Line);) {
    if (!Inside) {
      Inside = Line.rfind("Type: $DATA", 0) == 0;
      continue;
    }
    if (Line.empty() || !isdigit(static_cast<unsigned char>(Line[0]))) break;
    std::istringstream Nums(Line);
    for (std::string T; Nums >> T;) V.MFTClusters.push_back(Cardinal(std::stoul(T)));
  }
  for (const ntfstest::FlsEntry& E : ntfstest::Fls(Img)) {
    // The system files and the $Extend folder go to the system list; $OrphanFiles (nameless records) is
    // TSK's own.
    const size_t Slash = E.path.rfind('/');
    const std::string Base = E.path.substr(Slash == std::string::npos ? 0 : Slash + 1);
    if (E.addr.empty() || E.Inode() < 16 || Base.rfind("$", 0) == 0 || E.path.rfind("$OrphanFiles", 0) == 0)
      continue;
    (E.type == "d/d" ? V.Folders : V.Files).insert(E.Inode());
    if (E.deleted) V.Deleted.insert(E.Inode());
  }
  return V;
}

TEST(NTFSProcessor, RecordNumbersOfARealVolumeAsTheSleuthKitReadsThem) {
  KW_REQUIRE_TOOLS("istat", "fls");
  const ntfstest::NtfsImage Img = ntfstest::MakeNtfsImage(512, 4096, 2048, 48);
  KW_REQUIRE_BUILT(Img.path);
  const TProcTskView Tsk = ReadTskView(Img);
  ASSERT_FALSE(Tsk.MFTClusters.empty());
  ASSERT_FALSE(Tsk.Folders.empty());
  ASSERT_FALSE(Tsk.Deleted.empty());

  const std::vector<Byte> Bytes = kwtest::ReadFileAt(Img.path, 0, size_t(std::filesystem::file_size(Img.path)));
  TScanResult Scan;
  {
    TMemoryStream Disk(Bytes);
    Scan.Scan(Int64(Bytes.size() / 512), 512, {1}, "ntfs", 0xF8, false, Disk, false, false, nullptr, {}, {}, 0,
              0xFFFFFFFF);
  }
  TPartitions Partitions;
  Partitions.SearchPartitions(&Scan, TPartitionsOptions{}, nullptr, nullptr, {});
  ASSERT_NE(Partitions.PartitionsList(), nullptr);
  TSR_NTFSPartition* Node = nullptr;
  for (Integer i = 0; i < Partitions.PartitionsList()->GetChildrensCount(); ++i) {
    auto* N = dynamic_cast<TSR_NTFSPartition*>(Partitions.PartitionsList()->GetPartitions(i));
    if (N && !dynamic_cast<TSR_RAWPartition*>(N) && N->VolumeStart() == Img.startSector) Node = N;
  }
  ASSERT_NE(Node, nullptr);
  Node->SetSelected(true);
  const Cardinal SPC = Node->SectPerClust();
  ASSERT_EQ(SPC, 8u);
  // The record a sector holds, by the $MFT's clusters as TSK lists them.
  auto RecordOf = [&](Cardinal Sector) -> Int64 {
    const Cardinal Rel = Sector - Node->ZeroLCN();
    const auto It = std::find(Tsk.MFTClusters.begin(), Tsk.MFTClusters.end(), Rel / SPC);
    if (It == Tsk.MFTClusters.end()) return -1;
    return (Int64(It - Tsk.MFTClusters.begin()) * SPC + Rel % SPC) / 2;
  };

  struct Case {
    const char* Name;
    bool UseMFT;
  };
  for (const Case C : {Case{"with the $MFT", true}, Case{"without the $MFT: the whole partition", false}}) {
    SCOPED_TRACE(C.Name);
    Node->SetUseMFT(C.UseMFT);
    Node->SetUseMFTasFilesFilter(C.UseMFT);
    TNTFSProcessor Processor;
    Processor.SelectNTFSandRAWPartitions(Partitions);
    ASSERT_EQ(Processor.Partitions().size(), 1u);
    TMemoryStream Stream(Bytes);
    bool Abort = false;
    Processor.ReadFileRecords(Stream, Scan, {}, Abort);
    Processor.FindFileRecordSize(true);
    Processor.FindMFTFileRecordNumbers(Stream, Scan, {}, Abort);
    const TNTFSPrtData& P = Processor.Partitions()[0];
    EXPECT_EQ(P.MFT != nullptr, C.UseMFT);
    EXPECT_EQ(P.SPF, 2);
    EXPECT_EQ(P.VolumeLabel, C.UseMFT ? u"FIXNTFS" : u"");
    // Every number given is the record's own; folders and records with an attribute list all have one.
    // The records mkntfs formats ahead and never used carry no name: TSK lists named records only.
    std::set<Cardinal> Folders, Files, Deleted;
    size_t Named = 0;
    for (const TNTFSFileReaderArray* A : {&P.Folders, &P.Files, &P.ExtRecs})
      for (const TNTFSFileReader* R : *A) {
        if (R->SelfNo() != 0) EXPECT_EQ(Int64(R->SelfNo()), RecordOf(R->Sector())) << "at sector " << R->Sector();
        if (A == &P.ExtRecs) continue;
        if (R->Folder() || (R->Flags() & NTFS_FILE_HAS_ATTRLIST)) EXPECT_NE(R->SelfNo(), 0u) << R->Sector();
        if (R->Name().empty()) continue;
        ++Named;
        (A == &P.Folders ? Folders : Files).insert(R->SelfNo());
        if (R->Deleted()) Deleted.insert(R->SelfNo());
      }
    EXPECT_EQ(Folders, Tsk.Folders);
    EXPECT_EQ(Files, Tsk.Files);
    EXPECT_EQ(Deleted, Tsk.Deleted);
    EXPECT_EQ(Named, Folders.size() + Files.size()) << "each record once";
    // Records whose names overflow into extension records: the extension records name their base.
    ASSERT_FALSE(P.ExtRecs.empty());
    for (const TNTFSFileReader* E : P.ExtRecs)
      EXPECT_TRUE(Tsk.Files.count(E->BASE_File()) + Tsk.Folders.count(E->BASE_File())) << E->BASE_File();
  }
}

// ---- Cancelling ----------------------------------------------------------------------------------------

TEST(NTFSProcessor, CancellingInAnyStepFreesEverything) {
  const ntfstest::NtfsImage Img = ntfstest::MakeNtfsImage(512, 4096, 2048, 48);
  KW_REQUIRE_BUILT(Img.path);
  const std::vector<Byte> Bytes = kwtest::ReadFileAt(Img.path, 0, size_t(std::filesystem::file_size(Img.path)));
  TScanResult Scan;
  {
    TMemoryStream Disk(Bytes);
    Scan.Scan(Int64(Bytes.size() / 512), 512, {1}, "ntfs", 0xF8, false, Disk, false, false, nullptr, {}, {}, 0,
              0xFFFFFFFF);
  }
  TPartitions Partitions;
  Partitions.SearchPartitions(&Scan, TPartitionsOptions{}, nullptr, nullptr, {});
  ASSERT_NE(Partitions.PartitionsList(), nullptr);
  TSR_NTFSPartition* Selected = nullptr;
  for (Integer i = 0; i < Partitions.PartitionsList()->GetChildrensCount(); ++i) {
    auto* N = dynamic_cast<TSR_NTFSPartition*>(Partitions.PartitionsList()->GetPartitions(i));
    if (N && !dynamic_cast<TSR_RAWPartition*>(N) && N->VolumeStart() == Img.startSector) Selected = N;
  }
  ASSERT_NE(Selected, nullptr);
  Selected->SetSelected(true);
  AddProcNode<TSR_RAWPartition>(Partitions.PartitionsList(), TProcGeometry{});  // the volume after it
  // Cancel at a report of one step: at its start, or at a later position.
  struct Case {
    Integer Code;
    Int64 Position;
    Integer Volumes;
  };
  const Case Cases[] = {
      {EP_FILES_NTFS_READING_FILES, 0, 0},          {EP_FILES_NTFS_READING_FILES, 5, 0},
      {EP_FILES_NTFS_SEARCHING_SELFNUMBERS, 0, 0},  {EP_FILES_NTFS_PROCESSING_EXT_RECORDS, 0, 0},
      {EP_FILES_NTFS_PROCESSING_DATASTREAMS, 0, 0}, {EP_FILES_NTFS_PROCESSING_DATASTREAMS, 5, 0},
      {EP_FILES_NTFS_BUILDING_FILES_TREE, 0, 0},    {EP_FILES_NTFS_BUILDING_FILES_TREE, 5, 0},
      {EP_FILES_NTFS_SORTING_FILES, 0, 0},          {EP_FILES_NTFS_SORTING_FILES, 2, 1},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(testing::Message() << "cancel in step " << C.Code << " at " << C.Position);
    TNTFSProcessor Processor;
    TFiles Files;
    TMemoryStream Stream(Bytes);
    bool Abort = false;
    std::vector<Integer> After;
    Processor.ProcessNTFSPartitions(
        &Files, Stream, &Scan, &Partitions, 1000000,
        [&](Integer Code, Int64, Int64 Pos, const std::u16string&, bool& Cancel) {
          if (Cancel) After.push_back(Code);
          if (Code == C.Code && Pos == C.Position) Cancel = true;
        },
        Abort);
    EXPECT_TRUE(Abort);
    EXPECT_TRUE(After.empty()) << "a report after the cancel";
    EXPECT_TRUE(Processor.Partitions().empty());
    EXPECT_EQ(Files.GetChildrensCount(), C.Volumes);
  }
  // An exception in a step (here from the callback) passes on after everything is freed, in the middle of
  // the static tree too.
  for (Integer Code : {EP_FILES_NTFS_PROCESSING_DATASTREAMS, EP_FILES_NTFS_SORTING_FILES}) {
    SCOPED_TRACE(testing::Message() << "exception in step " << Code);
    TNTFSProcessor Processor;
    TFiles Files;
    TMemoryStream Stream(Bytes);
    bool Abort = false;
    const TEngineProgress Throwing = [&](Integer C, Int64, Int64 Pos, const std::u16string&, bool&) {
      if (C == Code && Pos == 3) throw std::runtime_error("device gone");
    };
    EXPECT_THROW(Processor.ProcessNTFSPartitions(&Files, Stream, &Scan, &Partitions, 1000000, Throwing, Abort),
                 std::runtime_error);
    EXPECT_TRUE(Processor.Partitions().empty());
  }
  // Without a cancel the same build gives the volume.
  TNTFSProcessor Processor;
  TFiles Files;
  TMemoryStream Stream(Bytes);
  bool Abort = false;
  Processor.ProcessNTFSPartitions(&Files, Stream, &Scan, &Partitions, 1000000, {}, Abort);
  ASSERT_EQ(Files.GetChildrensCount(), 2);
  ASSERT_NE(Files.Volumes()[0]->RootFolder(), nullptr);
  const std::string Number = std::to_string(Selected->PartitionNumber());
  EXPECT_EQ(Files.Volumes()[0]->RootFolder()->Name(), std::u16string(Number.begin(), Number.end()) + u" NTFS(FIXNTFS)");
}

}  // namespace
