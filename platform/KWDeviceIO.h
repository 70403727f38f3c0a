// Read-only access to block devices and image files, and the few file-system facts the image writer needs.
#pragma once

#include <atomic>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/KWFileSafety.h"

namespace kw {

// The text of an errno value, as the system gives it.
std::string SystemErrorText(int Err);

// Page-aligned buffers for reads that may go through O_DIRECT or a block device.
void* AllocAlignedBuffer(size_t Size);
void FreeAlignedBuffer(void* P);

// Which medium a device or file is: the node's device number and the kernel's sequence number of the disk
// attached there (a disk plugged in again, or a loop device attached anew, gets a new one), or a file's device,
// inode and status-change time. What is remembered of a medium is kept under it.
struct TMediumKey {
  uint64_t Device = 0;
  uint64_t Inode = 0;
  uint64_t Sequence = 0;
  auto operator<=>(const TMediumKey&) const = default;
};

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
  // The same, with the system's error number of a failed read in Err (0 when the data ended).
  size_t ReadAt(void* Buffer, size_t Count, uint64_t Offset, int& Err) const;

  // A read that no page cache widens: on a block device, a read of the medium's own blocks (O_DIRECT), so that a
  // block that fails makes no other block around it fail, and a failed block is read once. Offset and Count
  // are multiples of DirectAlignment() and Buffer is aligned to 4096 bytes. A file that cannot be opened so
  // (tmpfs) is read as ReadAt reads it.
  size_t ReadDirectAt(void* Buffer, size_t Count, uint64_t Offset, int& Err) const;
  // A read through the page cache that asks a block device for the bytes it covers and no more: without the
  // kernel's read-ahead, which fills the cache in large pages, a bad block of which has the kernel read every
  // block of the page again alone, once for each reader waiting on it; pages read so stay small. One read: one
  // that ends early comes back as it is, Err the system's error or 0 when it gave none (the data ended, or a
  // block after the bytes delivered failed). A plain file is read as ReadAt reads it. Warm, when given, tells
  // whether the cache held every byte already (false where that cannot be told).
  size_t ReadCachedAt(void* Buffer, size_t Count, uint64_t Offset, int& Err, bool* Warm = nullptr) const;
  // Has the cache read Count bytes at Offset ahead the way ReadCachedAt reads them, without waiting for them; for
  // a reader that knows where it reads next (the kernel's read-ahead guesses so for one reader alone). Nothing
  // for a plain file.
  void ExpectCachedAt(uint64_t Offset, size_t Count) const;
  // Whether the page cache holds every byte of [Offset, Offset + Count) of a block device already; false where
  // the kernel cannot tell (before Linux 6.5).
  bool CachedWhole(uint64_t Offset, size_t Count) const;
  uint32_t DirectAlignment() const { return FIsBlockDevice ? FLogicalSectorSize : 512; }
  const TMediumKey& MediumKey() const { return FMediumKey; }

private:
  int FFd = -1;
  // The descriptor of reads around the cache, opened at the first of them: -2 not yet, -1 not possible.
  mutable std::atomic<int> FDirectFd{-2};
  // And of cached reads without read-ahead, the same way.
  mutable std::atomic<int> FCachedFd{-2};
  mutable std::mutex FDirectLock;
  int OpenAgain(std::atomic<int>& Fd, int Flags, bool NoReadAhead) const;
  std::string FPath;
  TMediumKey FMediumKey;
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
