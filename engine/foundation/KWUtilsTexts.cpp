// Texts: drive sizes, code pages, UTF-16 and UTF-8, module versions and the environment.
#include "engine/foundation/KWUtils.h"

#include <dlfcn.h>
#include <limits.h>
#include <locale.h>
#include <unistd.h>
#include <wctype.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <span>

#ifndef KW_APP_VERSION
#define KW_APP_VERSION "5.0.0.0"
#endif

namespace kw {

// ===================================================================================================
// Texts
// ===================================================================================================

std::string BoolToStr(bool B) { return B ? "true" : "false"; }

namespace {

// "######0.##" followed by a space and the unit.
std::string FormatTwoDecimals(double V, const char* Unit) {
  char Buf[64];
  std::snprintf(Buf, sizeof(Buf), "%.2f", V);
  std::string S = Buf;
  // The decimal separator is whatever the locale printed between the digits.
  std::size_t Sep = S.find_first_not_of("-0123456789");
  if (Sep != std::string::npos) {
    std::size_t End = S.size();
    while (End > Sep && S[End - 1] == '0') --End;
    // Drop the separator itself when no decimal is left (it may be several bytes long).
    if (S.find_first_of("0123456789", Sep) >= End) End = Sep;
    S.resize(End);
  }
  if (S == "-0") S = "0";
  return S + " " + Unit;
}

}  // namespace

std::string FormatDriveSize(Int64 Size) {
  if (Size >= 1000000000) return FormatTwoDecimals(double(Size) / 1e9, "Gb");
  if (Size < 1000000) return FormatTwoDecimals(double(Size) / 1000.0, "Kb");
  return FormatTwoDecimals(double(Size) / 1e6, "Mb");
}

std::string IntToBin(Cardinal Value, Integer Digits) {
  if (Digits < 1) return std::string();
  std::string S(std::size_t(Digits), '0');
  for (Integer Bit = 0; Bit < Digits && Bit < 32; ++Bit)
    if (Value & (1u << Bit)) S[std::size_t(Digits - 1 - Bit)] = '1';
  return S;
}

void CopyStrToCharArray(char* Dest, Integer Count, const std::string& S) {
  if (!Dest || Count <= 0) return;
  std::memset(Dest, 0, std::size_t(Count));
  std::memcpy(Dest, S.data(), std::min(std::size_t(Count), S.size()));
}

std::u16string TrimW(const std::u16string& S) {
  std::size_t B = 0, E = S.size();
  while (B < E && S[B] < 33) ++B;
  while (E > B && S[E - 1] < 33) --E;
  return S.substr(B, E - B);
}

namespace {

// Upper halves (0x80..0xFF) of the two single-byte code pages; the lower halves are ASCII.
constexpr char16_t CP437High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
    0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
    0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
    0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514,
    0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C,
    0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320,
    0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

// Positions the code page leaves undefined map to the C1 control of the same value, as Windows does.
constexpr char16_t CP1252High[128] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160, 0x2039, 0x0152,
    0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, 0x02DC, 0x2122,
    0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178, 0x00A0, 0x00A1, 0x00A2, 0x00A3, 0x00A4, 0x00A5, 0x00A6,
    0x00A7, 0x00A8, 0x00A9, 0x00AA, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x00AF, 0x00B0, 0x00B1, 0x00B2, 0x00B3,
    0x00B4, 0x00B5, 0x00B6, 0x00B7, 0x00B8, 0x00B9, 0x00BA, 0x00BB, 0x00BC, 0x00BD, 0x00BE, 0x00BF, 0x00C0,
    0x00C1, 0x00C2, 0x00C3, 0x00C4, 0x00C5, 0x00C6, 0x00C7, 0x00C8, 0x00C9, 0x00CA, 0x00CB, 0x00CC, 0x00CD,
    0x00CE, 0x00CF, 0x00D0, 0x00D1, 0x00D2, 0x00D3, 0x00D4, 0x00D5, 0x00D6, 0x00D7, 0x00D8, 0x00D9, 0x00DA,
    0x00DB, 0x00DC, 0x00DD, 0x00DE, 0x00DF, 0x00E0, 0x00E1, 0x00E2, 0x00E3, 0x00E4, 0x00E5, 0x00E6, 0x00E7,
    0x00E8, 0x00E9, 0x00EA, 0x00EB, 0x00EC, 0x00ED, 0x00EE, 0x00EF, 0x00F0, 0x00F1, 0x00F2, 0x00F3, 0x00F4,
    0x00F5, 0x00F6, 0x00F7, 0x00F8, 0x00F9, 0x00FA, 0x00FB, 0x00FC, 0x00FD, 0x00FE, 0x00FF,
};

// Base letters of U+00C0..U+00FF, used as the best fit where the target page lacks the accented form.
constexpr char Latin1BestFit[] = "AAAAAAACEEEEIIIIDNOOOOOxOUUUUYTsaaaaaaaceeeeiiiidnooooo/ouuuuyty";

// Byte of a character in a page, or -1.
// The upper half of a single-byte code page, 0x80..0xFF.
using TPageHigh = std::span<const char16_t, 128>;

int WideToPage(TPageHigh High, char16_t C) {
  if (C < 0x80) return int(C);
  for (std::size_t i = 0; i < High.size(); ++i)
    if (High[i] == C) return 0x80 + int(i);
  return -1;
}

int WideToPageBestFit(TPageHigh High, char16_t C) {
  int B = WideToPage(High, C);
  if (B >= 0) return B;
  if (C >= 0xC0 && C <= 0xFF) return Byte(Latin1BestFit[C - 0xC0]);
  switch (C) {
    case 0x0160: return 'S';
    case 0x0161: return 's';
    case 0x017D: return 'Z';
    case 0x017E: return 'z';
    case 0x0178: return 'Y';
    default: return '?';
  }
}

// Upper case inside code page 1252, as the system's 8-bit upper-casing does.
Byte AnsiUpper(Byte B) {
  if (B >= 'a' && B <= 'z') return Byte(B - 32);
  if (B >= 0xE0 && B <= 0xFE && B != 0xF7) return Byte(B - 32);
  switch (B) {
    case 0x9A: return 0x8A;
    case 0x9C: return 0x8C;
    case 0x9E: return 0x8E;
    case 0xFF: return 0x9F;
    default: return B;
  }
}

locale_t UnicodeLocale() {
  static locale_t L = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
  return L;
}

}  // namespace

char16_t OemCharToWide(Byte C) { return C < 0x80 ? char16_t(C) : CP437High[C - 0x80]; }
char16_t AnsiCharToWide(Byte C) { return C < 0x80 ? char16_t(C) : CP1252High[C - 0x80]; }

Byte WideCharToOemUpper(char16_t C) {
  int A = WideToPage(CP1252High, C);
  if (A < 0) return 0;
  Byte U = AnsiUpper(Byte(A));
  return Byte(WideToPageBestFit(CP437High, AnsiCharToWide(U)));
}

std::string OemToAnsiStr(const std::string& S) {
  std::string R(S.size(), '\0');
  for (std::size_t i = 0; i < S.size(); ++i) {
    Byte B = Byte(S[i]);
    R[i] = char(B < 0x80 ? B : WideToPageBestFit(CP1252High, OemCharToWide(B)));
  }
  return R;
}

bool SameGUID(const TGUID& A, const TGUID& B) { return std::memcmp(&A, &B, sizeof(TGUID)) == 0; }

void XorGUID(const TGUID& A, const TGUID& B, TGUID& R) {
  Byte a[16], b[16];
  std::memcpy(a, &A, 16);
  std::memcpy(b, &B, 16);
  for (int i = 0; i < 16; ++i) a[i] ^= b[i];
  std::memcpy(&R, a, 16);
}

std::string WideToUtf8(const std::u16string& S) {
  std::string R;
  R.reserve(S.size());
  for (std::size_t i = 0; i < S.size(); ++i) {
    uint32_t C = S[i];
    if (C >= 0xD800 && C <= 0xDBFF && i + 1 < S.size() && S[i + 1] >= 0xDC00 && S[i + 1] <= 0xDFFF) {
      C = 0x10000 + ((C - 0xD800) << 10) + (uint32_t(S[i + 1]) - 0xDC00);
      ++i;
    } else if (C >= 0xD800 && C <= 0xDFFF) {
      C = 0xFFFD;
    }
    if (C < 0x80) {
      R += char(C);
    } else if (C < 0x800) {
      R += char(0xC0 | (C >> 6));
      R += char(0x80 | (C & 0x3F));
    } else if (C < 0x10000) {
      R += char(0xE0 | (C >> 12));
      R += char(0x80 | ((C >> 6) & 0x3F));
      R += char(0x80 | (C & 0x3F));
    } else {
      R += char(0xF0 | (C >> 18));
      R += char(0x80 | ((C >> 12) & 0x3F));
      R += char(0x80 | ((C >> 6) & 0x3F));
      R += char(0x80 | (C & 0x3F));
    }
  }
  return R;
}

std::u16string Utf8ToWide(const std::string& S) {
  std::u16string R;
  R.reserve(S.size());
  const Byte* P = reinterpret_cast<const Byte*>(S.data());
  std::size_t N = S.size(), i = 0;
  while (i < N) {
    Byte B = P[i];
    uint32_t C;
    std::size_t Len;
    if (B < 0x80) {
      C = B;
      Len = 1;
    } else if ((B & 0xE0) == 0xC0) {
      C = B & 0x1F;
      Len = 2;
    } else if ((B & 0xF0) == 0xE0) {
      C = B & 0x0F;
      Len = 3;
    } else if ((B & 0xF8) == 0xF0) {
      C = B & 0x07;
      Len = 4;
    } else {
      R += char16_t(0xFFFD);
      ++i;
      continue;
    }
    bool Ok = i + Len <= N;
    for (std::size_t k = 1; Ok && k < Len; ++k) {
      if ((P[i + k] & 0xC0) != 0x80)
        Ok = false;
      else
        C = (C << 6) | (P[i + k] & 0x3F);
    }
    // Overlong forms, surrogates and values beyond Unicode are invalid.
    static constexpr uint32_t MinOf[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (Ok && (C < MinOf[Len] || (C >= 0xD800 && C <= 0xDFFF) || C > 0x10FFFF)) Ok = false;
    if (!Ok) {
      R += char16_t(0xFFFD);
      ++i;
      continue;
    }
    if (C >= 0x10000) {
      C -= 0x10000;
      R += char16_t(0xD800 + (C >> 10));
      R += char16_t(0xDC00 + (C & 0x3FF));
    } else {
      R += char16_t(C);
    }
    i += Len;
  }
  return R;
}

std::u16string WideUpperCase(const std::u16string& S) {
  std::u16string R(S);
  locale_t L = UnicodeLocale();
  for (auto& C : R) {
    if (C >= 0xD800 && C <= 0xDFFF) continue;
    if (C < 0x80) {
      if (C >= u'a' && C <= u'z') C = char16_t(C - 32);
      continue;
    }
    if (!L) continue;
    wint_t U = towupper_l(wint_t(C), L);
    if (U <= 0xFFFF && !(U >= 0xD800 && U <= 0xDFFF)) C = char16_t(U);
  }
  return R;
}

// ===================================================================================================
// System texts
// ===================================================================================================

std::string GetThisModuleFileName() {
  Dl_info Info{};
  if (dladdr(reinterpret_cast<void*>(&GetThisModuleFileName), &Info) && Info.dli_fname && *Info.dli_fname) {
    char Buf[PATH_MAX];
    if (realpath(Info.dli_fname, Buf)) return Buf;
  }
  char Buf[PATH_MAX];
  ssize_t N = readlink("/proc/self/exe", Buf, sizeof(Buf) - 1);
  if (N > 0) return std::string(Buf, std::size_t(N));
  return std::string();
}

namespace {

// Modules carry their version as an ELF section ".kwversion" holding "major.minor.release.build".
__attribute__((used, section(".kwversion"))) const char KWModuleVersion[] = KW_APP_VERSION;

template <class T>
bool ReadAt(std::ifstream& F, uint64_t Off, T& V) {
  F.seekg(std::streamoff(Off));
  F.read(reinterpret_cast<char*>(&V), sizeof(T));
  return bool(F);
}

// Version text stored in a module's ".kwversion" section; empty when there is none.
std::string ReadElfVersionSection(const std::string& FileName) {
  std::ifstream F(FileName, std::ios::binary);
  if (!F) return std::string();
  unsigned char Ident[16];
  if (!ReadAt(F, 0, Ident)) return std::string();
  if (std::memcmp(Ident, "\x7F" "ELF", 4) != 0 || Ident[5] != 1 /* little-endian */) return std::string();
  F.seekg(0, std::ios::end);
  uint64_t FileSize = uint64_t(F.tellg());
  bool Is64 = Ident[4] == 2;
  if (!Is64 && Ident[4] != 1) return std::string();
  uint64_t ShOff;
  uint16_t ShEntSize, ShNum, ShStrNdx;
  if (Is64) {
    if (!ReadAt(F, 0x28, ShOff) || !ReadAt(F, 0x3A, ShEntSize) || !ReadAt(F, 0x3C, ShNum) ||
        !ReadAt(F, 0x3E, ShStrNdx))
      return std::string();
  } else {
    uint32_t Off32;
    if (!ReadAt(F, 0x20, Off32) || !ReadAt(F, 0x2E, ShEntSize) || !ReadAt(F, 0x30, ShNum) ||
        !ReadAt(F, 0x32, ShStrNdx))
      return std::string();
    ShOff = Off32;
  }
  if (ShEntSize < (Is64 ? 64 : 40) || ShStrNdx >= ShNum || ShOff > FileSize ||
      uint64_t(ShNum) * ShEntSize > FileSize - ShOff)
    return std::string();
  auto Section = [&](uint16_t Idx, uint32_t& Name, uint64_t& Off, uint64_t& Size) {
    uint64_t Base = ShOff + uint64_t(Idx) * ShEntSize;
    if (Is64) return ReadAt(F, Base, Name) && ReadAt(F, Base + 0x18, Off) && ReadAt(F, Base + 0x20, Size);
    uint32_t O = 0, S = 0;
    bool Ok = ReadAt(F, Base, Name) && ReadAt(F, Base + 0x10, O) && ReadAt(F, Base + 0x14, S);
    Off = O;
    Size = S;
    return Ok;
  };
  uint32_t StrName;
  uint64_t StrOff, StrSize;
  if (!Section(ShStrNdx, StrName, StrOff, StrSize) || StrOff > FileSize || StrSize > FileSize - StrOff)
    return std::string();
  static constexpr char Wanted[] = ".kwversion";
  for (uint16_t i = 0; i < ShNum; ++i) {
    uint32_t Name;
    uint64_t Off, Size;
    if (!Section(i, Name, Off, Size)) return std::string();
    if (uint64_t(Name) + sizeof(Wanted) > StrSize) continue;
    char Buf[sizeof(Wanted)];
    if (!ReadAt(F, StrOff + Name, Buf) || std::memcmp(Buf, Wanted, sizeof(Wanted)) != 0) continue;
    if (Off > FileSize || Size > FileSize - Off || Size == 0 || Size > 64) return std::string();
    std::string V(std::size_t(Size), '\0');
    F.seekg(std::streamoff(Off));
    if (!F.read(V.data(), std::streamsize(Size))) return std::string();
    V.resize(std::strlen(V.c_str()));
    return V;
  }
  return std::string();
}

std::string TrimAscii(const std::string& S) {
  std::size_t B = 0, E = S.size();
  while (B < E && Byte(S[B]) < 33) ++B;
  while (E > B && Byte(S[E - 1]) < 33) --E;
  return S.substr(B, E - B);
}

}  // namespace

namespace {

// "%d.%d.%d.%d" of a version text; empty when it is none.
std::string VersionText(const std::string& V) {
  Integer A, B, C, D;
  if (!StrToVersion(V, A, B, C, D)) return std::string();
  return std::to_string(A) + "." + std::to_string(B) + "." + std::to_string(C) + "." + std::to_string(D);
}

}  // namespace

std::string GetFileVersion(const std::string& FileName) { return VersionText(ReadElfVersionSection(FileName)); }

std::string GetAppVersion(const std::string& FileName) {
  const std::string V = FileName.empty() ? VersionText(KWModuleVersion) : GetFileVersion(FileName);
  return V.empty() ? "0.0.0.0" : V;
}

bool StrToVersion(const std::string& S, Integer& Major, Integer& Minor, Integer& Release, Integer& Build) {
  std::string T = S.substr(0, S.find('\r'));
  std::vector<std::string> Parts;
  std::size_t Pos = 0;
  while (true) {
    std::size_t Dot = T.find('.', Pos);
    Parts.push_back(TrimAscii(T.substr(Pos, Dot == std::string::npos ? std::string::npos : Dot - Pos)));
    if (Dot == std::string::npos) break;
    Pos = Dot + 1;
  }
  if (Parts.size() < 3 || Parts.size() > 4) return false;
  Integer V[4] = {0, 0, 0, 0};
  for (std::size_t i = 0; i < Parts.size(); ++i) {
    const std::string& P = Parts[i];
    std::size_t k = 0;
    bool Neg = false;
    if (k < P.size() && (P[k] == '+' || P[k] == '-')) Neg = P[k++] == '-';
    if (k >= P.size()) return false;
    Int64 N = 0;
    for (; k < P.size(); ++k) {
      if (P[k] < '0' || P[k] > '9') return false;
      N = N * 10 + (P[k] - '0');
      if (N > Int64(INT32_MAX) + 1) return false;
    }
    if (Neg) N = -N;
    if (N > INT32_MAX || N < INT32_MIN) return false;
    V[i] = Integer(N);
  }
  Major = V[0];
  Minor = V[1];
  Release = V[2];
  Build = V[3];
  return true;
}

std::string GetEnvironmentVariable(const std::string& Name) {
  const char* V = std::getenv(Name.c_str());
  return V ? std::string(V) : std::string();
}

std::u16string Utf8PrefixToWide(const Byte* P, size_t Size, bool& Complete, Byte StopBelow) {
  std::u16string R;
  size_t I = 0;
  Complete = false;
  while (I < Size && P[I] >= StopBelow) {
    const Byte B = P[I];
    size_t More;
    Cardinal C;
    if (B < 0x80) {
      More = 0;
      C = B;
    } else if (B >= 0xC2 && B <= 0xDF) {
      More = 1;
      C = B & 0x1F;
    } else if (B >= 0xE0 && B <= 0xEF) {
      More = 2;
      C = B & 0x0F;
    } else if (B >= 0xF0 && B <= 0xF4) {
      More = 3;
      C = B & 0x07;
    } else {
      return R;
    }
    if (Size - I - 1 < More) return R;
    for (size_t K = 1; K <= More; ++K) {
      if ((P[I + K] & 0xC0) != 0x80) return R;
      C = (C << 6) | (P[I + K] & 0x3F);
    }
    // Overlong forms, surrogates and values past the last plane are ill-formed.
    if ((More == 2 && C < 0x800) || (More == 3 && (C < 0x10000 || C > 0x10FFFF)) || (C >= 0xD800 && C <= 0xDFFF))
      return R;
    if (C >= 0x10000) {
      C -= 0x10000;
      R += char16_t(0xD800 + (C >> 10));
      R += char16_t(0xDC00 + (C & 0x3FF));
    } else {
      R += char16_t(C);
    }
    I += More + 1;
  }
  Complete = I == Size;
  return R;
}

}  // namespace kw
