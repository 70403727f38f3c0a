// The HFS scan adapter over hostile sectors: every sector of the input offered in scan order with exactly
// the bytes after it held (one exact-size heap copy, as the scan's own buffer, so a read past them shows
// under the address sanitizer), then the quick scan and the partition answer of the input as a volume. A
// second adapter is offered only the sectors its triage marks, the others passed in runs as the scan
// does: it must keep what the first one keeps, byte for byte of the saved result.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/foundation/KWBaseClasses.h"
#include "engine/foundation/KWStreams64.h"
#include "engine/hfs/scan/KWHFSScanResult.h"
#include "engine/scan/KWScanSectorTriage.h"

using namespace kw;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  static const bool registered = [] {
    RegisterKWBaseClasses();
    RegisterKWScanResult();
    RegisterKWHFSScanResult();
    return true;
  }();
  (void)registered;
  // Ten 4 KiB sectors hold a volume header and several catalog nodes; more only slows every run.
  if (Size < 2 || Size > 2 + 10 * 4096) return 0;
  static const Cardinal kSizes[] = {512, 1024, 2048, 4096};
  const Cardinal bps = kSizes[Data[0] & 3];
  const Int64 device = Data[1] & 0x80 ? Int64(1) << 32 : Int64(Size / bps + 1);
  const size_t heldSize = Size - 2;
  const Integer sectors = Integer(heldSize / bps);
  // One exact-size copy of the whole sectors: every sector's view ends where its held bytes end, and the
  // recognizers fix records up in place as they do in the scan's buffer.
  std::vector<Byte> whole(Data + 2, Data + 2 + size_t(sectors) * bps);
  std::vector<Byte> again(whole);

  TScanResult r;
  THFSScanFSAdapter adapter(r);
  adapter.CreateScanResultSubnodes();
  for (Integer s = 0; s < sectors; ++s) {
    TRecognitionContextData c;
    c.pData = whole.data() + std::ptrdiff_t(s) * bps;
    c.DataSizeInSectors = sectors - s;
    c.DiskStreamSectorsCnt = device;
    c.DiskStreamSector = Cardinal(s);
    adapter.RecognizeSector(Cardinal(s), bps, c);
  }
  TStaticReport report;
  r.WriteReport(report);

  // The triage reads a chunk's sectors as the reading threads do: the marks come before any sector is offered.
  std::vector<Byte> marks(size_t(sectors), 0);
  for (Integer s = 0; s < sectors; ++s) {
    const Byte* at = again.data() + std::ptrdiff_t(s) * bps;
    if (UniformSector(at, bps)) marks[size_t(s)] = stUniform;
  }
  std::vector<Cardinal> offered(static_cast<size_t>(sectors));
  for (Integer s = 0; s < sectors; ++s) offered[size_t(s)] = Cardinal(sectors - s);
  if (sectors > 0)
    HFSTriageSectors({again.data(), Cardinal(sectors), bps, size_t(sectors) * bps, offered.data(), marks.data()});
  TScanResult t;
  THFSScanFSAdapter triaged(t);
  triaged.CreateScanResultSubnodes();
  Cardinal passed = 0;
  for (Integer s = 0; s < sectors; ++s) {
    if (!(marks[size_t(s)] & stAdapter)) {
      ++passed;
      continue;
    }
    triaged.PassSectors(passed);
    passed = 0;
    TRecognitionContextData c;
    c.pData = again.data() + std::ptrdiff_t(s) * bps;
    c.DataSizeInSectors = sectors - s;
    c.DiskStreamSectorsCnt = device;
    c.DiskStreamSector = Cardinal(s);
    c.Uniform = (marks[size_t(s)] & stUniform) != 0;
    triaged.RecognizeSector(Cardinal(s), bps, c);
  }
  triaged.PassSectors(passed);
  TMemoryStream every, some;
  TStaticWriter(every).Write(r);
  TStaticWriter(some).Write(t);
  if (every.Data() != some.Data() || triaged.ToSkipSectors() != adapter.ToSkipSectors()) std::abort();
  for (Integer i = 0; i < 5; ++i)
    if (triaged.GetCounterValue(i) != adapter.GetCounterValue(i)) std::abort();

  TMemoryStream volume(std::vector<Byte>(Data + 2, Data + Size));
  TScanResult q;
  THFSScanFSAdapter quick(q);
  quick.CreateScanResultSubnodes();
  std::vector<Byte> buffer(64 * 512);
  bool cancel = false;
  TRunList used;
  quick.FileSystemScan(volume, Int64(heldSize / bps), Integer(bps), buffer.data(), Integer(buffer.size()), nullptr,
                       nullptr, &cancel, used);
  std::u16string label, fsName;
  THFSScanFSAdapter::IsYourPartition(volume, bps, 0, Cardinal(heldSize / bps), true, label, fsName);
  return 0;
}
