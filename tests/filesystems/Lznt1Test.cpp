#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine/filesystems/KWNTfs.h"

using namespace kw;

namespace {
// A compressed chunk made of literal bytes only.
std::vector<uint8_t> LiteralChunk(const std::vector<uint8_t>& lit) {
  std::vector<uint8_t> body;
  for (size_t i = 0; i < lit.size(); i += 8) {
    body.push_back(0);
    for (size_t k = i; k < std::min(lit.size(), i + 8); ++k) body.push_back(lit[k]);
  }
  const uint16_t head = uint16_t(0xB000 | (body.size() - 1));
  body.insert(body.begin(), {uint8_t(head), uint8_t(head >> 8)});
  return body;
}
std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> v;
  for (auto& p : parts) v.insert(v.end(), p.begin(), p.end());
  return v;
}
// An exact-size heap copy so that any read past the input shows under the address sanitizer.
bool Decompress(const std::vector<uint8_t>& src, std::vector<uint8_t>& out, int l) {
  std::vector<uint8_t> in(src);
  out.assign(size_t(l), 0xEE);
  return NTFS_decompress(in.data(), out.data(), Integer(in.size()), l);
}
}  // namespace

TEST(Lznt1, StoredChunk) {
  std::vector<uint8_t> data(4096);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7);
  const auto src = Cat({{0xFF, 0x3F}, data});
  std::vector<uint8_t> out;
  EXPECT_TRUE(Decompress(src, out, 4096));
  EXPECT_EQ(out, data);
  EXPECT_TRUE(Decompress(src, out, 100));
  EXPECT_TRUE(std::equal(out.begin(), out.end(), data.begin()));
  EXPECT_FALSE(Decompress(src, out, 8192));
  EXPECT_TRUE(std::equal(data.begin(), data.end(), out.begin()));
  // A stored chunk cut short by the end of the input fails without reading past it.
  std::vector<uint8_t> cut(src.begin(), src.begin() + 1000);
  EXPECT_FALSE(Decompress(cut, out, 4096));
  EXPECT_FALSE(Decompress(cut, out, 500 + 4096));
}

TEST(Lznt1, TokensAndChunks) {
  std::vector<uint8_t> out;
  // First token a copy token: fails at once.
  EXPECT_FALSE(Decompress({0x02, 0xB0, 0x01, 0x00, 0x00}, out, 16));
  // One literal then a copy of length 3 at distance 1: four equal bytes (overlapping copy).
  EXPECT_TRUE(Decompress({0x03, 0xB0, 0x02, 'a', 0x00, 0x00}, out, 4));
  EXPECT_EQ(out, std::vector<uint8_t>({'a', 'a', 'a', 'a'}));
  // The second byte of a copy token past the input end: false, no read past it.
  EXPECT_FALSE(Decompress({0x03, 0xB0, 0x02, 'a', 0x00}, out, 4));
  // Two chunks of 10 bytes follow each other without padding.
  const auto a = LiteralChunk(std::vector<uint8_t>(10, 'A')), b = LiteralChunk(std::vector<uint8_t>(10, 'B'));
  EXPECT_TRUE(Decompress(Cat({a, b}), out, 20));
  EXPECT_EQ(std::string(out.begin(), out.end()), "AAAAAAAAAABBBBBBBBBB");
  // A zero header is skipped together with the byte after it.
  EXPECT_TRUE(Decompress(Cat({a, {0, 0, 0x77}, b}), out, 20));
  EXPECT_EQ(std::string(out.begin(), out.end()), "AAAAAAAAAABBBBBBBBBB");
  // Input used up before l bytes: false with what was produced.
  EXPECT_FALSE(Decompress(a, out, 4096));
  EXPECT_EQ(std::string(out.begin(), out.begin() + 10), "AAAAAAAAAA");
  // A token reaching before the start of the output leaves those bytes alone.
  std::vector<uint8_t> src{0x04, 0xB0, 0x02, 'z', 0x00, 0x10};  // token 0x1000 at position 1: distance 2
  EXPECT_TRUE(Decompress(src, out, 4));
  EXPECT_EQ(out[0], 'z');
  EXPECT_EQ(out[1], 0xEE);
  EXPECT_EQ(out[2], 'z');
  EXPECT_EQ(out[3], 0xEE);
}

TEST(Lznt1, TokenSplitByPosition) {
  // 16 literals, then a token at chunk position 16 (4/12 split) and one at 17 (5/11 split).
  std::vector<uint8_t> lit(16);
  for (int i = 0; i < 16; ++i) lit[i] = uint8_t('a' + i);
  // Position 16: distance 16 (offset field 15 << 12), length 3 → copies "abc".
  std::vector<uint8_t> body{0x00};
  body.insert(body.end(), lit.begin(), lit.begin() + 8);
  body.push_back(0x00);
  body.insert(body.end(), lit.begin() + 8, lit.end());
  body.push_back(0x01);
  body.push_back(0x00);
  body.push_back(0xF0);  // 0xF000: distance 16, length 3
  const uint16_t head = uint16_t(0xB000 | (body.size() - 1));
  std::vector<uint8_t> src{uint8_t(head), uint8_t(head >> 8)};
  src.insert(src.end(), body.begin(), body.end());
  std::vector<uint8_t> out;
  EXPECT_TRUE(Decompress(src, out, 19));
  EXPECT_EQ(std::string(out.begin() + 16, out.end()), "abc");
  // At position 17 the same token value 0x0800 is distance 2 (5-bit offset 1), length 3.
  body = {0x00};
  body.insert(body.end(), lit.begin(), lit.begin() + 8);
  body.push_back(0x00);
  body.insert(body.end(), lit.begin() + 8, lit.end());
  body.push_back(0x02);  // literal, then token
  body.push_back('q');
  body.push_back(0x00);
  body.push_back(0x08);  // 0x0800 >> 11 = 1 → distance 2; length (0x0800 & 0x7FF) + 3 = 3
  const uint16_t head2 = uint16_t(0xB000 | (body.size() - 1));
  src = {uint8_t(head2), uint8_t(head2 >> 8)};
  src.insert(src.end(), body.begin(), body.end());
  EXPECT_TRUE(Decompress(src, out, 20));
  EXPECT_EQ(std::string(out.begin() + 16, out.end()), "qpqp");
}

TEST(Lznt1, NeverReadsPastTheInput) {
  // Every prefix of a valid unit decodes or fails without touching bytes beyond it.
  std::vector<uint8_t> unit;
  for (int c = 0; c < 3; ++c) unit = Cat({unit, LiteralChunk(std::vector<uint8_t>(100 + c, uint8_t('a' + c)))});
  std::vector<uint8_t> out;
  for (size_t n = 0; n <= unit.size(); ++n) {
    std::vector<uint8_t> prefix(unit.begin(), unit.begin() + n);
    Decompress(prefix, out, 303);
  }
  SUCCEED();
}
