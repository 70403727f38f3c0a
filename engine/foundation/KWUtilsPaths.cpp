// Wide paths, host file names, file queries, the wide-named file stream and wildcard masks.
#include "engine/foundation/KWUtils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace kw {

// ===================================================================================================
// Wide paths
// ===================================================================================================

const char16_t* StrScanW(const char16_t* S, char16_t C) {
  if (!S) return nullptr;
  for (;; ++S) {
    // The match is tested before the terminator, so searching for 0 returns the end of the text
    // rather than null.
    if (*S == C) return S;
    if (*S == 0) return nullptr;
  }
}

// The result is a 1-based position, with 0 for no delimiter, and callers subtract 1 before
// indexing. Zero units in S are never taken as delimiters.
Integer LastDelimiterW(const std::u16string& Delimiters, const std::u16string& S) {
  for (std::size_t i = S.size(); i > 0; --i) {
    char16_t C = S[i - 1];
    if (C != 0 && Delimiters.find(C) != std::u16string::npos) return Integer(i);
  }
  return 0;
}

std::u16string ChangeFileExtW(const std::u16string& Name, const std::u16string& Ext) {
  // The backslash and colon are searched along with the full stop so that one in a folder name is
  // not mistaken for an extension: for "a.b\c" the last delimiter is the backslash, and Ext is
  // appended to the whole name. Ext must bring its own full stop.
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
  // The delimiter itself stays in the result, and a name without one gives an empty path.
  return Name.substr(0, std::size_t(LastDelimiterW(u"\\:", Name)));
}

std::u16string IncludeTrailingBackslashW(const std::u16string& S) {
  // An empty path stays empty, so a name appended to it remains relative instead of gaining a
  // leading separator.
  if (S.empty() || S.back() == KWPathSeparator) return S;
  return S + KWPathSeparator;
}

std::u16string ExcludeTrailingBackslashW(const std::u16string& S) {
  if (S.size() < 2 || S.back() != KWPathSeparator) return S;
  char16_t Before = S[S.size() - 2];
  // The separator stays after a full stop or colon, since "C:\" and "C:" mean different folders.
  if (Before == u'.' || Before == u':') return S;
  return S.substr(0, S.size() - 1);
}

// Meant for patterns of one repeated unit. Each hit erases a single unit and the search resumes at
// the same position, so longer runs shrink fully: "***" with pattern "**" ends as "*".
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
  // This also covers a surrogate without its partner, which is counted as three bytes.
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
    // A pair is taken or refused as a whole, so i never stops between its halves.
    std::size_t Units = L == 4 ? 2 : 1;
    if (Used + L > Budget) break;
    Used += L;
    i += Units;
  }
  return i;
}

// Replacing one single-byte unit with another keeps the UTF-8 length, so this can also run after
// the name was cut to its limit.
void FixFinalUnit(std::u16string& Name) {
  if (!Name.empty() && (Name.back() == u' ' || Name.back() == u'.')) Name.back() = u'_';
}

bool IsDeviceName(const std::u16string& Stem) {
  static const char* const Names[] = {"CON",  "PRN",  "AUX",  "CLOCK$", "NUL",  "COM1", "COM2", "COM3",
                                      "COM4", "COM5", "COM6", "COM7",   "COM8", "COM9", "LPT1", "LPT2",
                                      "LPT3", "LPT4", "LPT5", "LPT6",   "LPT7", "LPT8", "LPT9"};
  // The listed names have three to six characters, so other lengths need no comparison.
  if (Stem.size() < 3 || Stem.size() > 6) return false;
  for (const char* N : Names) {
    std::size_t L = std::strlen(N);
    if (L != Stem.size()) continue;
    bool Eq = true;
    for (std::size_t i = 0; i < L && Eq; ++i) {
      char16_t C = Stem[i];
      // Only ASCII letters are folded; the table is in upper case.
      if (C >= u'a' && C <= u'z') C = char16_t(C - 32);
      Eq = C == char16_t(N[i]);
    }
    if (Eq) return true;
  }
  return false;
}

}  // namespace

// Repairs the name in place, and the order matters: forbidden units first, then the final unit,
// then device names, then the length. The result is never empty.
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
  // Done before the device test, so "nul." becomes "nul_" and needs no further change.
  FixFinalUnit(Name);
  // The extension rule of the device names: the part before the last full stop.
  std::size_t Dot = Name.rfind(u'.');
  std::size_t StemLen = Dot == std::u16string::npos ? Name.size() : Dot;
  // The underscore goes in before the extension: "con.txt" becomes "con_.txt".
  if (IsDeviceName(Name.substr(0, StemLen))) Name.insert(StemLen, 1, u'_');
  // Cut to what one host name holds, keeping a short extension.
  if (Utf8Length(Name) > MAX_HOST_NAME_BYTES) {
    std::u16string Ext;
    Dot = Name.rfind(u'.');
    if (Dot != std::u16string::npos && Dot > 0) {
      Ext = Name.substr(Dot);
      // A longer tail is not treated as an extension, and the name is then cut as one piece.
      if (Utf8Length(Ext) > 32) Ext.clear();
    }
    std::u16string Stem = Ext.empty() ? Name : Name.substr(0, Dot);
    // The limit counts UTF-8 bytes while resize counts UTF-16 units, hence the conversion through
    // PrefixFitting, with the bytes of the extension set aside.
    Stem.resize(PrefixFitting(Stem, MAX_HOST_NAME_BYTES - Utf8Length(Ext)));
    Name = Stem + Ext;
    // The cut may have exposed a space or full stop at the end.
    FixFinalUnit(Name);
  }
}

std::string MakeValidHostFileName(const std::u16string& Name) {
  std::u16string N(Name);
  MakeValidFileNameW(N);
  return WideToUtf8(N);
}

bool IsSafeHostFileName(const std::string& Name) {
  // This only tests and repairs nothing, unlike MakeValidHostFileName. The size is in bytes, and a
  // backslash is accepted because the host treats it as an ordinary character.
  return !Name.empty() && Name != "." && Name != ".." && Name.size() <= MAX_HOST_NAME_BYTES &&
         Name.find('/') == std::string::npos && Name.find('\0') == std::string::npos;
}

namespace {

bool StatW(const std::u16string& Name, struct stat& St) {
  std::string P = WideToUtf8(Name);
  // An embedded zero would end the C string early and make the call act on a different, shorter
  // path.
  if (P.empty() || P.find('\0') != std::string::npos) return false;
  return ::stat(P.c_str(), &St) == 0;
}

FILETIME TimespecToFileTime(const struct timespec& T) {
  Int64 Secs = Int64(T.tv_sec) + SecsFileTimeToUnix;
  // Times before 1601 have no FILETIME form and become zero.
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
  // Creates one level only; a missing parent or an existing entry gives false. The process umask
  // further limits the mode.
  return ::mkdir(P.c_str(), 0777) == 0;
}

bool SetCurrentDirW(const std::u16string& Name) {
  std::string P = WideToUtf8(Name);
  if (P.empty() || P.find('\0') != std::string::npos) return false;
  // The current folder belongs to the whole process, so relative paths in other threads change as
  // well.
  return ::chdir(P.c_str()) == 0;
}

// The result tells whether the name could be opened for reading and is not a folder. Size and time
// stay zero if fstat fails, although the result is then still true.
bool GetFileSizeAndTimeW(const std::u16string& Name, Int64& Size, FILETIME& Time) {
  Size = 0;
  Time = FILETIME{0, 0};
  std::string P = WideToUtf8(Name);
  if (P.empty() || P.find('\0') != std::string::npos) return false;
  // O_NONBLOCK keeps the open from waiting for a writer when the name is a FIFO.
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

// Since this rests on opening the file, one that exists but cannot be read counts as missing, and
// so does a folder.
bool FileExistsW(const std::u16string& Name) {
  Int64 S;
  return GetFileSizeW(Name, S);
}

Int64 GetFreeDiskSpace(const std::u16string& Path) {
  std::string P = WideToUtf8(Path);
  if (P.empty() || P.find('\0') != std::string::npos) return -1;
  struct statvfs Vfs;
  if (::statvfs(P.c_str(), &Vfs) != 0) return -1;
  // Counts the blocks open to unprivileged users, in fragment-size units: 1000 blocks of 4096
  // bytes give 4096000.
  return Int64(Vfs.f_bavail) * Int64(Vfs.f_frsize);
}

namespace {
Word CheckedFileMode(Word Mode) {
  // Apart from the two create modes, the low two bits must be 0 to 2, bits 4 to 7 must be 0 to 4,
  // and no other bit may be set: 0x42 passes, 0x52 throws.
  if (Mode != fmCreate && Mode != fmCreateNew &&
      ((Mode & 3) == 3 || (Mode & ~Word(0xF3)) != 0 || ((Mode >> 4) & 0xF) > 4))
    throw ERangeError("Range check error");
  return Mode;
}
}  // namespace

// The mode is checked while the base class arguments are built, so a bad one throws before the
// base constructor runs.
TFileStreamW::TFileStreamW(const std::u16string& Name, Word Mode, TFileRights Rights)
    : TFileStream64(WideToUtf8(Name), CheckedFileMode(Mode), Rights) {}

// ===================================================================================================
// Wildcard masks
// ===================================================================================================

namespace {

// Pos1 is 1-based. The unclosed mask "[a" reports position 3, one past its end.
[[noreturn]] void InvalidMask(const std::u16string& Mask, std::size_t Pos1) {
  char Buf[64];
  std::snprintf(Buf, sizeof(Buf), "' is an invalid mask at (%d)", Integer(Pos1));
  throw EMaskException("'" + WideToUtf8(Mask) + Buf);
}

// A set is a bitmap with one bit for each of the 65536 UTF-16 units, 8192 bytes in all; "A" (65)
// is bit 1 of byte 8.
inline bool SetHas(const uint8_t* Set, char16_t C) { return (Set[C >> 3] >> (C & 7)) & 1; }

// Test of one state at a unit of the name (0 is the end of the name).
inline bool StateAccepts(const TMaskState& S, char16_t C) {
  switch (S.State) {
    case msLiteral: return S.Literal == C;
    case msAny: return C != 0;
    // The end of the name is refused even by a negated set, so a set always consumes a real unit.
    case msSet: return C != 0 && SetHas(S.CharSet.get(), C) != S.Negate;
  }
  return false;
}

}  // namespace

// Compiles the mask into a list of states. A "*" adds no state of its own but sets SkipTo on the
// state after it, and a literal zero closes the list so that a match must reach the end of the
// name.
TWideStringMask::TWideStringMask(const std::u16string& MaskText) {
  // The mask is a zero-terminated text: an embedded zero ends it.
  const std::u16string Mask = MaskText.substr(0, MaskText.find(char16_t(0)));
  bool SkipTo = false;
  Integer Cards = 0;
  auto Add = [&](TMaskState&& S, std::size_t Pos1) {
    S.SkipTo = SkipTo;
    if (SkipTo) {
      // Stars are counted when the following state is added, so a run of them counts once.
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
          // A range needs a start, so a leading "-" is an error and not a literal.
          if (!HasPrev) InvalidMask(Mask, i + 1);
          ++i;
          if (i >= N) break;
          // The unit after "-" is taken as the range end whatever it is, even a closing bracket.
          char16_t Y = Mask[i];
          // The 32-bit counter lets a range ending at 0xFFFF finish, where a 16-bit one would wrap
          // around.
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
      // Rejects both a set without its closing bracket and an empty one such as "[]" or "[!]".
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
  // The closing state takes over a pending SkipTo, which is how a trailing "*" accepts the rest of
  // the name.
  Add(std::move(End), N + 1);
}

bool TWideStringMask::Matches(const std::u16string& NameText) const {
  // Every segment between two "*" consumes a fixed number of units, so when a later "*" is reached the
  // earlier ones never need to be retried: one resume point is enough and matching stays linear per try.
  const char16_t* Name = NameText.c_str();
  const std::size_t NameLen = std::char_traits<char16_t>::length(Name);
  // Reads past the end yield 0, so Pos may step beyond the name without touching memory outside
  // it.
  auto At = [&](std::size_t P) -> char16_t { return P < NameLen ? Name[P] : char16_t(0); };
  std::size_t Pos = 0, State = 0;
  bool HaveResume = false;
  std::size_t ResumePos = 0, ResumeState = 0;
  const std::size_t Count = FMask.size();
  while (true) {
    bool Ok = true;
    for (; State < Count; ++State) {
      const TMaskState& S = FMask[State];
      // The scan stops at the first unit this state accepts, and the place after it is kept for a
      // retry. With "*ab" on "aab", "a" matches at 0, "b" fails at 1, and the retry from 1 finds
      // "ab" and then the end.
      if (S.SkipTo) {
        while (At(Pos) != 0 && !StateAccepts(S, At(Pos))) ++Pos;
        if (At(Pos) != 0) {
          HaveResume = true;
          ResumePos = Pos + 1;
          ResumeState = State;
        } else {
          // The scan ran to the end of the name, so no later start is left to try.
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

// The caller owns the result and must release it with FreeFilterMasks. An invalid mask throws out
// of here, and the unique_ptr then frees the masks built so far.
PFilterMasks CreateFilterMasks(const std::u16string& List, bool MatchCase) {
  std::u16string S(List);
  ReduceRepeatsW(u"**", S);
  // Doubled colons would otherwise produce empty masks in the list: "*.c::*.h" yields just "*.c"
  // and "*.h".
  ReduceRepeatsW(u"::", S);
  // Case is ignored by raising both sides: the masks once here, the name in MatchFilterMasks
  // according to the stored flag.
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
  // An empty list matches nothing, not everything.
  if (!Masks || Masks->Masks.empty()) return false;
  const std::u16string N = Masks->MatchCase ? Name : WideUpperCase(Name);
  for (const auto& M : Masks->Masks)
    if (M->Matches(N)) return true;
  return false;
}

void FreeFilterMasks(PFilterMasks Masks) { delete Masks; }

}  // namespace kw
