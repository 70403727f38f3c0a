// Hostile sectors for the FAT sector test (its vote table is bounded), the directory listing with long
// names, the directory-entry classes and the NTFS record attribute walk.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "partaccess/FatDirAnalysis.h"
#include "partaccess/FatTableSearch.h"
#include "partaccess/NtfsBootRecord.h"

using namespace kw::tessivar;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 512) return 0;
  uint32_t index = 0;
  Fat_TestFatSector(data, 1, 1, 1, &index, 512);
  std::vector<fat_vote> votes;
  Fat_CollectVotes(data, data[0] & 1, data[1] & 1, data[2] & 1, 512, 64, votes);
  if (votes.size() > 64) __builtin_trap();
  // Buffers exactly as long as the input, so that any read past them is caught.
  std::vector<uint8_t> block(data, data + size);
  Fat_ParseDirBlock(block.data(), uint32_t(block.size()), uint32_t(block.size()), data[3] & 7);
  for (size_t at = 0; at + 32 <= size; at += 32) Fat_DirEntryKind(block.data() + at, uint32_t(at / 32 % 16));
  int64_t value = 0;
  std::vector<uint8_t> record(data, data + size);
  memcpy(record.data(), "FILE", 4);
  for (uint32_t type : {0x30u, 0x60u, 0x80u, 0x90u}) NtfsGetAttr(0, record.data(), uint32_t(record.size()), type, "$MFT", &value);
  return 0;
}
