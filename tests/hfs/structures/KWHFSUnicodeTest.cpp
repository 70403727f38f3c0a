// HFS+ names: decomposition by the published table and the case-insensitive catalog order, checked
// against the table files the code is generated from and against cases worked out by hand.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "engine/hfs/structures/KWHFSUnicode.h"
#include "tests/common/Require.h"

using namespace kw;

namespace {

const std::string kTables = std::string(KW_TESTDATA_DIR) + "/hfsplus-unicode/";

// Each line holds a key followed by the units it decomposes to, all in hex and parted by white
// space. A file that cannot be opened gives an empty map, while a blank line makes std::stoul
// throw. A repeated key would keep its last sequence.
std::map<char16_t, std::u16string> ReadDecompositions() {
  std::map<char16_t, std::u16string> table;
  std::ifstream f(kTables + "decomposition.txt");
  for (std::string line; std::getline(f, line);) {
    std::istringstream in(line);
    std::string key, unit;
    in >> key;
    std::u16string seq;
    while (in >> unit) seq.push_back(char16_t(std::stoul(unit, nullptr, 16)));
    table[char16_t(std::stoul(key, nullptr, 16))] = seq;
  }
  return table;
}

TEST(HFSPlusUnicode, GeneratedTablesCarryTheDataFiles) {
  KW_REQUIRE(kwtest::MissingSample(kTables + "decomposition.txt"));
  const auto table = ReadDecompositions();
  // Asserted rather than expected, so a missing or shortened data file stops the test before its
  // content is held against the built-in table.
  ASSERT_EQ(table.size(), 942u);
  size_t units = 0;
  for (const auto& [key, seq] : table) units += seq.size();
  EXPECT_EQ(units, 2154u);
  // The entry after the last key closes the table: its Start equals the total number of units,
  // which is where the last sequence ends.
  EXPECT_EQ(HFSDecompositionChars[HFS_DECOMPOSITION_CHARS_COUNT].Key, 0xFFFF);
  EXPECT_EQ(HFSDecompositionChars[HFS_DECOMPOSITION_CHARS_COUNT].Start, 2154u);
  // Every character of the 16-bit range: a key gives its sequence, anything else stays.
  for (uint32_t c = 0; c <= 0xFFFF; ++c) {
    // The counter is 32 bits wide because a char16_t can never exceed 0xFFFF and the loop would
    // not end. Lone surrogates go through here as well.
    const std::u16string in(1, char16_t(c));
    const auto hit = table.find(char16_t(c));
    ASSERT_EQ(HFSPlusDecompose(in), hit == table.end() ? in : hit->second) << std::hex << c;
  }
  std::ifstream f(kTables + "lowercase.txt");
  std::vector<Word> lower;
  for (std::string line; std::getline(f, line);) lower.push_back(Word(std::stoul(line, nullptr, 16)));
  // std::equal is given no end for the built-in table, so the sizes must agree first or it could
  // read past that table.
  ASSERT_EQ(lower.size(), size_t(HFS_LOWER_CASE_TABLE_SIZE));
  EXPECT_TRUE(std::equal(lower.begin(), lower.end(), HFSLowerCaseTable));
}

TEST(HFSPlusUnicode, Decompose) {
  const struct {
    std::u16string In, Out;
    const char* Why;
  } cases[] = {
      {u"", u"", "empty"},
      {u"\u00C0", u"A\u0300", "first key"},
      {u"\uFB4E", u"\u05E4\u05BF", "last key"},
      {u"\u00BF", u"\u00BF", "just below the range"},
      {u"\uFB4F", u"\uFB4F", "just above the range"},
      {u"\u00D7", u"\u00D7", "inside the range without an entry"},
      {u"\u1F82", u"\u03B1\u0345\u0313\u0300", "four-unit sequence"},
      {u"\u0344", u"\u0308\u030D", "tonos kept as HFS+ has it"},
      {u"\uAC00", u"\uAC00", "Hangul syllables are not in the table"},
      {u"caf\u00E9 na\u00EFve", u"cafe\u0301 nai\u0308ve", "mixed text"},
      {u"e\u0301", u"e\u0301", "already decomposed"},
      {u"\U0001F600", u"\U0001F600", "surrogate pair untouched"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Why);
    // The output starts filled to show that the call replaces the old content instead of appending
    // to it, even when the input is empty.
    std::u16string out = u"left over";
    HFSPlusDecompose(c.In, out);
    EXPECT_EQ(out, c.Out);
  }
}

TEST(HFSPlusUnicode, CompareOrdersAsTheCatalog) {
  // Strings holding U+0000 are built with an explicit length, since a plain literal would end at
  // the zero. The underscore case fixes the direction of folding: 0x5F sorts before 'a' (0x61) but
  // would sort after 'A' (0x41).
  const struct {
    std::u16string A, B;
    int Expected;
    const char* Why;
  } cases[] = {
      {u"abc", u"ABC", 0, "case folds"},
      {u"a", u"ab", -1, "prefix first"},
      {u"", u"a", -1, "empty first"},
      {u"", u"", 0, "both empty"},
      {u"a\u200Cb", u"ab", 0, "ignorable character skipped"},
      {u"\uFEFFab", u"ab", 0, "ignorable at the start"},
      {u"ab\u200D", u"ab", 0, "ignorable at the end"},
      {std::u16string(u"a\0", 2), u"az", 1, "U+0000 after a letter"},
      {std::u16string(u"a\0", 2), u"a\uFFFD", 1, "U+0000 after U+FFFD"},
      {std::u16string(u"a\0", 2), u"a\uFFFE", 1, "U+0000 after U+FFFE"},
      {std::u16string(u"a\0", 2), u"a", 1, "U+0000 is not skipped"},
      {u"\u03A3", u"\u03C3", 0, "Greek capital sigma folds"},
      {u"\uFF21", u"\uFF41", 0, "full-width letters fold"},
      {u"\u00C5", u"\u00E5", -1, "precomposed letters do not fold"},
      {u"Z", u"a", 1, "folded before comparing"},
      {u"_", u"a", -1, "underscore before letters"},
      {u"b", u"\u00E9", -1, "by folded code unit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Why);
    EXPECT_EQ(HFSPlusCompareStrings(c.A, c.B), c.Expected);
    // Swapping the arguments must flip the sign exactly, because a lookup in a sorted catalog
    // relies on both directions agreeing.
    EXPECT_EQ(HFSPlusCompareStrings(c.B, c.A), -c.Expected);
    EXPECT_EQ(HFSPlusCompareUnicode(c.A.data(), c.B.data(), Integer(c.A.size()), Integer(c.B.size())), c.Expected);
  }
}

TEST(HFSPlusUnicode, CompareReadsCountedBuffers) {
  // Only the counted units take part: no terminator is looked for, nothing past the count is read.
  const char16_t a[] = {u'A', u'B', u'C'};
  const char16_t b[] = {u'a', u'b', u'x'};
  // With two units counted, "AB" equals "ab"; the third pair, C against x, decides once it is
  // counted as well.
  EXPECT_EQ(HFSPlusCompareUnicode(a, b, 2, 2), 0);
  EXPECT_EQ(HFSPlusCompareUnicode(a, b, 3, 3), -1);
  EXPECT_EQ(HFSPlusCompareUnicode(a, b, 2, 3), -1);
  // A null pointer is accepted as long as its count is zero, and it then sorts as an empty name.
  EXPECT_EQ(HFSPlusCompareUnicode(nullptr, nullptr, 0, 0), 0);
  EXPECT_EQ(HFSPlusCompareUnicode(nullptr, b, 0, 1), -1);
}

}  // namespace
