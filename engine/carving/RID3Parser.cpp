/*
 * Reads an ID3v2 tag into memory and picks a few text frames out of it. Parse checks the tag
 * header, undoes tag-wide unsynchronisation, cuts off an extended header and hands the rest to
 * ParseBody, which steps on while IsFrameHeader accepts what comes next. Usable frames go to the
 * virtual OnFrame, which decodes the wanted ones with ReadString and stores them. FVersion is set
 * before the frames are looked at and decides the header size, how lengths are read and what the
 * flags mean.
 */
#include "engine/carving/RID3Parser.h"

#include <algorithm>

#include "engine/foundation/KWUtils.h"

namespace kw {

namespace {

constexpr Byte ID3_FLAG_UNSYNC = 0x80;
constexpr Byte ID3_FLAG_EXTENDED = 0x40;

bool IsIDChar(Byte C) { return (C >= '0' && C <= '9') || (C >= 'A' && C <= 'Z'); }

bool AreIDChars(const Byte* P, Integer Count) {
  for (Integer I = 0; I < Count; ++I)
    if (!IsIDChar(P[I])) return false;
  return true;
}

Cardinal BigEndian(const Byte* P) {
  return (Cardinal(P[0]) << 24) | (Cardinal(P[1]) << 16) | (Cardinal(P[2]) << 8) | Cardinal(P[3]);
}

bool IsSyncSafe(const Byte* P) { return ((P[0] | P[1] | P[2] | P[3]) & 0x80) == 0; }

// Seven bits count in each byte: 00 00 02 01 gives 2 * 128 + 1 = 257, where BigEndian gives 513.
Cardinal SyncSafe(const Byte* P) {
  return (Cardinal(P[0] & 0x7F) << 21) | (Cardinal(P[1] & 0x7F) << 14) | (Cardinal(P[2] & 0x7F) << 7) |
         Cardinal(P[3] & 0x7F);
}

// Every FF 00 pair becomes FF.
void RemoveUnsync(std::vector<Byte>& Data) {
  // This works in place because To does not pass From. One zero is skipped per FF, so FF 00 00
  // becomes FF 00.
  size_t To = 0;
  for (size_t From = 0; From < Data.size(); ++From) {
    Data[To++] = Data[From];
    if (Data[From] == 0xFF && From + 1 < Data.size() && Data[From + 1] == 0x00) ++From;
  }
  Data.resize(To);
}

// A text ends at its first control byte or ill-formed sequence.
std::u16string DecodeUtf8(const Byte* P, Integer Size) {
  bool Complete;
  return Utf8PrefixToWide(P, size_t(std::max<Integer>(Size, 0)), Complete, 32);
}

}  // namespace

std::u16string TID3Parser::ReadString(const Byte* Data, Integer Size) {
  std::u16string R;
  if (!Data || Size < 1) return R;
  const Byte* P = Data + 1;
  const Integer N = Size - 1;
  switch (Data[0]) {
    case 0:
      for (Integer I = 0; I < N && P[I] >= 32; ++I) R += char16_t(P[I]);
      break;
    case 1:
    case 2: {
      // Without a byte order mark the text is taken as big-endian. The loop's bound drops an odd
      // last byte.
      Integer I = 0;
      bool Little = false;
      if (N >= 2 && P[0] == 0xFF && P[1] == 0xFE) {
        Little = true;
        I = 2;
      } else if (N >= 2 && P[0] == 0xFE && P[1] == 0xFF) {
        I = 2;
      }
      for (; I + 1 < N; I += 2) {
        const char16_t C = Little ? char16_t(P[I] | (P[I + 1] << 8)) : char16_t((P[I] << 8) | P[I + 1]);
        if (C < 32) break;
        R += C;
      }
      break;
    }
    case 3:
      R = DecodeUtf8(P, N);
      break;
    default:
      break;
  }
  return R;
}

void TID3Parser::OnFrame(const std::string& FrameID, const Byte* Data, Integer Size) {
  if (FrameID.empty() || FrameID[0] != 'T') return;
  std::u16string* Target = nullptr;
  if (FrameID == "TIT2" || FrameID == "TT2")
    Target = &FTIT2;
  else if (FrameID == "TIT3" || FrameID == "TT3")
    Target = &FTIT3;
  else if (FrameID == "TOFN" || FrameID == "TOF")
    Target = &FTOFN;
  if (!Target) return;
  std::u16string Text = ReadString(Data, Size);
  // An empty text leaves an earlier value in place; of several non-empty ones the last wins.
  if (!Text.empty()) *Target = std::move(Text);
}

void TID3Parser::GetFrameSize(const Byte* P, Integer, Cardinal& SizeRaw, Cardinal& SizeDecoded) const {
  if (FVersion <= 2) {
    SizeRaw = SizeDecoded = (Cardinal(P[3]) << 16) | (Cardinal(P[4]) << 8) | Cardinal(P[5]);
    return;
  }
  SizeRaw = BigEndian(P + 4);
  // Both readings go back to ParseBody, which chooses; they can differ only in version 2.4.
  SizeDecoded = FVersion == 4 ? SyncSafe(P + 4) : SizeRaw;
}

bool TID3Parser::IsFrameHeader(const Byte* P, Integer Size) const {
  if (FVersion <= 2) {
    if (Size < 6 || !AreIDChars(P, 3)) return false;
    const Cardinal Length = (Cardinal(P[3]) << 16) | (Cardinal(P[4]) << 8) | Cardinal(P[5]);
    return UInt64(Length) + 6 <= UInt64(Size);
  }
  if (Size < 10 || !AreIDChars(P, 4)) return false;
  const Byte Flags = P[9];
  // Lengths leave out the 10-byte header. The sum is done in 64 bits, so a huge length cannot wrap
  // and seem to fit.
  const auto Fits = [&](Cardinal Length, Cardinal Minimum) {
    return Length < MAX_ID3_TAG_SIZE && Length >= Minimum && UInt64(Length) + 10 <= UInt64(Size);
  };
  if (FVersion == 3) return Fits(BigEndian(P + 4), (Flags & ID3_V3F2_GROUPED) ? 2 : 1);
  // The group byte and the 4-byte data length are part of the frame's size, so with both flags set
  // it is at least 6.
  Cardinal Minimum = 1;
  if (Flags & ID3_V4F2_GROUPED) ++Minimum;
  if (Flags & ID3_V4F2_DATALENGTH) Minimum += 4;
  // Either reading of the length is enough to accept the header.
  if (Fits(BigEndian(P + 4), Minimum)) return true;
  return IsSyncSafe(P + 4) && Fits(SyncSafe(P + 4), Minimum);
}

bool TID3Parser::Parse() {
  const Int64 Saved = FStream.GetPosition();
  bool Result = false;
  try {
    Byte Header[10];
    if (FStream.Seek64(FOffset, soFromBeginning) == FOffset && FStream.Read64(Header, 10) == 10 &&
        Header[0] == 'I' && Header[1] == 'D' && Header[2] == '3' && Header[3] < 5) {
      FVersion = Header[3];
      const Cardinal Size = SyncSafe(Header + 6);
      if (Size <= MAX_ID3_TAG_SIZE) {
        std::vector<Byte> Body(Size);
        if (FStream.Read64(Body.data(), Size) == Int64(Size)) {
          // In version 2.4 the pairs are removed frame by frame in ParseBody.
          if (FVersion < 4 && (Header[5] & ID3_FLAG_UNSYNC)) RemoveUnsync(Body);
          if ((FVersion == 3 || FVersion == 4) && (Header[5] & ID3_FLAG_EXTENDED)) {
            if (Body.size() < 4) throw 0;
            Cardinal Extended = BigEndian(Body.data());
            if (FVersion == 4) {
              const Cardinal D = SyncSafe(Body.data());
              // The sync-safe size is taken if a frame header follows at that distance; otherwise
              // the plain reading stands.
              if (IsSyncSafe(Body.data()) && UInt64(D) + 10 < Body.size() &&
                  IsFrameHeader(Body.data() + D, Integer(Body.size() - D)))
                Extended = D;
            } else {
              // The version 2.3 size leaves out its own 4 bytes, so a stored 6 removes 10. A value
              // that wraps in this addition ends below 4 and fails the next test.
              Extended += 4;
            }
            // More than a frame header's length must remain after the cut. The throw lands in the
            // handler below, so the stream position is still restored.
            if (Extended < 6 || Extended > MAX_ID3_TAG_SIZE || UInt64(Extended) + 10 >= Body.size()) throw 0;
            Body.erase(Body.begin(), Body.begin() + Extended);
          }
          Result = ParseBody(Body);
        }
      }
    }
  } catch (int) {
    Result = false;
  }
  FStream.Seek64(Saved, soFromBeginning);
  return Result;
}

bool TID3Parser::ParseBody(std::vector<Byte>& Body) {
  const Integer HeaderSize = FVersion <= 2 ? 6 : 10;
  const Integer Total = Integer(Body.size());
  Integer At = 0;
  // Padding ends the walk, as zero bytes are no identifier characters.
  while (Total - At >= HeaderSize && IsFrameHeader(Body.data() + At, Total - At)) {
    const Byte* P = Body.data() + At;
    const Integer Left = Total - At;
    Cardinal Raw, Decoded;
    GetFrameSize(P, Left, Raw, Decoded);
    Cardinal Size = Decoded;
    if (FVersion == 4 && Raw != Decoded && Raw <= MAX_ID3_TAG_SIZE && UInt64(Raw) + 10 <= UInt64(Left)) {
      // Some writers store plain sizes in version 2.4 tags: trust the plain size when the sync-safe one
      // leads to no frame.
      const UInt64 Next = UInt64(Decoded) + 10;
      // A plain 200 is stored as 00 00 00 C8 and reads as 72 when taken as sync-safe. If enough
      // bytes are left and no frame header stands 82 bytes on, 200 is used.
      if (Next + 20 < UInt64(Left) && !IsFrameHeader(P + Next, Integer(UInt64(Left) - Next))) Size = Raw;
    }
    if (UInt64(Size) + UInt64(HeaderSize) > UInt64(Left)) return true;
    const std::string ID(reinterpret_cast<const char*>(P), size_t(HeaderSize == 6 ? 3 : 4));
    const Byte* Data = P + HeaderSize;
    if (FVersion <= 2) {
      OnFrame(ID, Data, Integer(Size));
    } else if (FVersion == 3) {
      const Byte Flags = P[9];
      // The compressed and encrypted bits are the two highest, so one comparison leaves out both
      // kinds.
      if (Flags < ID3_V3F2_ENCRYPTED) {
        const Integer Skip = (Flags & ID3_V3F2_GROUPED) ? 1 : 0;
        if (Integer(Size) >= Skip) OnFrame(ID, Data + Skip, Integer(Size) - Skip);
      }
    } else {
      const Byte Flags = P[9];
      if (!(Flags & (ID3_V4F2_COMPRESSED | ID3_V4F2_ENCRYPTED))) {
        // The frame is copied because removing pairs inside Body would shift the frames after it.
        std::vector<Byte> Frame(Data, Data + Size);
        if (Flags & ID3_V4F2_DESYNC) RemoveUnsync(Frame);
        Integer Skip = 0;
        if (Flags & ID3_V4F2_GROUPED) Skip += 1;
        if (Flags & ID3_V4F2_DATALENGTH) Skip += 4;
        // Removing the pairs can leave fewer bytes than the header check counted on.
        if (Integer(Frame.size()) < Skip) return false;
        OnFrame(ID, Frame.data() + Skip, Integer(Frame.size()) - Skip);
      }
    }
    // The step uses the size in the tag, not that of the shortened copy.
    At += HeaderSize + Integer(Size);
  }
  return true;
}

}  // namespace kw
