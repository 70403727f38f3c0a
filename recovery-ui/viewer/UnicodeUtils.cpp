#include "recovery-ui/viewer/UnicodeUtils.h"

#include <iconv.h>

#include <cerrno>
#include <cstring>

namespace kw {

namespace {

// One iconv conversion from a code page into UTF-16 in the host's (little-endian) order.
class TDecoder {
public:
  explicit TDecoder(Integer CodePage) {
    const std::string Name = CodePageCharset(CodePage);
    if (!Name.empty()) FHandle = iconv_open("UTF-16LE", Name.c_str());
  }
  ~TDecoder() {
    if (Valid()) iconv_close(FHandle);
  }
  TDecoder(const TDecoder&) = delete;
  TDecoder& operator=(const TDecoder&) = delete;

  bool Valid() const { return FHandle != reinterpret_cast<iconv_t>(-1); }

  // Converts exactly Size bytes into one code point (one unit or a surrogate pair); false otherwise.
  bool One(const char* Data, size_t Size, std::u16string& Out) {
    iconv(FHandle, nullptr, nullptr, nullptr, nullptr);
    char16_t Units[4];
    char* In = const_cast<char*>(Data);
    size_t InLeft = Size;
    char* OutPtr = reinterpret_cast<char*>(Units);
    size_t OutLeft = sizeof(Units);
    if (iconv(FHandle, &In, &InLeft, &OutPtr, &OutLeft) == static_cast<size_t>(-1) || InLeft != 0) return false;
    // Flush a stateful page's pending output too.
    if (iconv(FHandle, nullptr, nullptr, &OutPtr, &OutLeft) == static_cast<size_t>(-1)) return false;
    const size_t Count = (sizeof(Units) - OutLeft) / sizeof(char16_t);
    const bool Pair = Count == 2 && Units[0] >= 0xD800 && Units[0] < 0xDC00 && Units[1] >= 0xDC00 && Units[1] < 0xE000;
    if (Count != 1 && !Pair) return false;
    Out.append(Units, Count);
    return true;
  }

  iconv_t Handle() const { return FHandle; }

private:
  iconv_t FHandle = reinterpret_cast<iconv_t>(-1);
};

// Pages whose characters take more than one byte; every other page known to iconv is single-byte.
Integer KnownMaxCharSize(Integer CodePage) {
  switch (CodePage) {
    case 932: case 936: case 949: case 950: case 1361: case 20932: case 51949: case 51950:
      return 2;
    case 51932:
      return 3;
    case 54936: case 65001:
      return 4;
    default:
      return 1;
  }
}

}  // namespace

std::string CodePageCharset(Integer CodePage) {
  switch (CodePage) {
    case 65001: return "UTF-8";
    case 20127: return "ANSI_X3.4-1968";
    case 20866: return "KOI8-R";
    case 21866: return "KOI8-U";
    case 10000: return "MACINTOSH";
    case 950: return "BIG5";
    case 1361: return "JOHAB";
    case 20932: case 51932: return "EUC-JP";
    case 51949: return "EUC-KR";
    case 51950: return "EUC-TW";
    case 54936: return "GB18030";
    case 28603: return "ISO-8859-13";
    case 28605: return "ISO-8859-15";
    default: break;
  }
  if (CodePage >= 28591 && CodePage <= 28599) return "ISO-8859-" + std::to_string(CodePage - 28590);
  // UTF-16 and UTF-32 pages have no byte-wise information on Windows either.
  if (CodePage <= 0 || CodePage == 1200 || CodePage == 1201 || CodePage == 12000 || CodePage == 12001 ||
      CodePage == 65000)
    return {};
  return "CP" + std::to_string(CodePage);
}

bool GetCodePageInfo(Integer CodePage, Integer& MaxCharSize) {
  TDecoder Decoder(CodePage);
  if (!Decoder.Valid()) return false;
  MaxCharSize = KnownMaxCharSize(CodePage);
  return true;
}

void W_MB_TranslateStr(Integer CodePage, Integer MaxCharSize, char ReplacementChar, std::string& Rest,
                       std::u16string& Result, const std::string& Data) {
  Result.clear();
  Rest.clear();
  TDecoder Decoder(CodePage);
  const size_t MaxSize = MaxCharSize > 0 ? static_cast<size_t>(MaxCharSize) : 1;
  size_t I = 0;
  while (I < Data.size()) {
    bool Decoded = false;
    bool Ended = false;
    for (size_t N = 1; N <= MaxSize; ++N) {
      if (I + N > Data.size()) {
        Ended = true;
        break;
      }
      if (Decoder.Valid() && Decoder.One(Data.data() + I, N, Result)) {
        I += N;
        Decoded = true;
        break;
      }
    }
    if (Decoded) continue;
    if (Ended) {
      Rest = Data.substr(I);
      return;
    }
    Result.push_back(static_cast<char16_t>(static_cast<unsigned char>(ReplacementChar)));
    ++I;
  }
}

std::u16string MultiByteToWide(Integer CodePage, const char* Data, size_t Size) {
  std::u16string Result;
  TDecoder Decoder(CodePage);
  if (!Decoder.Valid() || Size == 0) return Result;
  // Single-byte pages give one unit per byte, UTF-8 at most one per byte; grown on E2BIG otherwise.
  std::u16string Buffer(Size + 16, u'\0');
  char* In = const_cast<char*>(Data);
  size_t InLeft = Size;
  while (true) {
    char* OutPtr = reinterpret_cast<char*>(Buffer.data());
    size_t OutLeft = Buffer.size() * sizeof(char16_t);
    const size_t Done = iconv(Decoder.Handle(), InLeft ? &In : nullptr, InLeft ? &InLeft : nullptr, &OutPtr, &OutLeft);
    const int Error = errno;
    Result.append(Buffer.data(), (Buffer.size() * sizeof(char16_t) - OutLeft) / sizeof(char16_t));
    if (Done != static_cast<size_t>(-1)) {
      if (InLeft == 0) break;
      continue;
    }
    if (Error == E2BIG) {
      Buffer.resize(Buffer.size() * 2);
      continue;
    }
    // An invalid byte, or an unfinished character at the end of the line.
    Result.push_back(u'\uFFFD');
    iconv(Decoder.Handle(), nullptr, nullptr, nullptr, nullptr);
    if (Error == EINVAL) break;
    ++In;
    --InLeft;
    if (InLeft == 0) break;
  }
  return Result;
}

}  // namespace kw
