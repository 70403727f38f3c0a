// LZNT1: hand-made units for the token rules and the input bounds, and units ntfs-3g wrote checked
// against The Sleuth Kit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <sstream>
#include <vector>

#include "engine/filesystems/KWNTfs.h"
#include "filesystems/NtfsFixture.h"
#include "tests/common/Require.h"

using namespace kw;
using namespace ntfstest;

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

TEST(Lznt1, EveryPrefixGivesAPrefixOfTheOutput) {
  // Three literal chunks of known text. Every prefix of the unit decodes only what its bytes hold: the
  // bytes produced are the start of the text, and only the whole unit gives all of it (an exact-size copy
  // of each prefix, so a read beyond it shows under the address sanitizer).
  std::vector<uint8_t> unit, text;
  for (int c = 0; c < 3; ++c) {
    const std::vector<uint8_t> part(100 + c, uint8_t('a' + c));
    unit = Cat({unit, LiteralChunk(part)});
    text.insert(text.end(), part.begin(), part.end());
  }
  const Integer l = Integer(text.size());
  for (size_t n = 0; n <= unit.size(); ++n) {
    SCOPED_TRACE(n);
    const std::vector<uint8_t> prefix(unit.begin(), unit.begin() + long(n));
    std::vector<uint8_t> out(text.size(), 0xEE);
    Integer produced = -1;
    const bool ok = NTFS_decompress(prefix.data(), out.data(), Integer(prefix.size()), l, &produced);
    EXPECT_EQ(ok, n == unit.size());
    ASSERT_GE(produced, 0);
    ASSERT_LE(produced, l);
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + produced, text.begin()));
    EXPECT_TRUE(std::all_of(out.begin() + produced, out.end(), [](uint8_t b) { return b == 0xEE; }));
  }
}

// ---------------------------------------------------------------------------------------------------------------
// Compression units written by ntfs-3g, decompressed and compared with the file as icat reads it.

namespace {

// The clusters istat lists for the $DATA attribute of a compressed file (0 for clusters not stored).
std::vector<uint64_t> CompressedDataClusters(const NtfsImage& Img, uint32_t Inode) {
  const std::string out = Run("istat " + Img.Tsk() + " " + std::to_string(Inode) + " 2>/dev/null");
  std::vector<uint64_t> clusters;
  std::istringstream in(out);
  bool inData = false;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Type: ", 0) == 0) {
      inData = line.rfind("Type: $DATA", 0) == 0 && line.find("Name: N/A") != std::string::npos &&
               line.find("Compressed") != std::string::npos;
      continue;
    }
    if (!inData || line.empty() || !isdigit(static_cast<unsigned char>(line[0]))) continue;
    std::istringstream nums(line);
    for (uint64_t c; nums >> c;) clusters.push_back(c);
  }
  return clusters;
}

std::vector<NtfsConfig> CompressingConfigs() {
  std::vector<NtfsConfig> v;
  for (const auto& c : kNtfsConfigs)
    if (c.cs <= 4096) v.push_back(c);  // ntfs-3g compresses up to 4 KiB clusters
  return v;
}

}  // namespace

class Lznt1Ntfs3g : public ::testing::TestWithParam<NtfsConfig> {};

TEST_P(Lznt1Ntfs3g, UnitsDecompressAsIcatReadsThem) {
  const NtfsConfig c = GetParam();
  const NtfsImage img = MakeNtfsImage(c.ss, c.cs, c.start, c.mib);
  KW_REQUIRE_TOOLS("icat");
  KW_REQUIRE_BUILT(img.path);
  constexpr size_t kUnitClusters = 16;
  const size_t unitBytes = kUnitClusters * c.cs;
  size_t units = 0;
  for (const char* name : {"Compressed/comp.txt", "Compressed/mixed.bin"}) {
    SCOPED_TRACE(name);
    uint32_t inode = 0;
    for (const auto& e : Fls(img))
      if (e.path == name) inode = e.Inode();
    ASSERT_NE(inode, 0u);
    const std::vector<uint8_t> file = Icat(img, std::to_string(inode));
    const std::vector<uint64_t> clusters = CompressedDataClusters(img, inode);
    ASSERT_FALSE(clusters.empty());
    for (size_t u = 0; u * kUnitClusters < clusters.size(); ++u) {
      // A unit is compressed when some but not all of its 16 clusters are stored; istat's list ends with the
      // data, so a last unit listed only in part counts when a cluster of it is missing.
      const size_t first = u * kUnitClusters, listed = std::min(kUnitClusters, clusters.size() - first);
      size_t stored = 0;
      while (stored < listed && clusters[first + stored] != 0) ++stored;
      if (stored == 0 || stored == kUnitClusters || stored == listed) continue;
      std::vector<uint8_t> src;
      for (size_t k = 0; k < stored; ++k) {
        const auto bytes = ReadBytes(img.path, img.VolumeOffset() + clusters[first + k] * c.cs, c.cs);
        src.insert(src.end(), bytes.begin(), bytes.end());
      }
      const size_t at = u * unitBytes, want = std::min(unitBytes, file.size() - at);
      std::vector<uint8_t> out(want, 0xEE);
      ASSERT_TRUE(NTFS_decompress(src.data(), out.data(), Integer(src.size()), Integer(want))) << "unit " << u;
      EXPECT_TRUE(std::equal(out.begin(), out.end(), file.begin() + long(at))) << "unit " << u;
      ++units;
    }
  }
  EXPECT_GE(units, 5u) << "the fixture's compressed files should hold several compressed units";
}

INSTANTIATE_TEST_SUITE_P(Images, Lznt1Ntfs3g, ::testing::ValuesIn(CompressingConfigs()),
                         [](const auto& info) { return NtfsConfigName(info.param); });
