#include "engine/foundation/KWUtils.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <locale.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <wctype.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>

#ifndef KW_APP_VERSION
#define KW_APP_VERSION "5.0.0.0"
#endif

namespace kw {

// ===================================================================================================
// Checksums
// ===================================================================================================

namespace {

constexpr std::array<Word, 256> MakeCRC16Table() {
  std::array<Word, 256> T{};
  for (unsigned b = 0; b < 256; ++b) {
    uint32_t R = b << 8;
    for (int k = 0; k < 8; ++k) R = (R & 0x8000) ? ((R << 1) ^ 0x8005) : (R << 1);
    T[b] = Word(R);
  }
  return T;
}

constexpr std::array<Cardinal, 256> MakeCRC32Table() {
  std::array<Cardinal, 256> T{};
  for (unsigned b = 0; b < 256; ++b) {
    uint32_t R = uint32_t(b) << 24;
    for (int k = 0; k < 8; ++k) R = (R & 0x80000000u) ? ((R << 1) ^ 0x04C11DB7u) : (R << 1);
    T[b] = R;
  }
  return T;
}

constexpr auto CRC16Table = MakeCRC16Table();
constexpr auto CRC32Table = MakeCRC32Table();
static_assert(CRC16Table[1] == 0x8005);
static_assert(CRC32Table[1] == 0x04C11DB7);

}  // namespace

Word CRC16(const void* Data, Integer Size) {
  if (!Data || Size <= 0) return 0;
  const Byte* P = static_cast<const Byte*>(Data);
  Word R = 0;
  for (Integer i = 0; i < Size; ++i) R = Word((R << 8) ^ CRC16Table[Byte((R >> 8) ^ P[i])]);
  return R;
}

Cardinal CRC32(const void* Data, Integer Size) {
  if (!Data || Size <= 0) return 0;
  const Byte* P = static_cast<const Byte*>(Data);
  Cardinal R = 0;
  for (Integer i = 0; i < Size; ++i) R = (R << 8) ^ CRC32Table[Byte((R >> 24) ^ P[i])];
  return R;
}

// ===================================================================================================
// Base64
// ===================================================================================================

void BASE64EncodeData(const void* Data, Integer Size, Integer LineLength, std::string& Result) {
  Result.clear();
  if (Size <= 0 || !Data) return;
  const Byte* P = static_cast<const Byte*>(Data);
  std::string Plain;
  Plain.reserve((std::size_t(Size) + 2) / 3 * 4);
  Integer i = 0;
  for (; i + 2 < Size; i += 3) {
    uint32_t V = (uint32_t(P[i]) << 16) | (uint32_t(P[i + 1]) << 8) | P[i + 2];
    Plain += BASE64Alphabet[(V >> 18) & 63];
    Plain += BASE64Alphabet[(V >> 12) & 63];
    Plain += BASE64Alphabet[(V >> 6) & 63];
    Plain += BASE64Alphabet[V & 63];
  }
  if (Size - i == 2) {
    uint32_t V = (uint32_t(P[i]) << 16) | (uint32_t(P[i + 1]) << 8);
    Plain += BASE64Alphabet[(V >> 18) & 63];
    Plain += BASE64Alphabet[(V >> 12) & 63];
    Plain += BASE64Alphabet[(V >> 6) & 63];
    Plain += '=';
  } else if (Size - i == 1) {
    uint32_t V = uint32_t(P[i]) << 16;
    Plain += BASE64Alphabet[(V >> 18) & 63];
    Plain += BASE64Alphabet[(V >> 12) & 63];
    Plain += "==";
  }
  if (LineLength <= 0) {
    Result = std::move(Plain);
    return;
  }
  Result.reserve(Plain.size() + Plain.size() / std::size_t(LineLength) * 2);
  for (std::size_t Pos = 0; Pos < Plain.size(); Pos += std::size_t(LineLength)) {
    if (Pos) Result += "\r\n";
    Result.append(Plain, Pos, std::size_t(LineLength));
  }
}

std::string BASE64EncodeData(const void* Data, Integer Size, Integer LineLength) {
  std::string R;
  BASE64EncodeData(Data, Size, LineLength, R);
  return R;
}

// ===================================================================================================
// Integers
// ===================================================================================================

Cardinal DivMod(Cardinal Dividend, Cardinal Divisor, Cardinal& Remainder) {
  if (Divisor == 0) {
    Remainder = 0;
    return 0;
  }
  Remainder = Dividend % Divisor;
  return Dividend / Divisor;
}

Integer DivModInt(Cardinal Dividend, Integer Divisor, Integer& Remainder) {
  if (Divisor == 0) {
    Remainder = 0;
    return 0;
  }
  Int64 D = Int64(Dividend);
  Remainder = Integer(D % Divisor);
  return Integer(D / Divisor);
}

Integer Log2Int(Cardinal X) {
  if (X <= 1) return 0;
  return 31 - __builtin_clz(X);
}

Integer CeilLog2(Cardinal X) {
  if (X <= 1) return 0;
  return 32 - __builtin_clz(X - 1);
}

Word SwapBytes(Word V) { return __builtin_bswap16(V); }
Cardinal SwapBytes(Cardinal V) { return __builtin_bswap32(V); }
Int64 SwapBytes(Int64 V) { return Int64(__builtin_bswap64(uint64_t(V))); }
Integer SwapBytesInt(Integer V) { return Integer(__builtin_bswap32(uint32_t(V))); }

Integer HeapSortProgressSteps(Integer N) { return N >= 2 ? N + N / 2 - 1 : 0; }

// ===================================================================================================
// Sorts
// ===================================================================================================

namespace {

// Heap sort of A[0..N-1] over 1-based heap positions; Step is called after every sift.
template <class T, class Cmp, class StepFn>
void HeapSortRange(T* A, Int64 N, Cmp& C, StepFn&& Step) {
  auto Sift = [&](Int64 Root, Int64 Last) {  // 1-based positions
    while (true) {
      Int64 Child = Root * 2;
      if (Child > Last) break;
      if (Child < Last && C(A[Child - 1], A[Child]) < 0) ++Child;
      if (C(A[Root - 1], A[Child - 1]) >= 0) break;
      std::swap(A[Root - 1], A[Child - 1]);
      Root = Child;
    }
  };
  if (N < 2) return;
  for (Int64 i = N / 2; i >= 1; --i) {
    Sift(i, N);
    Step();
  }
  for (Int64 Last = N; Last >= 2; --Last) {
    std::swap(A[0], A[Last - 1]);
    Sift(1, Last - 1);
    Step();
  }
}

template <class T, class Cmp>
class TQuickSorter {
public:
  TQuickSorter(T* A, Int64 Len, Cmp& C, const TProgressEvent* P) : FA(A), FLen(Len), FC(C), FP(P) {}

  // False when the callback cancelled.
  bool Run(Int64 Lo, Int64 Hi, Integer Depth) {
    while (Lo < Hi) {
      if (Depth-- <= 0) {
        // Degenerate partitions: finish this range without deepening the stack.
        HeapSortRange(FA + Lo, Hi - Lo + 1, FC, [] {});
        return true;
      }
      Int64 I = Lo, J = Hi;
      T Pivot = FA[Lo + (Hi - Lo) / 2];
      do {
        // Bounds guard a comparison that is not consistent.
        while (I < Hi && FC(FA[I], Pivot) < 0) ++I;
        while (J > Lo && FC(FA[J], Pivot) > 0) --J;
        if (I <= J) {
          std::swap(FA[I], FA[J]);
          ++I;
          --J;
        }
      } while (I <= J);
      if (Lo < J && !Run(Lo, J, Depth)) return false;
      if (FP && *FP) {
        bool Cancel = false;
        (*FP)(FLen, J, Cancel);
        if (Cancel) return false;
      }
      Lo = I;
    }
    return true;
  }

private:
  T* FA;
  Int64 FLen;
  Cmp& FC;
  const TProgressEvent* FP;
};

template <class T, class Cmp>
void QuickSortImpl(T* A, Int64 N, Cmp C, const TProgressEvent* P) {
  if (N < 2 || !A) return;
  bool Report = P && *P;
  if (Report) {
    bool Cancel = false;
    (*P)(N, 0, Cancel);
    if (Cancel) return;
  }
  TQuickSorter<T, Cmp> S(A, N, C, P);
  if (!S.Run(0, N - 1, 2 * (64 - __builtin_clzll(uint64_t(N))) + 64)) return;
  if (Report) {
    bool Cancel = false;
    (*P)(N, N, Cancel);
  }
}

template <class T, class Cmp>
void HeapSortImpl(T* A, Int64 N, Cmp C, const TProgressEvent* P) {
  if (N < 2 || !A) return;
  if (P && *P) {
    Int64 Total = N + N / 2 - 1, Current = 0;
    bool Cancel = false;
    (*P)(Total, 0, Cancel);
    HeapSortRange(A, N, C, [&] {
      bool C2 = false;
      (*P)(Total, ++Current, C2);
    });
  } else {
    HeapSortRange(A, N, C, [] {});
  }
}

struct TCardinalCmp {
  Integer operator()(Cardinal A, Cardinal B) const { return A < B ? -1 : (A > B ? 1 : 0); }
};

struct TPointerCmp {
  const TOnCompareItems& F;
  Integer operator()(void* A, void* B) const { return F(A, B); }
};

}  // namespace

void QuickSort_CardinalArray(TCardinalArray& Array, const TProgressEvent& OnProgress) {
  QuickSortImpl(Array.data(), Int64(Array.size()), TCardinalCmp{}, &OnProgress);
}

void QuickSort_Cardinals(Cardinal* Data, Integer Count) { QuickSortImpl(Data, Count, TCardinalCmp{}, nullptr); }

void QuickSort_PointersArray(TPointersArray& Array, const TOnCompareItems& Compare, const TProgressEvent& OnProgress) {
  if (!Compare) return;
  QuickSortImpl(Array.data(), Int64(Array.size()), TPointerCmp{Compare}, &OnProgress);
}

void HeapSort_CardinalArray(TCardinalArray& Array, const TProgressEvent& OnProgress) {
  HeapSortImpl(Array.data(), Int64(Array.size()), TCardinalCmp{}, &OnProgress);
}

void HeapSort_PointersArray(TPointersArray& Array, const TOnCompareItems& Compare, const TProgressEvent& OnProgress) {
  if (!Compare) return;
  HeapSortImpl(Array.data(), Int64(Array.size()), TPointerCmp{Compare}, &OnProgress);
}

// Indexes of the searches are 32-bit.
static Integer CheckedLength(std::size_t N) { return N > std::size_t(INT32_MAX) ? INT32_MAX : Integer(N); }

bool BinarySearch_CardinalArray(const TCardinalArray& Array, Cardinal Value, Integer& Index) {
  Integer Lo = 0, Hi = CheckedLength(Array.size()) - 1;
  while (Lo <= Hi) {
    Integer Mid = Lo + (Hi - Lo) / 2;
    if (Array[Mid] < Value)
      Lo = Mid + 1;
    else if (Array[Mid] > Value)
      Hi = Mid - 1;
    else {
      Index = Mid;
      return true;
    }
  }
  Index = Lo;
  return false;
}

bool BinarySearch_PointersArray(const TPointersArray& Array, Integer Lo, Integer Hi, const TOnCompareItems& Compare,
                                Integer& Index, void* Item) {
  // Keep the range inside the array whatever the caller passes.
  Integer Last = CheckedLength(Array.size()) - 1;
  if (Lo < 0) Lo = 0;
  if (Hi > Last) Hi = Last;
  if (!Compare) {
    Index = Lo;
    return false;
  }
  while (Lo <= Hi) {
    Integer Mid = Lo + (Hi - Lo) / 2;
    Integer C = Compare(Item, Array[Mid]);
    if (C > 0)
      Lo = Mid + 1;
    else if (C < 0)
      Hi = Mid - 1;
    else {
      Index = Mid;
      return true;
    }
  }
  Index = Lo;
  return false;
}

bool BinarySearch_PointersArray(const TPointersArray& Array, void* Item, Integer& Index,
                                const TOnCompareItems& Compare) {
  return BinarySearch_PointersArray(Array, 0, CheckedLength(Array.size()) - 1, Compare, Index, Item);
}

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
int WideToPage(const char16_t* High, char16_t C) {
  if (C < 0x80) return int(C);
  for (int i = 0; i < 128; ++i)
    if (High[i] == C) return 0x80 + i;
  return -1;
}

int WideToPageBestFit(const char16_t* High, char16_t C) {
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

std::string GetAppVersion(const std::string& FileName) {
  std::string V;
  if (FileName.empty())
    V = KWModuleVersion;
  else
    V = ReadElfVersionSection(FileName);
  Integer A, B, C, D;
  if (!StrToVersion(V, A, B, C, D)) return "0.0.0.0";
  return std::to_string(A) + "." + std::to_string(B) + "." + std::to_string(C) + "." + std::to_string(D);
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

// ===================================================================================================
// Date-time conversions
// ===================================================================================================

namespace {

constexpr Int64 MSecsPerDay = 86400000;
constexpr Int64 DaysUnixToDelphi = 25569;      // 1899-12-30 .. 1970-01-01
constexpr Int64 DaysFileTimeToDelphi = 109205;  // 1601-01-01 .. 1899-12-30
constexpr Int64 SecsFileTimeToUnix = 11644473600LL;

// Days since 1970-01-01 of a proleptic Gregorian date.
Int64 DaysFromCivil(Int64 Y, Int64 M, Int64 D) {
  Y -= M <= 2;
  Int64 Era = (Y >= 0 ? Y : Y - 399) / 400;
  Int64 Yoe = Y - Era * 400;
  Int64 Doy = (153 * (M + (M > 2 ? -3 : 9)) + 2) / 5 + D - 1;
  Int64 Doe = Yoe * 365 + Yoe / 4 - Yoe / 100 + Doy;
  return Era * 146097 + Doe - 719468;
}

void CivilFromDays(Int64 Z, Int64& Y, Int64& M, Int64& D) {
  Z += 719468;
  Int64 Era = (Z >= 0 ? Z : Z - 146096) / 146097;
  Int64 Doe = Z - Era * 146097;
  Int64 Yoe = (Doe - Doe / 1460 + Doe / 36524 - Doe / 146096) / 365;
  Y = Yoe + Era * 400;
  Int64 Doy = Doe - (365 * Yoe + Yoe / 4 - Yoe / 100);
  Int64 Mp = (5 * Doy + 2) / 153;
  D = Doy - (153 * Mp + 2) / 5 + 1;
  M = Mp + (Mp < 10 ? 3 : -9);
  Y += M <= 2;
}

bool IsLeap(Int64 Y) { return (Y % 4 == 0 && Y % 100 != 0) || Y % 400 == 0; }

Integer DaysInMonth(Int64 Y, Int64 M) {
  static constexpr Integer Days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return M == 2 && IsLeap(Y) ? 29 : Days[M - 1];
}

// Linear milliseconds since 1899-12-30 and back (a date-time before that day counts its time backwards).
bool DateTimeToMs(TDateTime T, Int64& Ms) {
  if (!std::isfinite(T) || T < -693594.0 || T > 2958466.0) return false;
  double Days = std::trunc(T);
  Int64 TimeMs = std::llround(std::fabs(T - Days) * double(MSecsPerDay));
  if (TimeMs >= MSecsPerDay) TimeMs = MSecsPerDay - 1;
  // The time of day always runs forward from the day's midnight, also for days before 1899-12-30.
  Ms = Int64(Days) * MSecsPerDay + TimeMs;
  return true;
}

TDateTime MsToDateTime(Int64 Ms) {
  Int64 Days = Ms >= 0 ? Ms / MSecsPerDay : -((-Ms + MSecsPerDay - 1) / MSecsPerDay);
  Int64 TimeMs = Ms - Days * MSecsPerDay;
  double Frac = double(TimeMs) / double(MSecsPerDay);
  return Days >= 0 ? double(Days) + Frac : double(Days) - Frac;
}

// Date-time of a millisecond count since 1601-01-01, fields clamped.
TDateTime FileTimeMsToDateTime(uint64_t Ms) {
  uint64_t Days = Ms / uint64_t(MSecsPerDay);
  uint64_t TimeMs = Ms % uint64_t(MSecsPerDay);
  Int64 Y, M, D;
  CivilFromDays(Int64(Days) - DaysFileTimeToDelphi - DaysUnixToDelphi, Y, M, D);
  return EncodeDateTimeClamped(Integer(std::min<Int64>(Y, 100000)), Integer(M), Integer(D),
                               Integer(TimeMs / 3600000), Integer(TimeMs / 60000 % 60), Integer(TimeMs / 1000 % 60),
                               Integer(TimeMs % 1000));
}

// Offset of local time from UTC, in seconds, at a UTC instant.
Int64 LocalOffsetAtUtc(Int64 UnixSecs) {
  time_t T = time_t(UnixSecs);
  struct tm Tm {};
  if (!localtime_r(&T, &Tm)) return 0;
  return Tm.tm_gmtoff;
}

// Offset of local time from UTC, in seconds, for a local wall-clock time given as seconds as if it were UTC.
Int64 LocalOffsetAtLocal(Int64 LocalSecs) {
  Int64 Days = LocalSecs >= 0 ? LocalSecs / 86400 : -((-LocalSecs + 86399) / 86400);
  Int64 Rest = LocalSecs - Days * 86400;
  Int64 Y, M, D;
  CivilFromDays(Days, Y, M, D);
  struct tm Tm {};
  Tm.tm_year = int(Y - 1900);
  Tm.tm_mon = int(M - 1);
  Tm.tm_mday = int(D);
  Tm.tm_hour = int(Rest / 3600);
  Tm.tm_min = int(Rest / 60 % 60);
  Tm.tm_sec = int(Rest % 60);
  Tm.tm_isdst = -1;
  // On failure mktime leaves the zeroed offset in place.
  (void)mktime(&Tm);
  return Tm.tm_gmtoff;
}

Int64 FloorDiv(Int64 A, Int64 B) { return A >= 0 ? A / B : -((-A + B - 1) / B); }

}  // namespace

TDateTime EncodeDateTimeClamped(Integer Year, Integer Month, Integer Day, Integer Hour, Integer Minute,
                                Integer Second, Integer MilliSecond) {
  Year = std::clamp(Year, 1, 9999);
  Month = std::clamp(Month, 1, 12);
  Day = std::clamp(Day, 1, DaysInMonth(Year, Month));
  Hour = std::clamp(Hour, 0, 23);
  Minute = std::clamp(Minute, 0, 59);
  Second = std::clamp(Second, 0, 59);
  MilliSecond = std::clamp(MilliSecond, 0, 999);
  Int64 Days = DaysFromCivil(Year, Month, Day) + DaysUnixToDelphi;
  double Time = double(((Int64(Hour) * 60 + Minute) * 60 + Second) * 1000 + MilliSecond) / double(MSecsPerDay);
  return Days >= 0 ? double(Days) + Time : double(Days) - Time;
}

bool DecodeDateTimeFields(TDateTime T, Integer& Year, Integer& Month, Integer& Day, Integer& Hour, Integer& Minute,
                          Integer& Second, Integer& MilliSecond) {
  if (!std::isfinite(T) || T <= -693594.0 || T >= 2958466.0) return false;
  double DaysD = std::trunc(T);
  Int64 TimeMs = std::llround(std::fabs(T - DaysD) * double(MSecsPerDay));
  if (TimeMs >= MSecsPerDay) TimeMs = MSecsPerDay - 1;
  Int64 Y, M, D;
  CivilFromDays(Int64(DaysD) - DaysUnixToDelphi, Y, M, D);
  Year = Integer(Y);
  Month = Integer(M);
  Day = Integer(D);
  Hour = Integer(TimeMs / 3600000);
  Minute = Integer(TimeMs / 60000 % 60);
  Second = Integer(TimeMs / 1000 % 60);
  MilliSecond = Integer(TimeMs % 1000);
  return true;
}

TDateTime FileTimeToDateTimeChecked(const FILETIME& FT) {
  return FileTimeMsToDateTime(FileTimeToUInt64(FT) / 10000);
}

TDateTime GetLocalTimeFromUTCTime(const FILETIME& FT) {
  uint64_t Ms = FileTimeToUInt64(FT) / 10000;
  Int64 UnixSecs = Int64(Ms / 1000) - SecsFileTimeToUnix;
  Int64 OffMs = LocalOffsetAtUtc(UnixSecs) * 1000;
  if (OffMs < 0 && uint64_t(-OffMs) > Ms)
    Ms = 0;
  else if (OffMs > 0 && Ms > UINT64_MAX - uint64_t(OffMs))
    Ms = UINT64_MAX;
  else
    Ms = uint64_t(Int64(Ms) + OffMs);
  return FileTimeMsToDateTime(Ms);
}

TDateTime GetLocalTimeFromUTCTimeZeroAware(const FILETIME& FT) {
  if (FileTimeToUInt64(FT) == 0) return 0;
  return GetLocalTimeFromUTCTime(FT);
}

TDateTime LocalTimeFromUTCTime(TDateTime T) {
  if (T == 0) return 0;
  Int64 Ms;
  if (!DateTimeToMs(T, Ms)) return T;
  Int64 UnixSecs = FloorDiv(Ms, 1000) - DaysUnixToDelphi * 86400;
  return MsToDateTime(Ms + LocalOffsetAtUtc(UnixSecs) * 1000);
}

TDateTime UTCTimeFromLocalTime(TDateTime T) {
  if (T == 0) return 0;
  Int64 Ms;
  if (!DateTimeToMs(T, Ms)) return T;
  Int64 LocalSecs = FloorDiv(Ms, 1000) - DaysUnixToDelphi * 86400;
  return MsToDateTime(Ms - LocalOffsetAtLocal(LocalSecs) * 1000);
}

void DateTimeToUTCFileTime(FILETIME& FT, TDateTime T) {
  Int64 Ms;
  if (!DateTimeToMs(T, Ms)) {
    FT = FILETIME{0, 0};
    return;
  }
  Int64 LocalSecs = FloorDiv(Ms, 1000) - DaysUnixToDelphi * 86400;
  Int64 Utc = Ms - LocalOffsetAtLocal(LocalSecs) * 1000 + DaysFileTimeToDelphi * MSecsPerDay;
  FT = UInt64ToFileTime(Utc <= 0 ? 0 : uint64_t(Utc) * 10000);
}

// ===================================================================================================
// Wide paths
// ===================================================================================================

const char16_t* StrScanW(const char16_t* S, char16_t C) {
  if (!S) return nullptr;
  for (;; ++S) {
    if (*S == C) return S;
    if (*S == 0) return nullptr;
  }
}

Integer LastDelimiterW(const std::u16string& Delimiters, const std::u16string& S) {
  for (std::size_t i = S.size(); i > 0; --i) {
    char16_t C = S[i - 1];
    if (C != 0 && Delimiters.find(C) != std::u16string::npos) return Integer(i);
  }
  return 0;
}

std::u16string ChangeFileExtW(const std::u16string& Name, const std::u16string& Ext) {
  Integer I = LastDelimiterW(u".\\:", Name);
  if (I == 0 || Name[std::size_t(I - 1)] != u'.') I = Integer(Name.size()) + 1;
  return Name.substr(0, std::size_t(I - 1)) + Ext;
}

std::u16string ExtractFileExtW(const std::u16string& Name) {
  Integer I = LastDelimiterW(u".\\:", Name);
  if (I > 0 && Name[std::size_t(I - 1)] == u'.') return Name.substr(std::size_t(I - 1));
  return std::u16string();
}

std::u16string ExtractFilePathW(const std::u16string& Name) {
  return Name.substr(0, std::size_t(LastDelimiterW(u"\\:", Name)));
}

std::u16string IncludeTrailingBackslashW(const std::u16string& S) {
  if (S.empty() || S.back() == KWPathSeparator) return S;
  return S + KWPathSeparator;
}

std::u16string ExcludeTrailingBackslashW(const std::u16string& S) {
  if (S.size() < 2 || S.back() != KWPathSeparator) return S;
  char16_t Before = S[S.size() - 2];
  if (Before == u'.' || Before == u':') return S;
  return S.substr(0, S.size() - 1);
}

void ReduceRepeatsW(const std::u16string& Pattern, std::u16string& S) {
  if (Pattern.empty()) return;
  std::size_t Pos = 0;
  while ((Pos = S.find(Pattern, Pos)) != std::u16string::npos) S.erase(Pos, 1);
}

namespace {

// UTF-8 length of the unit at i (a surrogate pair counts once, on its first unit).
std::size_t Utf8UnitLength(const std::u16string& S, std::size_t i) {
  char16_t C = S[i];
  if (C < 0x80) return 1;
  if (C < 0x800) return 2;
  if (C >= 0xD800 && C <= 0xDBFF && i + 1 < S.size() && S[i + 1] >= 0xDC00 && S[i + 1] <= 0xDFFF) return 4;
  if (C >= 0xDC00 && C <= 0xDFFF && i > 0 && S[i - 1] >= 0xD800 && S[i - 1] <= 0xDBFF) return 0;
  return 3;
}

std::size_t Utf8Length(const std::u16string& S) {
  std::size_t N = 0;
  for (std::size_t i = 0; i < S.size(); ++i) N += Utf8UnitLength(S, i);
  return N;
}

// Longest prefix of S whose UTF-8 form fits in Budget bytes, never splitting a surrogate pair.
std::size_t PrefixFitting(const std::u16string& S, std::size_t Budget) {
  std::size_t Used = 0, i = 0;
  while (i < S.size()) {
    std::size_t L = Utf8UnitLength(S, i);
    std::size_t Units = L == 4 ? 2 : 1;
    if (Used + L > Budget) break;
    Used += L;
    i += Units;
  }
  return i;
}

void FixFinalUnit(std::u16string& Name) {
  if (!Name.empty() && (Name.back() == u' ' || Name.back() == u'.')) Name.back() = u'_';
}

bool IsDeviceName(const std::u16string& Stem) {
  static const char* const Names[] = {"CON",  "PRN",  "AUX",  "CLOCK$", "NUL",  "COM1", "COM2", "COM3",
                                      "COM4", "COM5", "COM6", "COM7",   "COM8", "COM9", "LPT1", "LPT2",
                                      "LPT3", "LPT4", "LPT5", "LPT6",   "LPT7", "LPT8", "LPT9"};
  if (Stem.size() < 3 || Stem.size() > 6) return false;
  for (const char* N : Names) {
    std::size_t L = std::strlen(N);
    if (L != Stem.size()) continue;
    bool Eq = true;
    for (std::size_t i = 0; i < L && Eq; ++i) {
      char16_t C = Stem[i];
      if (C >= u'a' && C <= u'z') C = char16_t(C - 32);
      Eq = C == char16_t(N[i]);
    }
    if (Eq) return true;
  }
  return false;
}

}  // namespace

void MakeValidFileNameW(std::u16string& Name) {
  for (auto& C : Name) {
    switch (C) {
      case u'"': case u'*': case u'/': case u':': case u'<': case u'>': case u'?': case u'\\': case u'|':
        C = u'_';
        break;
      default:
        if (C < 32 || C == 0x7F) C = u'_';
    }
  }
  if (Name.empty()) Name.assign(1, u'_');
  FixFinalUnit(Name);
  // The extension rule of the device names: the part before the last full stop.
  std::size_t Dot = Name.rfind(u'.');
  std::size_t StemLen = Dot == std::u16string::npos ? Name.size() : Dot;
  if (IsDeviceName(Name.substr(0, StemLen))) Name.insert(StemLen, 1, u'_');
  // Cut to what one host name holds, keeping a short extension.
  if (Utf8Length(Name) > MAX_HOST_NAME_BYTES) {
    std::u16string Ext;
    Dot = Name.rfind(u'.');
    if (Dot != std::u16string::npos && Dot > 0) {
      Ext = Name.substr(Dot);
      if (Utf8Length(Ext) > 32) Ext.clear();
    }
    std::u16string Stem = Ext.empty() ? Name : Name.substr(0, Dot);
    Stem.resize(PrefixFitting(Stem, MAX_HOST_NAME_BYTES - Utf8Length(Ext)));
    Name = Stem + Ext;
    FixFinalUnit(Name);
  }
}

std::string MakeValidHostFileName(const std::u16string& Name) {
  std::u16string N(Name);
  MakeValidFileNameW(N);
  return WideToUtf8(N);
}

bool IsSafeHostFileName(const std::string& Name) {
  return !Name.empty() && Name != "." && Name != ".." && Name.size() <= MAX_HOST_NAME_BYTES &&
         Name.find('/') == std::string::npos && Name.find('\0') == std::string::npos;
}

namespace {

bool StatW(const std::u16string& Name, struct stat& St) {
  std::string P = WideToUtf8(Name);
  if (P.empty() || P.find('\0') != std::string::npos) return false;
  return ::stat(P.c_str(), &St) == 0;
}

FILETIME TimespecToFileTime(const struct timespec& T) {
  Int64 Secs = Int64(T.tv_sec) + SecsFileTimeToUnix;
  if (Secs < 0) return FILETIME{0, 0};
  return UInt64ToFileTime(uint64_t(Secs) * 10000000ULL + uint64_t(T.tv_nsec) / 100);
}

}  // namespace

bool DirectoryExistsW(const std::u16string& Name) {
  struct stat St;
  return StatW(Name, St) && S_ISDIR(St.st_mode);
}

bool CreateDirW(const std::u16string& Name) {
  std::string P = WideToUtf8(Name);
  if (P.empty() || P.find('\0') != std::string::npos) return false;
  return ::mkdir(P.c_str(), 0777) == 0;
}

bool SetCurrentDirW(const std::u16string& Name) {
  std::string P = WideToUtf8(Name);
  if (P.empty() || P.find('\0') != std::string::npos) return false;
  return ::chdir(P.c_str()) == 0;
}

bool GetFileSizeAndTimeW(const std::u16string& Name, Int64& Size, FILETIME& Time) {
  Size = 0;
  Time = FILETIME{0, 0};
  std::string P = WideToUtf8(Name);
  if (P.empty() || P.find('\0') != std::string::npos) return false;
  int Fd = ::open(P.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (Fd < 0) return false;
  struct stat St;
  bool Ok = ::fstat(Fd, &St) == 0;
  ::close(Fd);
  if (Ok && S_ISDIR(St.st_mode)) return false;  // a folder is not a file
  if (Ok) {
    Size = St.st_size;
    Time = TimespecToFileTime(St.st_mtim);
  }
  return true;
}

bool GetFileSizeW(const std::u16string& Name, Int64& Size) {
  FILETIME T;
  return GetFileSizeAndTimeW(Name, Size, T);
}

bool FileExistsW(const std::u16string& Name) {
  Int64 S;
  return GetFileSizeW(Name, S);
}

Int64 GetFreeDiskSpace(const std::u16string& Path) {
  std::string P = WideToUtf8(Path);
  if (P.empty() || P.find('\0') != std::string::npos) return -1;
  struct statvfs Vfs;
  if (::statvfs(P.c_str(), &Vfs) != 0) return -1;
  return Int64(Vfs.f_bavail) * Int64(Vfs.f_frsize);
}

// ===================================================================================================
// Wildcard masks
// ===================================================================================================

namespace {

[[noreturn]] void InvalidMask(const std::u16string& Mask, std::size_t Pos1) {
  char Buf[64];
  std::snprintf(Buf, sizeof(Buf), "' is an invalid mask at (%d)", Integer(Pos1));
  throw EMaskException("'" + WideToUtf8(Mask) + Buf);
}

inline bool SetHas(const uint8_t* Set, char16_t C) { return (Set[C >> 3] >> (C & 7)) & 1; }

// Test of one state at a unit of the name (0 is the end of the name).
inline bool StateAccepts(const TMaskState& S, char16_t C) {
  switch (S.State) {
    case msLiteral: return S.Literal == C;
    case msAny: return C != 0;
    case msSet: return C != 0 && SetHas(S.CharSet.get(), C) != S.Negate;
  }
  return false;
}

}  // namespace

TWideStringMask::TWideStringMask(const std::u16string& MaskText) {
  // The mask is a zero-terminated text: an embedded zero ends it.
  const std::u16string Mask = MaskText.substr(0, MaskText.find(char16_t(0)));
  bool SkipTo = false;
  Integer Cards = 0;
  auto Add = [&](TMaskState&& S, std::size_t Pos1) {
    S.SkipTo = SkipTo;
    if (SkipTo) {
      if (Cards >= MaxCards) InvalidMask(Mask, Pos1);
      ++Cards;
    }
    if (Integer(FMask.size()) >= MaxStates) throw ERangeError("Range check error");
    FMask.push_back(std::move(S));
    SkipTo = false;
  };
  std::size_t i = 0, N = Mask.size();
  while (i < N) {
    char16_t C = Mask[i];
    std::size_t Pos1 = i + 1;
    if (C == u'*') {
      SkipTo = true;
      ++i;
    } else if (C == u'?') {
      // "*?" is taken as "*".
      if (!SkipTo) {
        TMaskState S;
        S.State = msAny;
        Add(std::move(S), Pos1);
      }
      ++i;
    } else if (C == u'[') {
      TMaskState S;
      S.State = msSet;
      S.CharSet = std::make_unique<uint8_t[]>(8192);  // zero-filled
      ++i;
      if (i < N && Mask[i] == u'!') {
        S.Negate = true;
        ++i;
      }
      bool HasPrev = false, Any = false;
      char16_t Prev = 0;
      while (i < N && Mask[i] != u']') {
        if (Mask[i] == u'-') {
          if (!HasPrev) InvalidMask(Mask, i + 1);
          ++i;
          if (i >= N) break;
          char16_t Y = Mask[i];
          for (uint32_t U = Prev; U <= Y; ++U) {
            S.CharSet[U >> 3] |= uint8_t(1u << (U & 7));
            Any = true;
          }
        } else {
          Prev = Mask[i];
          HasPrev = true;
          S.CharSet[Prev >> 3] |= uint8_t(1u << (Prev & 7));
          Any = true;
        }
        ++i;
      }
      if (i >= N || !Any) InvalidMask(Mask, i + 1);
      ++i;  // the closing bracket
      Add(std::move(S), Pos1);
    } else {
      TMaskState S;
      S.State = msLiteral;
      S.Literal = C;
      Add(std::move(S), Pos1);
      ++i;
    }
  }
  TMaskState End;
  End.State = msLiteral;
  End.Literal = 0;
  Add(std::move(End), N + 1);
}

bool TWideStringMask::Matches(const std::u16string& NameText) const {
  // Every segment between two "*" consumes a fixed number of units, so when a later "*" is reached the
  // earlier ones never need to be retried: one resume point is enough and matching stays linear per try.
  const char16_t* Name = NameText.c_str();
  const std::size_t NameLen = std::char_traits<char16_t>::length(Name);
  auto At = [&](std::size_t P) -> char16_t { return P < NameLen ? Name[P] : char16_t(0); };
  std::size_t Pos = 0, State = 0;
  bool HaveResume = false;
  std::size_t ResumePos = 0, ResumeState = 0;
  const std::size_t Count = FMask.size();
  while (true) {
    bool Ok = true;
    for (; State < Count; ++State) {
      const TMaskState& S = FMask[State];
      if (S.SkipTo) {
        while (At(Pos) != 0 && !StateAccepts(S, At(Pos))) ++Pos;
        if (At(Pos) != 0) {
          HaveResume = true;
          ResumePos = Pos + 1;
          ResumeState = State;
        } else {
          HaveResume = false;
        }
      }
      if (!StateAccepts(S, At(Pos))) {
        Ok = false;
        break;
      }
      ++Pos;
    }
    if (Ok) return true;
    if (!HaveResume) return false;
    Pos = ResumePos;
    State = ResumeState;
    HaveResume = false;
  }
}

PFilterMasks CreateFilterMasks(const std::u16string& List, bool MatchCase) {
  std::u16string S(List);
  ReduceRepeatsW(u"**", S);
  ReduceRepeatsW(u"::", S);
  if (!MatchCase) S = WideUpperCase(S);
  auto R = std::make_unique<TFilterMasks>();
  R->MatchCase = MatchCase;
  std::size_t Pos = 0;
  while (Pos < S.size()) {
    std::size_t Colon = S.find(u':', Pos);
    std::size_t End = Colon == std::u16string::npos ? S.size() : Colon;
    R->Masks.push_back(std::make_unique<TWideStringMask>(S.substr(Pos, End - Pos)));
    if (Colon == std::u16string::npos) break;
    Pos = Colon + 1;
  }
  return R.release();
}

bool MatchFilterMasks(PFilterMasks Masks, const std::u16string& Name) {
  if (!Masks || Masks->Masks.empty()) return false;
  const std::u16string N = Masks->MatchCase ? Name : WideUpperCase(Name);
  for (const auto& M : Masks->Masks)
    if (M->Matches(N)) return true;
  return false;
}

void FreeFilterMasks(PFilterMasks Masks) { delete Masks; }

// ===================================================================================================
// Queue
// ===================================================================================================

void TRecordsQueue::Put(void* Item) { FItems.push_back(Item); }

void* TRecordsQueue::Get() {
  if (FItems.empty()) return nullptr;
  void* R = FItems.front();
  FItems.pop_front();
  return R;
}

void* TRecordsQueue::GetLast() {
  if (FItems.empty()) return nullptr;
  void* R = FItems.back();
  FItems.pop_back();
  return R;
}

// ===================================================================================================
// Shared event
// ===================================================================================================

TSharedEvent::TSharedEvent(bool ManualReset, bool InitialState) : FManualReset(ManualReset), FSignalled(InitialState) {}

void TSharedEvent::SetEvent() {
  std::lock_guard<std::mutex> G(FLock);
  FSignalled = true;
  if (FManualReset)
    FCond.notify_all();
  else
    FCond.notify_one();
}

void TSharedEvent::ResetEvent() {
  std::lock_guard<std::mutex> G(FLock);
  FSignalled = false;
}

void TSharedEvent::PulseEvent() {
  std::lock_guard<std::mutex> G(FLock);
  if (FWaiters > 0) {
    ++FPulseGeneration;
    FPulseTokens = FManualReset ? FWaiters : 1;
    FCond.notify_all();
  }
  FSignalled = false;
}

bool TSharedEvent::WaitFor(Cardinal TimeoutMs) {
  std::unique_lock<std::mutex> L(FLock);
  auto Take = [&] {
    if (!FManualReset) FSignalled = false;
    return true;
  };
  if (FSignalled) return Take();
  if (TimeoutMs == 0) return false;
  const uint64_t MyGeneration = FPulseGeneration;
  auto Released = [&] { return FSignalled || (FPulseGeneration != MyGeneration && FPulseTokens > 0); };
  ++FWaiters;
  bool Got;
  if (TimeoutMs == WAIT_INFINITE) {
    FCond.wait(L, Released);
    Got = true;
  } else {
    Got = FCond.wait_for(L, std::chrono::milliseconds(TimeoutMs), Released);
  }
  --FWaiters;
  if (!Got) return false;
  if (FPulseGeneration != MyGeneration && FPulseTokens > 0) {
    --FPulseTokens;
    return true;
  }
  return Take();
}

PSharedEvent CreateSharedEvent(bool ManualReset, bool InitialState) {
  return std::make_shared<TSharedEvent>(ManualReset, InitialState);
}

// ===================================================================================================
// Records storage
// ===================================================================================================

struct TRecordsStorage::TRecordsHeap {
  std::unique_ptr<Byte[]> Data;
  Byte* DataEnd = nullptr;
  Integer Count = 0;
  bool HasFree = false;
  Byte* FirstFree = nullptr;
  TRecordsHeap* Next = nullptr;
  TRecordsHeap* Prev = nullptr;
  TRecordsHeap* NextFree = nullptr;  // chain of heaps with a free record
  TRecordsHeap* PrevFree = nullptr;
};

namespace {
inline Byte* LoadLink(const Byte* Rec) {
  Byte* P;
  std::memcpy(&P, Rec, sizeof(P));
  return P;
}
inline void StoreLink(Byte* Rec, Byte* P) { std::memcpy(Rec, &P, sizeof(P)); }
}  // namespace

TRecordsStorage::TRecordsStorage(Integer RecordsPerHeap, Integer RecordSize)
    : FRecordSize(std::max(RecordSize, 1)), FRecordsPerHeap(std::max(RecordsPerHeap, 1)) {
  // Records hold pointers on this platform: align them (and the free-list link) to the pointer size.
  constexpr Integer Align = Integer(sizeof(void*));
  if (FRecordSize > INT32_MAX - Align) throw ERangeError("Range check error");
  FAlignedSize = (FRecordSize + Align - 1) / Align * Align;
  FHeapSize = std::size_t(FAlignedSize) * std::size_t(FRecordsPerHeap);
}

TRecordsStorage::~TRecordsStorage() {
  while (FHeaps) {
    TRecordsHeap* N = FHeaps->Next;
    delete FHeaps;
    FHeaps = N;
  }
}

void TRecordsStorage::MoveToFront(TRecordsHeap* H) {
  if (FHeaps != H) {
    if (H->Prev) H->Prev->Next = H->Next;
    if (H->Next) H->Next->Prev = H->Prev;
    H->Prev = nullptr;
    H->Next = FHeaps;
    if (FHeaps) FHeaps->Prev = H;
    FHeaps = H;
  }
  if (H->HasFree && FFreeHeaps != H) {
    UnlinkFree(H);
    LinkFree(H);
  }
}

void TRecordsStorage::LinkFree(TRecordsHeap* H) {
  H->PrevFree = nullptr;
  H->NextFree = FFreeHeaps;
  if (FFreeHeaps) FFreeHeaps->PrevFree = H;
  FFreeHeaps = H;
}

void TRecordsStorage::UnlinkFree(TRecordsHeap* H) {
  if (H->PrevFree)
    H->PrevFree->NextFree = H->NextFree;
  else if (FFreeHeaps == H)
    FFreeHeaps = H->NextFree;
  if (H->NextFree) H->NextFree->PrevFree = H->PrevFree;
  H->NextFree = H->PrevFree = nullptr;
}

TRecordsStorage::TRecordsHeap* TRecordsStorage::NewHeap() {
  auto H = std::make_unique<TRecordsHeap>();
  H->Data.reset(new Byte[FHeapSize]);
  H->DataEnd = H->Data.get() + FHeapSize;
  // Chain every record into the free list, first record at the head.
  Byte* P = H->Data.get();
  for (Integer i = 0; i < FRecordsPerHeap; ++i, P += FAlignedSize)
    StoreLink(P, i + 1 < FRecordsPerHeap ? P + FAlignedSize : nullptr);
  H->FirstFree = H->Data.get();
  H->HasFree = true;
  TRecordsHeap* Raw = H.release();
  FHeapsByAddress[Raw->Data.get()] = Raw;
  Raw->Next = FHeaps;
  if (FHeaps) FHeaps->Prev = Raw;
  FHeaps = Raw;
  LinkFree(Raw);
  return Raw;
}

void TRecordsStorage::FreeHeap(TRecordsHeap* H) {
  if (H->HasFree) UnlinkFree(H);
  if (H->Prev) H->Prev->Next = H->Next;
  if (H->Next) H->Next->Prev = H->Prev;
  if (FHeaps == H) FHeaps = H->Next;
  FHeapsByAddress.erase(H->Data.get());
  delete H;
}

void* TRecordsStorage::Alloc() {
  TRecordsHeap* H = FFreeHeaps ? FFreeHeaps : NewHeap();
  Byte* Rec = H->FirstFree;
  H->FirstFree = LoadLink(Rec);
  if (!H->FirstFree) {
    H->HasFree = false;
    UnlinkFree(H);
  }
  ++H->Count;
  ++FAllocatedCount;
  std::memset(Rec, 0, std::size_t(FAlignedSize));
  MoveToFront(H);
  return Rec;
}

void TRecordsStorage::Delete(void* Record) {
  if (!Record || FHeapsByAddress.empty()) return;
  Byte* Rec = static_cast<Byte*>(Record);
  std::less<const Byte*> Less;
  TRecordsHeap* H = FHeaps;
  // The most recently used heap holds the record in the common case; otherwise look it up by address.
  if (Less(Rec, H->Data.get()) || !Less(Rec, H->DataEnd)) {
    auto It = FHeapsByAddress.upper_bound(Rec);
    if (It == FHeapsByAddress.begin()) return;
    --It;
    H = It->second;
    if (!Less(Rec, H->DataEnd)) return;
  }
  if (std::size_t(Rec - H->Data.get()) % std::size_t(FAlignedSize) != 0) return;  // not a record start
  StoreLink(Rec, H->FirstFree);
  H->FirstFree = Rec;
  if (!H->HasFree) {
    H->HasFree = true;
    LinkFree(H);
  }
  --H->Count;
  --FAllocatedCount;
  if (H->Count <= 0)
    FreeHeap(H);
  else
    MoveToFront(H);
}

// ===================================================================================================
// Wide-string storage
// ===================================================================================================

struct TWideStringStorage::TWSHeap {
  std::unique_ptr<Byte[]> Data;
  std::size_t Size = 0;
  Byte* DataEnd = nullptr;
  Byte* NextFree = nullptr;
  std::size_t AllocFree = 0;
  std::size_t DispFree = 0;
  TWSHeap* Prev = nullptr;
  TWSHeap* Next = nullptr;
};

TWideStringStorage::TWideStringStorage(Integer HeapSize) : FHeapSize(std::size_t(std::max(HeapSize, 64))) {}

TWideStringStorage::~TWideStringStorage() {
  while (FHeaps) {
    TWSHeap* N = FHeaps->Next;
    delete FHeaps;
    FHeaps = N;
  }
}

void TWideStringStorage::MoveToFront(TWSHeap* H) {
  if (FHeaps == H) return;
  if (H->Prev) H->Prev->Next = H->Next;
  if (H->Next) H->Next->Prev = H->Prev;
  H->Prev = nullptr;
  H->Next = FHeaps;
  if (FHeaps) FHeaps->Prev = H;
  FHeaps = H;
}

TWideStringStorage::TWSHeap* TWideStringStorage::NewHeap(std::size_t Size) {
  auto H = std::make_unique<TWSHeap>();
  H->Data.reset(new Byte[Size]);
  H->Size = Size;
  H->DataEnd = H->Data.get() + Size;
  H->NextFree = H->Data.get();
  H->AllocFree = Size;
  TWSHeap* Raw = H.release();
  FHeapsByAddress[Raw->Data.get()] = Raw;
  Raw->Next = FHeaps;
  if (FHeaps) FHeaps->Prev = Raw;
  FHeaps = Raw;
  return Raw;
}

void TWideStringStorage::FreeHeap(TWSHeap* H) {
  if (H->Prev) H->Prev->Next = H->Next;
  if (H->Next) H->Next->Prev = H->Prev;
  if (FHeaps == H) FHeaps = H->Next;
  FHeapsByAddress.erase(H->Data.get());
  delete H;
}

char16_t* TWideStringStorage::NewWideString(const std::u16string& S) { return NewWideString(S.data(), S.size()); }

char16_t* TWideStringStorage::NewWideString(const char16_t* S, std::size_t Length) {
  if (!S || Length == 0) return nullptr;
  if (Length > (UINT32_MAX - 6) / 2) throw ERangeError("Range check error");
  const std::size_t Need = 2 * Length + 6;
  TWSHeap* H = FHeaps;
  while (H && H->AllocFree < Need) H = H->Next;
  if (!H) H = NewHeap(std::max(Need, FHeapSize));
  Byte* P = H->NextFree;
  uint32_t SizeField = uint32_t(Need);
  std::memcpy(P, &SizeField, 4);
  std::memcpy(P + 4, S, 2 * Length);
  std::memset(P + 4 + 2 * Length, 0, 2);
  H->NextFree += Need;
  H->AllocFree -= Need;
  MoveToFront(H);
  return reinterpret_cast<char16_t*>(P + 4);
}

void TWideStringStorage::FreeWideString(const char16_t* P) {
  if (!P || FHeapsByAddress.empty()) return;
  const Byte* B = reinterpret_cast<const Byte*>(P);
  auto It = FHeapsByAddress.upper_bound(B);
  if (It == FHeapsByAddress.begin()) return;
  --It;
  TWSHeap* H = It->second;
  std::less<const Byte*> Less;
  // Strictly inside the used part, with room for the size field in front.
  if (!Less(H->Data.get() + 3, B) || !Less(B, H->NextFree)) return;
  uint32_t SizeField;
  std::memcpy(&SizeField, B - 4, 4);
  if (SizeField < 6 || SizeField > std::size_t(H->NextFree - (B - 4))) return;
  H->DispFree += SizeField;
  if (H->DispFree + H->AllocFree >= H->Size)
    FreeHeap(H);
  else
    MoveToFront(H);
}

}  // namespace kw
