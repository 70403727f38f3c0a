// The viewer's formats: hex and text slices, lines split at breaks, and decoding in code pages.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "recovery-ui/viewer/UnicodeUtils.h"
#include "recovery-ui/viewer/ViewerFormats.h"
#include "tests/recovery-ui/ViewerStreams.h"

namespace {

using namespace kw;
using kwtest::TPatternStream;

// The string's own length decides how many bytes go in, so a NUL inside the data survives,
// provided the caller built the string with an explicit length, as the UTF-16 hex case does.
TMemoryStream Bytes(const std::string& Data) { return TMemoryStream(std::vector<Byte>(Data.begin(), Data.end())); }

// Widens char by char without decoding. Give it values below 0x80 only: where char is signed, a
// higher byte would turn into a unit such as 0xFFE9.
std::u16string U(const std::string& Ascii) { return std::u16string(Ascii.begin(), Ascii.end()); }

TEST(ViewerFormats, EmptyStreamHasNoLinesInAnyFormat) {
  TMemoryStream Empty;
  for (TFormatClass Class : {&THexFormat::Create, &TTextFormat::Create, &TFormatedTextFormat::Create}) {
    auto Format = Class(Empty, nullptr, 1252);
    EXPECT_EQ(Format->GetLinesCount(), 0);
    EXPECT_EQ(Format->GetLine(0), u"");
  }
}

TEST(ViewerFormats, HexLinesAndLastPartialLine) {
  // 17 bytes make one full line of 16 and a second line with a single byte. The size 0x11 has two
  // hex digits, hence the two-digit addresses.
  TMemoryStream Stream = Bytes("ABCDEFGHIJKLMNOPQ");
  THexFormat Hex(Stream, nullptr, 1252);
  ASSERT_EQ(Hex.GetLinesCount(), 2);
  EXPECT_EQ(Hex.GetLine(0), U("00  41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F 50  ABCDEFGHIJKLMNOP"));
  // The 15 missing bytes are padded with three spaces each, plus the separating space, so the text
  // column starts at the same place as on a full line.
  EXPECT_EQ(Hex.GetLine(1), U("10  51 " + std::string(3 * 15 + 1, ' ') + "Q"));
  // 67 is what follows the address: 2 spaces, 16 × 3 for the hex column, 1 space and 16 characters
  // of text.
  EXPECT_EQ(Hex.GetMaxLineLength(), 2 + 67);
  EXPECT_EQ(Hex.GetLine(-1), u"");
  EXPECT_EQ(Hex.GetLine(2), u"");
  // UTF-16: 8 characters a line, an odd last byte on its own, U+0000 shown as '.'.
  TMemoryStream Wide = Bytes(std::string("A\0B\0\0\0C", 7));
  THexFormat Hex16(Wide, nullptr, -1);
  EXPECT_EQ(Hex16.GetLine(0), U("0  41 00 42 00 00 00 43 " + std::string(3 * 9 + 1, ' ') + "AB.C"));
  // Two bytes make one character here, so the text column is 8 wide: 2 + 48 + 1 + 8 = 59. The
  // address has one digit because the size is 7.
  EXPECT_EQ(Hex16.GetMaxLineLength(), 1 + 59);
}

TEST(ViewerFormats, AddressWidthFollowsSize) {
  struct TCase {
    Int64 Size;
    Integer Digits;
  };
  // The digits come from the size, not from the last line's offset: 0x10000 bytes end with a line
  // at 0xFFF0, yet the addresses are 5 digits wide.
  for (const TCase& Case : {TCase{0xFFFF, 4}, TCase{0x10000, 5}, TCase{(Int64(1) << 40) + 17, 11},
                            TCase{(Int64(3) << 40) + 5, 11}}) {
    SCOPED_TRACE(Case.Size);
    TPatternStream Stream(Case.Size);
    THexFormat Hex(Stream, nullptr, 1252);
    EXPECT_EQ(Hex.GetLinesCount(), (Case.Size + 15) / 16);
    EXPECT_EQ(Hex.GetMaxLineLength(), Case.Digits + 67);
    const std::u16string Last = Hex.GetLine(Hex.GetLinesCount() - 1);
    const Int64 LastOffset = (Hex.GetLinesCount() - 1) * 16;
    char Address[32];
    snprintf(Address, sizeof Address, "%0*llX  ", Case.Digits, static_cast<long long>(LastOffset));
    EXPECT_EQ(Last.substr(0, Case.Digits + 2), U(Address));
    // Bytes on the last line: 15 for 0xFFFF, 16 for 0x10000, 1 and 5 for the two sizes above 32
    // bits. The text column is not padded, so the line's length depends on this number.
    const Int64 N = Case.Size - LastOffset;
    EXPECT_EQ(Last.size(), static_cast<size_t>(Case.Digits + 2 + 48 + 1 + N));
  }
}

TEST(ViewerFormats, TextSlicesKeepControlCharacters) {
  // A text line takes 48 bytes, so 50 bytes leave two for a second line at offset 0x30. The line
  // feed at index 1 must stay inside the first line and not split it.
  std::string Data(50, 'x');
  Data[1] = '\n';
  TMemoryStream Stream = Bytes(Data);
  TTextFormat Text(Stream, nullptr, 1252);
  ASSERT_EQ(Text.GetLinesCount(), 2);
  EXPECT_EQ(Text.GetLine(0), U("00  " + Data.substr(0, 48)));
  EXPECT_EQ(Text.GetLine(1), U("30  xx"));
  EXPECT_EQ(Text.GetMaxLineLength(), 2 + 50);
  TTextFormat Wide(Stream, nullptr, -1);
  // 48 bytes are 24 UTF-16 characters, and the 2 spaces after the address make 26.
  EXPECT_EQ(Wide.GetMaxLineLength(), 2 + 26);
}

TEST(ViewerFormats, DecodesOneCharacterAtATime) {
  struct TCase {
    Integer CodePage;
    std::string Data;
    std::u16string Result;
    std::string Rest;
  };
  // A character cut by the end of the data comes back in Rest and adds nothing to Result. A byte
  // that starts no character becomes one '.', and decoding resumes at the very next byte.
  const TCase Cases[] = {
      {1252, "\x80 a\xE9", u"\u20AC a\u00E9", ""},
      {866, "\x8F\xE0\xA8", u"\u041F\u0440\u0438", ""},
      {65001, "\xE2\x82\xAC\xF0\x9F\x98\x80", u"\u20AC\U0001F600", ""},
      {65001, "a\xE2\x82", u"a", "\xE2\x82"},           // cut by the end of the slice
      {65001, "\xFF" "abcd", u".abcd", ""},              // no prefix decodes
      {932, "\x82\xA0\x82", u"\u3042", "\x82"},          // a double-byte character cut
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.CodePage);
    Integer MaxCharSize = 0;
    ASSERT_TRUE(GetCodePageInfo(Case.CodePage, MaxCharSize));
    // Both outputs start with old contents, so a call that appended to them or left them untouched
    // would fail the comparisons.
    std::string Rest = "stale";
    std::u16string Result = u"stale";
    W_MB_TranslateStr(Case.CodePage, MaxCharSize, '.', Rest, Result, Case.Data);
    EXPECT_EQ(Result, Case.Result);
    EXPECT_EQ(Rest, Case.Rest);
  }
  Integer MaxCharSize = 0;
  EXPECT_FALSE(GetCodePageInfo(12345, MaxCharSize));
  EXPECT_TRUE(GetCodePageInfo(65001, MaxCharSize));
  EXPECT_EQ(MaxCharSize, 4);
}

TEST(ViewerFormats, HexTextColumnShowsCutCharacterAsDot) {
  // The first line takes 16 of the 18 bytes: 15 letters and 0xE2, the first byte of a three-byte
  // character that continues on the next line.
  TMemoryStream Stream = Bytes(std::string(15, 'a') + "\xE2\x82\xAC");
  THexFormat Hex(Stream, nullptr, 65001);
  const std::u16string Line = Hex.GetLine(0);
  EXPECT_EQ(Line.substr(Line.size() - 16), U(std::string(15, 'a') + "."));
}

struct TSplitCase {
  const char* Name;
  std::string Data;
  Integer CodePage;
  std::vector<std::u16string> Lines;
};

// Copies the units in the host's byte order, so the result suits the viewer's low-byte-first
// reading only on a little-endian machine.
std::string Utf16(const std::u16string& Text) {
  return std::string(reinterpret_cast<const char*>(Text.data()), Text.size() * 2);
}

TEST(ViewerFormats, FormattedTextSplitsAtLineBreaks) {
  // With 65,535 letters in front, CR is the last byte of the first 65,536-byte chunk and LF the
  // first of the next. The pair must still count as one break, with no empty line between the
  // 1,535 letters and "y".
  const std::string Long(65535, 'x');
  const TSplitCase Cases[] = {
      {"CR LF and CR", "a\r\nb\rc\n", 1252, {u"a", u"b", u"c"}},
      {"LF LF", "a\n\nb", 1252, {u"a", u"", u"b"}},
      {"VT FF and NUL", std::string("a\vb\fc\0d", 7), 1252, {u"a", u"b", u"c d"}},
      {"CP866", "\x8F\xE0\xA8\xA2\xA5\xE2\r\n", 866, {u"\u041F\u0440\u0438\u0432\u0435\u0442"}},
      {"UTF-8", "\xE2\x82\xAC\n\xFF", 65001, {u"\u20AC", u"\uFFFD"}},
      {"CR LF across chunks", Long + "\r\ny", 1252,
       {std::u16string(64000, u'x'), std::u16string(1535, u'x'), u"y"}},
      {"UTF-16", Utf16(u"ab\u2028cd\r\nef") + "Z", -1, {u"ab", u"cd", u"ef"}},
  };
  for (const TSplitCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    TMemoryStream Stream = Bytes(Case.Data);
    TFormatedTextFormat Format(Stream, nullptr, Case.CodePage);
    // A break at the very end of the data adds no empty line: "a\r\nb\rc\n" has three lines. In
    // the UTF-16 case the odd last byte is dropped.
    ASSERT_EQ(Format.GetLinesCount(), static_cast<Int64>(Case.Lines.size()));
    for (size_t I = 0; I < Case.Lines.size(); ++I) EXPECT_EQ(Format.GetLine(static_cast<Int64>(I)), Case.Lines[I]);
    EXPECT_EQ(Format.GetLine(static_cast<Int64>(Case.Lines.size())), u"");
  }
}

TEST(ViewerFormats, FormattedTextLimitRunsAndProgress) {
  // Exactly 2,000,000 bytes without a break: pieces of 64,000 and progress after every chunk.
  TMemoryStream Stream(std::vector<Byte>(2000000, 'z'));
  std::vector<Int64> Positions;
  TFormatedTextFormat Format(Stream, [&](void*, bool&, Int64 Total, Int64 Position) {
    EXPECT_EQ(Total, 2000000);
    Positions.push_back(Position);
  }, 1252);
  EXPECT_EQ(Format.GetLinesCount(), 32);  // 31 × 64,000 + 16,000
  EXPECT_EQ(Format.GetLine(31).size(), 16000u);
  EXPECT_EQ(Format.GetMaxLineLength(), 64000);
  // One call at position 0, one after each of the 31 chunks (30 full ones reach 1,966,080, the
  // last is shorter), and one at the end.
  ASSERT_EQ(Positions.size(), 1u + 31 + 1);
  EXPECT_EQ(Positions.front(), 0);
  EXPECT_EQ(Positions[1], 65536);
  EXPECT_EQ(Positions.back(), 2000000);

  // Cancel after the first full chunk keeps the lines made so far, and nothing else.
  TFormatedTextFormat Cancelled(Stream, [](void*, bool& Cancel, Int64, Int64 Position) {
    // The call at position 0 is let through; cancelling there would stop the load before a chunk
    // was read.
    if (Position > 0) Cancel = true;
  }, 1252);
  // The first chunk of 65,536 bytes holds one finished piece of 64,000; the 1,536 bytes after it
  // do not become a line.
  EXPECT_EQ(Cancelled.GetLinesCount(), 1);

  // One byte above the limit. The load of exactly 2,000,000 bytes above shows that the limit
  // itself is still accepted.
  Stream.SetSize(2000001);
  try {
    TFormatedTextFormat TooBig(Stream, nullptr, 1252);
    FAIL() << "a file above the limit loaded";
  } catch (const EFormatNonHardException& Error) {
    EXPECT_STREQ(Error.what(), "Can't view files bigger than 2 Mb.");
  }
}

TEST(ViewerFormats, StreamShorterThanItsSizeShowsOnlyBytesRead) {
  // The stream claims 40 bytes but delivers 20: no line shows bytes that were never read.
  TPatternStream Stream(40, 20);
  THexFormat Hex(Stream, nullptr, 1252);
  // The count follows the claimed size, 40 / 16 rounded up, although the third line has no bytes
  // to show and keeps just its address and blank columns.
  ASSERT_EQ(Hex.GetLinesCount(), 3);
  EXPECT_EQ(Hex.GetLine(1), U("10  10 11 12 13 " + std::string(3 * 12 + 1, ' ') + "\x10\x11\x12\x13"));
  EXPECT_EQ(Hex.GetLine(2), U("20  " + std::string(3 * 16 + 1, ' ')));
  TFormatedTextFormat Text(Stream, nullptr, 1252);
  // Bytes 10 to 13 of the pattern are breaks; the last line ends with the last byte read (19).
  ASSERT_EQ(Text.GetLinesCount(), 5);
  EXPECT_EQ(Text.GetLine(0).size(), 10u);
  EXPECT_EQ(Text.GetLine(4), u"\x0E\x0F\x10\x11\x12\x13");
}

TEST(ViewerFormats, RegistryKeepsOrderAndNames) {
  // The registry is shared by the whole process, so it is emptied first; formats registered
  // earlier would shift the indexes checked below.
  UnregisterTextFormats();
  RegisterViewerFormats();
  ASSERT_EQ(TextFormats().size(), 3u);
  EXPECT_EQ(TextFormats()[0].Name, "Hex");
  EXPECT_EQ(TextFormats()[1].Name, "Text");
  EXPECT_EQ(TextFormats()[2].Name, "Formatted Text");
  EXPECT_EQ(TextFormats()[2].Class, &TFormatedTextFormat::Create);
  // The return value is the new format's index, here 3 after the three built-in ones.
  EXPECT_EQ(RegisterTextFormat(&THexFormat::Create, "More"), 3);
  UnregisterTextFormats();
  EXPECT_TRUE(TextFormats().empty());
}

}  // namespace
