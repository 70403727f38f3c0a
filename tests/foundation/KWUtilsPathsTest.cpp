// Tests of the wide-path helpers, file-name cleaning, masks, queue, shared event and pooled storages.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/foundation/KWUtils.h"
#include "tests/common/Files.h"
#include "tests/common/Resident.h"

using namespace kw;

namespace {

std::u16string W(const std::string& S) { return Utf8ToWide(S); }

// A scratch folder as a plain path text, removed with its contents.
class TempDir {
public:
  const std::string& Path() const { return FPath; }

private:
  // Must stay declared before FPath: members are initialised in declaration order, and FPath takes
  // its text from this one. Its destructor removes the folder.
  kwtest::TempDir FDir{"kwutils"};
  std::string FPath = FDir.Path().string();
};

// Returns plain entry names, hidden ones included, in whatever order the system gives them. A
// folder that cannot be opened yields an empty list, so compare with a known entry rather than
// with nothing.
std::vector<std::string> ListDir(const std::string& Dir) {
  std::vector<std::string> R;
  DIR* D = opendir(Dir.c_str());
  if (!D) return R;
  while (dirent* E = readdir(D))
    if (std::strcmp(E->d_name, ".") && std::strcmp(E->d_name, "..")) R.push_back(E->d_name);
  closedir(D);
  return R;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Wide paths
// ---------------------------------------------------------------------------------------------------

TEST(KWUtilsPaths, BackslashHelpers) {
  // A backslash is kept when removing it would change the meaning: "C:\" is a root while "C:" is
  // not, and "\" would become empty. In the other direction an empty text stays empty, since
  // adding a backslash would turn it into a root.
  struct Case {
    const char16_t* In;
    const char16_t* Excluded;
    const char16_t* Included;
  } Cases[] = {
      {u"C:\\", u"C:\\", u"C:\\"},          {u"..\\", u"..\\", u"..\\"},  {u"C:\\a\\", u"C:\\a", u"C:\\a\\"},
      {u"\\", u"\\", u"\\"},                {u"", u"", u""},              {u"dir", u"dir", u"dir\\"},
  };
  for (const auto& C : Cases) {
    EXPECT_EQ(ExcludeTrailingBackslashW(C.In), C.Excluded);
    EXPECT_EQ(IncludeTrailingBackslashW(C.In), C.Included);
  }
}

TEST(KWUtilsPaths, ExtensionsAndFolders) {
  // Only a dot after the last backslash or colon starts an extension, so "a.b\c" has none and gets
  // ".new" appended. A colon ends the path part just as a backslash does: "C:name" splits into
  // "C:" and "name".
  struct Case {
    const char16_t* Name;
    const char16_t* Ext;
    const char16_t* Path;
    const char16_t* Changed;  // extension replaced by ".new"
  } Cases[] = {
      {u"a.b\\c", u"", u"a.b\\", u"a.b\\c.new"},
      {u"a.txt", u".txt", u"", u"a.new"},
      {u"C:\\x\\photo.tar.gz", u".gz", u"C:\\x\\", u"C:\\x\\photo.tar.new"},
      {u"C:name", u"", u"C:", u"C:name.new"},
      {u"C:.hidden", u".hidden", u"C:", u"C:.new"},
      {u"noext", u"", u"", u"noext.new"},
  };
  for (const auto& C : Cases) {
    EXPECT_EQ(ExtractFileExtW(C.Name), C.Ext);
    EXPECT_EQ(ExtractFilePathW(C.Name), C.Path);
    EXPECT_EQ(ChangeFileExtW(C.Name, u".new"), C.Changed);
  }
  EXPECT_EQ(ChangeFileExtW(u"a.txt", u""), u"a");
  // Positions count from 1, leaving 0 for "not found". In "C:\a\b" the last delimiter is the fifth
  // character.
  EXPECT_EQ(LastDelimiterW(u"\\:", u"C:\\a\\b"), 5);
  EXPECT_EQ(LastDelimiterW(u"\\", u"abc"), 0);
  // A zero character in the delimiter list matches nothing, even though the searched text contains
  // one.
  EXPECT_EQ(LastDelimiterW(std::u16string(1, char16_t(0)), std::u16string(u"a\0b", 3)), 0);

  const char16_t* S = u"abc";
  EXPECT_EQ(StrScanW(S, u'b'), S + 1);
  // Searching for zero finds the terminator, so the result points just past the last letter and is
  // not null.
  EXPECT_EQ(StrScanW(S, 0), S + 3);
  EXPECT_EQ(StrScanW(S, u'z'), nullptr);

  std::u16string R = u"a***b**c";
  // The first argument is the doubled form, and the replacement goes on until no pair is left.
  // Three stars become two and then one; a single pass over separate pairs would leave "**".
  ReduceRepeatsW(u"**", R);
  EXPECT_EQ(R, u"a*b*c");
  R = u"::x:::y:";
  ReduceRepeatsW(u"::", R);
  EXPECT_EQ(R, u":x:y:");
}

TEST(KWUtilsPaths, MakeValidFileNameTable) {
  struct Case {
    // Device names get an underscore before the extension, because Windows reserves them even with
    // one: "CON.txt" becomes "CON_.txt". "COM10" is no device name and stays. A final dot becomes
    // an underscore, which also turns ".." into "._".
    std::u16string In;
    std::u16string Out;
  } Cases[] = {
      {u"a<b>.", u"a_b__"},
      {u"PRN", u"PRN_"},
      {u"CON.txt", u"CON_.txt"},
      {u"nul", u"nul_"},
      {u"clock$.x", u"clock$_.x"},
      {u"COM10", u"COM10"},
      {u"lpt9.a.b", u"lpt9.a.b"},
      {u"a\"b*c/d\\e|f?g", u"a_b_c_d_e_f_g"},
      // Colons and control units would make streams, drive-relative paths or broken names.
      {u"a:b", u"a_b"},
      {u"C:x", u"C_x"},
      {u"tab\there\n", u"tab_here_"},
      {std::u16string(u"a\0b", 3), u"a_b"},
      {u"x\u007F", u"x_"},
      // Never "." or "..", never a separator, never empty.
      {u".", u"_"},
      {u"..", u"._"},
      {u"...", u".._"},
      {u"", u"_"},
      {u"../../etc/passwd", u".._.._etc_passwd"},
      {u"\\..\\..\\boot.ini", u"_.._.._boot.ini"},
      {u"ok name.jpg", u"ok name.jpg"},
      {u"\u00E9t\u00E9.doc", u"\u00E9t\u00E9.doc"},
  };
  for (const auto& C : Cases) {
    std::u16string N = C.In;
    // Cleans the string in place, hence the copy, which leaves the row's input intact for the
    // failure message.
    MakeValidFileNameW(N);
    EXPECT_EQ(WideToUtf8(N), WideToUtf8(C.Out)) << WideToUtf8(C.In);
    EXPECT_TRUE(IsSafeHostFileName(WideToUtf8(N))) << WideToUtf8(C.In);
  }
}

TEST(KWUtilsPaths, MakeValidFileNameCutsToHostLimit) {
  struct Case {
    std::u16string In;
    std::u16string Suffix;  // what the cut name must end with
  } Cases[] = {
      {std::u16string(300, u'a') + u".txt", u".txt"},
      {std::u16string(200, u'\u00E9') + u".jpg", u".jpg"},  // two bytes each
      {[] {
         std::u16string S;
         // One hundred of these make 400 bytes in UTF-8 but 200 units in the wide string, so a
         // limit counted in units would let far too much through.
         for (int i = 0; i < 100; ++i) S += u"\U0001F600";  // four bytes each, never split
         return S + u".png";
       }(),
       u".png"},
      {std::u16string(254, u'a') + u". " + std::u16string(40, u'b'), u""},  // long extension is not kept
      {std::u16string(253, u'a') + u"..." + std::u16string(10, u'z') + u"." + std::u16string(40, u'q'), u""},
  };
  for (const auto& C : Cases) {
    std::u16string N = C.In;
    MakeValidFileNameW(N);
    std::string U = WideToUtf8(N);
    EXPECT_LE(U.size(), MAX_HOST_NAME_BYTES);
    // A character takes at most four bytes, so when the next one does not fit, no more than three
    // bytes are left unused. A shorter result would mean that too much was cut.
    EXPECT_GE(U.size(), MAX_HOST_NAME_BYTES - 3);
    // These three bytes are U+FFFD in UTF-8, the usual replacement for half of a surrogate pair
    // that cannot be converted.
    EXPECT_EQ(U.find("\xEF\xBF\xBD"), std::string::npos) << "split surrogate pair";
    EXPECT_TRUE(N.size() >= C.Suffix.size() && N.compare(N.size() - C.Suffix.size(), C.Suffix.size(), C.Suffix) == 0);
    // The last two rows put dots and a space right after 254 and 253 letters, near the limit, so a
    // plain cut could leave one at the end of the name.
    EXPECT_NE(N.back(), u'.');
    EXPECT_NE(N.back(), u' ');
    EXPECT_TRUE(IsSafeHostFileName(U));
  }
  EXPECT_FALSE(IsSafeHostFileName(""));
  EXPECT_FALSE(IsSafeHostFileName(".."));
  EXPECT_FALSE(IsSafeHostFileName("a/b"));
  // Fails on length alone, as every character in it is harmless.
  EXPECT_FALSE(IsSafeHostFileName(std::string(256, 'a')));
  EXPECT_FALSE(IsSafeHostFileName(std::string("a\0b", 3)));
}

TEST(KWUtilsPaths, HostileNamesNeverLeaveTheTargetFolder) {
  // Save files under hostile recovered names into target/ and check nothing lands anywhere else.
  TempDir Root;
  std::string Target = Root.Path() + "/target";
  ASSERT_EQ(mkdir(Target.c_str(), 0700), 0);
  // Chosen by hand to cover parent folders, absolute paths, both separators, a lone zero
  // character, a device name, a name made only of separators and an unpaired surrogate.
  std::vector<std::u16string> Names = {u"..", u".", u"../escape", u"/etc/passwd", u"..\\..\\x", u"a/../../b",
                                       std::u16string(u"\0", 1), u" ", u"con", std::u16string(400, u'/'),
                                       std::u16string(1, char16_t(0xD800)) + u"/x"};
  std::mt19937 Rng(17);
  // Holds the separators, wildcards, a zero, a control character and both halves of a surrogate
  // pair, which random order mostly leaves unpaired. It is an array and not a string literal, so
  // the count from sizeof has no extra terminator in it.
  const char16_t Alphabet[] = {u'.', u'/', u'\\', u':', u'*', u'?', u'"', u'<', u'>', u'|', 0,
                               u' ', u'a', 0x00E9, 0xD83D, 0xDE00, 0x01};
  for (int i = 0; i < 300; ++i) {
    std::u16string N;
    // Lengths run from 0 to 11, so empty names occur, and every tenth name gets 300 more units to
    // force the cut to the host limit.
    size_t Len = Rng() % 12 + (i % 10 == 0 ? 300 : 0);
    for (size_t k = 0; k < Len; ++k) N += Alphabet[Rng() % (sizeof(Alphabet) / sizeof(Alphabet[0]))];
    Names.push_back(N);
  }
  for (const auto& N : Names) {
    std::string Clean = MakeValidHostFileName(N);
    ASSERT_TRUE(IsSafeHostFileName(Clean)) << Clean;
    std::string Full = Target + "/" + Clean;
    // There is no O_EXCL because different hostile names may clean to the same result, and opening
    // that file again has to work. O_NOFOLLOW makes the open fail if the last component is a
    // symbolic link.
    int Fd = open(Full.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0600);
    ASSERT_GE(Fd, 0) << Clean << ": " << std::strerror(errno);
    close(Fd);
    struct stat St;
    ASSERT_EQ(stat(Full.c_str(), &St), 0);
    EXPECT_TRUE(S_ISREG(St.st_mode)) << Clean;
  }
  // A name that climbed one level would leave an entry next to "target", so the root must list
  // that folder and nothing else.
  EXPECT_EQ(ListDir(Root.Path()), std::vector<std::string>{"target"});
  for (const auto& E : ListDir(Target)) {
    struct stat St;
    // lstat describes the entry itself, so a link to a regular file would not pass as one.
    ASSERT_EQ(lstat((Target + "/" + E).c_str(), &St), 0);
    EXPECT_TRUE(S_ISREG(St.st_mode)) << E;
  }
}

TEST(KWUtilsPaths, FileHelpers) {
  TempDir T;
  // The space and the accented letter show that the wide path is converted to UTF-8 correctly,
  // since the plain C calls below open the same file by its converted name.
  std::u16string Dir = W(T.Path() + "/sub \u00E9");
  EXPECT_FALSE(DirectoryExistsW(Dir));
  EXPECT_TRUE(CreateDirW(Dir));
  EXPECT_FALSE(CreateDirW(Dir));
  EXPECT_TRUE(DirectoryExistsW(Dir));
  EXPECT_FALSE(FileExistsW(Dir));  // a folder is not a file

  std::u16string File = Dir + u"/f.bin";
  std::string FileU = WideToUtf8(File);
  FILE* F = fopen(FileU.c_str(), "wb");
  ASSERT_NE(F, nullptr);
  std::vector<char> Data(1234, 'x');
  fwrite(Data.data(), 1, Data.size(), F);
  fclose(F);
  struct stat St;
  ASSERT_EQ(stat(FileU.c_str(), &St), 0);

  // Start values that no correct answer has, so a call that returns true without filling them in
  // would fail the comparisons.
  Int64 Size = -1;
  FILETIME Time{1, 1};
  EXPECT_TRUE(GetFileSizeAndTimeW(File, Size, Time));
  EXPECT_EQ(Size, 1234);
  // FILETIME counts steps of 100 ns from 1601, and 11644473600 seconds lie between that and the
  // Unix epoch. A file stamped 250 ns after the epoch gives 116444736000000002: the seconds times
  // ten million plus 2, with the odd 50 ns dropped.
  uint64_t Expected = uint64_t(St.st_mtim.tv_sec + 11644473600LL) * 10000000ULL + uint64_t(St.st_mtim.tv_nsec) / 100;
  EXPECT_EQ(FileTimeToUInt64(Time), Expected);
  EXPECT_TRUE(FileExistsW(File));
  EXPECT_TRUE(GetFileSizeW(File, Size));
  EXPECT_FALSE(FileExistsW(File + u"x"));
  // A failed query also resets the size, so the 1234 of the earlier calls cannot pass for an
  // answer.
  EXPECT_FALSE(GetFileSizeAndTimeW(u"", Size, Time));
  EXPECT_EQ(Size, 0);

  struct statvfs V;
  ASSERT_EQ(statvfs(T.Path().c_str(), &V), 0);
  Int64 Free = GetFreeDiskSpace(W(T.Path()));
  EXPECT_GT(Free, 0);
  // Other programs may write to the disk between the two queries, hence the tolerance of 64 MiB.
  // f_bavail counts the blocks open to ordinary users, in units of f_frsize.
  EXPECT_NEAR(double(Free), double(V.f_bavail) * double(V.f_frsize), 64.0 * 1024 * 1024);
  EXPECT_EQ(GetFreeDiskSpace(u"/nonexistent/kw"), -1);

  // The current folder belongs to the whole process. It is saved here and restored at the end, so
  // later tests do not run inside a folder that has been removed.
  char Old[4096];
  ASSERT_NE(getcwd(Old, sizeof(Old)), nullptr);
  EXPECT_TRUE(SetCurrentDirW(Dir));
  EXPECT_TRUE(FileExistsW(u"f.bin"));
  EXPECT_FALSE(SetCurrentDirW(u"/nonexistent/kw"));
  ASSERT_EQ(chdir(Old), 0);
}

// ---------------------------------------------------------------------------------------------------
// Masks
// ---------------------------------------------------------------------------------------------------

TEST(KWUtilsMasks, MatchTable) {
  // Directly after a star a "?" needs no character of its own, so "*?" matches the empty name,
  // while in "A?" it does need one. A reversed range such as "[C-A]" holds nothing. In "[A-]]" the
  // first "]" ends the range and the second closes the set. Outside a set, "!" and "]" are plain
  // characters.
  struct Case {
    const char16_t* Mask;
    const char16_t* Name;
    bool Match;
  } Cases[] = {
      {u"*.TXT", u"A.TXT", true},    {u"*.TXT", u"A.TXT1", false}, {u"A?C", u"ABC", true},
      {u"A?", u"A", false},          {u"[A-C]*", u"BX", true},     {u"[!A-C]*", u"BX", false},
      {u"[!A-C]*", u"DX", true},     {u"*?", u"A", true},          {u"*?", u"", true},
      {u"*", u"", true},             {u"", u"", true},             {u"", u"A", false},
      {u"A*B*C", u"AXXBYYC", true},  {u"A*B*C", u"AXXBYYCB", false}, {u"*AB", u"AAAB", true},
      {u"[C-A]X", u"BX", false},     {u"[A-]]", u"]", true},       {u"[AB-D]", u"C", true},
      {u"[!A]", u"", false},         {u"A[BC]?*D", u"ACD", false}, {u"A[BC]?*D", u"ACxyD", true},
      {u"!]", u"!]", true},          {u"*[0-9][0-9].JPG", u"IMG_0042.JPG", true},
      {u"*[0-9][0-9].JPG", u"IMG_00A2.JPG", false},
  };
  for (const auto& C : Cases) {
    TWideStringMask M(C.Mask);
    EXPECT_EQ(M.Matches(C.Name), C.Match) << WideToUtf8(C.Mask) << " ~ " << WideToUtf8(C.Name);
  }
}

TEST(KWUtilsMasks, InvalidMasks) {
  // The number in each message is the position, counted from 1, of the character that broke the
  // mask. A mask that ends too early reports one past its last character: "[A" has two and gives
  // 3.
  struct Case {
    std::u16string Mask;
    const char* Message;
  } Cases[] = {
      {u"[]", "'[]' is an invalid mask at (2)"},
      {u"[A", "'[A' is an invalid mask at (3)"},
      {u"x[-A]", "'x[-A]' is an invalid mask at (3)"},
      {u"[!]", "'[!]' is an invalid mask at (3)"},
      {u"[A-", "'[A-' is an invalid mask at (4)"},
  };
  for (const auto& C : Cases) {
    try {
      TWideStringMask M(C.Mask);
      ADD_FAILURE() << "accepted " << WideToUtf8(C.Mask);
    } catch (const EMaskException& E) {
      EXPECT_STREQ(E.what(), C.Message);
    }
  }
  std::u16string Thirty, ThirtyOne;
  // Thirty stars are the most a mask may have. Each is followed by a letter because neighbouring
  // stars would merge into one and the limit would not be reached.
  for (int i = 0; i < 30; ++i) Thirty += u"*a";
  ThirtyOne = Thirty + u"*b";
  EXPECT_NO_THROW(TWideStringMask{Thirty});
  EXPECT_THROW(TWideStringMask{ThirtyOne}, EMaskException);
  EXPECT_NO_THROW(TWideStringMask{std::u16string(128, u'a')});  // 128 + end = 129 states
  // One letter more needs 130 states. This limit has its own exception type, apart from the one
  // for malformed masks.
  EXPECT_THROW(TWideStringMask{std::u16string(129, u'a')}, ERangeError);
}

TEST(KWUtilsMasks, FilterLists) {
  // A colon separates the masks and the flag selects case sensitivity. Both lists come from one
  // text, so different answers for "photo.JPG" can only stem from the flag.
  PFilterMasks Insensitive = CreateFilterMasks(u"*.jpg:*.gif", false);
  PFilterMasks Sensitive = CreateFilterMasks(u"*.jpg:*.gif", true);
  EXPECT_TRUE(MatchFilterMasks(Insensitive, u"photo.JPG"));
  EXPECT_TRUE(MatchFilterMasks(Insensitive, u"a.Gif"));
  EXPECT_FALSE(MatchFilterMasks(Insensitive, u"a.png"));
  EXPECT_FALSE(MatchFilterMasks(Sensitive, u"photo.JPG"));
  EXPECT_TRUE(MatchFilterMasks(Sensitive, u"photo.jpg"));
  EXPECT_EQ(Insensitive->Masks.size(), 2u);
  FreeFilterMasks(Insensitive);
  FreeFilterMasks(Sensitive);

  PFilterMasks U = CreateFilterMasks(u"\u00E9t\u00E9*", false);  // wide upper-casing, not ASCII only
  EXPECT_TRUE(MatchFilterMasks(U, u"\u00C9T\u00C9.doc"));
  FreeFilterMasks(U);

  // Runs of ":" and "*" collapse; a leading ":" adds an empty mask, a trailing one adds nothing.
  PFilterMasks L = CreateFilterMasks(u":a***b:::c:", true);
  // ":a***b:::c:" first shrinks to ":a*b:c:", which splits into an empty mask, "a*b" and "c". Of
  // these, only the empty mask accepts the empty name.
  ASSERT_EQ(L->Masks.size(), 3u);
  EXPECT_TRUE(MatchFilterMasks(L, u""));
  EXPECT_TRUE(MatchFilterMasks(L, u"axxb"));
  EXPECT_TRUE(MatchFilterMasks(L, u"c"));
  EXPECT_FALSE(MatchFilterMasks(L, u"d"));
  FreeFilterMasks(L);

  // An empty text gives a list with no masks, not a list with one empty mask, so even the empty
  // name is refused.
  PFilterMasks None = CreateFilterMasks(u"", false);
  EXPECT_FALSE(MatchFilterMasks(None, u""));
  FreeFilterMasks(None);
  // A missing list also matches nothing, so a caller without a filter has to handle "accept all"
  // itself.
  EXPECT_FALSE(MatchFilterMasks(nullptr, u"a"));
  EXPECT_THROW(CreateFilterMasks(u"*.jpg:[x", false), EMaskException);  // nothing leaks (ASan)
}

namespace {

// Reference matcher over the same language, by plain recursion.
struct RefToken {
  char Kind;  // 'L' literal, '?' any, 'S' set, '*' any run
  // Used by literal tokens only; sets keep their characters in Set, and Neg turns the membership
  // test around.
  char16_t C = 0;
  std::set<char16_t> Set;
  bool Neg = false;
};

RefToken Tok(char Kind, char16_t C = 0) {
  RefToken T;
  T.Kind = Kind;
  T.C = C;
  return T;
}

// Expects a well-formed mask, since the loops inside a set run until "]" without looking for the
// end of the text. The test meets this by joining complete pieces only.
std::vector<RefToken> RefParse(const std::u16string& M) {
  std::vector<RefToken> T;
  // Stays true across "?" as well as "*", so both are dropped after a star until another kind of
  // token comes. "*?*a" becomes one star and a literal, the same reading of "*?" as in the match
  // table.
  bool Star = false;
  for (size_t i = 0; i < M.size(); ++i) {
    if (M[i] == u'*') {
      if (!Star) T.push_back(Tok('*'));
      Star = true;
      continue;
    }
    if (M[i] == u'?') {
      if (!Star) T.push_back(Tok('?'));
      continue;
    }
    Star = false;
    if (M[i] == u'[') {
      RefToken S = Tok('S');
      ++i;
      if (M[i] == u'!') S.Neg = true, ++i;
      char16_t Prev = 0;
      for (; M[i] != u']'; ++i) {
        if (M[i] == u'-') {
          ++i;
          // Prev is already in the set, and inserting it again is harmless. For "[a-b]" the loop
          // adds a and b; a reversed range never enters the loop and adds nothing.
          for (char16_t c = Prev; c <= M[i]; ++c) S.Set.insert(c);
        } else {
          Prev = M[i];
          S.Set.insert(Prev);
        }
      }
      // At this point i rests on the closing "]", and the outer loop's step moves past it.
      T.push_back(S);
    } else {
      T.push_back(Tok('L', M[i]));
    }
  }
  return T;
}

bool RefMatch(const std::vector<RefToken>& T, size_t ti, const std::u16string& N, size_t ni) {
  // With no tokens left, the match holds only if the name is used up too, so a mask has to cover
  // the whole name.
  if (ti == T.size()) return ni == N.size();
  const RefToken& K = T[ti];
  if (K.Kind == '*') {
    // Tries every length for the star, from taking nothing to taking the whole rest, which is why
    // k may equal the size of the name. The cost grows steeply with the number of stars, which is
    // acceptable for the short random names used here.
    for (size_t k = ni; k <= N.size(); ++k)
      if (RefMatch(T, ti + 1, N, k)) return true;
    return false;
  }
  if (ni >= N.size()) return false;
  // For a set the character's membership must differ from Neg: "[!a]" accepts b because false
  // differs from true.
  bool Ok = K.Kind == '?' || (K.Kind == 'L' && K.C == N[ni]) || (K.Kind == 'S' && (K.Set.count(N[ni]) > 0) != K.Neg);
  return Ok && RefMatch(T, ti + 1, N, ni + 1);
}

}  // namespace

TEST(KWUtilsMasks, AgreesWithReferenceMatcher) {
  std::mt19937 Rng(23);
  // Each piece is valid alone and stays valid next to any other, so no random mask can make the
  // constructor throw.
  const std::u16string Pieces[] = {u"a", u"b", u"*", u"?", u"[ab]", u"[!a]", u"[a-b]", u"c"};
  for (int i = 0; i < 20000; ++i) {
    std::u16string Mask, Name;
    // Masks get 0 to 6 pieces and names 0 to 7 letters. Both can be empty, and they are short
    // enough for the recursive matcher to stay quick over 20000 rounds.
    for (int k = int(Rng() % 7); k > 0; --k) Mask += Pieces[Rng() % 8];
    for (int k = int(Rng() % 8); k > 0; --k) Name += u"abc"[Rng() % 3];
    TWideStringMask M(Mask);
    ASSERT_EQ(M.Matches(Name), RefMatch(RefParse(Mask), 0, Name, 0)) << WideToUtf8(Mask) << " ~ " << WideToUtf8(Name);
  }
}

TEST(KWUtilsMasks, ManyStarsStayFast) {
  // Thirty stars against a long name that almost matches: must not backtrack exponentially.
  std::u16string Mask;
  // Together with the final "*b" this makes thirty stars, the highest number the constructor
  // accepts.
  for (int i = 0; i < 29; ++i) Mask += u"*a";
  Mask += u"*b";
  TWideStringMask M(Mask);
  EXPECT_FALSE(M.Matches(std::u16string(4000, u'a')));
  EXPECT_TRUE(M.Matches(std::u16string(4000, u'a') + u"b"));
}

// ---------------------------------------------------------------------------------------------------
// Queue and shared event
// ---------------------------------------------------------------------------------------------------

TEST(KWUtilsQueue, PutGetGetLast) {
  // Only the addresses matter, as the queue stores pointers and the test never reads the
  // variables.
  int A, B, C;
  TRecordsQueue Q;
  EXPECT_EQ(Q.Get(), nullptr);
  EXPECT_EQ(Q.GetLast(), nullptr);
  Q.Put(&A);
  Q.Put(&B);
  Q.Put(&C);
  EXPECT_EQ(Q.GetCount(), 3);
  // Get takes the oldest entry and GetLast the newest, so of A, B and C only B is left after both
  // calls.
  EXPECT_EQ(Q.Get(), &A);
  EXPECT_EQ(Q.GetLast(), &C);
  EXPECT_EQ(Q.GetCount(), 1);
  EXPECT_EQ(Q.Get(), &B);
  EXPECT_EQ(Q.GetCount(), 0);
}

TEST(KWUtilsEvent, StatesAndWaiting) {
  // The first argument chooses manual reset and the second the starting state, so this event
  // starts set and the next one starts clear. Waiting for 0 only polls.
  PSharedEvent Auto = CreateSharedEvent(false, true);
  EXPECT_TRUE(Auto->WaitFor(0));
  EXPECT_FALSE(Auto->WaitFor(0));  // reset by the successful wait
  Auto->SetEvent();
  Auto->ResetEvent();
  EXPECT_FALSE(Auto->WaitFor(20));

  PSharedEvent Manual = CreateSharedEvent(true, false);
  Manual->SetEvent();
  EXPECT_TRUE(Manual->WaitFor(0));
  EXPECT_TRUE(Manual->WaitFor(0));
  Manual->PulseEvent();  // no waiter: just clears
  EXPECT_FALSE(Manual->WaitFor(0));

  // A waiting thread is released by SetEvent; the reference keeps the event alive in the thread.
  std::atomic<int> Released{0};
  std::thread T([E = Auto, &Released] {
    if (E->WaitFor(WAIT_INFINITE)) ++Released;
  });
  // Signals again and again until the thread reports its release, so the test needs no guess about
  // when the thread reaches its wait.
  while (Released == 0) {
    Auto->SetEvent();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  T.join();
  EXPECT_EQ(Released, 1);
}

TEST(KWUtilsEvent, PulseReleasesCurrentWaiters) {
  // Waits on what the threads did, not on time: a loaded machine may take long to start them.
  auto Until = [](const std::function<bool()>& Done) {
    // Gives up after 2000 pauses of 5 ms, at least ten seconds, so a condition that never comes
    // true fails the test and does not hang it.
    for (int i = 0; i < 2000 && !Done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return Done();
  };
  for (bool ManualReset : {true, false}) {
    auto E = std::make_shared<TSharedEvent>(ManualReset, false);
    std::atomic<int> Released{0};
    std::vector<std::thread> Threads;
    for (int i = 0; i < 2; ++i)
      Threads.emplace_back([&] {
        if (E->WaitFor(WAIT_INFINITE)) ++Released;
      });
    // A pulse reaches only threads that are already waiting, so both must be counted as waiters
    // before it is sent.
    ASSERT_TRUE(Until([&] { return E->Waiters() == 2; }));
    E->PulseEvent();
    const int Expected = ManualReset ? 2 : 1;
    EXPECT_TRUE(Until([&] { return Released == Expected; })) << ManualReset;
    // An automatic pulse releases one waiter only, and a pulse never leaves the event set.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(Released, Expected) << ManualReset;
    EXPECT_FALSE(E->WaitFor(0));
    // Releases the thread that an automatic pulse leaves behind; without this its join would never
    // return. After a manual pulse both are already out and the loop does nothing.
    while (Released < 2) {
      E->SetEvent();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    for (auto& T : Threads) T.join();
    EXPECT_EQ(Released, 2);
  }
}

// ---------------------------------------------------------------------------------------------------
// Pooled storages
// ---------------------------------------------------------------------------------------------------

TEST(KWUtilsStorage, RecordsHeapsComeAndGo) {
  // Two records to a heap, so the third allocation needs a second heap. The 12-byte size is
  // rounded up to a multiple of the pointer size, 16 on a 64-bit system, which keeps each record
  // aligned.
  TRecordsStorage S(2, 12);
  EXPECT_EQ(S.AlignedSize() % Integer(sizeof(void*)), 0);
  EXPECT_GE(S.AlignedSize(), 12);
  void* A = S.Alloc();
  void* B = S.Alloc();
  void* C = S.Alloc();
  EXPECT_EQ(S.GetHeapsCount(), 2);
  EXPECT_EQ(S.AllocatedCount(), 3);
  for (void* P : {A, B, C}) EXPECT_EQ(reinterpret_cast<uintptr_t>(P) % sizeof(void*), 0u);
  // C was alone in the second heap, so freeing it gives the whole heap back.
  S.Delete(C);
  EXPECT_EQ(S.GetHeapsCount(), 1);
  EXPECT_EQ(S.AllocatedCount(), 2);
  int Foreign;
  S.Delete(&Foreign);                          // not ours: ignored
  S.Delete(static_cast<char*>(A) + 1);         // not a record start: ignored
  EXPECT_EQ(S.AllocatedCount(), 2);
  // Dirties the record before freeing it, so the zero check below proves that a reused slot is
  // cleared. A is still in use and keeps the heap alive, so the same slot can come back.
  std::memset(B, 0xAB, 12);
  S.Delete(B);
  void* D = S.Alloc();
  EXPECT_EQ(D, B);  // the freed slot is reused, zero-filled
  for (int i = 0; i < 12; ++i) EXPECT_EQ(static_cast<uint8_t*>(D)[i], 0);
  S.Delete(A);
  S.Delete(D);
  EXPECT_EQ(S.GetHeapsCount(), 0);
  EXPECT_EQ(S.AllocatedCount(), 0);
}

// Pools of large heaps that hold a few records each (a small tree's folders, a volume's few cluster records)
// keep resident only the pages those records use: a heap's records are touched as they are handed out.
TEST(KWUtilsStorage, APoolKeepsResidentOnlyWhatItHandsOut) {
  constexpr int kPools = 16;
  // The vectors keep all pools alive until the memory is measured; a pool that was already
  // destroyed would not count.
  std::vector<std::unique_ptr<TRecordsStorage>> pools;
  std::vector<std::unique_ptr<TWideStringStorage>> names;
  const std::size_t before = kwtest::ResidentBytes();
  for (int i = 0; i < kPools; ++i) {
    // The division gives 32767 records of 64 bytes, which fills nearly the whole 2 MiB heap.
    pools.push_back(std::make_unique<TRecordsStorage>(0x1FFFF0 / 64, 64));
    names.push_back(std::make_unique<TWideStringStorage>(0x1FFFF0));
    // The records in use come to 16 x 100 x 64 = 102400 bytes and the names need even less, so
    // nearly all of the allowed 8 MiB is slack for whole pages and bookkeeping.
    for (int k = 0; k < 100; ++k) {
      ASSERT_NE(pools.back()->Alloc(), nullptr);
      ASSERT_NE(names.back()->NewWideString(u"a short name"), nullptr);
    }
  }
  // 32 heaps of 2 MiB each if they were made whole.
  EXPECT_LT(kwtest::ResidentBytes() - before, std::size_t(8) << 20);
  // A pool that grows takes larger heaps, and gives each back with its last record.
  TRecordsStorage big(0x1FFFF0 / 64, 64);
  std::vector<void*> records;
  for (int k = 0; k < 200000; ++k) records.push_back(big.Alloc());
  // At 32767 records to a heap 200000 would need seven, so the bound leaves room for some smaller
  // ones but not for many.
  EXPECT_LT(big.GetHeapsCount(), 15);
  for (void* r : records) big.Delete(r);
  EXPECT_EQ(big.GetHeapsCount(), 0);
}

TEST(KWUtilsStorage, RecordsRandomWorkload) {
  TRecordsStorage S(64, 24);
  std::mt19937 Rng(29);
  std::vector<uint64_t*> Live;
  // Remembers what was written into each live record, so a later mismatch shows that two records
  // overlap or that the pool wrote into one in use.
  std::map<uint64_t*, uint64_t> Stamp;
  for (int i = 0; i < 100000; ++i) {
    // Two rounds in three allocate, so the pool grows on the whole, while the remaining third
    // frees records at random places. With nothing live, the round has to allocate.
    if (Live.empty() || Rng() % 3 != 0) {
      auto* P = static_cast<uint64_t*>(S.Alloc());
      ASSERT_EQ(P[0] | P[1] | P[2], 0u);
      ASSERT_EQ(Stamp.count(P), 0u) << "handed out twice";
      // Fills all 24 bytes, so any overlap with a neighbour damages a stamp. The check before
      // freeing reads the last word, the one nearest to the next record.
      P[0] = P[1] = P[2] = uint64_t(i);
      Stamp[P] = uint64_t(i);
      Live.push_back(P);
    } else {
      size_t K = Rng() % Live.size();
      uint64_t* P = Live[K];
      ASSERT_EQ(P[2], Stamp[P]) << "record overwritten";
      Stamp.erase(P);
      // Moves the last entry into the gap and shortens the list, which avoids shifting the rest.
      // It also works when K is the last index.
      Live[K] = Live.back();
      Live.pop_back();
      S.Delete(P);
    }
    ASSERT_EQ(S.AllocatedCount(), Integer(Live.size()));
  }
  for (auto* P : Live) S.Delete(P);
  EXPECT_EQ(S.GetHeapsCount(), 0);
}

TEST(KWUtilsStorage, WideStrings) {
  TWideStringStorage S(4194288);
  // An empty text takes no space and comes back as null, so callers must be ready for a null
  // pointer where a name is empty.
  EXPECT_EQ(S.NewWideString(u""), nullptr);
  char16_t* A = S.NewWideString(u"hello");
  char16_t* B = S.NewWideString(u"w\u00F6rld\U0001F600");
  ASSERT_NE(A, nullptr);
  EXPECT_EQ(std::u16string(A), u"hello");
  EXPECT_EQ(std::u16string(B), u"w\u00F6rld\U0001F600");
  uint32_t SizeField;
  // The four bytes before the text hold the size of the whole entry. For "hello" that is 10 bytes
  // of characters plus 6 for the size field itself and the two-byte terminator, 16 in all.
  std::memcpy(&SizeField, reinterpret_cast<char*>(A) - 4, 4);
  EXPECT_EQ(SizeField, 2u * 5 + 6);
  EXPECT_EQ(S.GetHeapsCount(), 1);
  // The second string still lives in the same heap, so the heap must stay until that one is freed
  // too.
  S.FreeWideString(A);
  EXPECT_EQ(S.GetHeapsCount(), 1);
  S.FreeWideString(u"static text");  // not ours: ignored
  S.FreeWideString(B);
  EXPECT_EQ(S.GetHeapsCount(), 0);  // everything given back: heap freed
}

TEST(KWUtilsStorage, WideStringHeapsFillAndEmpty) {
  TWideStringStorage S(64);
  std::vector<char16_t*> P;
  // Each entry takes 2 x 10 + 6 = 26 bytes. Two need 52 of the 64 and a third would need 78, so
  // twenty strings fill ten heaps.
  for (int i = 0; i < 20; ++i) P.push_back(S.NewWideString(u"0123456789"));  // 26 bytes each: two per heap
  EXPECT_EQ(S.GetHeapsCount(), 10);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(std::u16string(P[size_t(i)]), u"0123456789");
  // This entry needs 206 bytes and must not fail for being larger than the configured heap size.
  char16_t* Big = S.NewWideString(std::u16string(100, u'x'));  // larger than a heap: a heap of its own
  EXPECT_EQ(std::u16string(Big), std::u16string(100, u'x'));
  EXPECT_EQ(S.GetHeapsCount(), 11);
  S.FreeWideString(Big);
  for (auto* X : P) S.FreeWideString(X);
  EXPECT_EQ(S.GetHeapsCount(), 0);
}

TEST(KWUtilsPaths, FileStreamWModes) {
  TempDir Root;
  const std::u16string Name = W(Root.Path() + "/\u00e9t\u00e9.bin");
  {
    // The inner block closes the file before its rights and size are looked at.
    TFileStreamW Out(Name, fmCreate);
    Out.WriteBuffer("abc", 3);
  }
  // Private unless the caller asks for the user's rights; a new file that finds one refuses.
  auto Rights = [](const std::u16string& N) {
    struct stat St {};
    // Keeps only the permission bits. A failed stat gives mode_t(-1), which equals none of the
    // expected rights, so a missing file fails the comparison.
    return ::stat(WideToUtf8(N).c_str(), &St) == 0 ? St.st_mode & 07777 : mode_t(-1);
  };
  EXPECT_EQ(Rights(Name), 0600u);
  // With this mask, user rights come to 0640 (0666 without 027). The old mask returns right after
  // the one creation, so nothing later in the process is affected.
  const mode_t Umask = ::umask(027);
  { TFileStreamW Recovered(W(Root.Path() + "/recovered.jpg"), fmCreateNew, TFileRights::User); }
  ::umask(Umask);
  EXPECT_EQ(Rights(W(Root.Path() + "/recovered.jpg")), 0640u);
  // The file from the first block is still there, and fmCreateNew must refuse it rather than empty
  // it; the size checks below still find its 3 bytes.
  EXPECT_THROW(TFileStreamW(Name, fmCreateNew), EFCreateError);
  struct Case {
    Word Mode;
    bool Opens;
  };
  for (const Case& C : {Case{0x0000, true}, Case{0x0002, true}, Case{0x0040, true}, Case{0x0022, true},
                        Case{0x0003, false}, Case{0x0050, false}, Case{0x0100, false}}) {
    SCOPED_TRACE(C.Mode);
    if (C.Opens) {
      TFileStreamW In(Name, C.Mode);
      EXPECT_EQ(In.GetSize(), 3);
    } else {
      // A mode this class does not accept is a range error, raised although the file exists.
      // TFileStream64 differs: there mode 3 ends in an EStreamError with the "Cannot open file"
      // text.
      EXPECT_THROW(TFileStreamW(Name, C.Mode), ERangeError);
    }
  }
  // With an accepted mode and no file, the error is about opening, which keeps a wrong argument
  // apart from a missing file.
  EXPECT_THROW(TFileStreamW(W(Root.Path() + "/missing"), 0), EFOpenError);
}
