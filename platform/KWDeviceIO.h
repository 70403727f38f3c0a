// Read-only access to block devices and image files, and the few file-system facts the image writer needs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/KWFileSafety.h"

namespace kw {

// The text of an errno value, as the system gives it.
std::string SystemErrorText(int Err);

// Page-aligned buffers for reads that may go through O_DIRECT or a block device.
void* AllocAlignedBuffer(size_t Size);
void FreeAlignedBuffer(void* P);

// A device node or a plain file opened for reading only. The engine never writes to a source.
class TReadOnlyDevice {
public:
  TReadOnlyDevice() = default;
  ~TReadOnlyDevice();
  TReadOnlyDevice(const TReadOnlyDevice&) = delete;
  TReadOnlyDevice& operator=(const TReadOnlyDevice&) = delete;

  // Opens Path read-only when it is a regular file or a block device (a FIFO or any other kind at the path is
  // refused without blocking); fills the size and sector sizes (BLKGETSIZE64, BLKSSZGET, BLKPBSZGET on a
  // block device, fstat on a plain file). False with ErrorText on failure.
  [[nodiscard]] bool Open(const std::string& Path, std::string& ErrorText);
  void Close();
  bool IsOpen() const { return FFd >= 0; }
  const std::string& Path() const { return FPath; }

  bool IsBlockDevice() const { return FIsBlockDevice; }
  uint64_t SizeInBytes() const { return FSize; }
  uint32_t LogicalSectorSize() const { return FLogicalSectorSize; }
  uint32_t PhysicalSectorSize() const { return FPhysicalSectorSize; }

  // Reads up to Count bytes at Offset, retrying short reads and EINTR. Returns the bytes delivered;
  // when fewer than Count, ErrorText tells why (end of data or the system's message).
  size_t ReadAt(void* Buffer, size_t Count, uint64_t Offset, std::string& ErrorText) const;

private:
  int FFd = -1;
  std::string FPath;
  bool FIsBlockDevice = false;
  uint64_t FSize = 0;
  uint32_t FLogicalSectorSize = 512;
  uint32_t FPhysicalSectorSize = 512;
};

// A file the engine creates and writes itself (disk-image slices and descriptors). Never a source. It holds
// disk contents, so it is private to its owner (mode 0600), never created through a link planted at its path,
// and an existing file is emptied only under ReplaceExisting (and only when it is a regular file).
class TWritableFile {
public:
  TWritableFile() = default;
  ~TWritableFile();
  TWritableFile(const TWritableFile&) = delete;
  TWritableFile& operator=(const TWritableFile&) = delete;

  // Creates Path for writing and reading back; ErrorText tells why not (an existing file under CreateNew
  // gives the system's "File exists").
  [[nodiscard]] bool Create(const std::string& Path, TCreateDisposition Disposition, std::string& ErrorText);
  void Close();
  bool IsOpen() const { return FFd >= 0; }
  [[nodiscard]] bool WriteAt(const void* Buffer, size_t Count, uint64_t Offset, std::string& ErrorText);
  uint64_t Size() const;

private:
  int FFd = -1;
};

// Free space and file-system kind of the volume that holds Path.
struct TVolumeSpaceInfo {
  bool Ok = false;
  bool IsFAT = false;        // vfat / msdos: files stop at 4 GiB
  uint64_t FreeBytes = 0;    // bytes available to an unprivileged writer
};
TVolumeSpaceInfo QueryVolumeSpace(const std::string& Path);

// Whether two paths name the same file (same device and inode).
bool SameFile(const std::string& A, const std::string& B);

}  // namespace kw
