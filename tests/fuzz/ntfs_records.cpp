// NTFS record validators and the record reader over arbitrary bytes: every buffer is an exact-size heap copy,
// so a read outside it shows under the address sanitizer.
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/filesystems/KWNTfs.h"
#include "engine/foundation/KWStreams64.h"

namespace {
void FuzzNTFSFileReader(const uint8_t* rec, size_t size) {
  using namespace kw;
  TNTFSFileReader r;
  TNTFSAttrList list;
  r.InitFromValidNTFSFileRecord(100, 512, rec, size, &list, false, false);
  TNTFSFileReader ext;
  ext.InitFromValidNTFSFileRecord(101, 512, rec, size, nullptr, true, true);
  r.AddExtendedRecord(ext);
  r.CustomizeDataStreams(1 << 20, 8, 512);
  r.GetIndexBuffersRunList();
  r.TotalSize();
  TMemoryStream m;
  r.SaveToStream(m);
  m.SetPosition(0);
  TNTFSFileReader back;
  back.LoadFromStream(m);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kw;
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  std::vector<uint8_t> b(data + 1, data + size);
  switch (mode % 6) {
    case 0: {
      const char* why = nullptr;
      const bool valid = IsNTFILERecordValid(b.data(), b.size(), 1 << 20, &why);
      if (valid == (why != nullptr)) __builtin_trap();  // a refusal names its check, a pass names none
      if (valid) {
        IsSystemFileRecord(b.data(), b.size());
        FuzzNTFSFileReader(b.data(), b.size());
      }
      break;
    }
    case 1:
      IsNTFILERecordHeaderValid(b.data(), b.size(), 1 << 20);
      IsSystemFileRecord(b.data(), b.size());
      FuzzNTFSFileReader(b.data(), b.size());  // the reader keeps inside even a record nobody checked
      break;
    case 2: {
      const char* why = nullptr;
      if (IsINDXRecordValid(b.data(), b.size(), 1 << 20, &why) == (why != nullptr)) __builtin_trap();
      break;
    }
    case 3: {
      // Sectors of any length, shorter ones included: each test reads only the bytes it is given.
      const char* why = nullptr;
      if (IsNTFSBootSectorValid(b, 512, 1 << 20, &why) == (why != nullptr)) __builtin_trap();
      IsRSTRPageValid(b);
      IsRCRDPageValid(b);
      IsAttrDefSector(b);
      Integer index;
      RecognizeUpCaseSector(b, index);
      break;
    }
    case 4: {
      TRunList runs;
      bool sparse;
      NTFS_DecodeRunList(b.data(), Int64(b.size()), runs, sparse);
      TRunList back;
      NTFS_DecodeRunList(NTFS_EncodeRunList(runs, false), back, sparse);
      if (back != runs) __builtin_trap();
      break;
    }
    default:
      // A record made valid by fixing the header fields a fuzzer rarely guesses.
      if (b.size() >= 1024) {
        b.resize(1024);
        std::memcpy(b.data(), "FILE", 4);
        const uint16_t fixOff = 48, count = 3;
        std::memcpy(&b[4], &fixOff, 2);
        std::memcpy(&b[6], &count, 2);
        uint32_t alloc = 1024;
        std::memcpy(&b[28], &alloc, 4);
        std::memset(&b[32], 0, 8);
        std::memcpy(&b[510], &b[48], 2);
        std::memcpy(&b[1022], &b[48], 2);
        if (IsNTFILERecordValid(b.data(), b.size(), 1 << 20)) FuzzNTFSFileReader(b.data(), b.size());
      }
      break;
  }
  return 0;
}
