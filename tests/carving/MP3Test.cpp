// The MPEG audio checker on streams written by lame and ffmpeg, placed in raw images between junk: each
// file comes back whole, in its runs, and named from its ID3 tag; and the frame header rules on their own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "engine/carving/RID3Parser.h"
#include "engine/carving/RMP3.h"
#include "tests/carving/CarvedImage.h"
#include "tests/carving/ToolRecipes.h"
#include "tests/common/Require.h"

using namespace kw;
using namespace kwtest;

namespace {

class MP3 : public ::testing::Test {
protected:
  void SetUp() override { SetUpCheckers(); }
};

Bytes StreamFile(const TStreamCase& Case) {
  const std::filesystem::path Path = ToolFile(Case.Name, Case.Command);
  if (Path.empty()) return {};
  return ReadFile(Path);
}

std::u16string NameOf(const Bytes& File) {
  TMemoryStream Stream(File);
  TMP3Checker Checker;
  return Checker.ExtractFileName(Stream);
}

Bytes operator+(Bytes A, const Bytes& B) {
  A.insert(A.end(), B.begin(), B.end());
  return A;
}

TEST_F(MP3, EachStreamComesBackWholeAndNamed) {
  KW_REQUIRE_TOOLS("sox", "lame", "ffmpeg");
  for (const uint32_t SectorSize : {512u, 4096u})
    for (const TStreamCase& Case : StreamCases()) {
      SCOPED_TRACE(std::string(Case.Name) + " in sectors of " + std::to_string(SectorSize));
      const Bytes File = StreamFile(Case);
      KW_REQUIRE_BUILT(ToolFile(Case.Name, Case.Command));
      ASSERT_EQ(std::string(File.begin(), File.begin() + Case.Head.size()), Case.Head);
      TImage Image(SectorSize);
      Image.AddJunk(3);
      const uint32_t At = Image.AddFile(File);
      Image.AddJunk(20);
      const std::vector<TCarved> Found = OfFormat(ScanImage(Image, {}, SectorSize == 512 ? 128 : 8), "MP3 Audio");
      ASSERT_EQ(Found.size(), 1u);
      const TCarved& C = Found[0];
      EXPECT_EQ(C.Kind, rikRunListAndLength);
      EXPECT_EQ(C.Beginning, At);
      EXPECT_EQ(C.FileSize, int64_t(File.size()));
      // One run from the first sector to the last frame header; the rest of the last frame and a version
      // 1 tag may lie past it.
      ASSERT_EQ(C.Runs.size(), 1u);
      EXPECT_EQ(C.Runs[0].OffsetInFile, 0u);
      EXPECT_EQ(C.Runs[0].Sector, At);
      EXPECT_GE(uint64_t(C.Runs[0].Count) * SectorSize + 1500 + 128, File.size());
      EXPECT_LE(uint64_t(C.Runs[0].Count) * SectorSize, File.size() + SectorSize);
      EXPECT_TRUE(ReadCarved(Image, C) == File);
      EXPECT_EQ(NameOf(ReadCarved(Image, C)), Case.Named);
    }
}

TEST_F(MP3, AStreamInterruptedByOtherSectorsGetsASecondRun) {
  KW_REQUIRE_TOOLS("sox", "lame");
  const TStreamCase& Case = StreamCases()[0];
  const Bytes File = StreamFile(Case);
  KW_REQUIRE_BUILT(ToolFile(Case.Name, Case.Command));
  // The first 300 sectors, 40 sectors of something else, then the rest.
  const size_t Split = 300 * 512;
  TImage Image(512);
  Image.AddJunk(2);
  const uint32_t At = Image.AddFile(Bytes(File.begin(), File.begin() + Split));
  Image.AddJunk(40);
  const uint32_t Rest = Image.AddFile(Bytes(File.begin() + Split, File.end()));
  Image.AddJunk(4);
  const std::vector<TCarved> Found = OfFormat(ScanImage(Image), "MP3 Audio");
  ASSERT_EQ(Found.size(), 1u);
  EXPECT_EQ(Found[0].FileSize, int64_t(File.size()));
  ASSERT_EQ(Found[0].Runs.size(), 2u);
  EXPECT_EQ(Found[0].Runs[0].Sector, At);
  EXPECT_EQ(Found[0].Runs[0].Count, 300u);
  EXPECT_EQ(Found[0].Runs[1].OffsetInFile, 300u);
  EXPECT_EQ(Found[0].Runs[1].Sector, Rest);
  EXPECT_TRUE(ReadCarved(Image, Found[0]) == File);
}

TEST_F(MP3, ShortStreamsAreKeptOnlyWithAnID3Start) {
  KW_REQUIRE_TOOLS("sox", "lame");
  // 25 seconds at 128 kbit/s: about 400000 bytes.
  const std::string Bare = SoxTone(44100, 2, 25) + "lame --quiet -b 128 in.wav \"$OUT\"";
  const std::string Tagged = SoxTone(44100, 2, 25) + "lame --quiet -b 128 --id3v2-only --tt Short in.wav \"$OUT\"";
  for (const auto& [Name, Command, Kept] :
       {std::tuple{"short.mp3", Bare, false}, std::tuple{"short-tagged.mp3", Tagged, true}}) {
    SCOPED_TRACE(Name);
    const std::filesystem::path Path = ToolFile(Name, Command);
    KW_REQUIRE_BUILT(Path);
    const Bytes File = ReadFile(Path);
    ASSERT_LT(File.size(), size_t(MIN_FILE_SIZE));
    ASSERT_GT(File.size(), 350000u);
    TImage Image(512);
    Image.AddJunk(1);
    Image.AddFile(File);
    Image.AddJunk(3);
    const std::vector<TCarved> Found = OfFormat(ScanImage(Image), "MP3 Audio");
    ASSERT_EQ(Found.size(), Kept ? 1u : 0u);
    if (Kept) EXPECT_EQ(Found[0].FileSize, int64_t(File.size()));
  }
}

TEST_F(MP3, TwoStreamsBackToBackAndAnotherAfterOtherSectors) {
  KW_REQUIRE_TOOLS("sox", "lame", "ffmpeg");
  const Bytes A = StreamFile(StreamCases()[2]);
  const Bytes B = StreamFile(StreamCases()[8]);
  const Bytes C = StreamFile(StreamCases()[5]);
  ASSERT_FALSE(A.empty() || B.empty() || C.empty());
  TImage Image(512);
  const uint32_t AtA = Image.AddFile(A);
  const uint32_t AtB = Image.AddFile(B);
  Image.AddJunk(300);
  const uint32_t AtC = Image.AddFile(C);
  Image.AddJunk(2);
  const std::vector<TCarved> Found = OfFormat(ScanImage(Image), "MP3 Audio");
  ASSERT_EQ(Found.size(), 3u);
  const std::vector<std::pair<uint32_t, size_t>> Expected = {{AtA, A.size()}, {AtB, B.size()}, {AtC, C.size()}};
  for (size_t I = 0; I < 3; ++I) {
    EXPECT_EQ(Found[I].Beginning, Expected[I].first) << I;
    EXPECT_EQ(Found[I].FileSize, int64_t(Expected[I].second)) << I;
  }
}

// Files of lame and of ffmpeg's lame encoder among random sectors, 0xFF bytes and all, so that the junk starts
// files of its own as a disk's data does: each comes back whole at its place, named by its tag. ffmpeg writes a
// stereo file's information frame as stereo and its audio frames as joint stereo.
TEST_F(MP3, EachEncodersFilesAmongRandomSectorsComeBackWhole) {
  KW_REQUIRE_TOOLS("sox", "lame", "ffmpeg");
  for (const TStreamCase& Case : EncoderCases()) {
    SCOPED_TRACE(Case.Name);
    const Bytes File = StreamFile(Case);
    KW_REQUIRE_BUILT(ToolFile(Case.Name, Case.Command));
    ASSERT_EQ(std::string(File.begin(), File.begin() + Case.Head.size()), Case.Head);
    if (Case.Head != "ID3") ASSERT_GE(File.size(), size_t(MIN_FILE_SIZE));
    TImage Image(512);
    Image.Append(Junk(30 * 512, 7, false));
    const uint32_t At = Image.AddFile(File);
    Image.Append(Junk(30 * 512, 8, false));
    const std::vector<TCarved> Found = OfFormat(ScanImage(Image), "MP3 Audio");
    ASSERT_EQ(Found.size(), 1u);
    EXPECT_EQ(Found[0].Beginning, At);
    EXPECT_EQ(Found[0].FileSize, int64_t(File.size()));
    const Bytes Back = ReadCarved(Image, Found[0]);
    EXPECT_TRUE(Back == File);
    EXPECT_EQ(NameOf(Back), Case.Named);
  }
}

// A found file and the sector whose call handed it out.
struct THanded {
  TCarved File;
  uint32_t At;
  bool operator==(const THanded& O) const {
    return File.Description == O.File.Description && File.Kind == O.File.Kind && File.Beginning == O.File.Beginning &&
           File.FileSize == O.File.FileSize && At == O.At && File.Runs.size() == O.File.Runs.size() &&
           std::equal(File.Runs.begin(), File.Runs.end(), O.File.Runs.begin(), [](const auto& A, const auto& B) {
             return A.OffsetInFile == B.OffsetInFile && A.Sector == B.Sector && A.Count == B.Count;
           });
  }
};

// The identifier over an image, each sector offered alone (Runs 0) or as the triaged scan offers them: a sector
// where a signature may match or the checker's triage may start a file alone, up to Runs sectors between such
// ones at once.
std::vector<THanded> Identify(const TImage& Image, uint32_t Runs) {
  TRawFileIdentifier Identifier;
  for (TRawFileChecker* C : RawFileCheckers()) Identifier.AddChecker(C, nullptr);
  Identifier.Prepare();
  TMemoryStream Disk(Image.Data());
  std::vector<THanded> Found;
  const auto Take = [&](const TIdentifiedFileType& F, uint32_t At) {
    TCarved C{F.Checker->Description(), F.Item.Kind, F.Item.Beginning, F.Item.FileSize, {}};
    if (F.Item.RunList) C.Runs.assign(F.Item.RunList, F.Item.RunList + F.Item.RunsCount);
    Found.push_back({std::move(C), At});
  };
  const uint32_t S = Image.BytesPerSector(), Sectors = Image.Sectors();
  const Byte* Data = Image.Data().data();
  const auto Readable = [&](uint32_t Sector) { return std::min<size_t>(size_t(Sectors - Sector), 129) * S; };
  const auto Marked = [&](uint32_t Sector) {
    const Byte* P = Data + size_t(Sector) * S;
    return Identifier.MayMatch(P, Integer(Readable(Sector))) || Identifier.MayStartFollowed(P, S);
  };
  TIdentifiedFileType F;
  for (uint32_t Sector = 0; Sector < Sectors;) {
    const Byte* P = Data + size_t(Sector) * S;
    if (Runs > 0 && Identifier.CanPass() && !Marked(Sector)) {
      uint32_t N = 1;
      while (N < Runs && Sector + N < Sectors && !Marked(Sector + N)) ++N;
      bool Handed = false;
      const Cardinal Taken = Identifier.PassSectors(Sector, P, N, Readable(Sector), S, F, Handed);
      EXPECT_GE(Taken, 1u);
      if (Handed) Take(F, Sector + Taken - 1);
      Sector += std::max<Cardinal>(Taken, 1);
      continue;
    }
    if (Identifier.IdentifyFileType(Sector, P, Integer(Readable(Sector)), Sectors, S, &Disk, F)) Take(F, Sector);
    ++Sector;
  }
  while (Identifier.Finalize(F)) Take(F, Sectors);
  return Found;
}

// The sectors that no signature and no start of a frame marks are offered together, and the checker follows its
// files through them: what is found, where and when it is handed out is what offering each sector alone gives.
// MPEG audio of every encoder's kind, a file right after another, among random sectors, beside a picture and
// before more empty sectors than a file may lose its stream for, in runs as long as a block of the scan and as
// short as two sectors.
TEST_F(MP3, SectorsOfferedTogetherFindWhatSectorsOfferedAloneFind) {
  KW_REQUIRE_TOOLS("sox", "lame", "ffmpeg");
  KW_REQUIRE_TOOLS("convert");
  const std::filesystem::path Picture =
      ToolFile("beside-audio.jpg", "convert -size 400x300 -seed 7 plasma:fractal -quality 90 \"JPEG:$OUT\"");
  KW_REQUIRE_BUILT(Picture);
  TImage Image(512);
  size_t Audio = 0;
  for (const TStreamCase& Case : EncoderCases()) {
    const Bytes File = StreamFile(Case);
    KW_REQUIRE_BUILT(ToolFile(Case.Name, Case.Command));
    Image.Append(Junk((Audio % 3) * 40 * 512, uint32_t(Audio), false));
    if (Audio == 4) Image.AddFile(ReadFile(Picture));
    Image.AddFile(File);
    ++Audio;
  }
  const Bytes Tagged = StreamFile(EncoderCases()[2]);
  ASSERT_GT(Tagged.size(), 300u * 512);
  // The tagged file cut at the start of a sector in which a frame header lies whole: there the file waits for it;
  // five empty sectors on, a closing tag lies at its place, and the file ends there with it.
  size_t Due = 10 + (size_t(Tagged[6]) << 21 | size_t(Tagged[7]) << 14 | size_t(Tagged[8]) << 7 | Tagged[9]);
  for (;;) {
    const Cardinal Length = mpegaudio::FrameLength(Cardinal(Tagged[Due]) | Cardinal(Tagged[Due + 1]) << 8 |
                                                   Cardinal(Tagged[Due + 2]) << 16 | Cardinal(Tagged[Due + 3]) << 24);
    ASSERT_GT(Length, 0u) << "at " << Due;
    const size_t Previous = Due;
    Due += Length;
    if (Due >= 100 * 512 && Previous + 4 <= Due / 512 * 512 && Due % 512 + 4 <= 512) break;
  }
  const size_t Cut = Due / 512 * 512;
  const uint32_t Ended = Image.AddFile(Bytes(Tagged.begin(), Tagged.begin() + Cut));
  Bytes Closing(6 * 512, 0);
  std::memcpy(Closing.data() + Due - Cut + 5 * 512, "TAG", 3);
  Image.Append(Closing);
  Image.Append(Junk(30 * 512, 98, false));
  // The first 300 sectors of the tagged file, its last frame cut, then more empty sectors than a file may go
  // without its next frame, then junk again.
  Image.AddFile(Bytes(Tagged.begin(), Tagged.begin() + 300 * 512));
  Image.Append(Bytes(size_t(MAX_FILE_DROP_COUNT + 100) * 512, 0));
  Image.Append(Junk(300 * 512, 99, false));
  const std::vector<THanded> Alone = Identify(Image, 0);
  EXPECT_GE(OfFormat([&] {
              std::vector<TCarved> C;
              for (const THanded& H : Alone) C.push_back(H.File);
              return C;
            }(), "MP3 Audio").size(), Audio + 1);
  EXPECT_TRUE(std::any_of(Alone.begin(), Alone.end(), [&](const THanded& H) {
    return H.File.Beginning == Ended && H.File.FileSize == int64_t(Due + 128);
  }));
  for (const uint32_t Runs : {256u, 2u}) {
    SCOPED_TRACE(Runs);
    EXPECT_TRUE(Identify(Image, Runs) == Alone);
  }
}

// Headers as bytes B0..B3.
Cardinal Header(Byte B1, Byte B2, Byte B3) { return 0xFF | (Cardinal(B1) << 8) | (Cardinal(B2) << 16) | (Cardinal(B3) << 24); }

TEST(MPEGAudioFrames, HeaderRulesAndFrameLengths) {
  struct TCase {
    const char* What;
    Cardinal H;
    bool Valid;
    Cardinal Length;  // by the standard's formulas
  };
  const TCase Cases[] = {
      {"MPEG 1 Layer III 128 kbit/s 44.1 kHz", Header(0xFB, 0x90, 0x44), true, 417},
      {"the same, padded", Header(0xFB, 0x92, 0x44), true, 418},
      {"MPEG 1 Layer II 192 kbit/s 48 kHz", Header(0xFD, 0xA4, 0x04), true, 576},
      {"MPEG 1 Layer I 32 kbit/s 44.1 kHz: four-byte slots", Header(0xFF, 0x10, 0x00), true, 32},
      {"MPEG 1 Layer I 32 kbit/s 44.1 kHz, padded", Header(0xFF, 0x12, 0x00), true, 36},
      {"MPEG 2 Layer III 64 kbit/s 22.05 kHz", Header(0xF3, 0x80, 0xC4), true, 208},
      {"MPEG 2 Layer II 64 kbit/s 24 kHz", Header(0xF5, 0x84, 0xC4), true, 384},
      {"MPEG 2.5 Layer III 32 kbit/s 8 kHz", Header(0xE3, 0x48, 0xC4), true, 288},
      {"MPEG 2.5 Layer III 8 kbit/s 11.025 kHz, padded", Header(0xE3, 0x12, 0xC4), true, 53},
      {"joint stereo with a mode extension", Header(0xFB, 0x90, 0x64), true, 417},
      {"stereo with a mode extension", Header(0xFB, 0x90, 0x24), false, 0},
      {"reserved version", Header(0xEB, 0x90, 0x44), false, 0},
      {"reserved layer", Header(0xF9, 0x90, 0x44), false, 0},
      {"free format", Header(0xFB, 0x00, 0x44), false, 0},
      {"bitrate index 15", Header(0xFB, 0xF0, 0x44), false, 0},
      {"reserved sampling rate", Header(0xFB, 0x9C, 0x44), false, 0},
      {"sync cut short", Header(0xDB, 0x90, 0x44), false, 0},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.What);
    EXPECT_EQ(mpegaudio::IsFrameHeader(C.H), C.Valid);
    if (C.Valid) EXPECT_EQ(mpegaudio::FrameLength(C.H), C.Length);
  }
}

// The searches for a frame start, built once a vector level, answer as a search place by place does on
// every level this processor runs: a header at each place of a sector (the last ones cut by its end), in sectors
// of each size the groups and blocks of the search divide differently, and sectors of random bytes, one by one
// and marked as one run.
TEST(MPEGAudioFrames, EachVectorLevelFindsTheFrameStartsAPlainSearchFinds) {
  const auto PlainFirst = [](const Bytes& B) {
    for (size_t I = 0; I + 3 < B.size(); ++I)
      if (mpegaudio::IsFrameHeader(Cardinal(B[I]) | Cardinal(B[I + 1]) << 8 | Cardinal(B[I + 2]) << 16 |
                                   Cardinal(B[I + 3]) << 24))
        return Integer(I);
    return Integer(-1);
  };
  // A closing tag's first two letters where the whole tag fits: a file followed may end there.
  const auto PlainTag = [](const Bytes& B) {
    for (size_t I = 0; I + 3 <= B.size(); ++I)
      if (B[I] == 'T' && B[I + 1] == 'A') return true;
    return false;
  };
  const auto PlainSearch = [&](const Bytes& B) {
    return (B.size() >= 3 && B[0] == 'I' && B[1] == 'D' && B[2] == '3') || PlainFirst(B) >= 0 || PlainTag(B);
  };
  std::mt19937 Random(5);
  size_t Levels = 0;
  for (const mpegaudio::TSyncSearchLevel& L : mpegaudio::SyncSearchesBuilt()) {
    EXPECT_EQ(&mpegaudio::SyncSearchFor(L.Level), &L);
    if (L.Level > ProcessorVectorLevel()) continue;
    ++Levels;
    SCOPED_TRACE(VectorLevelName(L.Level));
    for (const Cardinal S : {16u, 66u, 67u, 130u, 131u, 259u, 512u, 4096u}) {
      SCOPED_TRACE(S);
      // Bytes below 0x40 hold no sync and no tag's letters; the header is followed by a byte that would make a
      // sync of its last one.
      Bytes Sector(S);
      for (Byte& B : Sector) B = Byte(Random() & 0x3F);
      for (Cardinal At = 0; At < S; ++At) {
        Bytes B = Sector;
        const Byte Header[] = {0xFF, 0xFB, 0x90, 0x44, 0xFF};
        for (Cardinal K = 0; K < 5 && At + K < S; ++K) B[At + K] = Header[K];
        EXPECT_EQ(L.Search(B.data(), S), PlainSearch(B)) << "header at " << At;
        EXPECT_EQ(L.Search(B.data(), S), At + 4 <= S) << "header at " << At;
        EXPECT_EQ(L.First(B.data(), S), At + 4 <= S ? Integer(At) : -1) << "header at " << At;
        Bytes Tag = Sector;
        for (Cardinal K = 0; K < 2 && At + K < S; ++K) Tag[At + K] = Byte("TA"[K]);
        EXPECT_EQ(L.Search(Tag.data(), S), At + 3 <= S) << "tag at " << At;
        EXPECT_EQ(L.First(Tag.data(), S), -1) << "tag at " << At;
      }
      // Random sectors one by one, and as one run marked at once.
      Bytes Run(size_t(3000) * S);
      for (Byte& C : Run) C = Byte(Random());
      std::vector<Byte> Marks(3000, 2);
      std::vector<SmallInt> Firsts(3000, 7);
      L.Mark(Run.data(), 3000, S, Marks.data(), 1, Firsts.data());
      for (size_t N = 0; N < 3000; ++N) {
        const Bytes B(Run.begin() + N * S, Run.begin() + (N + 1) * S);
        ASSERT_EQ(L.Search(B.data(), S), PlainSearch(B));
        ASSERT_EQ(L.First(B.data(), S), PlainFirst(B));
        ASSERT_EQ(Marks[N], PlainSearch(B) ? 3 : 2) << "sector " << N;
        ASSERT_EQ(Firsts[N], PlainFirst(B)) << "sector " << N;
      }
    }
  }
  EXPECT_GE(Levels, 1u);
  EXPECT_EQ(&mpegaudio::ChosenSyncSearch(), &mpegaudio::SyncSearchFor(ProcessorVectorLevel()));
}

// A chain of frames of one header, Frames long, at Offset of a zeroed sector run.
Bytes Chain(Cardinal H, size_t Offset, size_t Frames, size_t Size) {
  Bytes B(Size);
  size_t At = Offset;
  for (size_t F = 0; F < Frames && At + 4 <= Size; ++F) {
    PutL(B, At, H);
    At += mpegaudio::FrameLength(H);
  }
  return B;
}

TEST_F(MP3, ASectorWithAnInvalidHeaderStartsNoFile) {
  TMP3Checker& Checker = *static_cast<TMP3Checker*>(FindCheckerByClass(TMP3Checker::Class));
  const auto Starts = [&](Cardinal H) {
    TRawItem Item{};
    while (Checker.Finalize(Item)) {
    }
    // Frames of 417 bytes from offset 100 run past the sector's end.
    const Bytes Sector = Chain(H, 100, 2, 512);
    TCheckerInData In{7, Sector.data(), Integer(Sector.size()), kDiskSectors, 512, false, nullptr};
    TCheckerOutData Out{};
    Checker.CheckBuffer(false, In, Out);
    const bool Started = Out.SectorRecognized && Checker.Count() == 1;
    while (Checker.Finalize(Item)) {
    }
    return Started;
  };
  EXPECT_TRUE(Starts(Header(0xFB, 0x90, 0x44)));
  for (const Cardinal H : {Header(0xF9, 0x90, 0x44), Header(0xFB, 0x9C, 0x44), Header(0xFB, 0x00, 0x44),
                           Header(0xFB, 0xF0, 0x44), Header(0xFB, 0x90, 0x24)})
    EXPECT_FALSE(Starts(H)) << std::hex << H;
}

TEST_F(MP3, HeadersCutBySectorBoundaries) {
  // Padded Layer I frames of 36 bytes: over the chain, headers straddle sector boundaries by 1, 2 and
  // 3 bytes; the file is long enough to be kept. Lead bytes before the first frame move the pattern.
  const Cardinal H = Header(0xFF, 0x12, 0x00);  // padded, 36 bytes
  const size_t Frames = 14000;                   // 504000 bytes
  const size_t Size = Frames * 36;
  for (const size_t Lead : {size_t(0), size_t(300)}) {
    SCOPED_TRACE(Lead);
    Bytes File = Chain(H, Lead, Frames, Lead + Size);
    TImage Image(512);
    Image.AddJunk(2);
    const uint32_t At = Image.AddFile(File);
    Image.AddJunk(2);
    const std::vector<TCarved> Found = OfFormat(ScanImage(Image, {FindCheckerByClass(TMP3Checker::Class)}), "MP3 Audio");
    ASSERT_EQ(Found.size(), 1u);
    EXPECT_EQ(Found[0].Beginning, At);
    EXPECT_EQ(Found[0].FileSize, int64_t(Lead + Size));
    ASSERT_EQ(Found[0].Runs.size(), 1u);
  }
}

// An ID3 tag of the given version, flags and frames; Size overrides the stored size.
Bytes ID3Tag(Byte Version, Byte Flags, const Bytes& Frames, int64_t Size = -1) {
  Bytes B = {'I', 'D', '3', Version, 0, Flags};
  const Cardinal N = Size >= 0 ? Cardinal(Size) : Cardinal(Frames.size());
  for (int I = 3; I >= 0; --I) B.push_back(Byte((N >> (7 * I)) & 0x7F));
  B.insert(B.end(), Frames.begin(), Frames.end());
  return B;
}

Bytes TextFrame(const std::string& ID, Byte Encoding, const Bytes& Text, bool SyncSafe = false) {
  Bytes B(ID.begin(), ID.end());
  const Cardinal N = Cardinal(Text.size() + 1);
  for (int I = 3; I >= 0; --I) B.push_back(SyncSafe ? Byte((N >> (7 * I)) & 0x7F) : Byte(N >> (8 * I)));
  B.push_back(0);
  B.push_back(0);
  B.push_back(Encoding);
  B.insert(B.end(), Text.begin(), Text.end());
  return B;
}

Bytes Text(const std::string& S) { return Bytes(S.begin(), S.end()); }

TEST(ID3Names, FromTheOriginalFileNameOrTheTitle) {
  const std::string Long(100, 'x');
  struct TCase {
    const char* What;
    Bytes Tag;
    std::u16string Name;
  };
  const Bytes UTF16LE = {0xFF, 0xFE, 'S', 0, 0xE9, 0, 'e', 0};
  const TCase Cases[] = {
      {"original name with another extension", ID3Tag(3, 0, TextFrame("TOFN", 0, Text("song.wav"))), u"song.mp3"},
      {"original name without extension", ID3Tag(3, 0, TextFrame("TOFN", 0, Text("  song "))), u"song.mp3"},
      {"original name before the title", ID3Tag(3, 0, TextFrame("TIT2", 0, Text("T")) + TextFrame("TOFN", 0, Text("a.MP3"))),
       u"a.MP3"},
      {"title of 100 characters", ID3Tag(3, 0, TextFrame("TIT2", 0, Text(Long))),
       std::u16string(64, u'x') + u".mp3"},
      {"title with reserved characters", ID3Tag(3, 0, TextFrame("TIT2", 0, Text("a:b/c"))), u"a_b_c.mp3"},
      {"UTF-16 title with a mark", ID3Tag(3, 0, TextFrame("TIT2", 1, UTF16LE)), u"S\u00E9e.mp3"},
      {"UTF-8 title, version 2.4", ID3Tag(4, 0, TextFrame("TIT2", 3, Text("\xC3\xA5ngstr\xC3\xB6m"), true)),
       u"\u00E5ngstr\u00F6m.mp3"},
      {"version 2.2 title", ID3Tag(2, 0, Bytes{'T', 'T', '2', 0, 0, 4, 0, 'a', 'b', 'c'}), u"abc.mp3"},
      {"only a subtitle", ID3Tag(3, 0, TextFrame("TIT3", 0, Text("sub"))), u""},
      {"tag larger than 1 MB", ID3Tag(3, 0, TextFrame("TIT2", 0, Text("big")), 0x100001), u""},
      {"compressed frame", [] {
         Bytes F = TextFrame("TIT2", 0, Text("hidden"));
         F[9] = ID3_V3F2_COMPRESSED;
         return ID3Tag(3, 0, F);
       }(), u""},
      {"no tag", Bytes(64, 0xFF), u""},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.What);
    Bytes File = C.Tag;
    File.resize(File.size() + 0x100100, 0);
    EXPECT_EQ(NameOf(File), C.Name);
  }
}

}  // namespace
