// The viewer's code pages: the display names, the pages this system converts from, the shared last choice,
// and the plain text of rich-text documents.
#include <langinfo.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <tuple>

#include "recovery-ui/viewer/UfmViewer.h"
#include "recovery-ui/viewer/UnicodeUtils.h"

namespace kw::drisket {

const std::vector<std::pair<Integer, const char*>>& CodePageNames() {
  // Table order is not strictly ascending: 1147 stands before 1146, so code that needs sorted
  // numbers has to sort for itself.
  static const std::vector<std::pair<Integer, const char*>> Names = {
      {37, " IBM EBCDIC (US-Canada)"}, {437, " OEM United States"}, {500, " IBM EBCDIC (International)"},
      {708, " Arabic (ASMO 708)"}, {709, " Arabic (ASMO 449+, BCON V4)"}, {710, " Arabic (Transparent Arabic)"},
      {720, " Arabic (DOS)"}, {737, " Greek (DOS)"}, {775, " Baltic (DOS)"}, {850, " Western European (DOS)"},
      {852, " Central European (DOS)"}, {855, " OEM Cyrillic"}, {857, " Turkish (DOS)"},
      {860, " Portuguese (DOS)"}, {861, " Icelandic (DOS)"}, {862, " Hebrew (DOS)"},
      {863, " French Canadian (DOS)"}, {864, " Arabic (864)"}, {865, " Nordic (DOS)"}, {866, " MS-DOS RUSSIAN"},
      {869, " Greek, Modern (DOS)"}, {870, " IBM EBCDIC (Multilingual Latin-2)"}, {874, " Thai (Windows)"},
      {875, " IBM EBCDIC (Greek Modern)"}, {932, " Japanese (Shift-JIS)"}, {936, " Chinese Simplified (GB2312)"},
      {949, " Korean"}, {950, " Chinese Traditional (Big5)"}, {1026, " IBM EBCDIC (Turkish Latin-5)"},
      {1140, " IBM EBCDIC (US-Canada-Euro)"}, {1141, " IBM EBCDIC (Germany-Euro)"},
      {1142, " IBM EBCDIC (Denmark-Norway-Euro)"}, {1143, " IBM EBCDIC (Finland-Sweden-Euro)"},
      {1144, " IBM EBCDIC (Italy-Euro)"}, {1145, " IBM EBCDIC (Spain-Euro)"}, {1147, " IBM EBCDIC (France-Euro)"},
      {1146, " IBM EBCDIC (UK-Euro)"}, {1148, " IBM EBCDIC (International-Euro)"},
      {1149, " IBM EBCDIC (Icelandic-Euro)"}, {1200, " Unicode (utf-16)"}, {1201, " Unicode (Big-Endian)"},
      {1250, " Central European (Windows)"}, {1251, " Cyrillic (Windows)"}, {1252, " Western European (Windows)"},
      {1253, " Greek (Windows)"}, {1254, " Turkish (Windows)"}, {1255, " Hebrew (Windows)"},
      {1256, " Arabic (Windows)"}, {1257, " Baltic (Windows)"}, {1258, " Vietnamese (Windows)"},
      {1361, " Korean (Johab)"}, {10000, " Western European (Mac)"}, {10001, " Japanese (Mac)"},
      {10002, " Chinese Traditional (Mac)"}, {10003, " Korean (Mac)"}, {10004, " Arabic (Mac)"},
      {10005, " Hebrew (Mac)"}, {10006, " Greek (Mac)"}, {10007, " Cyrillic (Mac)"},
      {10008, " Chinese Simplified (Mac)"}, {10029, " Central European (Mac)"}, {10079, " Icelandic (Mac)"},
      {10081, " Turkish (Mac)"}, {10082, " Croatian (Mac)"}, {20000, " Chinese Traditional (CNS)"},
      {20002, " Chinese Traditional (Eten)"}, {20105, " Western European (IA5)"}, {20106, " German (IA5)"},
      {20107, " Swedish (IA5)"}, {20108, " Norwegian (IA5)"}, {20127, " US-ASCII"}, {20261, " T.61"},
      {20273, " IBM EBCDIC (Germany)"}, {20277, " IBM EBCDIC (Denmark-Norway)"},
      {20278, " IBM EBCDIC (Finland-Sweden)"}, {20280, " IBM EBCDIC (Italy)"}, {20284, " IBM EBCDIC (Spain)"},
      {20285, " IBM EBCDIC (UK)"}, {20290, " IBM EBCDIC (Japanese katakana)"}, {20420, " IBM EBCDIC (Arabic)"},
      {20423, " IBM EBCDIC (Greek)"}, {20424, " IBM EBCDIC (Hebrew)"}, {20833, " IBM EBCDIC (Korean Extended)"},
      {20838, " IBM EBCDIC (Thai)"}, {20866, " Cyrillic (KOI8-R)"}, {20871, " IBM EBCDIC (Icelandic)"},
      {20880, " IBM EBCDIC (Cyrillic Russian)"}, {20905, " IBM EBCDIC (Turkish)"},
      {21025, " IBM EBCDIC (Cyrillic Serbian-Bulgarian)"}, {21866, " Cyrillic (KOI8-U)"},
      {28591, " Western European (ISO)"}, {28592, " Central European (ISO)"}, {28593, " Latin 3 (ISO)"},
      {28594, " Baltic (ISO)"}, {28595, " Cyrillic (ISO)"}, {28596, " Arabic (ISO)"}, {28597, " Greek (ISO)"},
      {28598, " Hebrew (ISO-Visual)"}, {28599, " Turkish (ISO)"}, {28605, " Latin 9 (ISO)"},
      {29001, " Europa"}, {38598, " Hebrew (ISO-Logical)"}, {50220, " Japanese (JIS)"},
      {50221, " Japanese (JIS-Allow 1 byte Kana)"}, {50222, " Japanese (JIS-Allow 1 byte Kana - SO/SI)"},
      {50225, " Korean (ISO)"}, {50930, " IBM EBCDIC (Japanese and Japanese Katakana)"},
      {50931, " IBM EBCDIC (Japanese and US-Canada)"}, {50933, " IBM EBCDIC (Korean and Korean Extended)"},
      {50935, " IBM EBCDIC (Simplified Chinese)"}, {50937, " IBM EBCDIC (Traditional Chinese)"},
      {50939, " IBM EBCDIC (Japanese and Japanese-Latin)"}, {51932, " Japanese (EUC)"},
      {51936, " Chinese Simplified (EUC)"}, {51949, " Korean (EUC)"}, {52936, " Chinese Simplified (HZ)"},
      {57002, " ISCII Devanagari"}, {57003, " ISCII Bengali"}, {57004, " ISCII Tamil"}, {57005, " ISCII Telugu"},
      {57006, " ISCII Assamese"}, {57007, " ISCII Oriya"}, {57008, " ISCII Kannada"},
      {57009, " ISCII Malayalam"}, {57010, " ISCII Gujarati"}, {57011, " ISCII Punjabi"},
      {65000, " Unicode (UTF-7)"}, {65001, " Unicode (UTF-8)"},
  };
  return Names;
}

// Probes the table entry by entry through GetCodePageInfo, which tries to open an iconv converter
// for the number. 1200, 1201 and 65000 drop out because CodePageCharset has no name for them. The
// character size is asked for just because the call demands it.
std::vector<Integer> InstalledCodePages() {
  std::vector<Integer> Out;
  for (const auto& [Number, Name] : CodePageNames()) {
    Integer MaxCharSize = 0;
    if (GetCodePageInfo(Number, MaxCharSize)) Out.push_back(Number);
  }
  // Needed because the table itself is slightly out of order.
  std::sort(Out.begin(), Out.end());
  return Out;
}

namespace {
// Holds the shared choice as a function-local static, so the locale is looked at on the first call
// and not again. A setlocale call made after that no longer changes the default. The returned
// reference lets the setter below write straight into it.
Integer& LastCodePage() {
  static Integer Value = [] {
    // The locale's character set plays the ANSI code page: UTF-8 here, else Western European.
    const char* Set = nl_langinfo(CODESET);
    return Set && std::strcmp(Set, "UTF-8") == 0 ? Integer(65001) : Integer(1252);
  }();
  return Value;
}
}  // namespace

Integer LastChosenCodePage() { return LastCodePage(); }
// The number is stored unchecked; whoever calls this decides whether the page can be converted
// from.
void SetLastChosenCodePage(Integer CodePage) { LastCodePage() = CodePage; }

QString RichTextToPlain(const std::string& Data) {
  // Searching backwards from position 0 can match at the very start and nowhere else, which makes
  // this a prefix test.
  if (Data.rfind("{\\rtf", 0) != 0) return {};
  // Destinations whose text is not the document's.
  static const char* const Skipped[] = {"fonttbl", "colortbl", "stylesheet", "info", "pict", "object",
                                        "header", "footer", "themedata", "datastore", "latentstyles",
                                        "listtable", "listoverridetable", "rsidtbl", "generator", "xmlnstbl"};
  QString Out;
  std::vector<std::pair<bool, int>> Stack;  // (skipped, unicode skip count) per group
  bool Skip = false;
  int UcSkip = 1, Pending = 0;
  std::string Bytes;  // \'hh bytes waiting for decoding in Windows-1252
  // Must run before other output is appended, or the collected bytes would land after text that
  // follows them in the document.
  auto FlushBytes = [&] {
    if (!Bytes.empty()) Out += QString::fromStdU16String(MultiByteToWide(1252, Bytes.data(), Bytes.size()));
    Bytes.clear();
  };
  const size_t N = Data.size();
  for (size_t I = 0; I < N;) {
    const char C = Data[I];
    if (C == '{') {
      // The state is saved before Skip can change below, so the matching brace brings back the
      // outer group's value.
      Stack.emplace_back(Skip, UcSkip);
      ++I;
      // A group opening with \* is a destination that readers may ignore, so it is skipped whole.
      // The \* itself is then consumed by the control symbol branch without output.
      if (I + 1 < N && Data[I] == '\\' && Data[I + 1] == '*') Skip = true;
      continue;
    }
    if (C == '}') {
      FlushBytes();
      // A surplus closing brace finds the stack empty and leaves the state as it is.
      if (!Stack.empty()) {
        std::tie(Skip, UcSkip) = Stack.back();
        Stack.pop_back();
      }
      ++I;
      continue;
    }
    if (C == '\\' && I + 1 < N) {
      const char D = Data[I + 1];
      if (D == '\'' && I + 3 < N) {
        if (Pending > 0) {
          --Pending;
        } else if (!Skip) {
          Bytes += char(std::strtol(Data.substr(I + 2, 2).c_str(), nullptr, 16) & 0xFF);
        }
        I += 4;
        continue;
      }
      // A backslash before a non-letter is a control symbol of two characters. Escaped backslashes
      // and braces stand for themselves, \~ is a no-break space, and the others vanish.
      if (!std::isalpha(static_cast<unsigned char>(D))) {
        FlushBytes();
        if (!Skip && (D == '\\' || D == '{' || D == '}')) Out += QChar(D);
        if (!Skip && D == '~') Out += QChar(0xA0);
        I += 2;
        continue;
      }
      size_t J = I + 1;
      while (J < N && std::isalpha(static_cast<unsigned char>(Data[J]))) ++J;
      const std::string Word = Data.substr(I + 1, J - I - 1);
      size_t K = J;
      if (K < N && (Data[K] == '-' || std::isdigit(static_cast<unsigned char>(Data[K])))) {
        ++K;
        while (K < N && std::isdigit(static_cast<unsigned char>(Data[K])) && K - J < 10) ++K;
      }
      const std::string Param = Data.substr(J, K - J);
      // One space after a control word is its delimiter and not text, so in "\par  x" just the
      // second space is shown.
      if (K < N && Data[K] == ' ') ++K;
      I = K;
      FlushBytes();
      // Skip stays set until the group closes, and groups nested inside inherit it through the
      // state they start with.
      for (const char* S : Skipped)
        if (Word == S) Skip = true;
      if (Skip) continue;
      const int Value = static_cast<int>(std::clamp<long>(std::strtol(Param.c_str(), nullptr, 10), -65536, 65535));
      if (Word == "par" || Word == "line" || Word == "row") Out += '\n';
      else if (Word == "tab" || Word == "cell") Out += '\t';
      else if (Word == "uc") UcSkip = Value;
      else if (Word == "u") {
        Out += QChar(char16_t(Value < 0 ? Value + 65536 : Value));
        Pending = UcSkip;
      }
      continue;
    }
    // Raw line ends merely wrap the RTF source; breaks in the text come from \par, \line and \row.
    if (C == '\r' || C == '\n') {
      ++I;
      continue;
    }
    // Ordinary text, and also a lone backslash as the last byte. The byte's value is used directly
    // as the code point, without going through Windows-1252.
    FlushBytes();
    if (Pending > 0) --Pending;
    else if (!Skip) Out += QChar(static_cast<unsigned char>(C));
    ++I;
  }
  // Catches \'hh bytes at the end of a document whose last group is not closed.
  FlushBytes();
  return Out;
}

}  // namespace kw::drisket
