// The JPEG segment parser fed in blocks of a size the input's first byte picks, and the TIFF parser, the
// TIFF sub type and the CRW name reader over the input as a file: sizes stay within what was read, and
// the sanitizers see every read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "engine/carving/RCanonCRW.h"
#include "engine/carving/RJPG.h"
#include "engine/carving/RTIFFFiles.h"
#include "engine/foundation/KWStreams64.h"

using namespace kw;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size < 2) return 0;
  const size_t Block = size_t(Data[0]) * 3 + 1;
  const std::vector<Byte> Body(Data + 1, Data + Size);

  TJPEGParser Jpeg(0, Data[0] & 7);
  for (size_t At = 0; At < Body.size(); At += Block) {
    const size_t N = std::min(Block, Body.size() - At);
    std::vector<Byte> Copy(Body.begin() + At, Body.begin() + At + N);  // exact size: a read past it is caught
    Jpeg.ProcessData(Copy.data(), Int64(N));
  }
  if (Jpeg.LastOkSize() > Jpeg.CurFileSize() || Jpeg.CurFileSize() > Int64(Body.size())) std::abort();
  if (Jpeg.FileOk() && !Jpeg.Dropped()) std::abort();

  TMemoryStream Stream(Body);
  TTIFFParser Tiff(Stream, 0, 0);
  Tiff.Parse();
  if (Tiff.MaxFileSize() < 0 || (Tiff.FileType() == tiffCorrupted && Tiff.MaxFileSize() != 0)) std::abort();
  TTIFFChecker TiffChecker;
  std::u16string Name;
  TiffChecker.DetermineSubType(Stream, &Name);
  TCanonCRWChecker Crw;
  Crw.ExtractFileName(Stream);
  return 0;
}
