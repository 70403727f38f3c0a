/*
 * Turns a stream into numbered text lines in three layouts: a hex dump of 16 bytes a line, plain
 * text of 48 bytes a line, and text broken at its own line ends. The first two work out a line's
 * offset from its index and read through a sliding window of cached bytes, so memory use does not
 * grow with the stream. The third reads and splits the stream in its constructor and then serves
 * lines from memory. Code page -1 means little-endian UTF-16 units throughout; other numbers are
 * decoded through iconv. Layouts are found through a registry that stays empty until
 * RegisterViewerFormats or RegisterTextFormat fills it.
 */
#include "recovery-ui/viewer/ViewerFormats.h"

#include <algorithm>

#include "recovery-ui/viewer/UnicodeUtils.h"

namespace kw {

namespace {

// Built on first use, so registering works whatever the order of static initialisation.
std::vector<TTextFormatEntry>& Registry() {
  static std::vector<TTextFormatEntry> Entries;
  return Entries;
}

// Writes the highest digit first, padded with zeros to Digits: 0x1F with four digits gives 001F.
// Digits beyond that width are cut off.
void AppendHex(std::u16string& Line, uint64_t Value, Integer Digits) {
  static const char16_t HexDigits[] = u"0123456789ABCDEF";
  for (Integer I = Digits - 1; I >= 0; --I) Line.push_back(HexDigits[(Value >> (4 * I)) & 0xF]);
}

}  // namespace

// ---- TFormat

TFormat::TFormat(TStream& AStream, TFormatProgressEvent AOnProgress, Integer ACodePage)
    : Stream(&AStream), OnProgress(std::move(AOnProgress)) {
  Stream->SetPosition(0);
  SetCodePage(ACodePage);
}

// A page that cannot be converted from falls back to one byte per character, as does -1. Lines
// already split by TFormatedTextFormat are not decoded again.
void TFormat::SetCodePage(Integer Value) {
  FCodePage = Value;
  Integer Size = 1;
  if (Value != -1 && GetCodePageInfo(Value, Size)) FMaxCharSize = Size;
  else FMaxCharSize = 1;
}

// A negative size counts as an empty stream.
Int64 TFormat::StreamSize() { return std::max<Int64>(Stream->GetSize(), 0); }

// Repeats the read because a stream may hand over less than asked. A result below Count therefore
// means the stream ended or failed. Streams without 64-bit reads are asked for at most 0x7FFFFFFF
// bytes at a time.
Int64 TFormat::ReadNext(void* Buffer, Int64 Count) {
  auto* Stream64 = dynamic_cast<TStream64*>(Stream);
  Int64 Done = 0;
  while (Done < Count) {
    const Int64 Want = Count - Done;
    Int64 Got;
    if (Stream64)
      Got = Stream64->Read64(static_cast<Byte*>(Buffer) + Done, Want);
    else
      Got = Stream->Read(static_cast<Byte*>(Buffer) + Done, static_cast<Integer>(std::min<Int64>(Want, 0x7FFFFFFF)));
    if (Got <= 0) break;
    Done += std::min(Got, Want);
  }
  return Done;
}

Int64 TFormat::ReadAt(Int64 Offset, void* Buffer, Int64 Count) {
  Stream->SetPosition(Offset);
  // A stream that cannot reach Offset yields nothing, instead of bytes from another place under
  // this address.
  if (Stream->GetPosition() != Offset) return 0;
  return ReadNext(Buffer, Count);
}

// Counts the hex digits of the size itself, which is enough for every offset below it: 15 bytes
// need one digit, 16 need two, 256 need three.
Integer TFormat::AddressDigits() {
  uint64_t Size = static_cast<uint64_t>(StreamSize());
  Integer Digits = 1;
  while (Size >= 16) {
    Size >>= 4;
    ++Digits;
  }
  return Digits;
}

// ---- TFormatWithStaticCache

TFormatWithStaticCache::TFormatWithStaticCache(TStream& AStream, TFormatProgressEvent AOnProgress, Integer ACodePage)
    : TFormat(AStream, std::move(AOnProgress), ACodePage), Cache(CacheSize) {
  CacheCount = ReadAt(0, Cache.data(), CacheSize);
  CacheOffset = 0;
  Stream->SetPosition(0);
}

// Forces the next line to read the stream again. The window now ends at -1, so even offset 0 fails
// the range test in UpdateCache.
void TFormatWithStaticCache::DropCache() {
  // A window that no line offset can fall into.
  CacheOffset = -(Int64(CacheSize) + 1);
  CacheCount = 0;
}

// Builds the address, two spaces and whatever Body makes of the bytes. Callers check the index
// first, so Offset lies inside the stream. In a 20-byte stream the second hex line has offset 16,
// Length 4 and address "10".
std::u16string TFormatWithStaticCache::AddressedLine(Int64 Offset, Integer Count,
                                                     const std::function<std::u16string(const std::string&)>& Body) {
  UpdateCache(Count, Offset);
  const Integer Length = static_cast<Integer>(std::min<Int64>(Count, StreamSize() - Offset));
  std::u16string Line;
  AppendHex(Line, static_cast<uint64_t>(Offset), AddressDigits());
  Line += u"  ";
  // When Present reports the range as not there, a placeholder replaces the body, so bytes that
  // have not arrived are not shown as content.
  if (Present && !Present(Offset, Length)) return Line + u"reading...";
  return Line + Body(CachedBytes(Offset, Length));
}

void TFormatWithStaticCache::UpdateCache(Integer Count, Int64 Offset) {
  // The test uses the window's full size and not CacheCount, so a short window at the end of the
  // stream still counts as a hit. Bytes that turn up later are therefore not noticed until
  // DropCache.
  if (Offset >= CacheOffset && Offset + Count <= CacheOffset + CacheSize) return;
  CacheCount = ReadAt(Offset, Cache.data(), CacheSize);
  // The window starts at the requested line, so moving forward reuses it, while a step back before
  // its start reads again.
  CacheOffset = Offset;
  Stream->SetPosition(Offset);
}

// Returns fewer bytes than asked, or none, where the window was filled short; callers must cope
// with that.
std::string TFormatWithStaticCache::CachedBytes(Int64 Offset, Integer Count) {
  const Int64 Start = Offset - CacheOffset;
  if (Start < 0 || Start >= CacheCount || Count <= 0) return {};
  const Int64 Length = std::min<Int64>(Count, CacheCount - Start);
  return std::string(reinterpret_cast<const char*>(Cache.data()) + Start, static_cast<size_t>(Length));
}

std::u16string TFormatWithStaticCache::TextColumn(const std::string& Bytes) {
  std::u16string Text;
  if (FCodePage == -1) {
    for (size_t I = 0; I < Bytes.size(); I += 2) {
      // The low byte comes first: 41 00 gives "A". An odd last byte becomes a unit with a zero
      // high half.
      char16_t Unit = static_cast<unsigned char>(Bytes[I]);
      if (I + 1 < Bytes.size()) Unit |= static_cast<char16_t>(static_cast<unsigned char>(Bytes[I + 1]) << 8);
      Text.push_back(Unit);
    }
  } else {
    std::string Rest;
    // Lines are decoded separately, so a character cut by the line's end cannot be completed. If
    // E2 of the UTF-8 sequence E2 82 AC ends a line, it comes back in Rest and shows as one dot,
    // and 82 and AC give a dot each on the next line.
    W_MB_TranslateStr(FCodePage, FMaxCharSize, '.', Rest, Text, Bytes);
    if (!Rest.empty()) Text.push_back(u'.');
  }
  for (char16_t& C : Text)
    if (C == 0 || C == 0xFFFF) C = u'.';
  return Text;
}

// ---- THexFormat

std::unique_ptr<TFormat> THexFormat::Create(TStream& Stream, TFormatProgressEvent OnProgress, Integer CodePage) {
  return std::make_unique<THexFormat>(Stream, std::move(OnProgress), CodePage);
}

// Rounds up: 17 bytes make two lines, an empty stream none.
Int64 THexFormat::GetLinesCount() { return (StreamSize() + 15) / 16; }

// After the address come 2 spaces, 16 × 3 = 48 hex columns, 1 space, and 8 UTF-16 units or up to
// 16 characters: 59 or 67.
Integer THexFormat::GetMaxLineLength() { return AddressDigits() + (FCodePage == -1 ? 59 : 67); }

std::u16string THexFormat::GetLine(Int64 Index) {
  if (Index < 0 || Index >= GetLinesCount()) return {};
  return AddressedLine(Index * 16, 16, [this](const std::string& Bytes) {
    std::u16string Line;
    for (char B : Bytes) {
      AppendHex(Line, static_cast<unsigned char>(B), 2);
      Line.push_back(u' ');
    }
    // Fills a short line so its text column stays aligned: 4 bytes use 12 columns, and 3 × 12 + 1
    // = 37 spaces bring it to 49, the same as a full line.
    Line.append(3 * (16 - Bytes.size()) + 1, u' ');
    return Line + TextColumn(Bytes);
  });
}

// ---- TTextFormat

std::unique_ptr<TFormat> TTextFormat::Create(TStream& Stream, TFormatProgressEvent OnProgress, Integer CodePage) {
  return std::make_unique<TTextFormat>(Stream, std::move(OnProgress), CodePage);
}

Int64 TTextFormat::GetLinesCount() { return (StreamSize() + 47) / 48; }

// Two spaces plus 24 units or up to 48 characters. 48 is even, so a line end does not split a
// UTF-16 unit.
Integer TTextFormat::GetMaxLineLength() { return AddressDigits() + (FCodePage == -1 ? 26 : 50); }

std::u16string TTextFormat::GetLine(Int64 Index) {
  if (Index < 0 || Index >= GetLinesCount()) return {};
  return AddressedLine(Index * 48, 48, [this](const std::string& Bytes) { return TextColumn(Bytes); });
}

// ---- TFormatedTextFormat

std::unique_ptr<TFormat> TFormatedTextFormat::Create(TStream& Stream, TFormatProgressEvent OnProgress,
                                                     Integer CodePage) {
  return std::make_unique<TFormatedTextFormat>(Stream, std::move(OnProgress), CodePage);
}

TFormatedTextFormat::TFormatedTextFormat(TStream& AStream, TFormatProgressEvent AOnProgress, Integer ACodePage)
    : TFormat(AStream, std::move(AOnProgress), ACodePage) {
  const Int64 Size = StreamSize();
  // Checked before anything is read, since the split lines are held in memory. The exception
  // leaves the constructor, and so Create as well.
  if (Size > MaxFileSize) throw EFormatNonHardException("Can't view files bigger than 2 Mb.");
  Int64 Remaining = Size;
  bool Cancel = false;
  if (OnProgress) OnProgress(this, Cancel, Size, 0);
  Stream->SetPosition(0);
  std::string Bytes;
  std::u16string Units;
  // Lives outside the loop, as do Bytes and Units, so a CR ending one chunk and an LF opening the
  // next still make one break.
  bool SkipLF = false;
  std::vector<char> Chunk(65536);
  while (Remaining > 0) {
    const bool Full = Remaining > 65535;
    const Int64 ChunkSize = Full ? 65536 : Remaining;
    // UTF-16 reads whole units: a final odd byte is not shown.
    const Int64 Want = FCodePage == -1 ? ChunkSize / 2 * 2 : ChunkSize;
    const Int64 Got = ReadNext(Chunk.data(), Want);
    Remaining -= ChunkSize;
    // A stream that delivers less than its size ends the file there.
    if (Got < Want) Remaining = 0;
    if (FCodePage == -1) {
      for (Int64 I = 0; I + 1 < Got; I += 2) {
        char16_t Unit = static_cast<char16_t>(static_cast<unsigned char>(Chunk[I]) |
                                              (static_cast<unsigned char>(Chunk[I + 1]) << 8));
        // NUL becomes a space here, unlike the dot in the other two layouts.
        Units.push_back(Unit == 0 ? u' ' : Unit);
      }
      ProcessWStr(Units, SkipLF);
    } else {
      for (Int64 I = 0; I < Got; ++I) Bytes.push_back(Chunk[I] == 0 ? ' ' : Chunk[I]);
      ProcessStr(Bytes, SkipLF);
    }
    if (OnProgress) OnProgress(this, Cancel, Size, Size - Remaining);
    // Cancelling after a full chunk keeps the lines split so far and drops the unfinished one.
    // After a last, shorter chunk the load simply completes.
    if (Cancel && Full && Got == Want) return;
  }
  // Adds the text after the last break: "a\nb" gives two lines, while "a\n" gives one.
  if (FCodePage == -1) {
    if (!Units.empty()) AddLine(Units, static_cast<Int64>(Units.size()));
  } else if (!Bytes.empty()) {
    AddLine(MultiByteToWide(FCodePage, Bytes.data(), Bytes.size()), static_cast<Int64>(Bytes.size()));
  }
  if (OnProgress) OnProgress(this, Cancel, Size, Size);
  for (std::u16string& Line : Lines) std::replace(Line.begin(), Line.end(), u'\uFFFF', u'.');
}

// Length counts source bytes, or units for UTF-16, so with a multi-byte page the maximum can
// exceed the characters really shown.
void TFormatedTextFormat::AddLine(std::u16string Line, Int64 Length) {
  Lines.push_back(std::move(Line));
  if (Length > MaxLineLength) MaxLineLength = static_cast<Integer>(Length);
}

// Breaks at bytes 10 to 13, with CR LF as one break, and cuts a line without breaks at 64000
// bytes.
void TFormatedTextFormat::ProcessStr(std::string& Buffer, bool& SkipLF) {
  size_t Start = 0;
  for (size_t I = 0; I < Buffer.size(); ++I) {
    const unsigned char C = static_cast<unsigned char>(Buffer[I]);
    if (SkipLF) {
      SkipLF = false;
      if (C == 10) {
        Start = I + 1;
        continue;
      }
    }
    if (C >= 10 && C <= 13) {
      AddLine(MultiByteToWide(FCodePage, Buffer.data() + Start, I - Start), static_cast<Int64>(I - Start));
      Start = I + 1;
      SkipLF = C == 13;
    } else if (I + 1 - Start == 64000) {
      AddLine(MultiByteToWide(FCodePage, Buffer.data() + Start, 64000), 64000);
      Start = I + 1;
    }
  }
  // What remains has no break and is shorter than the limit, so scanning it again together with
  // the next chunk is harmless.
  Buffer.erase(0, Start);
}

void TFormatedTextFormat::ProcessWStr(std::u16string& Buffer, bool& SkipLF) {
  size_t Start = 0;
  for (size_t I = 0; I < Buffer.size(); ++I) {
    const char16_t C = Buffer[I];
    if (SkipLF) {
      SkipLF = false;
      if (C == 10) {
        Start = I + 1;
        continue;
      }
    }
    // Beyond the byte version's breaks, the Unicode line and paragraph separators end a line too.
    // The limit of 32000 units equals 64000 bytes.
    if ((C >= 10 && C <= 13) || C == 0x2028 || C == 0x2029) {
      AddLine(Buffer.substr(Start, I - Start), static_cast<Int64>(I - Start));
      Start = I + 1;
      SkipLF = C == 13;
    } else if (I + 1 - Start == 32000) {
      AddLine(Buffer.substr(Start, 32000), 32000);
      Start = I + 1;
    }
  }
  Buffer.erase(0, Start);
}

Int64 TFormatedTextFormat::GetLinesCount() { return static_cast<Int64>(Lines.size()); }

std::u16string TFormatedTextFormat::GetLine(Int64 Index) {
  if (Index < 0 || Index >= GetLinesCount()) return {};
  return Lines[static_cast<size_t>(Index)];
}

Integer TFormatedTextFormat::GetMaxLineLength() { return MaxLineLength; }

// ---- Registry

Integer RegisterTextFormat(TFormatClass AClass, const std::string& AName) {
  // The returned index is the position in the list and holds until the registry is cleared. Names
  // are not checked for duplicates.
  Registry().push_back({AClass, AName});
  return static_cast<Integer>(Registry().size() - 1);
}

void UnregisterTextFormats() { Registry().clear(); }

const std::vector<TTextFormatEntry>& TextFormats() { return Registry(); }

// On an empty registry this gives Hex index 0, Text 1 and Formatted Text 2. A second call without
// clearing appends the three again.
void RegisterViewerFormats() {
  RegisterTextFormat(&THexFormat::Create, "Hex");
  RegisterTextFormat(&TTextFormat::Create, "Text");
  RegisterTextFormat(&TFormatedTextFormat::Create, "Formatted Text");
}

}  // namespace kw
