// Dynamic-disk records and Apple RAID headers from arbitrary bytes: the tests and decoders must stay
// inside the buffer they are given.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/filesystems/KWAppleRAID.h"
#include "engine/filesystems/KWLDM.h"

using namespace kw;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size == 0) return 0;
  // An exact-size copy so any read past the record is caught.
  std::vector<uint8_t> rec(Data, Data + Size);
  const uint8_t* last = rec.data() + rec.size() - 1;
  const char* why = nullptr;
  const bool valid = IsVBLKRecordValid(rec.data(), last, &why);
  if (valid == (why != nullptr)) __builtin_trap();  // a refusal names its check, a pass names none
  TVBLKVolume v;
  TVBLKComponent c;
  TVBLKPartition p;
  TVBLKDisk d;
  const int decoded = int(ReadVBLKVolume(rec.data(), last, v)) + int(ReadVBLKComponent(rec.data(), last, c)) +
                      int(ReadVBLKPartition(rec.data(), last, p)) + int(ReadVBLKDisk3(rec.data(), last, d)) +
                      int(ReadVBLKDisk4(rec.data(), last, d));
  if (decoded && !valid && rec.size() > 3 && rec[3] != '2') __builtin_trap();  // a decoder took what the test refused
  if (Size >= sizeof(TPrivHeadStructure)) {
    TPrivHeadStructure h;
    std::memcpy(&h, Data, sizeof(h));
    if (IsPRIVHEADValid(h, int64_t(1) << 40, &why) == (why != nullptr)) __builtin_trap();
  }
  if (Size >= sizeof(TVMDBStructure)) {
    TVMDBStructure h;
    std::memcpy(&h, Data, sizeof(h));
    if (IsVMDBValid(h, int64_t(1) << 40, &why) == (why != nullptr)) __builtin_trap();
  }
  // The bytes themselves as a header of their own length, shorter than a block too.
  TAppleRAIDMember own;
  (void)own.Init(rec, 0, int64_t(1) << 30, 0);
  // Apple RAID: the bytes as a header block behind both signatures.
  std::vector<uint8_t> block(4096, 0);
  std::memcpy(block.data(), "AppleRAIDHeader", 16);
  std::memcpy(block.data() + 16, "C1A2B3C4-D5E6-47F8-9A0B-1C2D3E4F5061", 36);
  std::memcpy(block.data() + 80, "00000000-1111-2222-3333-444444444444", 36);
  std::memcpy(block.data() + 152, Data, std::min<size_t>(Size, 4096 - 152));
  TAppleRAIDMember m;
  (void)m.Init(block, 0, int64_t(1) << 30, 0);
  std::memcpy(block.data() + 16, Data, std::min<size_t>(Size, 4096 - 16));
  TAppleRAIDMember m1;
  (void)m1.Init(block, 0, int64_t(1) << 30, 0);
  return 0;
}
