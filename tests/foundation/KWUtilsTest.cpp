// Tests of the shared utilities: checksums, Base64, integers, sorts and searches, texts, date-times.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "engine/foundation/KWUtils.h"
#include "tests/common/Files.h"
#include "tests/common/Require.h"
#include "tests/common/Shell.h"

using namespace kw;

namespace {

// Bit-by-bit CRCs, most significant bit first, as an independent check of the tables.
uint16_t BitwiseCRC16(const std::vector<uint8_t>& D) {
  uint16_t R = 0;
  for (uint8_t B : D) {
    R ^= uint16_t(B) << 8;
    for (int k = 0; k < 8; ++k) R = (R & 0x8000) ? uint16_t((R << 1) ^ 0x8005) : uint16_t(R << 1);
  }
  return R;
}

uint32_t BitwiseCRC32(const std::vector<uint8_t>& D) {
  uint32_t R = 0;
  for (uint8_t B : D) {
    R ^= uint32_t(B) << 24;
    for (int k = 0; k < 8; ++k) R = (R & 0x80000000u) ? ((R << 1) ^ 0x04C11DB7u) : (R << 1);
  }
  return R;
}

using kwtest::ShellOut;

}  // namespace

TEST(KWUtilsChecksums, CheckValues) {
  struct Case {
    const char* Text;
    Word C16;
    Cardinal C32;
  } Cases[] = {
      {"123456789", 0xFEE8, 0x89A1897F},
      {"abc", 0xCADB, 0x2C17398C},
      {"", 0, 0},
  };
  for (const auto& C : Cases) {
    Integer Len = Integer(std::strlen(C.Text));
    EXPECT_EQ(CRC16(C.Text, Len), C.C16) << C.Text;
    EXPECT_EQ(CRC32(C.Text, Len), C.C32) << C.Text;
  }
  EXPECT_EQ(CRC16(nullptr, 10), 0);
  EXPECT_EQ(CRC32(nullptr, 10), 0u);
  EXPECT_EQ(CRC16("abc", -1), 0);
  EXPECT_EQ(CRC32("abc", -5), 0u);
}

TEST(KWUtilsChecksums, TablesAgreeWithBitwiseDefinition) {
  std::mt19937 Rng(7);
  for (int Len : {1, 2, 3, 17, 255, 4096}) {
    std::vector<uint8_t> D(static_cast<size_t>(Len));
    for (auto& B : D) B = uint8_t(Rng());
    EXPECT_EQ(CRC16(D.data(), Len), BitwiseCRC16(D)) << Len;
    EXPECT_EQ(CRC32(D.data(), Len), BitwiseCRC32(D)) << Len;
  }
}

// CRC32 takes eight bytes per step and long buffers in interleaved lanes: every length up to a few lane
// blocks, at every alignment, and a few long buffers must give what one bit at a time gives.
TEST(KWUtilsChecksums, CRC32AgreesWithBitwiseAtEveryLengthAndAlignment) {
  std::mt19937 Rng(19);
  std::vector<uint8_t> Pool(200000 + 16);
  for (auto& B : Pool) B = uint8_t(Rng());
  std::vector<size_t> Lengths;
  for (size_t Len = 0; Len <= 1600; ++Len) Lengths.push_back(Len);
  for (size_t Len : {4095, 4096, 4097, 65536 + 13, 200000}) Lengths.push_back(Len);
  for (size_t Len : Lengths) {
    for (size_t Offset = 0; Offset < (Len > 1600 ? 2 : 8); ++Offset) {
      const std::vector<uint8_t> D(Pool.begin() + std::ptrdiff_t(Offset), Pool.begin() + std::ptrdiff_t(Offset + Len));
      ASSERT_EQ(CRC32(Pool.data() + Offset, Integer(Len)), BitwiseCRC32(D)) << "length " << Len << " offset " << Offset;
    }
  }
}

// CRC32 is the POSIX cksum arithmetic without its final inversion and its length bytes: appending the
// length (low byte first, as few bytes as it needs) and inverting gives what the cksum tool prints.
TEST(KWUtilsChecksums, CRC32IsCksumWithoutLengthAndInversion) {
  kwtest::TempDir Dir;
  std::mt19937 Rng(23);
  for (size_t Len : {size_t(0), size_t(1), size_t(9), size_t(511), size_t(70001)}) {
    std::vector<uint8_t> D(Len);
    for (auto& B : D) B = uint8_t(Rng());
    const std::string Path = (Dir.Path() / ("crc-" + std::to_string(Len))).string();
    ASSERT_TRUE(kwtest::WriteFile(Path, D));
    int Status = -1;
    const std::string Out = ShellOut("cksum < " + kwtest::Quote(Path), &Status);
    ASSERT_EQ(Status, 0) << Out;
    std::vector<uint8_t> WithLength(D);
    for (size_t N = Len; N != 0; N >>= 8) WithLength.push_back(uint8_t(N));
    EXPECT_EQ(std::strtoul(Out.c_str(), nullptr, 10), ~CRC32(WithLength.data(), Integer(WithLength.size())))
        << "length " << Len;
  }
}

TEST(KWUtilsBase64, Table) {
  struct Case {
    std::string In;
    Integer LineLength;
    std::string Out;
  } Cases[] = {
      {"abc", 0, "YWJj"},     {"ab", 0, "YWI="},  {"a", 0, "YQ=="}, {"", 0, ""},
      {"abcdef", 4, "YWJj\r\nZGVm"}, {"abcd", 4, "YWJj\r\nZA=="}, {"user:pass", 0, "dXNlcjpwYXNz"},
  };
  for (const auto& C : Cases) {
    std::string R = "junk";
    BASE64EncodeData(C.In.data(), Integer(C.In.size()), C.LineLength, R);
    EXPECT_EQ(R, C.Out) << C.In;
  }
  EXPECT_EQ(BASE64EncodeData("abc", -1), "");
}

TEST(KWUtilsBase64, SameAsCoreutilsWithCrLfLines) {
  std::mt19937 Rng(11);
  std::vector<uint8_t> D(1000);
  for (auto& B : D) B = uint8_t(Rng());
  char Path[] = "/tmp/kwb64XXXXXX";
  int Fd = mkstemp(Path);
  ASSERT_GE(Fd, 0);
  ASSERT_EQ(write(Fd, D.data(), D.size()), ssize_t(D.size()));
  close(Fd);
  std::string Ref = ShellOut("base64 -w 76 " + kwtest::Quote(Path));
  unlink(Path);
  KW_REQUIRE_TOOLS("base64");
  ASSERT_FALSE(Ref.empty()) << "base64 printed nothing";
  while (!Ref.empty() && Ref.back() == '\n') Ref.pop_back();
  std::string Expected;
  for (char C : Ref) Expected += C == '\n' ? std::string("\r\n") : std::string(1, C);
  EXPECT_EQ(BASE64EncodeData(D.data(), Integer(D.size()), MAX_BASE64_LINE_LENGTH), Expected);
}

TEST(KWUtilsIntegers, Table) {
  struct L {
    Cardinal X;
    Integer Floor, Ceil;
  } Logs[] = {{0, 0, 0},  {1, 0, 0},   {2, 1, 1},           {3, 1, 2},           {4, 2, 2},
              {5, 2, 3},  {1023, 9, 10}, {1024, 10, 10},    {0x80000000u, 31, 31}, {0xFFFFFFFFu, 31, 32}};
  for (const auto& C : Logs) {
    EXPECT_EQ(Log2Int(C.X), C.Floor) << C.X;
    EXPECT_EQ(CeilLog2(C.X), C.Ceil) << C.X;
  }
  Cardinal R;
  EXPECT_EQ(DivMod(17, 5, R), 3u);
  EXPECT_EQ(R, 2u);
  EXPECT_EQ(DivMod(17, 0, R), 0u);  // no trap on a zero divisor
  EXPECT_EQ(R, 0u);
  Integer RI;
  EXPECT_EQ(DivModInt(0xFFFFFFF0u, 16, RI), Integer(0x0FFFFFFF));  // dividend is unsigned
  EXPECT_EQ(RI, 0);
  EXPECT_EQ(DivModInt(17, -5, RI), -3);
  EXPECT_EQ(RI, 2);

  EXPECT_EQ(SwapBytes(Word(0x1234)), 0x3412);
  EXPECT_EQ(SwapBytes(Cardinal(0x12345678)), 0x78563412u);
  EXPECT_EQ(SwapBytes(Int64(0x0102030405060708)), Int64(0x0807060504030201));
  EXPECT_EQ(SwapBytesInt(Integer(0x12345678)), Integer(0x78563412));

  for (auto [N, S] : std::vector<std::pair<Integer, Integer>>{{0, 0}, {1, 0}, {2, 2}, {3, 3}, {10, 14}})
    EXPECT_EQ(HeapSortProgressSteps(N), S) << N;

  EXPECT_EQ(IntToBin(5, 4), "0101");
  EXPECT_EQ(IntToBin(0xFF, 3), "111");
  EXPECT_EQ(IntToBin(5, 0), "");
  EXPECT_EQ(IntToBin(1, 34), std::string(33, '0') + "1");
  EXPECT_EQ(BoolToStr(true), "true");
  EXPECT_EQ(BoolToStr(false), "false");
}

TEST(KWUtilsTexts, FormatDriveSize) {
  std::string Old = std::setlocale(LC_NUMERIC, nullptr);
  std::setlocale(LC_NUMERIC, "C");
  struct Case {
    Int64 Size;
    const char* Text;
  } Cases[] = {
      {999999, "1000 Kb"},      {1500000000, "1.5 Gb"}, {123456789, "123.46 Mb"}, {0, "0 Kb"},
      {1000000, "1 Mb"},        {999999999, "1000 Mb"}, {1000000000, "1 Gb"},      {-500, "-0.5 Kb"},
      {-1, "0 Kb"},             {2048, "2.05 Kb"},      {8000000000000LL, "8000 Gb"},
  };
  for (const auto& C : Cases) EXPECT_EQ(FormatDriveSize(C.Size), C.Text) << C.Size;
  std::setlocale(LC_NUMERIC, Old.c_str());
}

TEST(KWUtilsTexts, FormatDriveSizeUsesLocaleSeparator) {
  // A German numeric locale compiled once into the fixture folder by the system's localedef.
  std::string LocDir = std::string(KW_FIXTURE_DIR) + "/locales";
  std::string Loc = LocDir + "/de_DE.UTF-8";
  struct stat St;
  std::string LocaleLog;
  if (stat((Loc + "/LC_NUMERIC").c_str(), &St) != 0)
    LocaleLog = ShellOut("mkdir -p '" + LocDir + "' && localedef -i de_DE -f UTF-8 '" + Loc + "' 2>&1");
  std::string OldLocPath = GetEnvironmentVariable("LOCPATH");
  setenv("LOCPATH", LocDir.c_str(), 1);
  std::string Old = std::setlocale(LC_NUMERIC, nullptr);
  bool Have = std::setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr;
  std::string A, B, C;
  if (Have) {
    A = FormatDriveSize(1500000000);
    B = FormatDriveSize(123456789);
    C = FormatDriveSize(2000000);
  }
  std::setlocale(LC_NUMERIC, Old.c_str());
  if (OldLocPath.empty())
    unsetenv("LOCPATH");
  else
    setenv("LOCPATH", OldLocPath.c_str(), 1);
  KW_REQUIRE(stat("/usr/share/i18n/locales/de_DE", &St) == 0 ? "" : "no de_DE locale source for localedef (locales)");
  ASSERT_TRUE(Have) << "localedef could not make de_DE.UTF-8: " << LocaleLog;
  EXPECT_EQ(A, "1,5 Gb");
  EXPECT_EQ(B, "123,46 Mb");
  EXPECT_EQ(C, "2 Mb");
}

TEST(KWUtilsTexts, SmallTexts) {
  EXPECT_EQ(TrimW(u"\t  ab c \r\n"), u"ab c");
  EXPECT_EQ(TrimW(u"   "), u"");

  char Buf[6];
  std::memset(Buf, 'x', sizeof(Buf));
  CopyStrToCharArray(Buf, 6, "ab");
  EXPECT_EQ(std::string(Buf, 6), std::string("ab\0\0\0\0", 6));
  CopyStrToCharArray(Buf, 4, "abcdef");  // no terminator when S fills the array
  EXPECT_EQ(std::string(Buf, 6), std::string("abcd\0\0", 6));

  // OEM upper case through code page 1252 into code page 437.
  EXPECT_EQ(WideCharToOemUpper(u'a'), 'A');
  EXPECT_EQ(WideCharToOemUpper(u'1'), '1');
  EXPECT_EQ(WideCharToOemUpper(u'\u00E9'), 0x90);  // e acute -> E acute
  EXPECT_EQ(WideCharToOemUpper(u'\u00E4'), 0x8E);  // a umlaut -> A umlaut
  EXPECT_EQ(WideCharToOemUpper(u'\u00C0'), 'A');   // A grave has no 437 form: best fit
  EXPECT_EQ(WideCharToOemUpper(u'\u4E00'), 0);     // no 8-bit form
  EXPECT_EQ(OemToAnsiStr("A\x82\x81z"), "A\xE9\xFCz");
  EXPECT_EQ(OemToAnsiStr("\xB3").size(), 1u);

  TGUID A{0x01020304, 0x0506, 0x0708, {9, 10, 11, 12, 13, 14, 15, 16}};
  TGUID B = A;
  EXPECT_TRUE(SameGUID(A, B));
  B.D4[7] ^= 0xFF;
  EXPECT_FALSE(SameGUID(A, B));
  TGUID X;
  XorGUID(A, B, X);
  TGUID Expected{0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0xFF}};
  EXPECT_TRUE(SameGUID(X, Expected));
}

TEST(KWUtilsTexts, Utf8AndUpperCase) {
  std::u16string W = u"a\u00E9\u4E2D\U0001F600";
  std::string U = WideToUtf8(W);
  EXPECT_EQ(U, "a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80");
  EXPECT_EQ(Utf8ToWide(U), W);
  EXPECT_EQ(WideToUtf8(std::u16string(1, char16_t(0xD800))), "\xEF\xBF\xBD");
  EXPECT_EQ(Utf8ToWide("\xC0\xAF"), u"\uFFFD\uFFFD");  // overlong "/" is not a slash
  EXPECT_EQ(Utf8ToWide("a\xFF"), u"a\uFFFD");
  EXPECT_EQ(WideUpperCase(u"photo.jpg \u00E9\u03B1"), u"PHOTO.JPG \u00C9\u0391");
}

TEST(KWUtilsTexts, Utf8PrefixStopsAtTheFirstIllFormedSequence) {
  struct Case {
    std::string In;
    Byte StopBelow;
    std::u16string Out;
    bool Complete;
  } Cases[] = {
      {"a\xC3\xA9\xF0\x9F\x98\x80", 0, u"a\u00E9\U0001F600", true},
      {"ab\xC0\xAF", 0, u"ab", false},              // overlong
      {"ab\xED\xA0\x80", 0, u"ab", false},         // surrogate
      {"ab\xF4\x90\x80\x80", 0, u"ab", false},    // past the last plane
      {"ab\xE4\xB8", 0, u"ab", false},              // cut
      {"ab\x01" "cd", 32, u"ab", false},             // control byte
      {"ab\x01" "cd", 0, u"ab\x01" "cd", true},
      {"", 0, u"", true},
  };
  for (const Case& C : Cases) {
    bool Complete = !C.Complete;
    EXPECT_EQ(Utf8PrefixToWide(reinterpret_cast<const Byte*>(C.In.data()), C.In.size(), Complete, C.StopBelow), C.Out)
        << C.In;
    EXPECT_EQ(Complete, C.Complete) << C.In;
  }
}

TEST(KWUtilsTexts, Versions) {
  struct Case {
    const char* Text;
    bool Ok;
    Integer V[4];
  } Cases[] = {
      {"1.2.3", true, {1, 2, 3, 0}},       {"1.2.3.4\r\nrest", true, {1, 2, 3, 4}},
      {" 5 . 0 .12 . 7 ", true, {5, 0, 12, 7}}, {"1.2", false, {}},
      {"1.a.3", false, {}},                {"", false, {}},
      {"1.2.3.4.5", false, {}},            {"1..3", false, {}},
  };
  for (const auto& C : Cases) {
    Integer A = -1, B = -1, Cc = -1, D = -1;
    EXPECT_EQ(StrToVersion(C.Text, A, B, Cc, D), C.Ok) << C.Text;
    if (C.Ok) {
      EXPECT_EQ(A, C.V[0]);
      EXPECT_EQ(B, C.V[1]);
      EXPECT_EQ(Cc, C.V[2]);
      EXPECT_EQ(D, C.V[3]);
    }
  }
  std::string Own = GetAppVersion();
  Integer A, B, Cc, D;
  EXPECT_TRUE(StrToVersion(Own, A, B, Cc, D)) << Own;
  std::string Me = GetThisModuleFileName();
  ASSERT_FALSE(Me.empty());
  EXPECT_EQ(Me[0], '/');
  struct stat St;
  EXPECT_EQ(stat(Me.c_str(), &St), 0);
  // The module's file carries the same version in its ELF section.
  EXPECT_EQ(GetAppVersion(Me), Own);
  EXPECT_EQ(GetAppVersion("/bin/sh"), "0.0.0.0");
  EXPECT_EQ(GetAppVersion("/nonexistent/file"), "0.0.0.0");
  // A file without the section carries no version at all.
  EXPECT_EQ(GetFileVersion(Me), Own);
  EXPECT_EQ(GetFileVersion("/bin/sh"), "");
  EXPECT_EQ(GetFileVersion("/nonexistent/file"), "");

  setenv("KW_UTILS_TEST_VAR", "value", 1);
  EXPECT_EQ(GetEnvironmentVariable("KW_UTILS_TEST_VAR"), "value");
  unsetenv("KW_UTILS_TEST_VAR");
  EXPECT_EQ(GetEnvironmentVariable("KW_UTILS_TEST_VAR"), "");
}

// ---------------------------------------------------------------------------------------------------
// Sorts and searches
// ---------------------------------------------------------------------------------------------------

namespace {

std::vector<TCardinalArray> SortInputs() {
  std::mt19937 Rng(3);
  std::vector<TCardinalArray> R = {{}, {5}, {2, 1}, {1, 2}, {7, 7, 7, 7}, {3, 0xFFFFFFFFu, 0, 0x80000000u, 1}};
  TCardinalArray Rand(5000), Dups(5000), Asc(3000), Desc(3000), Organ(4000);
  for (auto& V : Rand) V = Rng();
  for (auto& V : Dups) V = Rng() % 5;
  for (size_t i = 0; i < Asc.size(); ++i) Asc[i] = Cardinal(i);
  for (size_t i = 0; i < Desc.size(); ++i) Desc[i] = Cardinal(Desc.size() - i);
  for (size_t i = 0; i < Organ.size(); ++i) Organ[i] = Cardinal(i < 2000 ? i : 4000 - i);
  for (auto* A : {&Rand, &Dups, &Asc, &Desc, &Organ}) R.push_back(*A);
  return R;
}

Integer CmpPtrValue(void* A, void* B) {
  auto X = reinterpret_cast<uintptr_t>(A), Y = reinterpret_cast<uintptr_t>(B);
  return X < Y ? -1 : (X > Y ? 1 : 0);
}

TPointersArray ToPointers(const TCardinalArray& A) {
  TPointersArray P;
  for (Cardinal V : A) P.push_back(reinterpret_cast<void*>(uintptr_t(V)));
  return P;
}

}  // namespace

TEST(KWUtilsSorts, AllSortsAgreeWithStdSort) {
  for (const auto& In : SortInputs()) {
    TCardinalArray Expected = In;
    std::sort(Expected.begin(), Expected.end());
    TPointersArray ExpectedP = ToPointers(Expected);

    TCardinalArray A = In;
    QuickSort_CardinalArray(A);
    EXPECT_EQ(A, Expected) << "quick " << In.size();
    A = In;
    QuickSort_Cardinals(A.data(), Integer(A.size()));
    EXPECT_EQ(A, Expected) << "plain " << In.size();
    A = In;
    HeapSort_CardinalArray(A);
    EXPECT_EQ(A, Expected) << "heap " << In.size();
    TPointersArray P = ToPointers(In);
    QuickSort_PointersArray(P, CmpPtrValue);
    EXPECT_EQ(P, ExpectedP) << "quick pointers " << In.size();
    P = ToPointers(In);
    HeapSort_PointersArray(P, CmpPtrValue);
    EXPECT_EQ(P, ExpectedP) << "heap pointers " << In.size();
  }
}

TEST(KWUtilsSorts, QuickSortProgressAndCancel) {
  TCardinalArray In = SortInputs()[6];  // 5000 random values
  // Cancel on the first call: nothing changes.
  TCardinalArray A = In;
  int Calls = 0;
  QuickSort_CardinalArray(A, [&](Int64 Total, Int64 Current, bool& Cancel) {
    ++Calls;
    EXPECT_EQ(Total, 5000);
    EXPECT_EQ(Current, 0);
    Cancel = true;
  });
  EXPECT_EQ(Calls, 1);
  EXPECT_EQ(A, In);

  // Cancel on the second call: stops with a permutation that is not yet sorted.
  A = In;
  Calls = 0;
  QuickSort_CardinalArray(A, [&](Int64, Int64, bool& Cancel) { Cancel = ++Calls == 2; });
  EXPECT_EQ(Calls, 2);
  EXPECT_FALSE(std::is_sorted(A.begin(), A.end()));
  TCardinalArray S1 = A, S2 = In;
  std::sort(S1.begin(), S1.end());
  std::sort(S2.begin(), S2.end());
  EXPECT_EQ(S1, S2);

  // Full run: first (N, 0), last (N, N), positions within the array.
  A = In;
  std::vector<std::pair<Int64, Int64>> Seen;
  TPointersArray Empty;
  QuickSort_PointersArray(Empty, CmpPtrValue, [&](Int64, Int64, bool&) { ADD_FAILURE() << "empty reported"; });
  TPointersArray P = ToPointers(In);
  QuickSort_PointersArray(P, CmpPtrValue, [&](Int64 T, Int64 C, bool&) { Seen.emplace_back(T, C); });
  ASSERT_GE(Seen.size(), 2u);
  EXPECT_EQ(Seen.front(), std::make_pair(Int64(5000), Int64(0)));
  EXPECT_EQ(Seen.back(), std::make_pair(Int64(5000), Int64(5000)));
  for (auto& [T, C] : Seen) EXPECT_TRUE(C >= -1 && C <= T);
  EXPECT_TRUE(std::is_sorted(P.begin(), P.end(), [](void* X, void* Y) { return CmpPtrValue(X, Y) < 0; }));
}

TEST(KWUtilsSorts, HeapSortProgressIgnoresCancel) {
  TCardinalArray A = SortInputs()[6];
  Int64 Steps = HeapSortProgressSteps(Integer(A.size()));
  Int64 Calls = 0, Last = -1;
  HeapSort_CardinalArray(A, [&](Int64 Total, Int64 Current, bool& Cancel) {
    EXPECT_EQ(Total, Steps);
    EXPECT_EQ(Current, Calls);
    ++Calls;
    Last = Current;
    Cancel = true;
  });
  EXPECT_EQ(Calls, Steps + 1);
  EXPECT_EQ(Last, Steps);
  EXPECT_TRUE(std::is_sorted(A.begin(), A.end()));
}

TEST(KWUtilsSorts, InconsistentComparisonStaysInBounds) {
  // A comparison that answers at random must neither crash nor lose elements.
  std::mt19937 Rng(5);
  TCardinalArray In(2000);
  for (size_t i = 0; i < In.size(); ++i) In[i] = Cardinal(i);
  TPointersArray P = ToPointers(In);
  TOnCompareItems Random = [&](void*, void*) { return Integer(Rng() % 3) - 1; };
  QuickSort_PointersArray(P, Random);
  HeapSort_PointersArray(P, Random);
  std::sort(P.begin(), P.end());
  EXPECT_EQ(P, ToPointers(In));
}

TEST(KWUtilsSearch, BinarySearches) {
  TCardinalArray A = {10, 20, 30};
  struct Case {
    Cardinal Value;
    bool Found;
    Integer Index;
  } Cases[] = {{20, true, 1}, {25, false, 2}, {5, false, 0}, {35, false, 3}, {10, true, 0}, {30, true, 2}};
  TPointersArray P = ToPointers(A);
  for (const auto& C : Cases) {
    Integer I = -7;
    EXPECT_EQ(BinarySearch_CardinalArray(A, C.Value, I), C.Found) << C.Value;
    EXPECT_EQ(I, C.Index) << C.Value;
    I = -7;
    EXPECT_EQ(BinarySearch_PointersArray(P, reinterpret_cast<void*>(uintptr_t(C.Value)), I, CmpPtrValue), C.Found);
    EXPECT_EQ(I, C.Index) << C.Value;
  }
  Integer I = -7;
  EXPECT_FALSE(BinarySearch_CardinalArray(TCardinalArray(), 1, I));
  EXPECT_EQ(I, 0);
  // Range form: only 1..2 is searched; Hi < Lo answers Lo.
  EXPECT_FALSE(BinarySearch_PointersArray(P, 1, 2, CmpPtrValue, I, reinterpret_cast<void*>(uintptr_t(10))));
  EXPECT_EQ(I, 1);
  EXPECT_FALSE(BinarySearch_PointersArray(P, 2, 1, CmpPtrValue, I, reinterpret_cast<void*>(uintptr_t(20))));
  EXPECT_EQ(I, 2);
  EXPECT_TRUE(BinarySearch_PointersArray(P, 1, 2, CmpPtrValue, I, reinterpret_cast<void*>(uintptr_t(30))));
  EXPECT_EQ(I, 2);
}

// ---------------------------------------------------------------------------------------------------
// Date-times
// ---------------------------------------------------------------------------------------------------

namespace {

class ScopedTZ {
public:
  explicit ScopedTZ(const char* Tz) {
    const char* Old = getenv("TZ");
    FHad = Old != nullptr;
    if (Old) FOld = Old;
    setenv("TZ", Tz, 1);
    tzset();
  }
  ~ScopedTZ() {
    if (FHad)
      setenv("TZ", FOld.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

private:
  bool FHad;
  std::string FOld;
};

FILETIME FromUnix(int64_t Secs) { return UInt64ToFileTime(uint64_t(Secs + 11644473600LL) * 10000000ULL); }

TDateTime DT(Integer Y, Integer Mo, Integer D, Integer H = 0, Integer Mi = 0, Integer S = 0, Integer Ms = 0) {
  return EncodeDateTimeClamped(Y, Mo, D, H, Mi, S, Ms);
}

}  // namespace

TEST(KWUtilsDates, EncodingAndClamping) {
  EXPECT_EQ(DT(1899, 12, 30), 0.0);
  EXPECT_EQ(DT(1900, 1, 1), 2.0);
  EXPECT_EQ(DT(1899, 12, 29, 6), -1.25);  // days before the epoch keep a forward time of day
  EXPECT_EQ(DT(2000, 1, 1, 12), 36526.5);
  struct Case {
    Integer In[7];
    Integer Out[7];
  } Cases[] = {
      {{2021, 4, 31, 10, 0, 0, 0}, {2021, 4, 30, 10, 0, 0, 0}},
      {{0, 0, 0, 25, 61, 60, 1000}, {1, 1, 1, 23, 59, 59, 999}},
      {{2023, 2, 29, 0, 0, 0, 0}, {2023, 2, 28, 0, 0, 0, 0}},
      {{2024, 2, 30, 0, 0, 0, 0}, {2024, 2, 29, 0, 0, 0, 0}},
      {{12000, 13, 40, 0, 0, 0, 0}, {9999, 12, 31, 0, 0, 0, 0}},
  };
  for (const auto& C : Cases) {
    TDateTime T = DT(C.In[0], C.In[1], C.In[2], C.In[3], C.In[4], C.In[5], C.In[6]);
    Integer F[7];
    ASSERT_TRUE(DecodeDateTimeFields(T, F[0], F[1], F[2], F[3], F[4], F[5], F[6]));
    for (int i = 0; i < 7; ++i) EXPECT_EQ(F[i], C.Out[i]) << "field " << i << " of year " << C.In[0];
  }
}

TEST(KWUtilsDates, FileTimes) {
  ScopedTZ Tz("CET-1CEST,M3.5.0,M10.5.0/3");
  // 2020-07-01 12:00:00 UTC (summer, +2) and 2020-01-15 08:30:00 UTC (winter, +1).
  FILETIME Summer = FromUnix(1593604800), Winter = FromUnix(1579077000);
  EXPECT_EQ(FileTimeToDateTimeChecked(Summer), DT(2020, 7, 1, 12));
  EXPECT_EQ(GetLocalTimeFromUTCTime(Summer), DT(2020, 7, 1, 14));
  EXPECT_EQ(GetLocalTimeFromUTCTime(Winter), DT(2020, 1, 15, 9, 30));
  EXPECT_EQ(GetLocalTimeFromUTCTimeZeroAware(FILETIME{0, 0}), 0.0);
  EXPECT_EQ(GetLocalTimeFromUTCTimeZeroAware(Summer), DT(2020, 7, 1, 14));
  EXPECT_EQ(FileTimeToDateTimeChecked(FILETIME{0, 0}), DT(1601, 1, 1));
  // Milliseconds survive; 100 ns units below them are dropped.
  FILETIME Frac = UInt64ToFileTime(FileTimeToUInt64(Summer) + 1234567);
  EXPECT_EQ(FileTimeToDateTimeChecked(Frac), DT(2020, 7, 1, 12, 0, 0, 123));
  // Anything a damaged disk holds still gives a valid date-time.
  for (uint64_t V : {0xFFFFFFFFFFFFFFFFULL, 0x8000000000000000ULL, 0x7FFFFFFFFFFFFFFFULL}) {
    Integer F[7];
    EXPECT_TRUE(DecodeDateTimeFields(GetLocalTimeFromUTCTime(UInt64ToFileTime(V)), F[0], F[1], F[2], F[3], F[4],
                                     F[5], F[6]));
    EXPECT_EQ(F[0], 9999);
  }
  FILETIME Back;
  DateTimeToUTCFileTime(Back, DT(2020, 7, 1, 14));
  EXPECT_EQ(Back, Summer);
  DateTimeToUTCFileTime(Back, DT(2020, 1, 15, 9, 30));
  EXPECT_EQ(Back, Winter);
}

TEST(KWUtilsDates, LocalAndUtcDateTimes) {
  ScopedTZ Tz("CET-1CEST,M3.5.0,M10.5.0/3");
  EXPECT_EQ(LocalTimeFromUTCTime(0), 0.0);
  EXPECT_EQ(UTCTimeFromLocalTime(0), 0.0);
  struct Case {
    TDateTime Utc, Local;
  } Cases[] = {
      {DT(2020, 7, 1, 12), DT(2020, 7, 1, 14)},
      {DT(2020, 1, 15, 23, 30), DT(2020, 1, 16, 0, 30)},
      {DT(1850, 1, 1, 12), DT(1850, 1, 1, 13)},  // before 1899-12-30
  };
  for (const auto& C : Cases) {
    EXPECT_NEAR(LocalTimeFromUTCTime(C.Utc), C.Local, 1e-9);
    EXPECT_NEAR(UTCTimeFromLocalTime(C.Local), C.Utc, 1e-9);
  }
}
