// A device node or plain file mapped whole into memory, so that a scan reads the page cache where it lies
// instead of copying it out: on a cached disk the copy was a third of the full scan's processor time.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

namespace kw {

class TReadOnlyDevice;

// The mapping is private: what the reader changes in place (a record's fix-ups) stays in its own copy of the
// page and never reaches the device. Pages are brought in a range at a time (Bring), which reports a range the
// device cannot deliver instead of raising SIGBUS at the first touch; such a range is then replaced by private
// zeroed memory (Replace) that the caller fills by reading. A page that still fails later (dropped by the kernel
// and unreadable when touched again, or cut off by a file truncated meanwhile) reads as zeros, as an unreadable
// sector does, instead of ending the process; LostPages() counts them.
class TDeviceMapping {
public:
  TDeviceMapping() = default;
  ~TDeviceMapping();
  TDeviceMapping(const TDeviceMapping&) = delete;
  TDeviceMapping& operator=(const TDeviceMapping&) = delete;

  // Maps the Length bytes of Device from Offset (on a page boundary), those past its end included, which no
  // read can bring; false when it cannot (no room, or a kernel that cannot bring pages in ahead). Offsets below
  // are from Offset.
  [[nodiscard]] bool Map(const TReadOnlyDevice& Device, uint64_t Offset, uint64_t Length);
  bool IsMapped() const { return FData != nullptr; }
  unsigned char* Data() const { return FData; }

  // Reads in and maps the pages of the Count bytes at Offset; false when some of them could not be read.
  [[nodiscard]] bool Bring(uint64_t Offset, size_t Count);
  // Whether the pages of the Count bytes at Offset lie in huge pages of the system's cache, each mapped whole;
  // reads one page in to see. False too where the kernel cannot say (before Linux 6.7).
  [[nodiscard]] bool InHugePages(uint64_t Offset, size_t Count);
  // Puts zeroed private memory in place of the pages of the Count bytes at Offset: Offset on a page boundary,
  // and the end on one too, or the mapping's end. False when it cannot.
  [[nodiscard]] bool Replace(uint64_t Offset, size_t Count);
  // Hands back the memory of the pages wholly inside the Count bytes at Offset (up to the mapping's end, when
  // they reach it); the device's data shows there again when touched next, where Replace put memory too.
  void Drop(uint64_t Offset, size_t Count);
  // Pages that failed when touched and read as zeros since the mapping was made.
  uint64_t LostPages() const;

  void Unmap();

private:

  unsigned char* FData = nullptr;
  uint64_t FOffset = 0;  // on the device
  uint64_t FLength = 0;
  uint64_t FBacked = 0;  // bytes the device holds
  size_t FMapped = 0;    // FLength rounded up to whole pages
  int FHandle = -1;      // the device's, for putting its pages back after Replace
  int FPageMap = -1;  // this process's page tables, for InHugePages
  int FSlot = -1;        // in the table the SIGBUS handler reads
  std::mutex FReplacedLock;
  std::vector<std::pair<uint64_t, uint64_t>> FReplaced;  // ranges Replace put in and Drop has not given back
  std::atomic<bool> FAnyReplaced{false};
};

}  // namespace kw
