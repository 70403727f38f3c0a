#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <regex>
#include <set>

#include "engine/devices/AdvapiEnc.h"
#include "engine/devices/KWFilesStreams.h"
#include "engine/devices/KWRawDiskImages.h"
#include "DevicesTestSupport.h"
#include "filesystems/FATTestSupport.h"
#include "filesystems/NtfsFixture.h"
#include "filesystems/NtfsVolume.h"

using namespace kw;
using namespace ntfstest;
using kwtest::AbortReads;
using kwtest::TFaultyDrives;

namespace {

// The found-file stream for one data stream of a reader, as the files model makes it.
std::unique_ptr<TKWFileStream> OpenStream(NtfsVolume& vol, const TNTFSReaderDataStream& s) {
  const uint32_t B = vol.img.sectorSize;
  if (s.Resident())
    return std::make_unique<TKWResidentFileStream>(s.Name, 0, 0, 0, vol.disk.get(), false, s.Sector(),
                                                   Integer(s.ResOffs()), Integer(s.ResSize()), B);
  if (s.Flags & NTFS_DATA_STREAM_COMPRESSED)
    return std::make_unique<TKWCompressedFileStream>(s.Name, 0, 0, 0, vol.disk.get(), false, vol.img.startSector,
                                                     vol.spc, s.CompressBase(), s.RunList, s.RealSize(), B);
  return std::make_unique<TKWRunListFileStream>(s.Name, 0, 0, 0, vol.disk.get(), false, vol.img.startSector, vol.spc,
                                                s.RunList, RunListHolesOf(s), s.RealSize(), B);
}

std::vector<uint8_t> ReadAll(TStream64& s, Int64 chunk) {
  std::vector<uint8_t> out;
  std::vector<uint8_t> buf(static_cast<size_t>(chunk));
  s.Seek64(0, soFromBeginning);
  for (;;) {
    const Int64 n = s.Read64(buf.data(), chunk);
    if (n <= 0) break;
    out.insert(out.end(), buf.begin(), buf.begin() + n);
  }
  return out;
}

std::string Md5(const std::vector<uint8_t>& data) {
  char tmpl[] = "/tmp/kw-md5-XXXXXX";
  const int fd = mkstemp(tmpl);
  if (fd < 0) return {};
  if (!data.empty() && write(fd, data.data(), data.size()) != ssize_t(data.size())) return {};
  close(fd);
  const std::string out = Run(std::string("md5sum ") + tmpl);
  unlink(tmpl);
  return out.substr(0, 32);
}

std::optional<TNTFSReaderDataStream> FindStream(const TNTFSFileReader& r, const std::string& name) {
  for (const auto& s : r.Streams())
    if (Utf8(s.Name) == name && !(s.Flags & NTFS_DATA_STREAM_INDEX_ALLOCATION) && !(s.Flags & NTFS_DATA_STREAM_EFS_KEY))
      return s;
  return std::nullopt;
}

// Every file stream (deleted ones included) read through the found-file streams equals icat's bytes.
void CheckContentsAgainstIcat(const NtfsImage& img, size_t minFiles, std::unique_ptr<TStream64> device = nullptr) {
  NtfsVolume vol;
  ASSERT_TRUE(vol.Open(img, std::move(device)));
  vol.ReadAll();
  size_t checked = 0;
  std::set<std::string> seen;
  for (const auto& e : Fls(img)) {
    if (e.type.find('r') == std::string::npos || e.path.find("$OrphanFiles") != std::string::npos) continue;
    // The system files count too ($Boot starts at cluster 0); icat gives nothing for the bad-cluster list.
    if (e.path == "$BadClus:$Bad" || !seen.insert(e.addr).second) continue;
    const uint32_t no = e.Inode();
    ASSERT_TRUE(vol.readers.count(no)) << e.path;
    const size_t colon = e.path.find(':');
    const std::string name = colon == std::string::npos ? "" : e.path.substr(colon + 1);
    const std::optional<TNTFSReaderDataStream> s = FindStream(*vol.readers[no], name);
    // fls lists the named indexes of system files ($Secure:$SDH, $Extend/$ObjId:$O) with the data streams.
    if (!s && e.path[0] == '$' && name.rfind('$', 0) == 0) continue;
    ASSERT_TRUE(s.has_value()) << e.path;
    const auto want = Icat(img, e.addr);
    auto stream = OpenStream(vol, *s);
    EXPECT_EQ(stream->GetSize(), Int64(want.size())) << e.path;
    // Odd read sizes cross sector, run and unit boundaries.
    for (Int64 chunk : {Int64(1) << 20, Int64(4093)}) {
      const auto got = ReadAll(*stream, chunk);
      ASSERT_EQ(got.size(), want.size()) << e.path;
      EXPECT_TRUE(got == want) << e.path << " read in pieces of " << chunk;
    }
    EXPECT_FALSE(stream->Damaged()) << e.path;
    ++checked;
  }
  EXPECT_GE(checked, minFiles);
}

}  // namespace

class FoundFileStreams : public ::testing::TestWithParam<NtfsConfig> {};

TEST_P(FoundFileStreams, EveryStreamEqualsIcat) {
  const NtfsConfig c = GetParam();
  const NtfsImage img = MakeNtfsImage(c.ss, c.cs, c.start, c.mib);
  KW_REQUIRE_TOOLS("icat");
  KW_REQUIRE_BUILT(img.path);
  CheckContentsAgainstIcat(img, 35);  // hard links count once
}

TEST_P(FoundFileStreams, KindsSeekAndOffsets) {
  const NtfsConfig c = GetParam();
  const NtfsImage img = MakeNtfsImage(c.ss, c.cs, c.start, c.mib);
  KW_REQUIRE_TOOLS("icat");
  KW_REQUIRE_BUILT(img.path);
  NtfsVolume vol;
  ASSERT_TRUE(vol.Open(img));
  vol.ReadAll();
  std::map<std::string, uint32_t> byPath;
  for (const auto& e : Fls(img)) byPath[e.path] = e.Inode();
  // The fixture has each kind of stream where the cluster size allows it.
  const auto& comp = *vol.readers[byPath["Compressed/mixed.bin"]];
  EXPECT_EQ((comp.Streams()[0].Flags & NTFS_DATA_STREAM_COMPRESSED) != 0, c.cs <= 4096);
  EXPECT_TRUE(vol.readers[byPath["small.txt"]]->Streams()[0].Resident());
  const auto& sparse = *vol.readers[byPath["sparse.bin"]];
  EXPECT_TRUE(sparse.Flags() & NTFS_FILE_SPARSE);
  // Random reads and seeks against the same bytes from icat.
  const auto want = Icat(img, std::to_string(byPath["sparse.bin"]));
  auto s = OpenStream(vol, sparse.Streams()[0]);
  std::mt19937 rng(5);
  std::vector<uint8_t> buf(70000);
  for (int i = 0; i < 200; ++i) {
    const Int64 pos = Int64(rng() % (want.size() + 100)) - 50;
    const Int64 n = Int64(rng() % buf.size());
    EXPECT_EQ(s->Seek64(pos, soFromBeginning), pos);
    const Int64 got = s->Read64(buf.data(), n);
    const Int64 expect = pos < 0 || pos >= Int64(want.size()) ? 0 : std::min<Int64>(n, Int64(want.size()) - pos);
    ASSERT_EQ(got, expect) << pos << " " << n;
    if (got > 0) EXPECT_EQ(std::memcmp(buf.data(), want.data() + pos, size_t(got)), 0) << pos;
  }
  EXPECT_EQ(s->Seek64(-10, soFromEnd), Int64(want.size()) - 10);
  EXPECT_EQ(s->Seek64(5, soFromCurrent), Int64(want.size()) - 5);
  EXPECT_EQ(s->Write64(buf.data(), 10), 0);

  // OffsetToSector maps into the device where icat's data lies.
  const auto& frag = *vol.readers[byPath["frag.bin"]];
  TKWRunListFileStream rl(u"", 0, 0, 0, vol.disk.get(), false, img.startSector, vol.spc, frag.Streams()[0].RunList,
                          RunListHolesOf(frag.Streams()[0]), frag.Streams()[0].RealSize(), img.sectorSize);
  const auto fragData = Icat(img, std::to_string(byPath["frag.bin"]));
  for (Int64 off = 0; off < Int64(fragData.size()); off += 7777) {
    const TSector sector = rl.OffsetToSector(off);
    const auto dev = ReadBytes(img.path, uint64_t(sector) * img.sectorSize, img.sectorSize);
    const Int64 in = off % img.sectorSize;
    EXPECT_EQ(dev[size_t(in)], fragData[size_t(off)]) << off;
  }
  EXPECT_EQ(rl.OffsetToSector(-1), frag.Streams()[0].RunList[0].LCN * vol.spc + img.startSector);
  const auto last = frag.Streams()[0].RunList.back();
  EXPECT_EQ(rl.OffsetToSector(Int64(fragData.size())), (last.LCN + last.Size) * vol.spc + img.startSector - 1);
}

// The same through the engine's one reading path: the image opened as a device of the device tree.
TEST(FoundFileStreamsDevice, ThroughTheDeviceTree) {
  const NtfsImage img = MakeNtfsImage(512, 4096, 2048, 48);
  KW_REQUIRE_TOOLS("icat");
  KW_REQUIRE_BUILT(img.path);
  TDrives drives;
  const int index = kwtest::OpenImage(drives, TRawDiskImageReader::DeviceNameFor(img.path));
  ASSERT_GE(index, 0);
  CheckContentsAgainstIcat(img, 35, std::make_unique<TDiskStream>(&drives, index));
}

INSTANTIATE_TEST_SUITE_P(Images, FoundFileStreams, ::testing::ValuesIn(kNtfsConfigs),
                         [](const auto& info) { return NtfsConfigName(info.param); });

// ---------------------------------------------------------------------------------------------------------------

TEST(FoundFileStreamsCases, RunListTailHolesAndClusterZero) {
  // A device of 64 sectors whose sector i is filled with byte i.
  std::vector<Byte> dev(64 * 512);
  for (size_t i = 0; i < dev.size(); ++i) dev[i] = Byte(i / 512);
  TMemoryStream disk(dev);
  // Runs shorter than the size: the tail reads as zeros and the stream is sparse.
  TKWRunListFileStream s(u"", 0, 0, 0, &disk, false, 8, 2, {{1, 2}}, TRunListHoles::None, 4 * 1024 + 100, 512);
  EXPECT_TRUE(s.Sparse());
  const auto all = ReadAll(s, 333);
  ASSERT_EQ(all.size(), 4u * 1024 + 100);
  EXPECT_EQ(all[0], 10);
  EXPECT_EQ(all[2047], 13);
  EXPECT_EQ(all[2048], 0);
  // Cluster 0 without sparse runs reads its sectors; with them it is a hole.
  TKWRunListFileStream real(u"", 0, 0, 0, &disk, false, 8, 2, {{0, 1}}, TRunListHoles::None, 1024, 512);
  EXPECT_EQ(ReadAll(real, 1024)[600], 9);
  TKWRunListFileStream hole(u"", 0, 0, 0, &disk, false, 8, 2, {{0, 1}}, TRunListHoles::AtClusterZero, 1024, 512);
  EXPECT_EQ(ReadAll(hole, 1024)[600], 0);
  // A read starting inside a sector and crossing runs.
  TKWRunListFileStream cross(u"", 0, 0, 0, &disk, false, 0, 1, {{5, 1}, {20, 2}, {3, 1}}, TRunListHoles::None,
                             4 * 512, 512);
  cross.Seek64(500, soFromBeginning);
  std::vector<Byte> buf(1100);
  ASSERT_EQ(cross.Read64(buf.data(), 1100), 1100);
  EXPECT_EQ(buf[0], 5);
  EXPECT_EQ(buf[12], 20);
  EXPECT_EQ(buf[12 + 512], 21);
  EXPECT_EQ(buf[1099], 3);
  EXPECT_EQ(cross.OffsetToSector(-1), 5u);
  // Empty runs anywhere do not shift the data.
  TKWRunListFileStream empties(u"", 0, 0, 0, &disk, false, 0, 1, {{7, 0}, {5, 1}, {9, 0}, {9, 0}, {20, 2}, {1, 0}},
                               TRunListHoles::None, 3 * 512, 512);
  for (Int64 pos : {0, 511, 512, 700, 1024, 1535}) {
    empties.Seek64(pos, soFromBeginning);
    Byte b = 0;
    ASSERT_EQ(empties.Read64(&b, 1), 1) << pos;
    EXPECT_EQ(b, pos < 512 ? 5 : pos < 1024 ? 20 : 21) << pos;
  }
  EXPECT_EQ(cross.OffsetToSector(4 * 512), 3u);
}

// FAT files through the run-list stream: cluster 0 is never data there, and a file whose clusters are all
// known has no holes. The bytes equal what mtools copies out.
TEST(FoundFileStreamsCases, FatFilesHaveNoHolesAndEqualMcopy) {
  const std::filesystem::path img = kwtest::FatFixture();
  ASSERT_FALSE(img.empty()) << "mkfs.fat/mcopy could not make the fixture";
  const kwtest::TImageSectors sectors(img.string(), 0);
  kwtest::TFATGeometry g;
  ASSERT_TRUE(kwtest::ReadGeometry(sectors, 512, Int64(std::filesystem::file_size(img) / 512), g));
  kwtest::TFATWalk walk(sectors, g);
  walk.Run();
  TDrives drives;
  const int index = kwtest::OpenImage(drives, TRawDiskImageReader::DeviceNameFor(img.string()));
  ASSERT_GE(index, 0);
  TDiskStream disk(&drives, index);
  const Cardinal zeroCluster = g.DataStart - 2 * g.SectorsPerCluster;
  int files = 0;
  for (const auto& e : walk.Entries) {
    if (e.Folder || !e.D || (e.D->Attr & FAT_FILE_DELETED)) continue;
    SCOPED_TRACE(e.Path);
    TKWRunListFileStream s(u"", 0, 0, 0, &disk, false, zeroCluster, g.SectorsPerCluster, e.D->RunList,
                           TRunListHoles::AtClusterZero, e.D->Length, 512);
    EXPECT_FALSE(s.Sparse());
    const auto got = ReadAll(s, 65536);
    const auto want = kwtest::ShellOut("MTOOLS_SKIP_CHECK=1 mcopy -n -i " + kwtest::Quote(img.string()) + " " +
                                       kwtest::Quote("::/" + e.Path) + " -");
    EXPECT_TRUE(std::string(got.begin(), got.end()) == want);
    EXPECT_FALSE(s.Damaged());
    ++files;
  }
  EXPECT_EQ(files, 2);
}

// Found-file streams over the device tree's disk stream, on a drive with unreadable sectors: without an abort
// the unreadable sectors read as zeros that the stream counts and that mark it damaged; an aborted read
// returns short, never the bytes of an earlier read.
TEST(FoundFileStreamsCases, UnreadableSectorsCountAndAbortedReadsStopShort) {
  // File sectors 0..39 lie on device sectors 20..59 (cluster 10 of 2 sectors, 20 clusters).
  const TRunList runs = {{10, 20}};
  auto device = [](TFaultyDrives& d) { return d.AddDrive(1000, 512, 512); };
  for (bool compressed : {false, true}) {
    SCOPED_TRACE(compressed ? "compressed stream" : "run-list stream");
    // A unit of the compressed stream is read whole: the bad sectors lie in its last, short unit.
    const Cardinal bad = compressed ? 55 : 45;
    auto open = [&](TDiskStream& disk) -> std::unique_ptr<TKWFileStream> {
      if (compressed)  // units of 16 clusters, all data: stored plain
        return std::make_unique<TKWCompressedFileStream>(u"", 0, 0, 0, &disk, false, 0, 2, 4, runs, 40 * 512, 512);
      return std::make_unique<TKWRunListFileStream>(u"", 0, 0, 0, &disk, false, 0, 2, runs, TRunListHoles::None,
                                                    40 * 512, 512);
    };
    {
      TFaultyDrives d;
      const int i = device(d);
      d.BadSectors = {bad, bad + 1};
      TDiskStream disk(&d, i);
      auto s = open(disk);
      const auto all = ReadAll(*s, 3000);
      ASSERT_EQ(all.size(), 40u * 512);
      auto expected = d.Expected(20, 40, 512);
      std::fill(expected.begin() + (bad - 20) * 512, expected.begin() + (bad - 18) * 512, 0);
      EXPECT_TRUE(all == expected);
      EXPECT_EQ(s->FilledSectors(), 2);
      EXPECT_TRUE(s->Damaged());
      // A sound range of another stream over the same disk is no damage.
      auto clean = open(disk);
      std::vector<uint8_t> buf(10 * 512);
      EXPECT_EQ(clean->Read64(buf.data(), Int64(buf.size())), Int64(buf.size()));
      EXPECT_EQ(clean->FilledSectors(), 0);
      EXPECT_FALSE(clean->Damaged());
    }
    {
      TFaultyDrives d;
      const int i = device(d);
      d.BadSectors = {bad};
      d.OnReadSectorError = AbortReads();
      bool cancel = false;
      TDiskStream disk(&d, i);
      disk.pCancel = &cancel;
      auto s = open(disk);
      std::vector<uint8_t> first(16 * 512), second(24 * 512, 0xEE);
      ASSERT_EQ(s->Read64(first.data(), Int64(first.size())), Int64(first.size()));
      EXPECT_TRUE(first == d.Expected(20, 16, 512));
      const Int64 got = s->Read64(second.data(), Int64(second.size()));
      EXPECT_TRUE(cancel);
      EXPECT_LT(got, Int64(second.size()));
      // What the read did return is the disk's.
      const auto want = d.Expected(36, 24, 512);
      EXPECT_TRUE(std::equal(second.begin(), second.begin() + std::max<Int64>(got, 0), want.begin()));
      EXPECT_EQ(s->FilledSectors(), 0);
    }
  }
  // A resident value whose record read the user aborts: no bytes at all, and damaged.
  TFaultyDrives d;
  const int i = d.AddDrive(1000, 512, 512);
  d.BadSectors = {2};
  d.OnReadSectorError = AbortReads();
  bool cancel = false;
  TDiskStream disk(&d, i);
  disk.pCancel = &cancel;
  TKWResidentFileStream resident(u"", 0, 0, 0, &disk, false, 2, 100, 50, 512);
  EXPECT_TRUE(cancel);
  EXPECT_EQ(resident.GetSize(), 0);
  EXPECT_TRUE(resident.Damaged());
}

TEST(FoundFileStreamsCases, CompressedIndexAndFailedUnits) {
  std::vector<Byte> dev(256 * 512, 0xAB);
  TMemoryStream disk(dev);
  // Unit of 16 sectors (4 clusters of 4 sectors... here 1 sector per cluster, unit 2^4).
  // Runs: 16 data (plain unit), 3 data + 13 hole (compressed unit), 16 hole (sparse), 5 data (incomplete unit).
  TKWCompressedFileStream s(u"", 0, 0, 0, &disk, false, 0, 1, 4,
                            {{100, 16}, {200, 3}, {0, 13}, {0, 16}, {50, 5}}, 53 * 512, 512);
  const auto& idx = s.StreamIndex();
  ASSERT_EQ(idx.size(), 4u);
  EXPECT_EQ(idx[0].Kind, ckNotCompressed);
  EXPECT_EQ(idx[1].Kind, ckCompressed);
  EXPECT_EQ(idx[2].Kind, ckSparse);
  EXPECT_EQ(idx[3].Kind, ckNotCompressed);
  EXPECT_EQ(idx[3].Size, 5);
  EXPECT_EQ(idx[3].VCN, 48);
  // The compressed unit holds garbage (0xAB): it does not decompress, and reads as zeros, not stale memory.
  std::vector<Byte> buf(53 * 512, 0x11);
  ASSERT_EQ(s.Read64(buf.data(), Int64(buf.size())), Int64(buf.size()));
  EXPECT_EQ(buf[0], 0xAB);
  EXPECT_TRUE(s.Damaged());
  bool allZero = true;
  for (size_t i = 16 * 512 + 2 * 512; i < 48 * 512; ++i) allZero &= buf[i] == 0;
  EXPECT_TRUE(allZero);
  EXPECT_EQ(buf[48 * 512], 0xAB);
  // An incomplete last unit ends with plain and sparse chunks.
  TKWCompressedFileStream tail(u"", 0, 0, 0, &disk, false, 0, 1, 4, {{100, 3}, {0, 2}}, 5 * 512, 512);
  ASSERT_EQ(tail.StreamIndex().size(), 2u);
  EXPECT_EQ(tail.StreamIndex()[0].Kind, ckNotCompressed);
  EXPECT_EQ(tail.StreamIndex()[1].Kind, ckSparse);
}

TEST(FoundFileStreamsCases, ResidentValueIsClippedToItsRecord) {
  // A record at sector 2 with a value claimed to run past its 1 KiB.
  std::vector<Byte> dev(200 * 512, 0x5A);
  std::vector<Byte> rec(1024, 0);
  std::memcpy(rec.data(), "FILE", 4);
  const Cardinal alloc = 1024;
  std::memcpy(&rec[28], &alloc, 4);
  for (int i = 0; i < 1024; ++i) rec[i] = i < 32 ? rec[i] : Byte(i);
  std::memcpy(&dev[2 * 512], rec.data(), rec.size());
  TMemoryStream disk(dev);
  TKWResidentFileStream ok(u"", 0, 0, 0, &disk, false, 2, 100, 50, 512);
  auto v = ReadAll(ok, 1000);
  ASSERT_EQ(v.size(), 50u);
  EXPECT_EQ(v[0], 100);
  EXPECT_FALSE(ok.Damaged());
  TKWResidentFileStream clipped(u"", 0, 0, 0, &disk, false, 2, 1000, 60000, 512);
  v = ReadAll(clipped, 100000);
  ASSERT_EQ(v.size(), 60000u);
  EXPECT_EQ(v[23], Byte(1023));
  EXPECT_EQ(v[24], 0);  // past the record: zeros, never the bytes that follow it
  EXPECT_TRUE(clipped.Damaged());
  TKWResidentFileStream empty(u"", 0, 0, 0, &disk, false, 2, 0, 0, 512);
  EXPECT_EQ(empty.GetSize(), 0);
}

TEST(FoundFileStreamsCases, EncryptedRawExportLayout) {
  EXPECT_FALSE(IsEncryptedFileRawApiLoaded());
  auto mem = [](std::vector<Byte> bytes, const std::u16string& name = u"") {
    class TMemFileStream : public TKWFileStream {
    public:
      TMemFileStream(std::vector<Byte> b, const std::u16string& n) : TKWFileStream(n, 0, 0, 0), FM(std::move(b)) {}
      Int64 Read64(void* B, Int64 C) override { return FM.Read64(B, C); }
      Int64 Seek64(Int64 O, Word W) override { return FM.Seek64(O, W); }
      TMemoryStream FM;
    };
    return std::unique_ptr<TKWFileStream>(new TMemFileStream(std::move(bytes), name));
  };
  // No data streams: one empty stream presented.
  {
    TKWEncryptedFileStream s(u"", 0, 0, 0, nullptr, false, mem(std::vector<Byte>(100, 7)), {}, {});
    EXPECT_EQ(s.GetSize(), 66 + 100 + 1024);
    EXPECT_EQ(TKWEncryptedFileStream::CalcStreamSize(100, {}), s.GetSize());
    const auto all = ReadAll(s, 77);
    EXPECT_EQ(std::memcmp(&all[4], u"ROBS", 8), 0);
    EXPECT_EQ(all[66], 7);
    Cardinal block;
    std::memcpy(&block, &all[50], 4);
    EXPECT_EQ(block, 116u);
    // Block header of the empty stream: name "::$DATA".
    EXPECT_EQ(std::memcmp(&all[166 + 28], u"::$DATA", 14), 0);
  }
  // One data stream of 65,537 real bytes stored in 66,048.
  {
    std::vector<Byte> data(66048, 0);
    for (size_t i = 0; i < 65537; ++i) data[i] = Byte(i * 13);
    TKWStreamsArray arr;
    arr.push_back(mem(data));
    TKWEncryptedFileStream s(u"", 0, 0, 0, nullptr, false, mem({1, 2, 3}), std::move(arr), {65537});
    const Int64 want = 66 + 3 + (512 + 65536) + (512 + 512);
    EXPECT_EQ(s.GetSize(), want);
    EXPECT_EQ(TKWEncryptedFileStream::CalcStreamSize(3, {65537}), want);
    const auto all = ReadAll(s, 1000);
    ASSERT_EQ(Int64(all.size()), want);
    const size_t b0 = 69, b1 = 69 + 512 + 65536;
    Cardinal v;
    std::memcpy(&v, &all[b0], 4);
    EXPECT_EQ(v, 2u * 7 + 28);  // ":" + "" + ":$DATA" is 7 characters
    EXPECT_EQ(all[b0 + 512 + 1000], Byte(1000 * 13));
    const size_t q1 = b1 + 16;  // block 1: no stream header
    std::memcpy(&v, &all[b1], 4);
    EXPECT_EQ(v, 512u + 512);
    Int64 blockOffset;
    std::memcpy(&blockOffset, &all[q1], 8);
    EXPECT_EQ(blockOffset, 65536);
    std::memcpy(&v, &all[q1 + 12], 4);
    EXPECT_EQ(v, 1u);
    std::memcpy(&v, &all[q1 + 28], 4);
    EXPECT_EQ(v, 512u);
    const Byte bd[8] = {0x00, 0x00, 0x10, 0x10, 0x0C, 0x01, 0x01, 0x00};
    EXPECT_EQ(std::memcmp(&all[q1 + 20], bd, 8), 0);
    EXPECT_EQ(all[b1 + 512], Byte(65536 * 13));
    EXPECT_EQ(s.Seek64(-10, soFromBeginning), 0);
    EXPECT_EQ(s.Seek64(10, soFromEnd), want);
  }
  // A long stream name is cut to 210 characters.
  {
    Byte h[512];
    TKWEncryptedFileStream::FillBlockHeader(h, std::u16string(300, u'n'), 0, 5, 512);
    Cardinal n;
    std::memcpy(&n, h + 24, 4);
    EXPECT_EQ(n, 2u * (210 + 7));
  }
}

// ---------------------------------------------------------------------------------------------------------------
// Public images.

namespace {
std::string Unpack(const std::string& archive, const std::string& member, const std::string& outName) {
  return kwtest::UnpackedSample(std::string(KW_TESTDATA_DIR) + "/" + archive, member, KW_FIXTURE_DIR, outName).string();
}
}  // namespace

TEST(PublicImages, Dftt7EveryStreamWithPublishedMd5) {
  const std::string img = Unpack("dftt/7-undel-ntfs.zip", "7-undel-ntfs/7-ntfs-undel.dd", "dftt7.dd");
  const std::string html = Unpack("dftt/7-undel-ntfs.zip", "7-undel-ntfs/index.html", "dftt7.html");
  KW_REQUIRE_BUILT(img);
  KW_REQUIRE_BUILT(html);
  NtfsImage image;
  image.path = img;
  NtfsVolume vol;
  ASSERT_TRUE(vol.Open(image));
  vol.ReadAll();
  const std::string page = ReadTextFile(html);
  const std::regex row(R"(<td>\d+</td><td>(\d+)[-\d]*</td><td><tt>([^<]+)</tt></td><td>(\d+)</td><td><tt>([0-9a-f]{32})</tt>)");
  int rows = 0;
  for (auto it = std::sregex_iterator(page.begin(), page.end(), row); it != std::sregex_iterator(); ++it) {
    const uint32_t no = uint32_t(std::stoul((*it)[1]));
    std::string path = (*it)[2];
    const Int64 size = std::stoll((*it)[3]);
    const std::string md5 = (*it)[4];
    ++rows;
    ASSERT_TRUE(vol.readers.count(no)) << path;
    const TNTFSFileReader& r = *vol.readers[no];
    std::string stream;
    if (path.find(':') != std::string::npos) {
      stream = path.substr(path.find(':') + 1);
      path = path.substr(0, path.find(':'));
    }
    EXPECT_TRUE(r.Deleted()) << path;
    // The path from the parent links, as far as the parents are still the folders the file was in.
    std::string built = "\\" + Utf8(r.Name());
    const TNTFSFileReader* cur = &r;
    bool reused = false;
    while (cur->ParentFile() != 5 && vol.raw.count(cur->ParentFile())) {
      const TNTFSFileReader& p = *vol.raw[cur->ParentFile()];
      if (p.SeqNumber() != cur->ParentSeq() && p.SeqNumber() != Word(cur->ParentSeq() + 1)) {
        reused = true;  // the folder's record was reused for another file
        break;
      }
      built = "\\" + Utf8(p.Name()) + built;
      cur = &p;
    }
    if (reused)
      EXPECT_EQ(path.substr(path.rfind('\\')), built) << path;
    else
      EXPECT_EQ(built, path);
    // Times as istat shows them (in UTC): the image was made on 29 February 2004.
    SetTimeZone(0);
    std::string text = ntfstest::Run("TZ=UTC istat -f ntfs '" + img + "' " + std::to_string(no));
    int y, mo, d, h, mi, sec;
    const size_t at = text.find("File Modified:\t");
    ASSERT_NE(at, std::string::npos);
    ASSERT_EQ(sscanf(text.c_str() + at + 15, "%d-%d-%d %d:%d:%d", &y, &mo, &d, &h, &mi, &sec), 6);
    EXPECT_EQ(r.MDate(), Word(d + 32 * mo + 512 * (y - 1980))) << path;
    EXPECT_EQ(r.MTime() >> 5, Word(mi + 64 * h)) << path;
    const std::optional<TNTFSReaderDataStream> s = FindStream(r, stream);
    ASSERT_TRUE(s.has_value()) << path << ":" << stream;
    auto fs = OpenStream(vol, *s);
    const auto data = ReadAll(*fs, 4096);
    EXPECT_EQ(Int64(data.size()), size) << path;
    EXPECT_EQ(Md5(data), md5) << path << ":" << stream;
  }
  EXPECT_EQ(rows, 9);  // the published table: nine file streams (two folders have no MD5)
}

TEST(PublicImages, Dftt8And10bAgainstIcat) {
  const std::string d8 = Unpack("dftt/8-jpeg-search.zip", "8-jpeg-search/8-jpeg-search.dd", "dftt8.dd");
  KW_REQUIRE_TOOLS("icat");
  KW_REQUIRE_BUILT(d8);
  NtfsImage img8;
  img8.path = d8;
  CheckContentsAgainstIcat(img8, 5);
  for (const char* part : {"10-ntfs-part1.dd", "10-ntfs-part2.dd", "10-ntfs-part3.dd"}) {
    const std::string p = Unpack("dftt/10b-ntfs-autodetect.zip", std::string("10-ntfs-autodetect/") + part,
                                 std::string("dftt10b-") + part);
    KW_REQUIRE_BUILT(p);
    NtfsImage img;
    img.path = p;
    const auto boot = ReadBytes(p, 0, 512);
    if (!IsNTFSBootSectorValid(boot.data(), 512, Int64(std::filesystem::file_size(p) / 512))) continue;
    SCOPED_TRACE(part);
    CheckContentsAgainstIcat(img, 1);
  }
}

TEST(PublicImages, UtilLinuxNtfsVolumeLabel) {
  const std::string src = std::string(KW_TESTDATA_DIR) + "/blkid/ntfs.img.xz";
  const std::string expected = std::string(KW_TESTDATA_DIR) + "/blkid/expected/low-probe-ntfs";
  KW_REQUIRE(kwtest::MissingSample(src));
  KW_REQUIRE_TOOLS("xz");
  const std::string out = kwtest::UnpackedSample(src, "", KW_FIXTURE_DIR, "blkid-ntfs.img").string();
  ASSERT_FALSE(out.empty());
  // The label blkid reports, with its \x escapes undone.
  std::string label;
  std::istringstream in(ReadTextFile(expected));
  for (std::string line; std::getline(in, line);)
    if (line.rfind("ID_FS_LABEL_ENC=", 0) == 0) label = line.substr(16);
  for (size_t p; (p = label.find("\\x")) != std::string::npos;)
    label.replace(p, 4, 1, char(std::stoi(label.substr(p + 2, 2), nullptr, 16)));
  ASSERT_FALSE(label.empty());
  NtfsImage img;
  img.path = out;
  NtfsVolume vol;
  ASSERT_TRUE(vol.Open(img));
  uint32_t sector, offset;
  ASSERT_TRUE(vol.Locate(3, sector, offset));
  TNTFSFileReader volume;
  ASSERT_TRUE(volume.InitFromStream(sector, 512, *vol.disk, nullptr, false, nullptr, true, offset));
  EXPECT_EQ(Utf8(volume.Name()), label);
  if (HaveTool("icat")) CheckContentsAgainstIcat(img, 0);
}

// A compression unit whose first chunk is shorter than 4096 bytes and followed by another chunk: no real
// compressor writes one, and readers differ. The stream follows icat (the next chunk's bytes follow directly).
TEST(FoundFileStreamsCases, ShortChunkFollowedByAnotherMatchesIcat) {
  const NtfsImage base = MakeNtfsImage(512, 4096, 2048, 48);
  KW_REQUIRE_TOOLS("icat");
  KW_REQUIRE_BUILT(base.path);
  NtfsImage img = base;
  img.path = std::string(KW_FIXTURE_DIR) + "/short-chunk.img";
  std::filesystem::copy_file(base.path, img.path, std::filesystem::copy_options::overwrite_existing);
  uint32_t no = 0;
  for (const auto& e : Fls(img))
    if (e.path == "Compressed/comp.txt") no = e.Inode();
  ASSERT_NE(no, 0u);
  NtfsVolume vol;
  ASSERT_TRUE(vol.Open(img));
  vol.ReadAll();
  const TNTFSReaderDataStream s = vol.readers[no]->Streams()[0];
  ASSERT_TRUE(s.Flags & NTFS_DATA_STREAM_COMPRESSED);
  ASSERT_NE(s.RunList[0].LCN, 0u);
  ASSERT_EQ(s.RunList[1].LCN, 0u);  // the first unit is compressed: data clusters then a hole
  // Two literal chunks of 10 bytes each, then the end marker.
  std::vector<uint8_t> unit;
  for (char c : {'A', 'B'}) {
    std::vector<uint8_t> body{0x00};
    for (int i = 0; i < 8; ++i) body.push_back(uint8_t(c));
    body.push_back(0x00);
    body.push_back(uint8_t(c));
    body.push_back(uint8_t(c));
    const uint16_t head = uint16_t(0xB000 | (body.size() - 1));
    unit.push_back(uint8_t(head));
    unit.push_back(uint8_t(head >> 8));
    unit.insert(unit.end(), body.begin(), body.end());
  }
  unit.resize(unit.size() + 2, 0);
  {
    std::fstream f(img.path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(std::streamoff(img.VolumeOffset() + uint64_t(s.RunList[0].LCN) * img.clusterSize));
    f.write(reinterpret_cast<const char*>(unit.data()), std::streamsize(unit.size()));
  }
  vol.disk = std::make_unique<TFileStream64>(img.path, fmOpenRead);
  const auto want = Icat(img, std::to_string(no));
  auto fs = OpenStream(vol, s);
  const auto got = ReadAll(*fs, 65536);
  ASSERT_EQ(got.size(), want.size());
  EXPECT_EQ(std::string(got.begin(), got.begin() + 20), "AAAAAAAAAABBBBBBBBBB");
  EXPECT_TRUE(std::equal(got.begin(), got.begin() + 65536, want.begin()));
  std::filesystem::remove(img.path);
}
