/*
 * Carves Netpbm images by running a byte-wise state machine over the sectors handed in until the
 * expected number of samples is read. TPMParser keeps its state between blocks, so a token or a
 * two-byte sample may straddle two sectors. The checker feeds it whole sectors, records where they
 * lie on disk as runs, and hands the runs out through DropFile once the image completes or fails,
 * a new image begins or Finalize is called. Prepare clears what an earlier scan left.
 */
#include "engine/carving/RPPM.h"

namespace kw {

namespace {

bool IsSpace(Byte B) { return B == ' ' || (B >= 0x09 && B <= 0x0D); }
bool IsDigit(Byte B) { return B >= '0' && B <= '9'; }

enum : Byte { fmP1 = 0, fmP2 = 1, fmP3 = 2, fmP4 = 3, fmP5 = 4, fmP6 = 5 };

}  // namespace

// ---------------------------------------------------------------------------------------------------
// TPMParser
// ---------------------------------------------------------------------------------------------------

bool TPMParser::Sample(Cardinal Value) {
  if (Value > FMaxValue) return false;
  if (++FSamples == FExpected) FState = stComplete;
  return true;
}

bool TPMParser::EndNumber(Byte B, Int64 Offset) {
  // Longer tokens are refused while they are read, so the value fits.
  Cardinal Value = 0;
  for (const char C : FToken) Value = Value * 10 + Cardinal(C - '0');
  FToken.clear();
  if (Value > 0x10000) return false;
  // The state goes back to the separator before the switch, since the cases below may replace it
  // with a raw sample state or a final one.
  FState = stSeparator;
  FSeparatorSeen = true;
  const Int64 DataOffset = Offset + 1;  // raw samples follow this one whitespace byte
  switch (FField) {
    case fdSamples:
      if (!Sample(Value)) return false;
      if (FState == stComplete && B != '\n') FState = stTrailing;
      return true;
    case fdWidth:
      if (Value == 0) return false;
      FWidth = Value;
      FField = fdHeight;
      return true;
    case fdHeight:
      if (Value == 0) return false;
      FHeight = Value;
      if (FFormat == fmP1) {
        FExpected = Int64(FWidth) * FHeight;
        FMaxValue = 1;
        FField = fdSamples;
      } else if (FFormat == fmP4) {
        // Rows are padded to whole bytes.
        FMaxValue = 255;
        // A width of 10 needs (10 + 7) / 8 = 2 bytes a row, so FExpected counts bytes here, not
        // pixels.
        FExpected = Int64(FHeight) * ((Int64(FWidth) + 7) / 8);
        FFileSize = DataOffset + FExpected;
        FState = stByteSample;
      } else {
        FField = fdMaxValue;
      }
      return true;
    default:  // the maximum value
      if (Value == 0) return false;
      FMaxValue = Value;
      FExpected = Int64(FWidth) * FHeight * (FFormat == fmP3 || FFormat == fmP6 ? 3 : 1);
      if (FFormat == fmP2 || FFormat == fmP3) {
        FField = fdSamples;
      } else if (FMaxValue < 256) {
        FState = stByteSample;
        FFileSize = DataOffset + FExpected;
      } else {
        FState = stWordHigh;
        // Samples take two bytes when the maximum is 256 or more: 100 x 50 pixels in P6 make
        // 15,000 samples and 30,000 bytes.
        FFileSize = DataOffset + 2 * FExpected;
      }
      return true;
  }
}

bool TPMParser::Step(Byte B, Int64 Offset) {
  switch (FState) {
    case stMagic:
      if (FMagicBytes++ == 0) return B == 'P';
      if (B < '1' || B > '6') return false;
      FFormat = Byte(B - '1');
      FField = fdWidth;
      FSeparatorSeen = false;
      FState = stSeparator;
      return true;
    case stSeparator:
      if (IsSpace(B)) {
        FSeparatorSeen = true;
        return true;
      }
      // Refuses a digit or comment glued to the magic, such as P65; whitespace must come first.
      if (!FSeparatorSeen) return false;
      if (B == '#') {
        if (FField == fdSamples) return false;
        FState = stComment;
        return true;
      }
      if (!IsDigit(B)) return false;
      // A plain bitmap's sample is one digit; whitespace between samples is optional there.
      if (FField == fdSamples && FFormat == fmP1) {
        // The state stays at the separator with FSeparatorSeen still true, so 0110 yields four
        // samples.
        if (!Sample(Cardinal(B - '0'))) return false;
        if (FState == stComplete) FState = stTrailing;
        return true;
      }
      FToken.assign(1, char(B));
      FState = stNumber;
      return true;
    case stComment:
      if (B == '\n') {
        FState = stSeparator;
        FSeparatorSeen = true;
      }
      return B != 0;
    case stNumber:
      if (IsSpace(B)) return EndNumber(B, Offset);
      // More than six digits exceed the largest value allowed.
      if (!IsDigit(B) || FToken.size() >= 6) return false;
      FToken += char(B);
      return true;
    case stByteSample:
      return Sample(B);
    case stWordHigh:
      FWordSample = Cardinal(B) << 8;
      FState = stWordLow;
      return true;
    case stWordLow:
      // Set before Sample, which may replace it with stComplete.
      FState = stWordHigh;
      return Sample(FWordSample | B);
    case stTrailing:
      if (B == '\n') FState = stComplete;
      return true;
    default:
      return false;
  }
}

bool TPMParser::ProcessData(const Byte* Data, Integer Count) {
  if (FState == stComplete || FState == stError) return false;
  Integer I = 0;
  while (I < Count) {
    // A byte that is not whitespace belongs to what follows, so it is left out of FBytesProcessed
    // and thus of the file size.
    if (FState == stTrailing && !IsSpace(Data[I])) {
      FState = stComplete;
      break;
    }
    const bool Ok = Step(Data[I], FBytesProcessed + I);
    ++I;
    if (!Ok) {
      FState = stError;
      break;
    }
    if (FState == stComplete) break;
  }
  FBytesProcessed += I;
  return FState != stError;
}

// ---------------------------------------------------------------------------------------------------
// The checkers
// ---------------------------------------------------------------------------------------------------

const TRawFileCheckerClass TPPMImagesChecker::Class{"TPPMImagesChecker", &TRawFileChecker::Class};
const TRawFileCheckerClass TPGMImagesChecker::Class{"TPGMImagesChecker", &TPPMImagesChecker::Class};
const TRawFileCheckerClass TPBMImagesChecker::Class{"TPBMImagesChecker", &TPPMImagesChecker::Class};

TPPMImagesChecker::TPPMImagesChecker() : TPPMImagesChecker("P6", "P3") {}

TPPMImagesChecker::TPPMImagesChecker(const char* Magic0, const char* Magic1) {
  FMagic[0][0] = Byte(Magic0[0]);
  FMagic[0][1] = Byte(Magic0[1]);
  FMagic[1][0] = Byte(Magic1[0]);
  FMagic[1][1] = Byte(Magic1[1]);
}

TPPMImagesChecker::~TPPMImagesChecker() = default;

TRawFileSignature TPPMImagesChecker::GetSignature(Integer Index) {
  if (Index < 0 || Index > 1) return {nullptr, 0};
  return {FMagic[Index], 2};
}

void TPPMImagesChecker::Prepare() {
  FParser.reset();
  FLastSector = -1;
  FRunList.clear();
  FReportedRunList.clear();
}

void TPPMImagesChecker::StartRunList(Cardinal Sector) {
  FRunList.assign(1, TRawItemRunListRecord{0, Sector, 1});
  FLastSector = Sector;
}

// Closes the running image and fills Item if its length is known: the bytes read for a complete
// image, or the header's size for a raw one that broke off. A plain image that did not complete
// has no such size and is discarded. Either way the parser is gone afterwards.
bool TPPMImagesChecker::DropFile(TRawItem& Item) {
  if (!FParser) return false;
  const bool Complete = FParser->Complete();
  if ((!Complete && FParser->FileSize() == 0) || FRunList.empty()) {
    FParser.reset();
    FRunList.clear();
    return false;
  }
  Item.Kind = rikRunListAndLength;
  Item.Beginning = FRunList.front().Sector;
  Item.FileSize = Complete ? FParser->BytesProcessed() : FParser->FileSize();
  // Item.RunList points into this copy, so it must stay unchanged until the caller has used the
  // item; FRunList is then free for the next image.
  FReportedRunList = FRunList;
  Item.RunsCount = Integer(FReportedRunList.size());
  Item.RunList = FReportedRunList.data();
  FParser.reset();
  FRunList.clear();
  return true;
}

void TPPMImagesChecker::CheckBuffer(bool First, const TCheckerInData& InData, TCheckerOutData& OutData) {
  const Cardinal BPS = InData.BytesPerSector;
  const bool WholeSector = BPS > 0 && BPS <= 0x7FFFFFFF && InData.Buffer && InData.BufferSize > 0 &&
                           Cardinal(InData.BufferSize) >= BPS;
  if (First && WholeSector) {
    // The sector is tried on a separate parser so that a running image keeps its state if this
    // turns out not to be a header.
    auto Candidate = std::make_unique<TPMParser>();
    const bool Ok = Candidate->ProcessData(InData.Buffer, Integer(BPS));
    if (FParser) {
      // A running image gives way only to a header that reads well.
      if (Ok) {
        OutData.ItemRecognized = DropFile(OutData.Item);
        FParser = std::move(Candidate);
        StartRunList(InData.Sector);
      }
    } else {
      FParser = std::move(Candidate);
      StartRunList(InData.Sector);
      if (!Ok) OutData.ItemRecognized = DropFile(OutData.Item);
    }
  }
  // StartRunList has set FLastSector, so the sector that opened an image is not parsed twice. An
  // image finished within that sector is reported at the next one or by Finalize.
  if (FParser && Int64(InData.Sector) != FLastSector && !OutData.ItemRecognized) {
    if (!FParser->Complete() && !FParser->Failed()) {
      const Int64 Before = FParser->BytesProcessed();
      if (WholeSector && FParser->ProcessData(InData.Buffer, Integer(BPS))) {
        // Sectors 100, 101 and 250 give the records {0, 100, 2} and {2, 250, 1}: position in the
        // file, disk sector, count. Before is a multiple of BPS, as the earlier sectors were
        // consumed whole.
        TRawItemRunListRecord& Last = FRunList.back();
        if (Int64(Last.Sector) + Last.Count == Int64(InData.Sector))
          ++Last.Count;
        else
          FRunList.push_back({Cardinal(Before / BPS), InData.Sector, 1});
      } else if (!WholeSector) {
        // A short or missing buffer leaves a hole in the data, so the image is given up without a
        // report.
        FParser.reset();
        FRunList.clear();
      }
    }
    if (FParser && (FParser->Complete() || FParser->Failed())) OutData.ItemRecognized = DropFile(OutData.Item);
  }
  OutData.WantNextSector = FParser != nullptr;
  if (FParser) FLastSector = InData.Sector;
}

bool TPPMImagesChecker::Finalize(TRawItem& Item) {
  if (DropFile(Item)) return true;
  FRunList.clear();
  FReportedRunList.clear();
  return false;
}

void RegisterRPPM() {
  RegisterRawFileChecker(std::make_unique<TPPMImagesChecker>());
  RegisterRawFileChecker(std::make_unique<TPGMImagesChecker>());
  RegisterRawFileChecker(std::make_unique<TPBMImagesChecker>());
}

}  // namespace kw
