/*
 * Recognises members of Apple software RAID sets from two header formats and turns them into
 * TAppleRAIDMember objects. Init tries the big-endian binary header first and the property-list
 * header second. Whichever passes its test is copied into a structure and handed to InitV1 or
 * InitV2, and both leave the chunk size in 512-byte sectors and the chunk count per member. InitV2
 * gets its values through the Read...Key functions, which all go through GetKeyValue and so follow
 * references inside the property list. Members are then collected in a list, and its Sort relies
 * on CompareAppleRAIDMembers to bring those of one set together.
 */
#include "engine/filesystems/KWAppleRAID.h"

#include <pugixml.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "engine/foundation/KWUtils.h"

namespace kw {

namespace {

// Goes through memcpy because Off need not be aligned for a 32-bit load. The swap turns big-endian
// disk bytes into a little-endian host value: 00 01 00 00 comes out as 0x10000.
uint32_t Be32At(const void* p, size_t Off) {
  uint32_t v;
  std::memcpy(&v, static_cast<const uint8_t*>(p) + Off, 4);
  return __builtin_bswap32(v);
}

// The -1 for a character that is no digit lets one function serve both the test in IsUUIDText and
// the conversion in ParseUUIDText.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The lengths are compared first so that the loop's index stays inside both texts. The casts to
// unsigned char matter because tolower is undefined for negative values, which a plain char above
// 0x7F may have.
bool SameText(const char* a, const std::string& b) {
  const size_t n = std::strlen(a);
  if (n != b.size()) return false;
  for (size_t i = 0; i < n; ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// Ends at the first NUL or at Width, so a field filled to its last byte without a NUL is still
// read within its bounds.
std::string FieldText(const char* p, size_t Width) {
  size_t n = 0;
  while (n < Width && p[n] != 0) ++n;
  return std::string(p, n);
}

// A UUID text in a fixed field: the 36 characters, then a NUL inside the field.
bool IsUUIDField(const char* p, size_t Width) {
  if (Width < 37 || p[36] != 0) return false;
  return IsUUIDText(std::string(p, 36));
}

// The size test must come before memcmp, which reads 16 bytes. The NUL after the name is part of
// the comparison.
bool HasSignature(std::span<const Byte> Header) {
  return Header.size() >= 16 && std::memcmp(Header.data(), "AppleRAIDHeader\0", 16) == 0;
}

// The header block as a whole structure: the bytes given, zeros past them.
template <class T>
T HeaderFrom(std::span<const Byte> Header) {
  static_assert(sizeof(T) == kAppleRAIDHeaderSize);
  T h;
  std::memset(&h, 0, sizeof h);
  // The smaller of the two sizes bounds the copy on both sides: a short span leaves zeros at the
  // end of h, and a longer one cannot run past it.
  std::memcpy(&h, Header.data(), std::min(Header.size(), sizeof h));
  return h;
}

// An integer attribute, or false when absent or not a number.
bool IntAttribute(const pugi::xml_node& Node, const char* Name, long long& Value) {
  const pugi::xml_attribute a = Node.attribute(Name);
  if (!a) return false;
  const char* s = a.value();
  char* end = nullptr;
  // strtoll sets errno on overflow but does not clear it on success, so an old error would
  // otherwise make a good number fail.
  errno = 0;
  const long long v = std::strtoll(s, &end, 10);
  // Refuses a text without digits, one with anything after the number such as "12x", and one
  // beyond the range of long long. Value is left as it was in those cases.
  if (end == s || *end != 0 || errno != 0) return false;
  Value = v;
  return true;
}

// Skips whitespace text, comments and other nodes, so that key and value pairing counts elements
// alone.
pugi::xml_node FirstChildElement(const pugi::xml_node& Node) {
  for (pugi::xml_node c = Node.first_child(); c; c = c.next_sibling())
    if (c.type() == pugi::node_element) return c;
  return {};
}

pugi::xml_node NextElement(const pugi::xml_node& Node) {
  for (pugi::xml_node c = Node.next_sibling(); c; c = c.next_sibling())
    if (c.type() == pugi::node_element) return c;
  return {};
}

// Text of an element (its character data children, concatenated).
std::string ElementText(const pugi::xml_node& Node) {
  std::string s;
  for (pugi::xml_node c = Node.first_child(); c; c = c.next_sibling())
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) s += c.value();
  return s;
}

// Follows a single reference: if the element found has an IDREF of its own, that one is not
// resolved. An IDREF without a matching ID gives a null node, which the readers treat as a missing
// key. A zero, negative or unreadable IDREF leaves Node itself as the answer.
pugi::xml_node ResolveRef(const pugi::xml_document& Document, const pugi::xml_node& Node) {
  long long ref = 0;
  if (Node && IntAttribute(Node, "IDREF", ref) && ref > 0) return FindElementByID(ref, Document.document_element());
  return Node;
}

// A 32-bit integer text, trimmed: decimal, or hexadecimal after a "$" that may follow a sign; the first "0x"
// in the text stands for "$".
bool ParseInt32(std::string s, int32_t& Value) {
  auto notSpace = [](unsigned char c) { return !std::isspace(c); };
  s.erase(s.begin(), std::find_if(s.begin(), s.end(), notSpace));
  // base() of the reverse iterator is the position just after the last character that is not a
  // space, so the erase begins with the trailing blanks.
  s.erase(std::find_if(s.rbegin(), s.rend(), notSpace).base(), s.end());
  bool hex = false;
  for (size_t i = 0; i + 1 < s.size(); ++i)
    if (s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
      // The "$" takes the place of "0x" where it stood, so a sign before it still parses: "-0x10"
      // becomes "-$10" and yields -16.
      s.erase(i, 2);
      s.insert(i, "$");
      break;
    }
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) neg = s[i++] == '-';
  if (i < s.size() && s[i] == '$') {
    hex = true;
    ++i;
  }
  // A text that is empty, or only a sign or a "$", has no digits and is refused.
  if (i >= s.size()) return false;
  uint64_t v = 0;
  for (; i < s.size(); ++i) {
    const int d = hex ? HexValue(s[i]) : (s[i] >= '0' && s[i] <= '9' ? s[i] - '0' : -1);
    if (d < 0) return false;
    v = v * (hex ? 16 : 10) + uint64_t(d);
    // Tested after each digit, so v is at most 32 bits wide before the next multiplication and the
    // 64-bit value cannot wrap, however long the text is.
    if (v > 0xFFFFFFFFull) return false;
  }
  if (hex) {
    // Hexadecimal texts cover the whole 32-bit pattern.
    const int32_t r = static_cast<int32_t>(static_cast<uint32_t>(v));
    // Negated as unsigned, because negating the smallest int32_t would overflow. "$FFFFFFFF" gives
    // -1 and "-$FFFFFFFF" gives 1.
    Value = neg ? static_cast<int32_t>(0u - static_cast<uint32_t>(r)) : r;
    return true;
  }
  // Decimal texts keep the signed range, which is one larger on the negative side: -2147483648
  // passes and 2147483648 does not.
  if (neg ? v > 0x80000000ull : v > 0x7FFFFFFFull) return false;
  Value = neg ? static_cast<int32_t>(-static_cast<int64_t>(v)) : static_cast<int32_t>(v);
  return true;
}

}  // namespace

// ---- helpers ------------------------------------------------------------------------------------------

Int64 GetAppleRAIDHeaderSector(Cardinal SectorSize, Int64 SectorsCount) {
  if (SectorSize == 0 || SectorSize > 4096) return -1;
  const Int64 k = 4096 / SectorSize;
  if (SectorsCount <= k) return 0;
  // Rounds down to whole 4 KB blocks and steps back one block. With 512-byte sectors k is 8, so
  // 1003 sectors hold 125 whole blocks and the answer is 125 * 8 - 8 = 992.
  return (SectorsCount / k) * k - k;
}

// The signature, the identifier and the set name are byte strings and stay in disk order. Call it
// only after IsAppleRAIDHeaderValid, which expects the numbers still big-endian.
void SwapHeaderV1(TAppleRAIDHeaderV1& H) {
  H.raidHeaderSize = __builtin_bswap32(H.raidHeaderSize);
  H.raidHeaderVersion = __builtin_bswap32(H.raidHeaderVersion);
  H.raidHeaderSequence = __builtin_bswap32(H.raidHeaderSequence);
  H.raidLevel = __builtin_bswap32(H.raidLevel);
  H.raidMemberCount = __builtin_bswap32(H.raidMemberCount);
  H.raidMemberIndex = __builtin_bswap32(H.raidMemberIndex);
  H.raidChunkSize = __builtin_bswap32(H.raidChunkSize);
  H.raidChunkCount = __builtin_bswap32(H.raidChunkCount);
}

bool IsAppleRAIDHeaderValid(std::span<const Byte> Bytes, Int64 SectorsCount) {
  // Read in place as big-endian: the buffer is never changed.
  if (Bytes.size() < 96 || !HasSignature(Bytes)) return false;
  const Byte* Header = Bytes.data();
  if (Be32At(Header, 16) != kAppleRAIDHeaderSize) return false;
  if (Be32At(Header, 20) != kAppleRAIDHeaderV1_0_0) return false;
  if (Be32At(Header, 24) == 0) return false;
  const uint32_t level = Be32At(Header, 28);
  if (level != kAppleRAIDStripe && level != kAppleRAIDMirror && level != kAppleRAIDConcat) return false;
  const uint32_t count = Be32At(Header, 80), index = Be32At(Header, 84);
  const uint32_t chunkSize = Be32At(Header, 88), chunkCount = Be32At(Header, 92);
  // A zero count has to be refused here, since the stripe test below and InitV1 both divide by it.
  // Indexes start at 0, so the highest one allowed is count - 1.
  if (count == 0 || index >= count || count > uint32_t(MaxMembersCount)) return false;
  if (chunkSize == 0 || chunkSize % 512 != 0) return false;
  if (chunkCount == 0) return false;
  const Int64 t = Int64(chunkCount) * Int64(chunkSize / 512);
  // The chunk count of a stripe covers the whole set, so one member's share is compared with the
  // partition: 1000 chunks of 64 sectors over 2 members need 32000 sectors on each. A mirror
  // member holds all of t, and a concatenated set is not measured against this one member.
  if (level == kAppleRAIDStripe) return t / Int64(count) < SectorsCount;
  if (level == kAppleRAIDMirror) return t < SectorsCount;
  return true;
}

// Looks at the signature and the two identifiers alone. The property list is judged later by
// InitV2, so a header accepted here may still fail to give a member.
bool IsAppleRAIDHeaderV2Valid(std::span<const Byte> Header, Int64 /*SectorsCount*/) {
  if (Header.size() < offsetof(TAppleRAIDHeaderV2, plist) || !HasSignature(Header)) return false;
  const char* p = reinterpret_cast<const char*>(Header.data());
  return IsUUIDField(p + offsetof(TAppleRAIDHeaderV2, raidUUID), sizeof(TAppleRAIDHeaderV2::raidUUID)) &&
         IsUUIDField(p + offsetof(TAppleRAIDHeaderV2, memberUUID), sizeof(TAppleRAIDHeaderV2::memberUUID));
}

bool IsUUIDText(const std::string& Text) {
  if (Text.size() != 36) return false;
  for (size_t i = 0; i < 36; ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // Dashes are required at exactly these four places and hexadecimal digits of either case
    // everywhere else.
    if (dash ? Text[i] != '-' : HexValue(Text[i]) < 0) return false;
  }
  return true;
}

bool ParseUUIDText(const std::string& Text, TGUID& Id) {
  Id = TGUID{};
  // Only a checked text is read at its fixed places.
  if (!IsUUIDText(Text)) return false;
  auto hex = [&](size_t from, size_t n) {
    uint32_t v = 0;
    for (size_t i = from; i < from + n; ++i) v = (v << 4) | uint32_t(HexValue(Text[i]));
    return v;
  };
  uint8_t b[16];
  // The first four groups are stored as host integers, so on a little-endian machine their bytes
  // are reversed within each group, while the last six bytes keep text order.
  // "00112233-4455-6677-8899-..." is stored as 33 22 11 00 55 44 77 66 99 88 and then the rest as
  // written.
  const uint32_t g1 = hex(0, 8);
  const uint16_t g2 = uint16_t(hex(9, 4)), g3 = uint16_t(hex(14, 4)), g4 = uint16_t(hex(19, 4));
  std::memcpy(b, &g1, 4);
  std::memcpy(b + 4, &g2, 2);
  std::memcpy(b + 6, &g3, 2);
  std::memcpy(b + 8, &g4, 2);
  for (int i = 0; i < 6; ++i) b[10 + i] = uint8_t(hex(24 + size_t(i) * 2, 2));
  std::memcpy(&Id, b, 16);
  return true;
}

// ---- property-list readers ----------------------------------------------------------------------------

pugi::xml_node FindKeyValue(const std::string& Key, const pugi::xml_node& Element) {
  // Searches depth first in document order and goes down into dict elements only, so keys inside
  // an array are not found. The first match wins, and its value is the next element beside the
  // key.
  for (pugi::xml_node c = FirstChildElement(Element); c; c = NextElement(c)) {
    if (SameText(c.name(), "key")) {
      std::string t = ElementText(c);
      if (SameText(t.c_str(), Key)) return NextElement(c);
    } else if (SameText(c.name(), "dict")) {
      if (pugi::xml_node r = FindKeyValue(Key, c)) return r;
    }
  }
  return {};
}

// Unlike FindKeyValue this goes down into every kind of element. Identifiers are compared as
// numbers, so an ID written "07" matches a reference to 7.
pugi::xml_node FindElementByID(long long Ref, const pugi::xml_node& Element) {
  for (pugi::xml_node c = FirstChildElement(Element); c; c = NextElement(c)) {
    long long id = 0;
    if (IntAttribute(c, "ID", id) && id == Ref) return c;
    if (pugi::xml_node r = FindElementByID(Ref, c)) return r;
  }
  return {};
}

pugi::xml_node GetKeyValue(const pugi::xml_document& Document, const std::string& Key) {
  const pugi::xml_node root = Document.document_element();
  if (!root) return {};
  return ResolveRef(Document, FindKeyValue(Key, root));
}

// Value is 0 after a failure. Numbers pass through ParseInt32, so a decimal text above 2147483647
// fails, and a hexadecimal one with the top bit set comes out negative.
bool ReadIntegerKey(const pugi::xml_document& Document, const std::string& Key, Int64& Value) {
  Value = 0;
  const pugi::xml_node e = GetKeyValue(Document, Key);
  if (!e || !SameText(e.name(), "integer")) return false;
  int32_t v = 0;
  if (!ParseInt32(ElementText(e), v)) return false;
  Value = v;
  return true;
}

// An empty string element counts as success with an empty Text; only a missing key or another
// element type fails.
bool ReadStringKey(const pugi::xml_document& Document, const std::string& Key, std::string& Text) {
  Text.clear();
  const pugi::xml_node e = GetKeyValue(Document, Key);
  if (!e || !SameText(e.name(), "string")) return false;
  Text = ElementText(e);
  return true;
}

bool ReadUUIDArrayKey(const pugi::xml_document& Document, const std::string& Key, TMembersArray& Members) {
  Members.clear();
  const pugi::xml_node e = GetKeyValue(Document, Key);
  if (!e || !SameText(e.name(), "array")) return false;
  for (pugi::xml_node c = FirstChildElement(e); c; c = NextElement(c)) {
    // Each array entry may itself be a reference. One entry that is no identifier fails the whole
    // read, and Members then holds just the entries before it.
    const pugi::xml_node v = ResolveRef(Document, c);
    TGUID id;
    if (!v || !ParseUUIDText(ElementText(v), id)) return false;
    Members.push_back(id);
  }
  return true;
}

// ---- members ------------------------------------------------------------------------------------------

bool TAppleRAIDMember::Init(std::span<const Byte> Header, Integer DiskIndex, Int64 PrtSectorsCount,
                            Int64 PrtStartSector) {
  // These three are set before any check and stay set when Init returns false.
  FDiskIndex = DiskIndex;
  FPrtSectorsCount = PrtSectorsCount;
  FPrtStartSector = PrtStartSector;
  if (IsAppleRAIDHeaderValid(Header, PrtSectorsCount)) {
    auto h = HeaderFrom<TAppleRAIDHeaderV1>(Header);
    SwapHeaderV1(h);
    return InitV1(h);
  }
  if (IsAppleRAIDHeaderV2Valid(Header, PrtSectorsCount))
    return InitV2(HeaderFrom<TAppleRAIDHeaderV2>(Header), PrtSectorsCount);
  return false;
}

bool TAppleRAIDMember::InitV1(const TAppleRAIDHeaderV1& H) {
  FRAIDVersion = arV1;
  FChunkSize = H.raidChunkSize / 512;
  FChunkCount = H.raidChunkCount;
  std::memcpy(&FArrayID, H.raidUUID, 16);
  const std::string name = FieldText(H.raidSetName, sizeof(H.raidSetName));
  FArrayName.assign(name.begin(), name.end());
  // Where char is signed, a byte such as 0xE9 is widened to 0xFFE9 by the assign above. Keeping
  // the low byte gives 0x00E9.
  for (auto& c : FArrayName) c = char16_t(uint8_t(c));
  FMemberIndex = H.raidMemberIndex;
  FMemberCount = H.raidMemberCount;
  FMemberSequenceNumber = H.raidHeaderSequence;
  FMemberID = TGUID{};
  FRAIDLevel = H.raidLevel == kAppleRAIDStripe ? rlStripe : H.raidLevel == kAppleRAIDMirror ? rlMirror : rlConcat;
  // Turns the count for the set into the count for this member, so that GetDataSectorsCount
  // measures one disk: 1000 chunks over 2 members become 500.
  if (FRAIDLevel == rlStripe) FChunkCount /= FMemberCount;
  FMembers.clear();
  FSpare = false;
  return true;
}

// Fields are filled as the keys are read, so a false return leaves the object partly filled and
// not to be used.
bool TAppleRAIDMember::InitV2(const TAppleRAIDHeaderV2& H, Int64 PrtSectorsCount) {
  FRAIDVersion = arV2;
  // Without both identifiers the member cannot be placed in its set.
  if (!ParseUUIDText(std::string(H.raidUUID, 36), FArrayID) || !ParseUUIDText(std::string(H.memberUUID, 36), FMemberID))
    return false;
  const std::string text = FieldText(H.plist, kAppleRAIDPlistMax);
  pugi::xml_document doc;
  if (!doc.load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_utf8)) return false;
  Int64 v = 0;
  if (!ReadIntegerKey(doc, "AppleRAID-ChunkCount", v) || v <= 0) return false;
  FChunkCount = v;
  std::string level;
  if (!ReadStringKey(doc, "AppleRAID-LevelName", level)) return false;
  if (!ReadIntegerKey(doc, "AppleRAID-ChunkSize", v) || v <= 0 || v % 512 != 0) return false;
  FChunkSize = v;
  // FChunkSize is still in bytes here and becomes sectors only further down. A chunk of 65536
  // bytes is 128 sectors, so 1000 chunks need a partition of at least 128000 sectors.
  if ((FChunkSize / 512) * FChunkCount > PrtSectorsCount) return false;
  std::string memberType, setName;
  if (!ReadStringKey(doc, "AppleRAID-MemberType", memberType)) return false;
  if (!ReadStringKey(doc, "AppleRAID-SetName", setName)) return false;
  FArrayName = Utf8ToWide(setName);
  if (!ReadIntegerKey(doc, "AppleRAID-MemberIndex", v) || v < 0) return false;
  FMemberIndex = v;
  if (!ReadIntegerKey(doc, "AppleRAID-SequenceNumber", v)) return false;
  FMemberSequenceNumber = v;
  if (!ReadUUIDArrayKey(doc, "AppleRAID-Members", FMembers)) return false;
  // The index must name an entry of the member list, whose length also serves as the member count.
  if (FMembers.empty() || Int64(FMembers.size()) <= FMemberIndex) return false;
  FChunkSize /= 512;
  FMemberCount = Int64(FMembers.size());
  FSpare = !SameText(memberType.c_str(), "AppleRAID-Members");
  if (SameText(level.c_str(), "Mirror")) FRAIDLevel = rlMirror;
  else if (SameText(level.c_str(), "Stripe")) FRAIDLevel = rlStripe;
  else if (SameText(level.c_str(), "Concat")) FRAIDLevel = rlConcat;
  else return false;
  return FMemberCount <= MaxMembersCount;
}

// A binary header occupies the first 4096 bytes, which is 8 sectors of 512, and the data follow
// it. A property-list header lies at the end, so there the data begin with the partition.
Int64 TAppleRAIDMember::GetDataStartSector() const {
  return FRAIDVersion == arV1 ? FPrtStartSector + 8 : FPrtStartSector;
}

Int64 TAppleRAIDMember::GetDataSectorsCount() const { return FChunkCount * FChunkSize; }

Integer CompareAppleRAIDMembers(const TAppleRAIDMember& A, const TAppleRAIDMember& B) {
  auto cmp = [](auto a, auto b) -> Integer { return a < b ? -1 : a > b ? 1 : 0; };
  if (Integer r = cmp(Integer(A.FRAIDVersion), Integer(B.FRAIDVersion))) return r;
  if (Integer r = cmp(Integer(A.FRAIDLevel), Integer(B.FRAIDLevel))) return r;
  uint8_t a[16], b[16];
  std::memcpy(a, &A.FArrayID, 16);
  std::memcpy(b, &B.FArrayID, 16);
  // The identifier is compared as four host-order words. That gives a consistent order for
  // grouping, not the order of the identifiers' texts.
  for (int w = 0; w < 4; ++w) {
    uint32_t x, y;
    std::memcpy(&x, a + w * 4, 4);
    std::memcpy(&y, b + w * 4, 4);
    if (Integer r = cmp(x, y)) return r;
  }
  // The operands are swapped to put the higher sequence number first.
  if (Integer r = cmp(B.FMemberSequenceNumber, A.FMemberSequenceNumber)) return r;
  if (Integer r = cmp(A.FMemberCount, B.FMemberCount)) return r;
  return cmp(A.FMemberIndex, B.FMemberIndex);
}

void TAppleRAIDMembersList::Sort() {
  // Members that compare equal keep the order in which they were added. Every entry is
  // dereferenced, so a null pointer must not be added to the list.
  std::stable_sort(FMembers.begin(), FMembers.end(),
                   [](const std::unique_ptr<TAppleRAIDMember>& a, const std::unique_ptr<TAppleRAIDMember>& b) {
                     return CompareAppleRAIDMembers(*a, *b) < 0;
                   });
}

}  // namespace kw
