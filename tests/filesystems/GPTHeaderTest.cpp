// GPT headers: the primary and backup headers of a table made by sgdisk, read back against what sgdisk
// prints, and the check that refuses each damaged header.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "engine/filesystems/KWGPT.h"
#include "filesystems/FATTestSupport.h"
#include "tests/common/Require.h"

using namespace kw;
using namespace kwtest;

namespace {

// Makes a 64 MiB image with sgdisk and holds IsGPTHeaderValid to two demands: intact headers pass,
// and copies with one altered field are refused with the matching message. Sector fetches 512 raw
// bytes for the check, and accepted ones are copied into TGPTHeader for comparison with sgdisk's
// own text. The image has 67108864 / 512 = 131072 sectors, so the backup header sits in sector
// 131071.
constexpr Int64 kSectors = (64 << 20) / 512;

// truncate must come first, because sgdisk places the backup header by the length of the file.
std::string GptImage() {
  return Fixture("gpt-header", "truncate -s 64M \"$OUT\" && sgdisk -U 11111111-2222-3333-4444-555555555555 "
                               "-n 1:2048:+32M -t 1:0700 -n 2:0:+16M -t 2:0700 \"$OUT\" >/dev/null");
}

std::vector<Byte> Sector(const std::string& Path, Int64 No) { return ReadFileAt(Path, uint64_t(No) * 512, 512); }

// A value sgdisk -p prints after Label, as a number.
Int64 SgdiskNumber(const std::string& Text, const std::string& Label) {
  // stoll stops at the first character after the digits, so the rest of the output does no harm. A
  // missing label gives -1, which no entry count can equal.
  const size_t at = Text.find(Label);
  return at == std::string::npos ? -1 : std::stoll(Text.substr(at + Label.size()));
}

}  // namespace

TEST(GPTHeaders, PrimaryAndBackupAgreeWithSgdisk) {
  KW_REQUIRE_TOOLS("sgdisk");
  const std::string img = GptImage();
  const std::string p = ShellOut("sgdisk -p '" + img + "'");
  for (Int64 at : {Int64(1), kSectors - 1}) {
    SCOPED_TRACE(at);
    const auto s = Sector(img, at);
    // Starting from a non-null text proves that acceptance resets the reason to null.
    const char* why = "unset";
    ASSERT_TRUE(IsGPTHeaderValid(s, kSectors, 512, &why));
    EXPECT_EQ(why, nullptr);
    TGPTHeader h;
    std::memcpy(&h, s.data(), sizeof h);
    // Each header names its own sector in this field, so the backup holds 131071 and not 1.
    EXPECT_EQ(h.ghPrimaryLBA, at);
    EXPECT_EQ(h.ghFirstUsableLBA, SgdiskNumber(p, "First usable sector is "));
    EXPECT_EQ(h.ghLastUsableLBA, SgdiskNumber(p, "last usable sector is "));
    EXPECT_EQ(Int64(h.ghPartitionEntriesCnt), SgdiskNumber(p, "Partition table holds up to "));
    // The text takes 36 characters and a terminator, 37 bytes in all.
    char guid[40];
    std::snprintf(guid, sizeof guid, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", h.ghDiskGUID.D1,
                  h.ghDiskGUID.D2, h.ghDiskGUID.D3, h.ghDiskGUID.D4[0], h.ghDiskGUID.D4[1], h.ghDiskGUID.D4[2],
                  h.ghDiskGUID.D4[3], h.ghDiskGUID.D4[4], h.ghDiskGUID.D4[5], h.ghDiskGUID.D4[6], h.ghDiskGUID.D4[7]);
    EXPECT_NE(p.find(std::string("Disk identifier (GUID): ") + guid), std::string::npos) << guid;
  }
  // On a disk cut short the backup header lies beyond it.
  const char* why = nullptr;
  EXPECT_FALSE(IsGPTHeaderValid(Sector(img, 1), kSectors - 1, 512, &why));
  EXPECT_STREQ(why, "backup header beyond the disk");
}

TEST(GPTHeaders, DamagedHeadersNameTheFailedCheck) {
  KW_REQUIRE_TOOLS("sgdisk");
  const auto good = Sector(GptImage(), 1);
  auto put32 = [](std::vector<Byte>& S, size_t At, uint32_t V) { std::memcpy(&S[At], &V, 4); };
  auto put64 = [](std::vector<Byte>& S, size_t At, int64_t V) { std::memcpy(&S[At], &V, 8); };
  // The offsets are byte positions in the header, and put32 or put64 must match the width of the
  // field. With 128 entries of 128 bytes the array fills 32 sectors, 2 to 33, so a first usable
  // sector of 33 still lies inside it. No case renews the header checksum, yet each expected text
  // names the altered field.
  struct Case {
    const char* What;
    std::function<void(std::vector<Byte>&)> Change;
    const char* Why;
  } cases[] = {
      {"signature", [](auto& S) { S[0] = 'e'; }, "no EFI PART signature"},
      {"header at sector 0", [&](auto& S) { put64(S, 24, 0); }, "header sector beyond the disk"},
      {"header size 96", [&](auto& S) { put32(S, 12, 96); }, "header size is not 92"},
      {"backup beyond the disk", [&](auto& S) { put64(S, 32, kSectors); }, "backup header beyond the disk"},
      {"entry array beyond the disk", [&](auto& S) { put64(S, 72, kSectors); }, "entry array beyond the disk"},
      {"no entries", [&](auto& S) { put32(S, 80, 0); }, "entry count"},
      {"entry size 256", [&](auto& S) { put32(S, 84, 256); }, "entry size is not 128"},
      {"first usable inside the array", [&](auto& S) { put64(S, 40, 33); }, "entry array reaches into the usable area"},
      {"first usable beyond the disk", [&](auto& S) { put64(S, 40, kSectors); }, "first usable sector beyond the disk"},
      {"first usable after the last", [&](auto& S) { put64(S, 40, kSectors - 34); }, "no usable area"},
      {"last usable beyond the disk", [&](auto& S) { put64(S, 48, kSectors); }, "last usable sector beyond the disk"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    auto s = good;
    c.Change(s);
    const char* why = nullptr;
    EXPECT_FALSE(IsGPTHeaderValid(s, kSectors, 512, &why));
    EXPECT_STREQ(why, c.Why);
  }
  const char* why = nullptr;
  // One byte less than the 92-byte header, with intact contents, so only the length can be
  // refused.
  EXPECT_FALSE(IsGPTHeaderValid(std::span(good).first(91), kSectors, 512, &why));
  EXPECT_STREQ(why, "sector shorter than a GPT header");
}
