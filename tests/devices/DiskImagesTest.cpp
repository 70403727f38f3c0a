// Disk images: raw dumps and sliced images read through the device tree equal what dd reads; the writer's
// images read back identical; one compressed block decodes with an outside zlib; damaged images fail clearly.
#include <cstring>
#include <functional>
#include <zlib.h>

#include "DevicesTestSupport.h"

using namespace kw;
using namespace kwtest;

namespace {

// Opens the built FAT image as a raw dump device before each test. The device holds whole sectors
// only, so the tests compare against size / 512 sectors; a tail shorter than 512 bytes is in the
// file but not on the device.
struct RawImage : ::testing::Test {
  void SetUp() override {
    img = FatFixture();
    KW_REQUIRE_BUILT(img);
    index = OpenImage(drives, TRawDiskImageReader::DeviceNameFor(img.string()));
    ASSERT_GE(index, 0);
    size = fs::file_size(img);
  }
  fs::path img;
  TDrives drives;
  int index = -1;
  uint64_t size = 0;
};

// Copies the raw device into a sliced image and answers its descriptor.
fs::path WriteImage(TDrives& Drives, int Index, const fs::path& Dir, Byte Level, Int64 MaxSlice,
                    TCopyDiskResult* Result = nullptr, TDiskImageWriter* Writer = nullptr) {
  // The local writer serves callers that pass none. A caller that needs LastImageFiles afterwards,
  // or its own callbacks during the copy, hands in its own writer.
  TDiskImageWriter local;
  TDiskImageWriter& w = Writer ? *Writer : local;
  // The name is fixed, so slices come out as copy.part1.kwv and so on, and two calls with the same
  // Dir aim at the same files. Callers that need separate images pass separate folders.
  const fs::path kwi = Dir / "copy.kwi";
  // Copies from sector 0 to the end of the device. The descriptor path is returned even when the
  // copy fails, so a caller has to look at Result before opening it.
  const auto r = w.CopyDisk(kwi.string(), Level, MaxSlice, TSector(Drives.GetSectorsCount(Index)), 0,
                            Drives.GetItemIdByIndex(Index), &Drives);
  if (Result) *Result = r;
  return kwi;
}

}  // namespace

// A device name longer than the image's field for it reads back shortened with "...", whole characters only.
TEST_F(RawImage, LongDeviceNameEndsInDotsInTheImage) {
  const fs::path dir = ScratchDir();
  // "Image, " and 53 letters, then a two-byte letter across the field's cut.
  const fs::path named = dir / (std::string(53, 'a') + "\u00e9\u00e9-of-an-image.img");
  fs::copy_file(img, named);
  TDrives source;
  const int i = OpenImage(source, TRawDiskImageReader::DeviceNameFor(named.string()));
  ASSERT_GE(i, 0);
  const std::string full = source.GetFriendlyName(i);
  // The source name is 7 + 53 + 4 + 16 = 80 bytes, well past the 64 that the image may give back,
  // so shortening must take place.
  ASSERT_GT(full.size(), 64u);
  TCopyDiskResult r;
  const fs::path kwi = WriteImage(source, i, dir, 1, 0, &r);
  ASSERT_EQ(r, cdrOk);
  TDrives back;
  std::string err;
  const int b = OpenImage(back, kwi.string(), false, &err);
  ASSERT_GE(b, 0) << err;
  // The opened image puts its own "Image, " before the stored name, and the stored name starts
  // with the same prefix because the source was an image too. Only the outer one is taken off
  // here.
  const std::string name = back.GetFriendlyName(b).substr(std::string("Image, ").size());
  ASSERT_GE(name.size(), 4u);
  EXPECT_LE(name.size(), 64u);
  EXPECT_EQ(name.substr(name.size() - 3), "...");
  const std::string kept = name.substr(0, name.size() - 3);
  EXPECT_EQ(full.substr(0, kept.size()), kept);
  // 64 bytes less the three dots leave room for 61, but byte 61 would be the first half of the
  // two-byte letter. The cut therefore falls back to 60, which is the 7 bytes of "Image, " and the
  // 53 letters.
  EXPECT_EQ(kept.size(), 60u) << "cut inside a character";
}

// Checks the geometry the device reports, then compares reads at chosen sectors with dd, which
// takes the same bytes from the file without the device tree.
TEST_F(RawImage, SectorRangesEqualDd) {
  EXPECT_EQ(drives.GetItemType(index), INDEX_DISK_IMAGE);
  EXPECT_EQ(drives.GetSectorsCount(index), Int64(size / 512));
  EXPECT_EQ(drives.GetSectorSize(index), 512u);
  EXPECT_EQ(drives.GetHeads(index), 16u);
  EXPECT_EQ(drives.GetSectorsPerTrack(index), 61u);
  EXPECT_EQ(drives.GetFriendlyName(index), "Image, " + img.filename().string());
  // The ranges start on and off multiples of 256: 255 + 258 covers sectors 255 to 512 and so
  // touches three runs of 256. The last two end exactly on the device's final sector.
  const std::vector<std::pair<Cardinal, Cardinal>> ranges = {
      {0, 1}, {0, 128}, {1, 7}, {255, 258}, {1000, 513}, {Cardinal(size / 512 - 300), 300}, {Cardinal(size / 512 - 1), 1}};
  for (auto [first, count] : ranges) {
    // The 0xCC fill makes bytes that a read reported as done but never wrote differ from what dd
    // gives.
    std::vector<uint8_t> buf(size_t(count) * 512, 0xCC);
    ASSERT_TRUE(drives.ReadSectors(index, first, count, buf.data(), nullptr)) << first;
    EXPECT_EQ(buf, DdRead(img, uint64_t(first) * 512, uint64_t(count) * 512)) << first << "+" << count;
  }
  // Past the end: the image reader refuses, the fallback zero-fills and reports nothing without a callback.
  std::vector<uint8_t> buf(1024, 0xCC);
  EXPECT_TRUE(drives.ReadSectors(index, Cardinal(size / 512 - 1), 2, buf.data(), nullptr));
  // size - size % 512 - 512 is the byte offset of the last whole sector: a file of 1300 bytes
  // would give 1300 - 276 - 512 = 512, which is sector 1. The good half of the request must
  // survive the failure of the other half.
  EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 512), DdRead(img, size - size % 512 - 512, 512));
  EXPECT_EQ(std::vector<uint8_t>(buf.begin() + 512, buf.end()), std::vector<uint8_t>(512, 0));
}

// The stream takes byte offsets, so here the reads begin and end inside sectors, which the sector
// interface cannot express.
TEST_F(RawImage, ByteRangesThroughDiskStreamEqualDd) {
  TDiskStream s(&drives, index);
  EXPECT_EQ(s.GetSize(), Int64(size / 512 * 512));
  // {510, 4} takes two bytes from each of sectors 0 and 1, {1, 511} ends exactly on a sector
  // boundary, and the long range is 393233 bytes, so it ends 17 bytes into a sector. The last one
  // ends on the stream's last byte.
  const std::vector<std::pair<uint64_t, uint64_t>> ranges = {
      {0, 3}, {1, 511}, {510, 4}, {700, 5000}, {4096, 131072 * 3 + 17}, {size / 512 * 512 - 100, 100}};
  for (auto [off, n] : ranges) {
    std::vector<uint8_t> buf(n);
    ASSERT_EQ(s.Seek64(Int64(off), soFromBeginning), Int64(off));
    ASSERT_EQ(s.Read64(buf.data(), Int64(n)), Int64(n)) << off;
    EXPECT_EQ(buf, DdRead(img, off, n)) << off << "+" << n;
  }
  // A read across the end is cut at the end.
  std::vector<uint8_t> buf(100);
  s.Seek64(-6, soFromEnd);
  EXPECT_EQ(s.Read64(buf.data(), 100), 6);
  // The read above left the position at the end; a write there takes no bytes and reports 0.
  EXPECT_EQ(s.Write64(buf.data(), 10), 0);
}

// Runs the full circle for each setting: copy the device, check the slices' headers and sizes,
// open the descriptor in a fresh tree, dump it and compare the dump with the source file.
TEST_F(RawImage, WrittenImagesReadBackIdentical) {
  const fs::path dir = ScratchDir();
  // Raw slices, each compression level, and a slice limit that splits the copy into several files.
  struct Case {
    Byte Level;
    Int64 MaxSlice;
  };
  // A MaxSlice of 0 means no limit. The limits are 3 MiB for raw slices and 1 MiB for level 1,
  // where the data shrinks first and a smaller limit is needed to get more than one file.
  for (Case c : {Case{0, 0}, Case{1, 0}, Case{2, 0}, Case{3, 0}, Case{0, 3 << 20}, Case{1, 1 << 20}}) {
    SCOPED_TRACE("level " + std::to_string(c.Level) + " max " + std::to_string(c.MaxSlice));
    // Each case gets its own folder because WriteImage uses the same file names every time.
    const fs::path sub = dir / ("l" + std::to_string(c.Level) + "-" + std::to_string(c.MaxSlice));
    fs::create_directories(sub);
    TCopyDiskResult r;
    TDiskImageWriter w;
    const fs::path kwi = WriteImage(drives, index, sub, c.Level, c.MaxSlice, &r, &w);
    ASSERT_EQ(r, cdrOk);
    ASSERT_FALSE(w.LastImageFiles.empty());
    EXPECT_EQ(fs::path(w.LastImageFiles[0]).filename(), "copy.part1.kwv");
    for (const auto& f : w.LastImageFiles) {
      TDiskImageVolumeInfo info;
      ASSERT_TRUE(TDiskImageReader::GetVolumeInfo(f, info));
      // Each slice carries the final number of slices, including the first, which is begun before
      // that number is known. A reader compares it with the number of files it is given.
      EXPECT_EQ(info.VolumesCount, Integer(w.LastImageFiles.size()));
      if (c.MaxSlice) EXPECT_LE(fs::file_size(f), uint64_t(c.MaxSlice));
    }
    if (c.MaxSlice) EXPECT_GT(w.LastImageFiles.size(), 1u);
    TDrives back;
    std::string err;
    const int i = OpenImage(back, kwi.string(), false, &err);
    ASSERT_GE(i, 0) << err;
    EXPECT_EQ(back.GetSectorsCount(i), drives.GetSectorsCount(index));
    // The source's own name already begins with "Image, ", so the prefix appears twice here.
    EXPECT_EQ(back.GetFriendlyName(i), "Image, " + drives.GetFriendlyName(index));
    const fs::path out = sub / "readback.bin";
    ASSERT_TRUE(DumpDevice(back, i, out));
    // The source is cut to whole sectors before the comparison, since the dump has no partial last
    // sector and cmp would report a difference in length.
    EXPECT_EQ(Shell("head -c " + std::to_string(size / 512 * 512) + " " + Quote(img.string()) + " | cmp -s - " +
                  Quote(out.string())),
              0);
    if (c.Level == 1 && c.MaxSlice == 0) {
      EXPECT_LT(fs::file_size(w.LastImageFiles[0]), size);
      // The image is a device like any other: its id finds it again.
      EXPECT_EQ(back.GetItemIndexById(back.GetItemIdByIndex(i)), i);
    }
  }
}

// Checks the format on disk without the project's own reader: the block is found through the index
// and inflated by Python's zlib, so an error shared by writer and reader cannot hide.
TEST_F(RawImage, CompressedBlockDecodesWithOutsideZlib) {
  KW_REQUIRE(fs::exists("/usr/bin/python3") ? "" : "not installed: /usr/bin/python3");
  const fs::path dir = ScratchDir();
  TCopyDiskResult r;
  TDiskImageWriter w;
  WriteImage(drives, index, dir, 2, 0, &r, &w);
  ASSERT_EQ(r, cdrOk);
  const auto slice = ReadFile(w.LastImageFiles[0]);
  ASSERT_GT(slice.size(), 1536u);
  // A slice starts with a 512-byte header and a 1024-byte index of 256 four-byte entries, so the
  // first block begins at byte 1536.
  const TFileHeader h = HeaderFromBytes(std::span(slice).first<512>());
  // The signature is compared as eight raw bytes, which is the full length of the text without a
  // terminating zero. The unary plus in the next lines passes a copy of each field's value, so
  // that a byte-sized one is printed as a number.
  EXPECT_EQ(std::memcmp(h.Signature, "KWDskImg", 8), 0);
  EXPECT_EQ(+h.Version, 3);
  EXPECT_EQ(+h.CompressionLevel, 2);
  EXPECT_EQ(+h.Dirty, 0);
  EXPECT_EQ(+h.BytesPerSector, 512u);
  const TChunksIndex idx = ChunksIndexFromBytes(std::span(slice).subspan(512).first<1024>());
  // An entry is the end of its block counted from the start of the group's first block. For block
  // 0 that is also its packed length.
  const Cardinal len0 = idx.OffsetToNextBlock[0];
  // A block that does not shrink is stored raw at its full 131072 bytes, and inflating it would
  // fail for a reason that has nothing to do with the format. The test therefore needs a block
  // that did shrink.
  ASSERT_LT(len0, 256u * 512) << "the FAT area must compress";
  // python3 inflates block 0 (first 256 sectors) from the slice by itself.
  const fs::path out = dir / "block0.bin";
  const std::string py = "import zlib,sys; d=open(sys.argv[1],'rb').read(); "
                         "open(sys.argv[2],'wb').write(zlib.decompress(d[1536:1536+" + std::to_string(len0) + "]))";
  ASSERT_EQ(Shell("/usr/bin/python3 -c " + Quote(py) + " " + Quote(w.LastImageFiles[0]) + " " + Quote(out.string())), 0);
  EXPECT_EQ(ReadFile(out), DdRead(img, 0, 256 * 512));
}

// An index covers 256 blocks of 256 sectors, or 65536 sectors. One sector more forces a second
// group holding a single block of one sector, the smallest possible tail.
TEST(DiskImageWriter, TwoGroupsAndRawBlocks) {
  // 256 x 256 + 1 sectors of random data: nothing shrinks, so every block is stored raw.
  const fs::path dir = ScratchDir();
  const fs::path src = dir / "random.img";
  ASSERT_EQ(Shell("head -c " + std::to_string((65536 + 1) * 512) + " /dev/urandom > " + Quote(src.string())), 0);
  TDrives drives;
  const int index = OpenImage(drives, TRawDiskImageReader::DeviceNameFor(src.string()));
  ASSERT_GE(index, 0);
  TCopyDiskResult r;
  TDiskImageWriter w;
  WriteImage(drives, index, dir, 1, 0, &r, &w);
  ASSERT_EQ(r, cdrOk);
  ASSERT_EQ(w.LastImageFiles.size(), 1u);
  const auto slice = ReadFile(w.LastImageFiles[0]);
  const TFileHeader h = HeaderFromBytes(std::span(slice).first<512>());
  EXPECT_EQ(+h.SectorsCount, 65537);
  EXPECT_EQ(+h.LastChunkSectorsCount, 1u);
  const TChunksIndex first = ChunksIndexFromBytes(std::span(slice).subspan(512).first<1024>());
  // With raw blocks the offsets are exact multiples: block 0 ends at 131072 and block 255 at
  // 33554432, which is the length of the whole group.
  EXPECT_EQ(first.OffsetToNextBlock[0], 256u * 512);
  EXPECT_EQ(first.OffsetToNextBlock[255], 256u * 256 * 512);
  // The second index follows the first group's data directly: 512 + 1024 + 33554432 = 33555968.
  const size_t second = 512 + 1024 + first.OffsetToNextBlock[255];
  // Has to hold before the subspan below, which is undefined beyond the end of the buffer.
  ASSERT_LE(second + 1024 + 512, slice.size());
  const TChunksIndex next = ChunksIndexFromBytes(std::span(slice).subspan(second).first<1024>());
  // Offsets start again from zero in each group, so the lone sector ends at 512, and entries
  // without a block stay 0.
  EXPECT_EQ(next.OffsetToNextBlock[0], 512u);
  EXPECT_EQ(next.OffsetToNextBlock[1], 0u);
  // The slice ends with its last block; nothing follows the data in this layout.
  EXPECT_EQ(slice.size(), second + 1024 + 512);
  TDrives back;
  const int i = OpenImage(back, (dir / "copy.kwi").string());
  ASSERT_GE(i, 0);
  ASSERT_TRUE(DumpDevice(back, i, dir / "back.bin"));
  EXPECT_EQ(Shell("cmp -s " + Quote(src.string()) + " " + Quote((dir / "back.bin").string())), 0);
}

// Replaces the writer's view of free space to make a disk fill up in the middle of a copy, then
// checks the three outcomes: the user aborts, the user names another folder, or nobody is there to
// answer.
TEST(DiskImageWriter, FullDiskAsksForAnotherPlace) {
  const fs::path img = FatFixture();
  KW_REQUIRE_BUILT(img);
  const fs::path dir = ScratchDir();
  fs::create_directories(dir / "second");
  TDrives drives;
  const int index = OpenImage(drives, TRawDiskImageReader::DeviceNameFor(img.string()));
  ASSERT_GE(index, 0);
  for (bool abort : {true, false}) {
    SCOPED_TRACE(abort ? "abort" : "continue elsewhere");
    TDiskImageWriter w;
    int calls = 0;
    // The first folder fills up after a few blocks; the second has room.
    w.VolumeSpace = [&](const std::string& Path) {
      TVolumeSpaceInfo v;
      v.Ok = true;
      // The first eight questions about the first folder are answered with 1 GiB and later ones
      // with 1000 bytes, so the shortage comes after data has been written. Paths containing
      // "second" have 1 TiB throughout.
      v.FreeBytes = Path.find("second") != std::string::npos ? (uint64_t(1) << 40) : (++calls > 8 ? 1000 : 1 << 30);
      return v;
    };
    std::string asked;
    // Name goes both ways: it arrives as the file the writer wants to create next and leaves as
    // the place to use instead. With Action untouched the copy goes on there.
    w.OnNotEnoughFreeSpace = [&](std::string& Name, TDiskCopyErrorAction& Action) {
      asked = Name;
      Name = (dir / "second" / fs::path(Name).filename()).string();
      if (abort) Action = dceaAbort;
    };
    TCopyDiskResult r;
    const fs::path kwi = WriteImage(drives, index, dir, 0, 0, &r, &w);
    // The slice already written stays where it is, and only the next one is asked about.
    EXPECT_EQ(fs::path(asked).filename(), "copy.part2.kwv");
    if (abort) {
      EXPECT_EQ(r, cdrCanceled);
      continue;
    }
    ASSERT_EQ(r, cdrOk);
    ASSERT_EQ(w.LastImageFiles.size(), 2u);
    std::vector<std::string> files;
    ASSERT_TRUE(TDiskImageReader::ReadFilesList(kwi.string(), files));
    ASSERT_EQ(files.size(), 2u);
    // A slice outside the descriptor's folder is listed with its full path, otherwise the image
    // could not be opened from its descriptor.
    EXPECT_EQ(files[1], (dir / "second" / "copy.part2.kwv").string());
    TDrives back;
    const int i = OpenImage(back, kwi.string());
    ASSERT_GE(i, 0);
    ASSERT_TRUE(DumpDevice(back, i, dir / "back.bin"));
    EXPECT_EQ(Shell("head -c " + std::to_string(fs::file_size(img) / 512 * 512) + " " + Quote(img.string()) +
                  " | cmp -s - " + Quote((dir / "back.bin").string())),
              0);
  }
  // Without a handler a full disk fails the copy.
  TDiskImageWriter w;
  // Ten free bytes do not hold even the 512-byte header. With nobody to ask, the result is
  // cdrFailed, as opposed to cdrCanceled, which stands for the user's abort above.
  w.VolumeSpace = [](const std::string&) { return TVolumeSpaceInfo{true, false, 10}; };
  TCopyDiskResult r;
  WriteImage(drives, index, dir, 0, 0, &r, &w);
  EXPECT_EQ(r, cdrFailed);
}

TEST(DiskImageWriter, NeverWritesOverItsSource) {
  const fs::path dir = ScratchDir();
  const fs::path src = dir / "copy.part1.kwv";  // the name the writer would give slice 1
  ASSERT_EQ(Shell("head -c 1048576 /dev/urandom > " + Quote(src.string())), 0);
  // Kept to prove that the refusal comes before the file is truncated or written, not after.
  const auto before = ReadFile(src);
  TDrives drives;
  const int index = OpenImage(drives, TRawDiskImageReader::DeviceNameFor(src.string()));
  ASSERT_GE(index, 0);
  int asked = 0;
  TDiskImageWriter w;
  w.OnFileCreateError = [&](std::string&, TDiskCopyErrorAction& Action) {
    ++asked;
    Action = dceaAbort;
  };
  TCopyDiskResult r;
  WriteImage(drives, index, dir, 0, 0, &r, &w);
  EXPECT_EQ(r, cdrCanceled);
  // One question, answered with abort, ends the copy; the writer does not try the path again.
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(ReadFile(src), before);
  // A device node is never truncated as a descriptor either.
  TDiskImageWriter w2;
  // w2 has no OnFileCreateError handler, and the refusal is still reported as cdrCanceled.
  EXPECT_EQ(w2.CopyDisk("/dev/null", 0, 0, 8, 0, drives.GetItemIdByIndex(index), &drives), cdrCanceled);
  // The id matches no item of the tree, which has a result code of its own, distinct from a failed
  // or cancelled copy.
  EXPECT_EQ(w2.CopyDisk((dir / "x.kwi").string(), 0, 0, 8, 0, TItemID{7, 0, 1, 2}, &drives), sdrDiskNotFound);
}

namespace {
// Writes the FAT image as level 1 slices of at most 1 MiB. At least three are required so that the
// tests can remove or replace the second and still have others around it. The source tree stays
// open, with the raw image as its device 0, for tests that make another image from it.
struct SlicedImage : ::testing::Test {
  void SetUp() override {
    img = FatFixture();
    KW_REQUIRE_BUILT(img);
    dir = ScratchDir();
    const int index = OpenImage(source, TRawDiskImageReader::DeviceNameFor(img.string()));
    ASSERT_GE(index, 0);
    TCopyDiskResult r;
    kwi = WriteImage(source, index, dir, 1, 1 << 20, &r, &writer);
    ASSERT_EQ(r, cdrOk);
    ASSERT_GE(writer.LastImageFiles.size(), 3u);
  }
  // Answers the message of the exception thrown while the slices are opened, or an empty string
  // when they open. Ignore tells the reader to accept integrity errors.
  std::string OpenError(const std::vector<std::string>& Files, bool Ignore = false) {
    try {
      TDiskImageReader r(Files, Ignore);
      return "";
    } catch (const Exception& e) {
      return e.what();
    }
  }
  fs::path img, dir, kwi;
  TDrives source;
  TDiskImageWriter writer;
};
}  // namespace

TEST_F(SlicedImage, MissingDuplicateAndForeignSlices) {
  auto files = writer.LastImageFiles;
  // A missing slice: refused, or with integrity errors ignored, opened with a hole that reads as no data.
  auto missing = files;
  missing.erase(missing.begin() + 1);
  EXPECT_EQ(OpenError(missing), "Incorrect number of disk image files (files count is " +
                                    std::to_string(missing.size()) + " but number of slices in the disk image is " +
                                    std::to_string(files.size()) + ").");
  {
    TDiskImageReader r(missing, true);
    // The slice left out is opened alone, only to learn where its sectors begin and so where the
    // hole in the reader lies.
    const TDiskImageReaderHelper helper(files[1]);
    std::vector<uint8_t> buf(512);
    const TSector hole = helper.StartSector();
    // The reader itself reports the hole with its message and sector. It does not hand out zeros;
    // filling is done a level higher, by the device tree.
    EXPECT_FALSE(r.ReadSectors(buf.data(), hole, 1));
    EXPECT_EQ(r.LastReadError, "There no data for sector in the disk image.");
    EXPECT_EQ(r.LastReadErrorSector, hole);
    EXPECT_TRUE(r.ReadSectors(buf.data(), 0, 1));
    EXPECT_EQ(buf, DdRead(img, 0, 512));
  }
  // The same slice twice: the second copy is dropped.
  auto twice = files;
  twice.push_back(files[0]);
  EXPECT_NE(OpenError(twice), "");
  {
    TDiskImageReader r(twice, true);
    // The total is that of the device, so the second copy adds no sectors.
    EXPECT_EQ(r.SectorsCount(), fs::file_size(img) / 512);
  }
  // A slice of another image.
  const fs::path other = dir / "other";
  fs::create_directories(other);
  TCopyDiskResult res;
  TDiskImageWriter w2;
  // The second image has the same source, level and slice limit, so its slices differ from the
  // first image's in which image they belong to, not in the sectors they cover.
  WriteImage(source, 0, other, 1, 1 << 20, &res, &w2);
  ASSERT_EQ(res, cdrOk);
  auto mixed = files;
  // Replacing a slice keeps the number of files right, so the count check passes and the check for
  // a foreign slice has to catch it.
  mixed[1] = w2.LastImageFiles[1];
  EXPECT_EQ(OpenError(mixed), "File \"" + mixed[1] + "\" contains data from another disk image.");
  EXPECT_EQ(OpenError({}), "No files to open.");
}

// Damages the first slice on disk one way at a time, and checks that it is refused with the
// matching message, at opening where the header shows the damage and at reading where only the
// index does.
TEST_F(SlicedImage, DamagedFilesFailWithTheirMessages) {
  const std::string f = writer.LastImageFiles[0];
  auto original = ReadFile(f);
  // Starts from the original bytes on each call, so one damage never adds to the one before.
  auto patched = [&](auto Change) {
    auto data = original;
    Change(data);
    WriteFile(f, data);
  };
  auto openError = [&] {
    try {
      TDiskImageReaderHelper h(f);
      return std::string();
    } catch (const Exception& e) {
      return std::string(e.what());
    }
  };
  // Each refusal names the check that failed.
  const std::vector<std::pair<std::function<void(std::vector<uint8_t>&)>, std::string>> damaged = {
      {[](std::vector<uint8_t>& d) { d[0] = 'X'; }, "no slice signature"},
      {[](std::vector<uint8_t>& d) { d[143] = 0x03; }, "sector size"},              // 515 bytes per sector
      {[](std::vector<uint8_t>& d) { d[104] = 0x80; }, "sector range"},             // start sector beyond 2^48
      {[](std::vector<uint8_t>& d) { d[10] = 9; }, "block size"},                   // 512 sectors per block
      {[](std::vector<uint8_t>& d) { d.resize(512 + 1000); }, "index past the end of the file"},
  };
  for (const auto& [change, check] : damaged) {
    patched(change);
    EXPECT_EQ(openError(), "File \"" + f + "\" has invalid file format (" + check + ")");
  }
  // Byte 8, right after the signature, is the version; 4 is one above the 3 that the writer
  // stores.
  patched([](std::vector<uint8_t>& d) { d[8] = 4; });
  EXPECT_EQ(openError(), "Version of file \"" + f + "\" is not supported");
  // 300 bytes are less than the 512-byte header, so the read itself fails before there is a format
  // to judge. The row with 512 + 1000 bytes above has a full header and an index cut short by 24
  // bytes.
  patched([](std::vector<uint8_t>& d) { d.resize(300); });
  EXPECT_EQ(openError(), "Cannot read file \"" + f + "\"");
  // A block length from the index that is negative or beyond any zlib output fails the read, not the process.
  for (uint32_t bad : {0u, 0xFFFFFFF0u, 1u << 30}) {
    patched([&](std::vector<uint8_t>& d) {
      // Writes entry 3 of the index, at byte 524, lowest byte first. The length of block 3 is this
      // entry less entry 2, so 0 makes it negative and 1 << 30 makes it about 1 GiB for a block of
      // 128 KiB.
      for (int k = 0; k < 4; ++k) d[512 + 4 * 3 + k] = uint8_t(bad >> (8 * k));
    });
    // Opening succeeds, as offsets inside the index are not checked until a block is needed. Block
    // 0 depends on entry 0 alone and still reads, while sector 768, the first of block 3, fails.
    TDiskImageReaderHelper h(f);
    std::vector<uint8_t> buf(512);
    EXPECT_TRUE(h.ReadSectors(buf.data(), 0, 1));
    EXPECT_FALSE(h.ReadSectors(buf.data(), 3 * 256, 1)) << bad;
  }
  WriteFile(f, original);
  // Through the device: the image's message reaches the read-error callback.
  patched([](std::vector<uint8_t>& d) { d[512 + 5] ^= 0x40; });
  TDrives drives;
  const int i = OpenImage(drives, kwi.string());
  ASSERT_GE(i, 0);
  std::vector<std::string> messages;
  drives.OnReadSectorError = [&](TDrives*, Integer, TStaticLeaf*, TSector, const std::string& Msg, bool,
                                 TOnReadSectorErrorAction&) { messages.push_back(Msg); };
  std::vector<uint8_t> buf(512 * 2);
  // Sector 255 is the last of block 0 and 256 the first of the damaged block 1. The callback
  // leaves Action alone, so the call still succeeds after the error was reported.
  EXPECT_TRUE(drives.ReadSectors(i, 255, 2, buf.data(), nullptr));
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages[0], "Cannot read sector data from disk image file.");
  WriteFile(f, original);
}

TEST_F(SlicedImage, DescriptorListsAndPaths) {
  std::vector<std::string> files;
  ASSERT_TRUE(TDiskImageReader::ReadFilesList(kwi.string(), files));
  EXPECT_EQ(files, writer.LastImageFiles);
  // Entries with a folder keep their path as written; Windows separators become ours.
  const fs::path moved = dir / "moved";
  fs::create_directories(moved);
  // The slice is moved by hand, so the descriptor now points at a missing file until
  // ReplaceFilesList writes the new path.
  fs::rename(files[0], moved / "first.kwv");
  files[0] = (moved / "first.kwv").string();
  ASSERT_TRUE(TDiskImageReader::ReplaceFilesList(kwi.string(), files));
  std::vector<std::string> again;
  ASSERT_TRUE(TDiskImageReader::ReadFilesList(kwi.string(), again));
  EXPECT_EQ(again, files);
  const auto text = ReadFile(kwi);
  // A slice beside its descriptor is listed by its bare name, so the folder can be moved as a
  // whole. ReadFilesList puts the folder back in front, which is why the comparison above sees
  // full paths.
  EXPECT_NE(std::string(text.begin(), text.end()).find("FILE2=copy.part2.kwv"), std::string::npos);
  TDrives drives;
  const int i = OpenImage(drives, kwi.string());
  ASSERT_GE(i, 0);
  // The device's location begins with the path of its first slice, here the moved one, so the new
  // list was really used.
  EXPECT_EQ(drives.GetLocationStr(i).substr(0, files[0].size()), files[0]);
  // A foreign file is no descriptor; a missing one neither.
  EXPECT_FALSE(TDiskImageReader::ReadFilesList(img.string(), again));
  EXPECT_FALSE(TDiskImageReader::ReadFilesList((dir / "absent.kwi").string(), again));
  std::string err;
  EXPECT_LT(OpenImage(drives, (dir / "absent.kwi").string(), false, &err), 0);
  EXPECT_EQ(err, "Cannot open file " + (dir / "absent.kwi").string() + ": No such file or directory");
}

// Builds by hand a slice in which a group's index comes after its blocks, and reads it through the
// ordinary reader. The data is 65536 + 300 sectors, one full group and a short one.
TEST(DiskImageReader, StreamedLayoutSlice) {
  // No writer makes this layout: blocks first, each group followed by its back offset and index.
  const fs::path dir = ScratchDir();
  std::vector<uint8_t> data(size_t(65536 + 300) * 512);
  // The value depends on both the sector number and the byte's position, so data taken from a
  // neighbouring sector does not match, and it still compresses well.
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t((i / 512) * 13 + i % 97);
  // Room for the header, which is written last because LastIndexOffset is known only after the
  // final group.
  std::vector<uint8_t> file(512);
  TFileHeader h{};
  std::memcpy(h.Signature, "KWDskImg", 8);
  h.Version = 2;
  h.SectorsPerBlockLog2 = 8;
  h.VolumesCount = 1;
  h.DiskSectorsCount = 70000;
  // The slice begins at sector 100 of a disk of 70000, so it covers sectors 100 to 65935. Reader
  // calls use disk sectors, and slice positions are 100 lower.
  h.StartSector = 100;
  h.SectorsCount = 65536 + 300;
  h.CompressionLevel = 1;
  // The 300 sectors of the second group make one block of 256 and a last one of 44.
  h.LastChunkSectorsCount = 44;
  h.StreamedCompression = 1;
  uint64_t previousRecord = 0;
  for (uint64_t group = 0; group < 2; ++group) {
    TChunksIndex idx{};
    Cardinal total = 0;
    const uint64_t first = group * 65536, count = group == 0 ? 65536 : 300;
    for (uint64_t b = 0; b * 256 < count; ++b) {
      const size_t n = size_t(std::min<uint64_t>(256, count - b * 256)) * 512;
      const uint8_t* raw = data.data() + (first + b * 256) * 512;
      std::vector<uint8_t> packed(compressBound(uLong(n)));
      uLongf len = packed.size();
      ASSERT_EQ(compress2(packed.data(), &len, raw, uLong(n), 1), Z_OK);
      // The index has no mark for a raw block; its length, equal to the full size of the block, is
      // what tells it from a packed one. Alternating the two makes reads cross from one kind to
      // the other.
      if (b % 2) {  // every other block stored raw
        file.insert(file.end(), raw, raw + n);
        total += Cardinal(n);
      } else {
        file.insert(file.end(), packed.begin(), packed.begin() + long(len));
        total += Cardinal(len);
      }
      idx.OffsetToNextBlock[b] = total;
    }
    // Record offsets are counted from the end of the header, hence the 512 taken off.
    const uint64_t record = file.size() - 512;
    // Eight bytes, lowest first, lead back to the previous group's record; the first group stores
    // 0. The header names only the last record, so the earlier ones are reached by following these
    // offsets backwards.
    for (int k = 0; k < 8; ++k) file.push_back(uint8_t(previousRecord >> (8 * k)));
    std::vector<uint8_t> raw(1024);
    ChunksIndexToBytes(idx, std::span(raw).first<1024>());
    file.insert(file.end(), raw.begin(), raw.end());
    previousRecord = record;
    h.LastIndexOffset = Int64(record);
  }
  HeaderToBytes(h, std::span(file).first<512>());
  const fs::path slice = dir / "streamed.part1.kwv";
  WriteFile(slice, file);
  TDiskImageReader reader({slice.string()}, false);
  EXPECT_EQ(reader.StartSector(), 100u);
  EXPECT_EQ(reader.SectorsCount(), 65536u + 300);
  // In slice positions, 355 + 3 is 255 to 257, from packed block 0 into raw block 1. 65000 + 900
  // is 64900 to 65799, across the group border at 65536, and 65935 is the last sector of the
  // slice.
  for (auto [first, count] : std::vector<std::pair<Cardinal, Cardinal>>{{100, 1}, {355, 3}, {65000, 900}, {65935, 1}}) {
    std::vector<uint8_t> buf(size_t(count) * 512);
    ASSERT_TRUE(reader.ReadSectors(buf.data(), first, count)) << first;
    EXPECT_TRUE(std::equal(buf.begin(), buf.end(), data.begin() + long(first - 100) * 512)) << first;
  }
  std::vector<uint8_t> buf(512);
  // Sector 99 lies just before the slice, and 70000 below is the first sector past the end of the
  // disk.
  EXPECT_FALSE(reader.ReadSectors(buf.data(), 99, 1));
  EXPECT_EQ(reader.LastReadError, "There no data for sector in the disk image.");
  EXPECT_FALSE(reader.ReadSectors(buf.data(), 70000, 1));
}

// Puts a volume on the image device and uses it as a source itself: reads, a stream, a full copy
// and cancelled copies all go through the volume to the image.
TEST_F(RawImage, VolumeOnTheImageReadsThroughIt) {
  auto* v = new TSL_SimpleVolume(dynamic_cast<TStaticTree*>(drives.GetItem(index)));
  v->Name = "KWTEST";
  v->Sys = "FAT16";
  v->VolumeStart = 100;
  v->VolumeSize = 1000;
  v->DiskAssigned = true;
  v->DiskIndex = index;
  // Numbers the new node; its InternalIndex is read only after this.
  drives.CreateIndex(false);
  const int vol = v->InternalIndex;
  ASSERT_EQ(drives.GetItemType(vol), INDEX_SIMPLE);
  EXPECT_EQ(drives.GetItemParent(vol), index);
  EXPECT_EQ(drives.GetVolumesStr(index), "KWTEST (Not mounted, FAT16)");
  EXPECT_EQ(drives.GetHeads(vol), 16u);
  std::vector<uint8_t> buf(50 * 512);
  ASSERT_TRUE(drives.ReadSectors(vol, 7, 50, buf.data(), nullptr));
  // Sector 7 of the volume is sector 107 of the image, as VolumeStart is 100.
  EXPECT_EQ(buf, DdRead(img, (100 + 7) * 512, 50 * 512));
  TDiskStream s(&drives, vol);
  EXPECT_EQ(s.GetSize(), 1000 * 512);
  // The writer copies a volume as well; its item id names it through the disk's id.
  const fs::path dir = ScratchDir();
  TDiskImageWriter w;
  std::vector<Int64> positions;
  bool cancelAt = false;
  w.OnProgress = [&](Integer Code, Int64 Total, Int64 Position, const std::u16string& Text, bool& Cancel) {
    EXPECT_EQ(Code, 51);
    EXPECT_EQ(Total, 1000);
    EXPECT_NE(Text.find(u".part1.kwv"), std::u16string::npos);
    positions.push_back(Position);
    // Cancels only once 512 of the 1000 sectors are done, so that a started slice exists and its
    // removal can be checked.
    if (cancelAt && Position >= 512) Cancel = true;
  };
  EXPECT_EQ(w.CopyDisk((dir / "copy.kwi").string(), 0, 0, 1000, 0, drives.GetItemIdByIndex(vol), &drives), cdrOk);
  EXPECT_EQ(positions.front(), 0);
  EXPECT_EQ(positions.back(), 1000);
  TDrives back;
  const int i = OpenImage(back, (dir / "copy.kwi").string());
  ASSERT_GE(i, 0);
  EXPECT_EQ(back.GetSectorsCount(i), 1000);
  // The copy is addressed from the start of the volume: its sector 7 is again sector 107 of the
  // source file.
  ASSERT_TRUE(back.ReadSectors(i, 7, 50, buf.data(), nullptr));
  EXPECT_EQ(buf, DdRead(img, (100 + 7) * 512, 50 * 512));
  // A cancelled copy stops and says so, and leaves no part of an image that could be opened as a whole one;
  // asked to, it keeps what it wrote.
  cancelAt = true;
  EXPECT_EQ(w.CopyDisk((dir / "cancelled.kwi").string(), 0, 0, 1000, 0, drives.GetItemIdByIndex(vol), &drives),
            cdrCanceled);
  EXPECT_FALSE(fs::exists(dir / "cancelled.part1.kwv"));
  EXPECT_FALSE(fs::exists(dir / "cancelled.kwi"));
  // The list of files is emptied along with the files, so a caller does not go on to use names
  // that no longer exist.
  EXPECT_TRUE(w.LastImageFiles.empty());
  // The same writer runs again with cancelAt still set, so KeepIncomplete alone makes the
  // difference between this copy and the previous one.
  w.KeepIncomplete = true;
  EXPECT_EQ(w.CopyDisk((dir / "kept.kwi").string(), 0, 0, 1000, 0, drives.GetItemIdByIndex(vol), &drives),
            cdrCanceled);
  EXPECT_TRUE(fs::exists(dir / "kept.part1.kwv"));
}
