// UTF-16 names as UTF-8 text, the test side's own conversion (independent of the engine's).
#pragma once

#include <cstdint>
#include <string>

namespace kwtest {

// A surrogate pair becomes one code point; a lone surrogate is written as it stands.
inline std::string Utf8(const std::u16string& S) {
  std::string r;
  for (size_t i = 0; i < S.size(); ++i) {
    uint32_t c = S[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < S.size() && S[i + 1] >= 0xDC00 && S[i + 1] < 0xE000)
      c = 0x10000 + ((c - 0xD800) << 10) + (S[++i] - 0xDC00);
    if (c < 0x80) {
      r.push_back(char(c));
    } else if (c < 0x800) {
      r.push_back(char(0xC0 | (c >> 6)));
      r.push_back(char(0x80 | (c & 63)));
    } else if (c < 0x10000) {
      r.push_back(char(0xE0 | (c >> 12)));
      r.push_back(char(0x80 | ((c >> 6) & 63)));
      r.push_back(char(0x80 | (c & 63)));
    } else {
      r.push_back(char(0xF0 | (c >> 18)));
      r.push_back(char(0x80 | ((c >> 12) & 63)));
      r.push_back(char(0x80 | ((c >> 6) & 63)));
      r.push_back(char(0x80 | (c & 63)));
    }
  }
  return r;
}

}  // namespace kwtest
