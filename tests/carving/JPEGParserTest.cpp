// The JPEG segment parser on files written by ImageMagick, cjpeg and exiftool, fed in blocks of every
// kind, and on small streams that show each structural rule.
#include <gtest/gtest.h>

#include "engine/carving/RJPG.h"
#include "tests/carving/PhotoFiles.h"

using namespace kw;
using namespace kwtest;

namespace {

struct TParse {
  bool Dropped, FileOk;
  int64_t LastOkSize;
  bool operator==(const TParse&) const = default;
};
std::ostream& operator<<(std::ostream& Out, const TParse& P) {
  return Out << "{dropped " << P.Dropped << ", ok " << P.FileOk << ", last ok " << P.LastOkSize << "}";
}

// Feeds Data in blocks of Block bytes (the last one shorter).
TParse Parse(const Bytes& Data, size_t Block, int StartOffset = 0) {
  TJPEGParser Parser(0, StartOffset);
  for (size_t At = 0; At < Data.size(); At += Block)
    Parser.ProcessData(Data.data() + At, int64_t(std::min(Block, Data.size() - At)));
  return {Parser.Dropped(), Parser.FileOk(), Parser.LastOkSize()};
}

// Feeds Data in two blocks split at Split.
TParse ParseSplit(const Bytes& Data, size_t Split) {
  TJPEGParser Parser(0, 0);
  Parser.ProcessData(Data.data(), int64_t(Split));
  Parser.ProcessData(Data.data() + Split, int64_t(Data.size() - Split));
  return {Parser.Dropped(), Parser.FileOk(), Parser.LastOkSize()};
}

Bytes Cat(std::initializer_list<Bytes> Parts) {
  Bytes R;
  for (const Bytes& P : Parts) R.insert(R.end(), P.begin(), P.end());
  return R;
}

const std::vector<const TPictureRecipe*>& ToolJpegs() {
  static const std::vector<const TPictureRecipe*> R = {&JpegBaseline(), &JpegProgressive(), &JpegRestarts(),
                                                     &JpegExif(), &JpegCamera(), &JpegXmpOnly()};
  return R;
}

size_t CountPairs(const Bytes& B, uint8_t Lo, uint8_t Hi) {
  size_t N = 0;
  for (size_t I = 0; I + 1 < B.size(); ++I) N += B[I] == 0xFF && B[I + 1] >= Lo && B[I + 1] <= Hi;
  return N;
}

TEST(JPEGParser, ToolFilesEndAtTheirEndInBlocksOfAnySize) {
  for (const TPictureRecipe* Recipe : ToolJpegs()) {
    SCOPED_TRACE(Recipe->Name);
    const Bytes File = PhotoFile(*Recipe);
    ASSERT_GT(File.size(), 1000u);
    const TParse Whole{true, true, int64_t(File.size())};
    // Junk after the end of image is not taken.
    const Bytes Followed = Cat({File, Bytes(3000, 0xFF), Bytes(100, 0x00)});
    for (const size_t Block : {size_t(1), size_t(2), size_t(37), size_t(512), size_t(4093), Followed.size()}) {
      SCOPED_TRACE(Block);
      EXPECT_EQ(Parse(Followed, Block), Whole);
    }
    // Junk before the start is skipped by the start offset.
    EXPECT_EQ(Parse(Cat({Bytes(100, 0xFF), File}), 512, 100), Whole);
    EXPECT_EQ(Parse(Cat({Bytes(700, 0x00), File}), 512, 700), Whole);
  }
  // The variants hold what they are named for.
  EXPECT_GT(CountPairs(PhotoFile(JpegRestarts()), 0xD0, 0xD7), 100u);
  EXPECT_GT(CountPairs(PhotoFile(JpegProgressive()), 0xDA, 0xDA), 2u);
}

TEST(JPEGParser, TruncatedAndCorruptedToolFiles) {
  const Bytes File = PhotoFile(JpegBaseline());
  ASSERT_GT(File.size(), 5000u);
  // Cut inside the scan data: never finished, sound up to the start of scan at least.
  const Bytes Cut(File.begin(), File.begin() + 5000);
  for (const size_t Block : {size_t(1), size_t(512)}) {
    TJPEGParser Parser(0, 0);
    for (size_t At = 0; At < Cut.size(); At += Block) Parser.ProcessData(Cut.data() + At, int64_t(std::min(Block, Cut.size() - At)));
    EXPECT_FALSE(Parser.Dropped());
    EXPECT_EQ(Parser.CurFileSize(), 5000);
    EXPECT_LT(Parser.LastOkSize(), 5000);
  }
  // A segment whose marker is overwritten: the parse ends there, sound up to the previous marker's code.
  std::vector<size_t> Markers;  // offsets of the header segments' 0xFF
  for (size_t At = 2; At + 4 <= File.size() && File[At] == 0xFF && File[At + 1] != 0xDA;
       At += 2 + ((File[At + 2] << 8) | File[At + 3]))
    Markers.push_back(At);
  ASSERT_GE(Markers.size(), 4u);
  for (size_t I = 1; I < Markers.size(); ++I) {
    Bytes Broken = File;
    Broken[Markers[I]] = 0x12;
    EXPECT_EQ(Parse(Broken, 512), (TParse{true, false, int64_t(Markers[I - 1] + 2)}));
  }
}

// Small streams: the same answer whatever block boundary falls inside them.
TEST(JPEGParser, StructuralRulesAtEverySplit) {
  const Bytes SOI = {0xFF, 0xD8}, EOI = {0xFF, 0xD9};
  const Bytes App0 = {0xFF, 0xE0, 0x00, 0x06, 'J', 'F', 'I', 'F'};
  const Bytes SOS = {0xFF, 0xDA, 0x00, 0x04, 0x01, 0x02};
  const Bytes Scan = {0x10, 0xFF, 0x00, 0x20, 0xFF, 0x01, 0xFF, 0xD0, 0x30, 0xFF, 0xD7, 0xFF, 0xD3, 0x40, 0xFF, 0x00};
  struct TCase {
    const char* Name;
    Bytes Data;
    TParse Expect;
  };
  const std::vector<TCase> Cases = {
      {"whole file", Cat({SOI, App0, SOS, Scan, EOI}), {true, true, 34}},
      {"bytes after the end are not taken", Cat({SOI, App0, SOS, Scan, EOI, {0x55, 0xFF, 0xD9}}), {true, true, 34}},
      {"empty segment", Cat({SOI, {0xFF, 0xFE, 0x00, 0x02}, EOI}), {true, true, 8}},
      {"second start of image", Cat({SOI, SOI, EOI}), {true, false, 2}},
      {"start of image after a segment", Cat({SOI, App0, SOI}), {true, false, 10}},
      {"segment length 0", Cat({SOI, {0xFF, 0xE1, 0x00, 0x00}, EOI}), {true, false, 4}},
      {"segment length 1", Cat({SOI, {0xFF, 0xE1, 0x00, 0x01}, EOI}), {true, false, 4}},
      {"fill byte before a marker", Cat({SOI, {0xFF, 0xFF, 0xE0, 0x00, 0x02}, EOI}), {true, false, 2}},
      {"fill byte ending the scan", Cat({SOI, SOS, Scan, {0xFF, 0xFF, 0xD9}}), {true, false, 24}},
      {"segment not followed by a marker", Cat({SOI, App0, {0x00}, EOI}), {true, false, 4}},
      {"not a JPEG", Bytes{0x00, 0xFF, 0xD8}, {true, false, 0}},
      {"cut in the scan", Cat({SOI, App0, SOS, Scan}), {false, false, 12}},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    for (size_t Split = 0; Split <= C.Data.size(); ++Split) {
      SCOPED_TRACE(Split);
      EXPECT_EQ(ParseSplit(C.Data, Split), C.Expect);
    }
    EXPECT_EQ(Parse(C.Data, 1), C.Expect);
  }
}

TEST(JPEGParser, NothingIsTakenOnceEnded) {
  const Bytes Data = {0xFF, 0xD8, 0xFF, 0xD9};
  TJPEGParser Parser(77, 0);
  Parser.ProcessData(Data.data(), 4);
  Parser.ProcessData(Data.data(), 4);
  EXPECT_EQ(Parser.State(), jpsNone);
  EXPECT_EQ(Parser.CurFileSize(), 4);
  EXPECT_EQ(Parser.LastOkSize(), 4);
  EXPECT_EQ(Parser.FileSector(), 77u);
}

}  // namespace
