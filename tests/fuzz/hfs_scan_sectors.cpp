// The HFS scan adapter over hostile sectors: every sector of the input offered in scan order with exactly
// the bytes after it held (an exact-size heap copy, so a read past them shows under the address sanitizer),
// then the quick scan and the partition answer of the input as a volume.
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/foundation/KWBaseClasses.h"
#include "engine/foundation/KWStreams64.h"
#include "engine/hfs/scan/KWHFSScanResult.h"

using namespace kw;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  static const bool registered = [] {
    RegisterKWBaseClasses();
    RegisterKWScanResult();
    RegisterKWHFSScanResult();
    return true;
  }();
  (void)registered;
  if (Size < 2) return 0;
  static const Cardinal kSizes[] = {512, 1024, 2048, 4096};
  const Cardinal bps = kSizes[Data[0] & 3];
  const Int64 device = Data[1] & 0x80 ? Int64(1) << 32 : Int64(Size / bps + 1);
  std::vector<Byte> held(Data + 2, Data + Size);
  const Integer sectors = Integer(held.size() / bps);

  TScanResult r;
  THFSScanFSAdapter adapter(r);
  adapter.CreateScanResultSubnodes();
  for (Integer s = 0; s < sectors; ++s) {
    std::vector<Byte> rest(held.begin() + std::ptrdiff_t(s) * bps, held.begin() + std::ptrdiff_t(sectors) * bps);
    TRecognitionContextData c;
    c.pData = rest.data();
    c.DataSizeInSectors = sectors - s;
    c.DiskStreamSectorsCnt = device;
    c.DiskStreamSector = Cardinal(s);
    adapter.RecognizeSector(Cardinal(s), bps, c);
  }
  TStaticReport report;
  r.WriteReport(report);

  TMemoryStream volume(std::vector<Byte>(held.begin(), held.end()));
  TScanResult q;
  THFSScanFSAdapter quick(q);
  quick.CreateScanResultSubnodes();
  std::vector<Byte> buffer(64 * 512);
  bool cancel = false;
  TRunList used;
  quick.FileSystemScan(volume, Int64(held.size() / bps), Integer(bps), buffer.data(), Integer(buffer.size()), nullptr,
                       nullptr, &cancel, used);
  std::u16string label, fsName;
  THFSScanFSAdapter::IsYourPartition(volume, bps, 0, Cardinal(held.size() / bps), true, label, fsName);
  return 0;
}
