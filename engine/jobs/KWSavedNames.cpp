/*
 * Turns a recovered UTF-16 name into one its target can store, and tests whether a target could
 * hold it unchanged. Characters are replaced first, and the host, DMG and FTP names are cut last,
 * in the units that target counts, so no earlier step can push them past the limit. Mapped forms
 * go in stages: the kept name, then the cleaning of CheckFileName, then ASCII only. Different
 * names can end up alike, as "a:b" and "a?b" both clean to "a_b"; the numbered forms can tell them
 * apart. No state is kept between calls.
 */
#include "engine/jobs/KWSavedNames.h"

#include <cctype>
#include <cerrno>

#include "engine/foundation/KWUtils.h"
#include "engine/hfs/structures/KWHFSUnicode.h"
#include "platform/KWFileSafety.h"

namespace kw {

namespace {

constexpr size_t MAX_NAME_BYTES = 255;
constexpr size_t MAX_NAME_UNITS = 255;  // UTF-16 units: an HFS+, exFAT or FAT long name
// An extension up to this long is kept when a name is cut; a longer one is cut with the name.
constexpr size_t MAX_KEPT_EXTENSION = 32;

bool IsDeviceName(const std::u16string& Stem) {
  std::string s;
  for (char16_t c : Stem) {
    // Leaves before toupper sees a value it may not accept; the device names are plain ASCII
    // anyway.
    if (c > 127) return false;
    s += char(std::toupper(int(c)));
  }
  static const char* const Fixed[] = {"CON", "PRN", "AUX", "CLOCK$", "NUL"};
  for (const char* f : Fixed)
    if (s == f) return true;
  // The digit runs from 1 to 9, so "com1" matches while "COM0" and "COM10" do not.
  return s.size() == 4 && (s.compare(0, 3, "COM") == 0 || s.compare(0, 3, "LPT") == 0) && s[3] >= '1' && s[3] <= '9';
}

bool ContinuesCharacter(char C) { return (Byte(C) & 0xC0) == 0x80; }
// A low surrogate, or a combining mark of a decomposed name: a cut there would change the character before.
bool ContinuesCharacter(char16_t C) { return (C >= 0xDC00 && C <= 0xDFFF) || (C >= 0x0300 && C <= 0x036F); }

// Name within Max units, cut at a character boundary, a short extension kept.
template <class S>
S CutKeepingExtension(const S& Name, size_t Max) {
  if (Name.size() <= Max) return Name;
  S ext;
  const size_t dot = Name.rfind(typename S::value_type('.'));
  // With dot > 0, a name like ".profile" counts as all stem and has no extension to keep. The 32
  // includes the dot.
  if (dot != S::npos && dot > 0 && Name.size() - dot <= MAX_KEPT_EXTENSION) ext = Name.substr(dot);
  // Max must be at least MAX_KEPT_EXTENSION, or this unsigned subtraction wraps. Name[cut] is the
  // first unit dropped: in 200 two-byte characters, byte 255 is the second half of one, so the cut
  // steps back to 254 and 127 whole characters stay.
  size_t cut = Max - ext.size();
  while (cut > 0 && ContinuesCharacter(Name[cut])) --cut;
  return Name.substr(0, cut) + ext;
}

// Stem, ".N" and the extension within Max units: the stem gives way, so the number survives any cut. An
// extension too long to keep beside the number counts as part of the stem.
template <class S>
S NumberedWithin(const S& Name, Integer N, size_t Max) {
  S num(1, typename S::value_type('.'));
  for (char c : std::to_string(N)) num.push_back(typename S::value_type(c));
  // A leading dot counts here, unlike in CutKeepingExtension: ".profile" with 2 becomes
  // ".2.profile".
  const size_t dot = Name.rfind(typename S::value_type('.'));
  S stem = dot == S::npos ? Name : Name.substr(0, dot);
  S ext = dot == S::npos ? S() : Name.substr(dot);
  // At a Max of 255, a number and extension of more than 127 units together put the extension back
  // into the stem, where it may be cut.
  if (num.size() + ext.size() > Max / 2) {
    stem = Name;
    ext.clear();
  }
  const S tail = num + ext;
  // When the whole stem fits, cut equals its size and the loop below must not look for a boundary
  // there.
  size_t cut = std::min(stem.size(), Max - tail.size());
  while (cut > 0 && cut < stem.size() && ContinuesCharacter(stem[cut])) --cut;
  return stem.substr(0, cut) + tail;
}

// A name no file system of Linux can hold: empty, "." or "..", or holding "/" or NUL.
bool NoLinuxName(const std::u16string& Name) {
  return Name.empty() || Name == u"." || Name == u".." || Name.find(u'/') != std::u16string::npos ||
         Name.find(u'\0') != std::u16string::npos;
}

// The characters the system's cleaning replaces.
bool ReservedOnWindows(char16_t c) {
  return c == u'"' || c == u'*' || c == u'/' || c == u':' || c == u'<' || c == u'>' || c == u'?' || c == u'\\' ||
         c == u'|';
}
bool ForbiddenOnWindows(char16_t c) { return c < 32 || ReservedOnWindows(c); }

// Works on units, so a character outside the BMP becomes two underscores and the length stays the
// same.
std::u16string AsciiOnly(std::u16string Name) {
  for (char16_t& c : Name)
    if (c < 32 || c > 126) c = u'_';
  return Name;
}

std::u16string MappedForm(const std::u16string& Name, Integer Stage) {
  if (Stage == 1) return CheckFileName(Name);
  if (Stage == 2) return CheckFileName(AsciiOnly(Name));
  return {};
}

}  // namespace

std::u16string CheckFileName(const std::u16string& Name) {
  std::u16string r = Name;
  for (char16_t& c : r)
    if (ReservedOnWindows(c)) c = u'_';
  // Runs before the device test: "CON." becomes "CON_", which no longer matches. Only the last
  // character changes, so "a.." gives "a._".
  if (!r.empty() && (r.back() == u' ' || r.back() == u'.')) r.back() = u'_';
  const size_t dot = r.rfind(u'.');
  const size_t stemEnd = dot == std::u16string::npos ? r.size() : dot;
  // The underscore goes before the extension, so "CON.txt" becomes "CON_.txt" and the name grows
  // by one unit. An empty name stays empty.
  if (IsDeviceName(r.substr(0, stemEnd))) r.insert(stemEnd, 1, u'_');
  return r;
}

std::string HostFileName(const std::u16string& CleanName) {
  std::string s = WideToUtf8(CleanName);
  // Replacing single bytes cannot damage a longer character, since all bytes of a multi-byte UTF-8
  // sequence are 0x80 or above.
  for (char& c : s)
    if (c == '\0' || c == '/') c = '_';
  if (s.empty()) s = "_";
  if (s == "." || s == "..") s.assign(s.size(), '_');
  // A recovered name that a later saving's sweep would take for its own unfinished file is saved apart.
  s = ApartFromUnfinishedNames(std::move(s));
  return CutKeepingExtension(s, MAX_NAME_BYTES);
}

// Cleaning turns any colon within either part into "_", so the one added here is the sole
// separator.
std::u16string AlternateStreamFileName(const std::u16string& FileName, const std::u16string& StreamName) {
  return CheckFileName(FileName) + u":" + CheckFileName(StreamName);
}

// Sets no length limit; the overload with MaxUnits does.
std::u16string NumberedFileName(const std::u16string& Name, Integer N) {
  const std::u16string num = u"." + Utf8ToWide(std::to_string(N));
  const size_t dot = Name.rfind(u'.');
  if (dot == std::u16string::npos) return Name + num;
  return Name.substr(0, dot) + num + Name.substr(dot);
}

std::string NumberedHostFileName(const std::string& HostName, Integer N) {
  return NumberedWithin(HostName, N, MAX_NAME_BYTES);
}

std::u16string NumberedFileName(const std::u16string& Name, Integer N, size_t MaxUnits) {
  return NumberedWithin(Name, N, MaxUnits);
}

// One unusable character brings the full cleaning: "a/b:c" becomes "a_b_c", while "b:c" keeps its
// colon.
std::string KeptHostName(const std::u16string& Name) {
  return HostFileName(NoLinuxName(Name) ? CheckFileName(Name) : Name);
}

// An empty result means that this stage adds nothing to the one before, or is out of range. A
// later stage may still differ: a name whose only oddity is an accented letter changes at stage 2,
// not at stage 1.
std::string MappedHostName(const std::u16string& Name, Integer Stage) {
  if (Stage < 1 || Stage > NAME_MAPPINGS) return {};
  const std::string Form = HostFileName(MappedForm(Name, Stage));
  const std::string Before = Stage == 1 ? KeptHostName(Name) : HostFileName(MappedForm(Name, Stage - 1));
  return Form == Before ? std::string() : Form;
}

// ENOENT also comes from a missing directory, so true means the name may be the cause, not that it
// is.
bool NameRefused(int Error) {
  return Error == EINVAL || Error == EPERM || Error == EILSEQ || Error == ENAMETOOLONG || Error == ENOENT;
}

std::u16string DMGFileName(const std::u16string& Name) {
  std::u16string r = Name.empty() || Name == u"." || Name == u".." ? CheckFileName(Name) : Name;
  if (r.empty()) r = u"_";
  for (char16_t& c : r)
    if (c == u'/') c = u':';
  // Decomposing can lengthen a name, as one accented letter becomes a letter and a mark, so the
  // limit is applied afterwards.
  return CutKeepingExtension(HFSPlusDecompose(r), MAX_NAME_UNITS);
}

std::u16string FtpFileName(const std::u16string& Name) {
  std::u16string r = Name.empty() || Name == u"." || Name == u".." ? CheckFileName(Name) : Name;
  if (r.empty()) r = u"_";
  // A CR or LF left in the name would end the FTP command line early.
  for (char16_t& c : r)
    if (c < 32 || c == 127 || c == u'/') c = u'_';
  return Utf8ToWide(CutKeepingExtension(WideToUtf8(r), MAX_NAME_BYTES));
}

// For "a:b", stage 1 gives "a_b"; stage 2 gives the same and so returns empty.
std::u16string FtpMappedName(const std::u16string& Name, Integer Stage) {
  if (Stage < 1 || Stage > NAME_MAPPINGS) return {};
  const std::u16string Form = FtpFileName(MappedForm(Name, Stage));
  const std::u16string Before = Stage == 1 ? FtpFileName(Name) : FtpFileName(MappedForm(Name, Stage - 1));
  return Form == Before ? std::u16string() : Form;
}

std::u16string StorageFileName(const std::u16string& Name) {
  return Utf8ToWide(Name.find(u'\\') != std::u16string::npos ? HostFileName(CheckFileName(Name)) : KeptHostName(Name));
}

TNameRules NameRulesOfFileSystem(const std::string& Type, const std::string& BootName) {
  if (Type == "vfat" || Type == "msdos" || Type == "exfat" || Type == "ntfs3" || Type == "fuse.exfat" ||
      Type == "fuse.exfat-fuse" || Type == "fuse.fat")
    return TNameRules::Windows;
  if (Type == "fuse.fusefat") return TNameRules::WindowsAscii;
  // Several FUSE drivers report "fuseblk", so the boot name decides. Any type not matched here
  // falls to the Linux rules.
  if (Type == "fuseblk" && BootName.starts_with("EXFAT")) return TNameRules::Windows;
  return TNameRules::Linux;
}

bool TargetHoldsName(const std::u16string& Name, TNameRules Rules) {
  // HFS+ is judged apart: "/" is accepted, which DMGFileName stores as ":", and the length is that
  // of the decomposed form.
  if (Rules == TNameRules::HFSPlus)
    return !Name.empty() && Name != u"." && Name != u".." && HFSPlusDecompose(Name).size() <= MAX_NAME_UNITS;
  if (NoLinuxName(Name) || WideToUtf8(Name).size() > MAX_NAME_BYTES) return false;
  if (Rules == TNameRules::Linux) return true;
  if (Name.size() > MAX_NAME_UNITS) return false;
  for (char16_t c : Name)
    if (ForbiddenOnWindows(c) || (Rules == TNameRules::WindowsAscii && c > 126)) return false;
  return true;
}

}  // namespace kw
