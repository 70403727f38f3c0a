// Plain sector dumps (dd, qemu-img convert -O raw) as disk images. Device name:
// "virtual.disk.images.raw\" followed by the dump's path.
#pragma once

#include "engine/devices/KWDiskImages.h"

namespace kw {

class TRawDiskImageReader : public TAbstractDiskImageReader {
public:
  TRawDiskImageReader(const std::vector<std::string>& Files, bool IgnoreIntegrityErrors);
  const TDiskImageReaderClass& GetReaderClass() const override { return Class; }
  [[nodiscard]] bool ReadSectors(void* Buffer, TSector Sector, Cardinal Count) override;

  static std::string ReaderClassId() { return "raw"; }
  // The dump's path when FileName carries the raw prefix; the dump itself is checked when it is opened.
  [[nodiscard]] static bool ReadFilesList(const std::string& FileName, std::vector<std::string>& Files, std::string& Reason);
  static const TDiskImageReaderClass Class;
  // The device name under which a dump at Path opens as an image.
  static std::string DeviceNameFor(const std::string& Path);

private:
  TReadOnlyDevice FFile;
};

void RegisterKWRawDiskImages();
void UnregisterKWRawDiskImages();

}  // namespace kw
