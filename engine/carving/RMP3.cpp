#include "engine/carving/RMP3.h"

#include <cstring>

#include "engine/carving/RID3Parser.h"
#include "engine/foundation/KWUtils.h"

namespace kw {

namespace mpegaudio {

namespace {

// Kbit/s by bitrate index 1..14, one row per TBitRateKind.
constexpr Word BitRates[5][14] = {
    {32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
    {32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
    {32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},
    {32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
    {8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
};
// Hz by sampling-rate index, for MPEG 1, 2 and 2.5.
constexpr Cardinal SampleRates[3][3] = {{44100, 48000, 32000}, {22050, 24000, 16000}, {11025, 12000, 8000}};

}  // namespace

bool IsFrameHeader(Cardinal H) {
  const Byte B1 = Byte(H >> 8), B2 = Byte(H >> 16), B3 = Byte(H >> 24);
  if ((H & 0xFF) != 0xFF || (B1 & 0xE0) != 0xE0) return false;
  if (((B1 >> 3) & 3) == 1 || ((B1 >> 1) & 3) == 0) return false;
  const Byte BitRate = B2 >> 4;
  if (BitRate == 0 || BitRate == 15 || ((B2 >> 2) & 3) == 3) return false;
  return (B3 >> 6) == 1 || ((B3 >> 4) & 3) == 0;
}

Cardinal FrameLength(Cardinal H) {
  if (!IsFrameHeader(H)) return 0;
  const Byte B1 = Byte(H >> 8), B2 = Byte(H >> 16);
  const Byte Version = (B1 >> 3) & 3;  // 3 MPEG 1, 2 MPEG 2, 0 MPEG 2.5
  const Byte Layer = (B1 >> 1) & 3;    // 3 Layer I, 2 Layer II, 1 Layer III
  const bool MPEG1 = Version == 3;
  TBitRateKind Kind;
  if (MPEG1)
    Kind = Layer == 3 ? btkMPEG1_Layer1 : (Layer == 2 ? btkMPEG1_Layer2 : btkMPEG1_Layer3);
  else
    Kind = Layer == 3 ? btkMPEG2_Layer1 : btkMPEG2_Layer23;
  const Cardinal BitRate = Cardinal(BitRates[Kind][(B2 >> 4) - 1]) * 1000;
  const Cardinal Rate = SampleRates[MPEG1 ? 0 : (Version == 2 ? 1 : 2)][(B2 >> 2) & 3];
  const Cardinal Padding = (B2 >> 1) & 1;
  // Layer I counts in slots of four bytes; Layer III of MPEG 2 and 2.5 has half the samples per frame.
  if (Layer == 3) return (12 * BitRate / Rate + Padding) * 4;
  if (Layer == 1 && !MPEG1) return 72 * BitRate / Rate + Padding;
  return 144 * BitRate / Rate + Padding;
}

}  // namespace mpegaudio

using mpegaudio::FrameLength;
using mpegaudio::IsFrameHeader;

namespace {

const Byte sID3[] = {'I', 'D', '3'};
const Byte sRIFF[] = {'R', 'I', 'F', 'F'};

Cardinal ReadHeader(const Byte* P) {
  return Cardinal(P[0]) | (Cardinal(P[1]) << 8) | (Cardinal(P[2]) << 16) | (Cardinal(P[3]) << 24);
}

bool SameStream(Cardinal A, Cardinal B) { return (A & MP3_StaticSignatureMask) == (B & MP3_StaticSignatureMask); }

// A version 1 tag starts at At, as far as the sector holds it.
bool TagAt(const Byte* P, Cardinal At, Cardinal S) {
  if (At >= S) return false;
  for (Cardinal I = 0; I < 3 && At + I < S; ++I)
    if (P[At + I] != Byte("TAG"[I])) return false;
  return true;
}

// The sync-safe size of a version 2 tag at the sector start, or -1 when the sector starts with none.
Int64 ID3TagLength(const Byte* P, Cardinal S) {
  if (S < 14 || std::memcmp(P, sID3, 3) != 0) return -1;
  if (P[3] < 1 || P[3] > 6 || P[4] == 0xFF) return -1;
  if ((P[6] | P[7] | P[8] | P[9]) & 0x80) return -1;
  const auto IDChar = [](Byte C) { return (C >= '0' && C <= '9') || (C >= 'A' && C <= 'Z'); };
  if (P[3] <= 2) {
    if (!IDChar(P[10]) || !IDChar(P[11]) || !IDChar(P[12])) return -1;
  } else if (!(P[5] & 0x40) && !(IDChar(P[10]) && IDChar(P[11]) && IDChar(P[12]) && IDChar(P[13]))) {
    return -1;
  }
  const Cardinal Size = (Cardinal(P[6]) << 21) | (Cardinal(P[7]) << 14) | (Cardinal(P[8]) << 7) | Cardinal(P[9]);
  return Int64(Size) + ID3_HDR_SIZE;
}

}  // namespace

const TRawFileCheckerClass TMP3Checker::Class{"TMP3Checker", &TRawFileChecker::Class};

TRawFileSignature TMP3Checker::GetSignature(Integer Index) {
  if (Index == 0) return {sID3, Integer(sizeof sID3)};
  if (Index == 1) return {sRIFF, Integer(sizeof sRIFF)};
  return {nullptr, 0};
}

void TMP3Checker::AddSector(TFile& F, Cardinal Sector, Cardinal S, Int64 Size) {
  const Cardinal Offset = Cardinal(UInt64(Size) / S);
  TRawItemRunListRecord& Last = F.RunList.back();
  if (UInt64(Sector) == UInt64(Last.Sector) + Last.Count + F.SectorsToFrame)
    Last.Count += F.SectorsToFrame + 1;
  else
    F.RunList.push_back({Offset, Sector, 1});
  F.SectorsToFrame = 0;
}

// The frames that follow FrameOffset in this sector. psrOk: the file goes on in the next sector (the last
// frame runs past this one, or its header is cut); psrEOF: the chain ends here.
TPutSectorResult TMP3Checker::WalkFrames(TFile& F, const Byte* P, Cardinal S) {
  for (;;) {
    if (F.FrameOffset >= S) {
      F.FrameOffset -= S;
      F.SectorsToFrame = F.FrameOffset / S;
      return psrOk;
    }
    const Cardinal Left = S - F.FrameOffset;
    if (Left >= 4) {
      const Cardinal H = ReadHeader(P + F.FrameOffset);
      if (IsFrameHeader(H) && (F.FrameSign == 0 || SameStream(H, F.FrameSign))) {
        if (F.FrameSign == 0) F.FrameSign = H;
        const Cardinal Length = FrameLength(H);
        F.FrameOffset += Length;
        F.FileSize += Length;
        continue;
      }
    } else if (P[F.FrameOffset] == 0xFF) {
      F.PendingFrame = 0;
      for (Cardinal I = 0; I < Left; ++I) F.PendingFrame |= Cardinal(P[F.FrameOffset + I]) << (8 * I);
      F.PendingFrameBCnt = Integer(Left);
      F.FrameOffset = 0;
      F.SectorsToFrame = 0;
      return psrOk;
    }
    if (TagAt(P, F.FrameOffset, S))
      F.FileSize += 128;
    else if (TagAt(P, F.FrameOffset + 1, S))
      F.FileSize += 129;
    return psrEOF;
  }
}

TPutSectorResult TMP3Checker::PutSector(TFile& F, Cardinal Sector, const Byte* P, Cardinal S) {
  if (F.PendingFrameBCnt > 0) {
    const Integer Held = F.PendingFrameBCnt;
    Cardinal H = F.PendingFrame;
    for (Integer I = Held; I < 4; ++I) H |= Cardinal(P[I - Held]) << (8 * I);
    if (!IsFrameHeader(H) || (F.FrameSign != 0 && !SameStream(H, F.FrameSign))) return psrNo;
    if (F.FrameSign == 0) F.FrameSign = H;
    AddSector(F, Sector, S, F.FileSize + Held);
    const Cardinal Length = FrameLength(H);
    F.FileSize += Length;
    F.FrameOffset = Length - Cardinal(Held);
    F.PendingFrame = 0;
    F.PendingFrameBCnt = 0;
    return WalkFrames(F, P, S);
  }
  const Cardinal Left = S - F.FrameOffset;
  if (Left >= 4) {
    const Cardinal H = ReadHeader(P + F.FrameOffset);
    if (IsFrameHeader(H)) {
      if (F.FrameSign != 0 && !SameStream(H, F.FrameSign)) return psrNo;
      if (F.FrameSign == 0) F.FrameSign = H;
      AddSector(F, Sector, S, F.FileSize);
      const Cardinal Length = FrameLength(H);
      F.FrameOffset += Length;
      F.FileSize += Length;
      return WalkFrames(F, P, S);
    }
  } else if (P[F.FrameOffset] == 0xFF) {
    AddSector(F, Sector, S, F.FileSize);
    F.PendingFrame = 0;
    for (Cardinal I = 0; I < Left; ++I) F.PendingFrame |= Cardinal(P[F.FrameOffset + I]) << (8 * I);
    F.PendingFrameBCnt = Integer(Left);
    F.FrameOffset = 0;
    return psrOk;
  }
  Int64 Tag = 0;
  if (TagAt(P, F.FrameOffset, S))
    Tag = 128;
  else if (TagAt(P, F.FrameOffset + 1, S))
    Tag = 129;
  else
    return psrNo;
  AddSector(F, Sector, S, F.FileSize);
  F.FileSize += Tag;
  return psrEOF;
}

// The first sector of a new file: the frames after its start must run to the sector's end.
bool TMP3Checker::StartFile(TFile& F, Cardinal Sector, const Byte* P, Cardinal S) {
  F.RunList.assign(1, {0, Sector, 1});
  return WalkFrames(F, P, S) == psrOk;
}

bool TMP3Checker::FinishFile(TFiles::iterator It, TRawItem& Item) {
  TFile& F = *It;
  --FCount;
  const bool Report = F.FileSize >= MIN_FILE_SIZE || F.FromID3Tag;
  if (Report) {
    ReleaseBufMem();
    Item.Kind = rikRunListAndLength;
    Item.Beginning = F.RunList.front().Sector;
    Item.FileSize = F.FileSize;
    Item.RunsCount = Integer(F.RunList.size());
    Item.RunList = F.RunList.data();
  }
  // The array moves with its storage, so a reported run list stays valid until the next report.
  FReleaseBuffers.push_back(std::move(F.RunList));
  FFiles.erase(It);
  return Report;
}

void TMP3Checker::CheckBuffer(bool, const TCheckerInData& InData, TCheckerOutData& OutData) {
  OutData.SectorRecognized = false;
  OutData.ItemRecognized = false;
  const Cardinal S = InData.BytesPerSector;
  const Byte* P = InData.Buffer;
  if (S < 16 || !P || InData.BufferSize < 0 || UInt64(InData.BufferSize) < S) {
    OutData.WantNextSector = FCount > 0;
    return;
  }
  const Cardinal Sector = InData.Sector;

  bool Started = false;
  const Int64 TagLength = ID3TagLength(P, S);
  if (TagLength >= 0) {
    TFile F;
    F.FromID3Tag = true;
    F.FirstFrameOffset = -1;
    F.FileSize = TagLength;
    bool Alive = true;
    if (UInt64(TagLength) >= S) {
      F.RunList.assign(1, {0, Sector, 1});
      F.FrameOffset = Cardinal(TagLength) - S;
      F.SectorsToFrame = F.FrameOffset / S;
    } else {
      F.FrameOffset = Cardinal(TagLength);
      Alive = StartFile(F, Sector, P, S);
    }
    if (Alive) {
      FFiles.push_front(std::move(F));
      ++FCount;
      OutData.SectorRecognized = true;
      Started = true;
    }
  }

  if (!Started) {
    bool Stopped = false;
    for (auto It = FFiles.begin(); It != FFiles.end();) {
      TFile& F = *It;
      if (Stopped) {
        if (F.FrameOffset >= S)
          F.FrameOffset -= S;
        else
          ++F.DropCounter;
        ++It;
        continue;
      }
      if (F.FrameOffset >= S) {
        OutData.SectorRecognized = true;
        F.FrameOffset -= S;
        ++It;
        continue;
      }
      const auto Next = std::next(It);
      switch (PutSector(F, Sector, P, S)) {
        case psrOk:
          OutData.SectorRecognized = true;
          F.DropCounter = 0;
          FFiles.splice(FFiles.begin(), FFiles, It);
          Stopped = true;
          break;
        case psrEOF:
          OutData.SectorRecognized = true;
          OutData.ItemRecognized = FinishFile(It, OutData.Item);
          Stopped = true;
          break;
        case psrNo:
          ++F.DropCounter;
          break;
      }
      It = Next;
    }
    if (FCount > 0 && !OutData.ItemRecognized) {
      auto Worst = FFiles.begin();
      for (auto It = FFiles.begin(); It != FFiles.end(); ++It)
        if (It->DropCounter >= Worst->DropCounter) Worst = It;
      if (FCount > MAX_FILES_COUNT_TO_PARSE || Worst->DropCounter >= MAX_FILE_DROP_COUNT)
        OutData.ItemRecognized = FinishFile(Worst, OutData.Item);
    }

    if (!OutData.SectorRecognized) {
      for (Cardinal I = 0; I + 3 < S; ++I) {
        const auto* Q = static_cast<const Byte*>(std::memchr(P + I, 0xFF, S - 3 - I));
        if (!Q) break;
        I = Cardinal(Q - P);
        const Cardinal H = ReadHeader(Q);
        if (!IsFrameHeader(H)) continue;
        TFile F;
        F.FirstFrameOffset = Integer(I);
        F.FrameSign = H;
        F.FrameOffset = I + FrameLength(H);
        F.FileSize = F.FrameOffset;
        if (StartFile(F, Sector, P, S)) {
          FFiles.push_front(std::move(F));
          ++FCount;
          OutData.SectorRecognized = true;
        }
        break;
      }
    }
  }
  OutData.WantNextSector = FCount > 0;
}

bool TMP3Checker::Finalize(TRawItem& Item) {
  ReleaseBufMem();
  while (!FFiles.empty())
    if (FinishFile(FFiles.begin(), Item)) return true;
  FCount = 0;
  return false;
}

std::u16string TMP3Checker::ExtractFileName(TStream64& Stream) {
  TID3Parser Parser(Stream, 0);
  if (!Parser.Parse()) return {};
  std::u16string Name;
  if (!Parser.TOFN().empty()) {
    Name = TrimW(Parser.TOFN());
    std::u16string Ext = ExtractFileExtW(Name);
    for (char16_t& C : Ext)
      if (C >= u'A' && C <= u'Z') C = char16_t(C + 32);
    if (Ext.empty())
      Name += u".mp3";
    else if (Ext != u".mp3")
      Name = ChangeFileExtW(Name, u".mp3");
  } else if (!Parser.TIT2().empty()) {
    Name = TrimW(Parser.TIT2());
    if (Name.size() > 64) Name.resize(Name[63] >= 0xD800 && Name[63] <= 0xDBFF ? 63 : 64);
    Name += u".mp3";
  } else {
    return {};
  }
  MakeValidFileNameW(Name);
  for (char16_t& C : Name)
    if (C == u':') C = u'_';
  return Name;
}

void RegisterRMP3() { RegisterRawFileChecker(std::make_unique<TMP3Checker>()); }

}  // namespace kw
