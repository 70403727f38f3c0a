/*
 * Turns text into scrambled hex for ini files and back, and on top of that saves and loads FTP
 * settings and long texts split over numbered keys. Encoding puts a random prefix before the text,
 * pads short blocks, scrambles and writes hex; decoding reverses this and drops prefix and
 * padding. The password goes through a separate store, and the ini section holds the other values.
 * A failed ini write throws, while a value that cannot be decoded loads as empty.
 */
#include "net/KWConnectionSettings.h"

#include <sys/random.h>

#include <cstring>
#include <vector>

#include "net/KWScramble.h"
#include "platform/KWIniFile.h"

namespace kw::net {

namespace {

constexpr size_t kPrefix = 4;
constexpr size_t kPaddedBlock = 104;
constexpr size_t kPieceLength = 200;

// Only that the prefix varies between writes matters; the kernel's generator needs no seeding.
uint32_t RandomPrefix() {
  uint32_t value = 0;
  // A failed or short read falls back to a constant; decoding discards the prefix, so the text
  // still comes back intact.
  if (getrandom(&value, sizeof value, 0) != static_cast<ssize_t>(sizeof value)) value = 0x5A3C9E17u;
  return value;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  // The caller must test for -1 before combining digits.
  return -1;
}

void Write(const kw::TIniFile& ini, const std::string& section, const std::string& key, const std::string& value) {
  if (!ini.WriteString(section, key, value))
    throw kw::Exception("Unable to write to " + ini.FilePath());
}

}  // namespace

namespace {

// A hand-edited or damaged value is no reason to refuse the whole section.
std::string DecodeOrEmpty(const std::string& stored) {
  try {
    return proDecodeString(stored);
  } catch (const EConvertError&) {
    return {};
  }
}

}  // namespace

std::string proEncodeString(const std::string& Text) {
  std::vector<uint8_t> block(kPrefix + Text.size());
  const uint32_t prefix = RandomPrefix();
  std::memcpy(block.data(), &prefix, kPrefix);
  std::memcpy(block.data() + kPrefix, Text.data(), Text.size());
  // Texts of up to 100 bytes all fill 104 bytes, hence 208 hex digits, which hides their length; a
  // 101-byte text stays at 105 bytes.
  if (Text.size() <= kPaddedBlock - kPrefix) block.resize(kPaddedBlock, 0);
  EncodeBuffer(block.data(), block.size());

  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(block.size() * 2);
  for (uint8_t b : block) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

std::string proDecodeString(const std::string& Scrambled) {
  std::string bytes;
  bytes.reserve(Scrambled.size() / 2);
  uint8_t s = kScrambleStart;
  // Takes two digits at a time; an odd last digit is ignored.
  for (size_t i = 0; i + 1 < Scrambled.size(); i += 2) {
    const int hi = HexDigit(Scrambled[i]), lo = HexDigit(Scrambled[i + 1]);
    if (hi < 0 || lo < 0) throw EConvertError("'" + Scrambled.substr(i, 2) + "' is not a valid integer value");
    const uint8_t b = DecodeSymbol(static_cast<uint8_t>(hi * 16 + lo), s);
    // The state wraps at 256 and depends on the byte just decoded, so decoding must start at the
    // first byte and go in order.
    s = static_cast<uint8_t>(s + b + 67);
    bytes += static_cast<char>(b);
  }
  while (!bytes.empty() && bytes.back() == '\0') bytes.pop_back();
  // An empty text leaves at most the four prefix bytes once the zero padding is stripped.
  if (bytes.size() < kPrefix + 1) return {};
  return bytes.substr(kPrefix);
}

void WriteSplitIniValue(const std::string& IniFileName, const std::string& Section, const std::string& Text) {
  const kw::TIniFile ini(IniFileName);
  const std::string scrambled = proEncodeString(Text);
  int key = 1;
  // A 3-byte text gives 208 digits: 200 under key 1, 8 under key 2, and the empty end mark under
  // key 3.
  for (size_t at = 0; at < scrambled.size(); at += kPieceLength, ++key)
    Write(ini, Section, std::to_string(key), scrambled.substr(at, kPieceLength));
  // Keys of an earlier, longer log stay; the empty key marks where this one ends.
  Write(ini, Section, std::to_string(key), "");
}

TPasswordStore SaveFTPSettings(const std::string& IniFileName, const std::string& Section,
                               const std::string& Address, bool Option, const std::string& Password,
                               const std::string& UserName) {
  // The password is stored first: a failure there leaves the old settings whole.
  const TPasswordStore where = StoreFTPPassword(IniFileName, Section, Password);
  const kw::TIniFile ini(IniFileName);
  Write(ini, Section, "1", proEncodeString(Address));
  Write(ini, Section, "2", proEncodeString(UserName));
  // Readers of the old layout find no password rather than a reversible one.
  Write(ini, Section, "3", proEncodeString(""));
  Write(ini, Section, "4", proEncodeString(Option ? "yes" : "no"));
  return where;
}

void LoadFTPSettings(const std::string& IniFileName, const std::string& Section, std::string& Address,
                     bool& Option, std::string& Password, std::string& UserName) {
  const kw::TIniFile ini(IniFileName);
  Address = DecodeOrEmpty(ini.ReadString(Section, "1"));
  UserName = DecodeOrEmpty(ini.ReadString(Section, "2"));
  Password = LoadStoredFTPPassword(IniFileName, Section);
  // Sections without a stored password may still carry one in the old layout under key 3.
  if (Password.empty()) Password = DecodeOrEmpty(ini.ReadString(Section, "3"));
  // Anything but an exact "yes", including a missing or damaged value, loads as false.
  Option = DecodeOrEmpty(ini.ReadString(Section, "4")) == "yes";
}

}  // namespace kw::net
