// Hostile sectors for the partition recognisers, the undo-file check and the partition-table walk.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "partaccess/BootRecord.h"
#include "partaccess/PartitionSignatures.h"
#include "partaccess/datapreventer.h"

using namespace kw::tessivar;

namespace {

class TMemDrive : public ISectorDrive {
 public:
  TMemDrive(const uint8_t* p, size_t n) : m_oBytes(p, p + n - n % 512) {}
  std::string DriveText() const override { return "fuzz"; }
  uint64_t SizeInSectors() const override { return m_oBytes.size() / 512; }
  bool ReadSectors(uint64_t s, uint64_t n, uint8_t* out) override {
    if (s > SizeInSectors() || n > SizeInSectors() - s) return false;
    std::memcpy(out, m_oBytes.data() + s * 512, n * 512);
    return true;
  }
  bool WriteSectors(uint64_t, uint64_t, const uint8_t*) override { return false; }

 private:
  std::vector<uint8_t> m_oBytes;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact 2048-byte buffer, so that any read past it is caught.
  std::vector<uint8_t> buf(kSearchBufferSize, 0);
  std::memcpy(buf.data(), data, size < buf.size() ? size : buf.size());
  for (uint64_t pos : {uint64_t(0), uint64_t(63), uint64_t(2048)}) {
    TSignatureDrive d;
    d.iSizeInSectors = 1 << 20;
    d.iCurrentSector = pos;
    TPartitionRawInfo hit{};
    (void)GetPartitionInfo(d, buf.data(), hit, 0);
    FindExtendedPartition(d, buf.data(), hit, 0);
  }
  CheckUndoFile(data, size);
  if (size >= 512) {
    TMemDrive drive(data, size);
    TPartitionsList list;
    ListPartitions(drive, list);
  }
  return 0;
}
