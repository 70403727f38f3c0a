#include "platform/KWDeviceMapping.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>

#include "platform/KWDeviceIO.h"

#ifndef MADV_POPULATE_READ
#define MADV_POPULATE_READ 22  // Linux 5.14
#endif

namespace kw {

namespace {

constexpr uint64_t PAGE = 4096;

// The page tables' query of Linux 6.7 (linux/fs.h), which older headers lack.
struct TPageRegion {
  uint64_t Start, End, Categories;
};
struct TPageScan {
  uint64_t Size, Flags, Start, End, WalkEnd, Regions, RegionCount, MaxPages, Inverted, Mask, AnyOf, Reported;
};
static_assert(sizeof(TPageRegion) == 24 && sizeof(TPageScan) == 96);
constexpr unsigned long PAGEMAP_SCAN_REQUEST = _IOWR('f', 16, TPageScan);
constexpr uint64_t PAGE_IS_HUGE = 1u << 6;

uint64_t PageDown(uint64_t At) { return At / PAGE * PAGE; }
uint64_t PageUp(uint64_t At) { return (At + PAGE - 1) / PAGE * PAGE; }

// The mappings a SIGBUS may come from, read by the handler without a lock: a slot is claimed, then its end and
// its start are stored; freed by clearing its start.
struct TBusSlot {
  std::atomic<bool> Taken{false};
  std::atomic<uintptr_t> Start{0};
  std::atomic<uintptr_t> End{0};
  std::atomic<uint64_t> Lost{0};
};
constexpr int BUS_SLOTS = 64;
TBusSlot gBusSlots[BUS_SLOTS];
struct sigaction gPreviousBus {};
std::once_flag gBusHandlerOnce;

// A page of a mapping that failed when touched becomes a zeroed private page and the touch is made again. Any
// other SIGBUS (another mapping's, or one sent) finds the action there was before when the fault comes again,
// or, sent, is raised again.
void OnBusError(int Signal, siginfo_t* Info, void*) {
  const int savedErrno = errno;
  const auto at = reinterpret_cast<uintptr_t>(Info->si_addr);
  for (TBusSlot& s : gBusSlots) {
    if (Info->si_code <= 0) break;  // sent by a process: its address means nothing
    const uintptr_t start = s.Start.load(std::memory_order_acquire);
    if (start == 0 || at < start || at >= s.End.load(std::memory_order_relaxed)) continue;
    void* page = reinterpret_cast<void*>(at / PAGE * PAGE);
    if (mmap(page, PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) == MAP_FAILED)
      break;
    s.Lost.fetch_add(1, std::memory_order_relaxed);
    errno = savedErrno;
    return;
  }
  sigaction(SIGBUS, &gPreviousBus, nullptr);
  if (Info->si_code <= 0) raise(Signal);
  errno = savedErrno;
}

// Where the system keeps huge pages only for mappings that ask, a cached file's pages are mapped one small page
// at a time: the full scan then ran at a third of its speed with whole huge pages mapped.
void AskHugePages(void* At, size_t Length) {
#ifdef MADV_HUGEPAGE
  madvise(At, Length, MADV_HUGEPAGE);
#endif
}

void InstallBusHandler() {
  std::call_once(gBusHandlerOnce, [] {
    struct sigaction action {};
    action.sa_sigaction = OnBusError;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    sigaction(SIGBUS, &action, &gPreviousBus);
  });
}

int TakeBusSlot(uintptr_t Start, uintptr_t End) {
  for (int i = 0; i < BUS_SLOTS; ++i) {
    bool taken = false;
    if (!gBusSlots[i].Taken.compare_exchange_strong(taken, true, std::memory_order_acquire)) continue;
    gBusSlots[i].End.store(End, std::memory_order_relaxed);
    gBusSlots[i].Lost.store(0, std::memory_order_relaxed);
    gBusSlots[i].Start.store(Start, std::memory_order_release);
    return i;
  }
  return -1;
}

void FreeBusSlot(int Slot) {
  gBusSlots[Slot].Start.store(0, std::memory_order_release);
  gBusSlots[Slot].Taken.store(false, std::memory_order_release);
}

}  // namespace

TDeviceMapping::~TDeviceMapping() { Unmap(); }

bool TDeviceMapping::Map(const TReadOnlyDevice& Device, uint64_t Offset, uint64_t Length) {
  Unmap();
  if (!Device.IsOpen() || Offset % PAGE != 0 || Length == 0 || Length > uint64_t(SIZE_MAX) - PAGE) return false;
  FOffset = Offset;
  FLength = Length;
  FBacked = Offset < Device.SizeInBytes() ? std::min<uint64_t>(Length, Device.SizeInBytes() - Offset) : 0;
  FMapped = size_t(PageUp(Length));
  // Private and writable, with no memory set aside for it: only the pages changed in place take memory.
  void* m = mmap(nullptr, FMapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_NORESERVE, Device.Handle(), off_t(Offset));
  if (m == MAP_FAILED) return false;
  FData = static_cast<unsigned char*>(m);
  AskHugePages(FData, FMapped);
  // A kernel that cannot bring pages in ahead would leave every read error to SIGBUS. Asked for no page, it
  // only says whether it knows the advice.
  if (madvise(FData, 0, MADV_POPULATE_READ) != 0) {
    Unmap();
    return false;
  }
  FHandle = fcntl(Device.Handle(), F_DUPFD_CLOEXEC, 0);
  FPageMap = open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  InstallBusHandler();
  FSlot = TakeBusSlot(reinterpret_cast<uintptr_t>(FData), reinterpret_cast<uintptr_t>(FData) + FMapped);
  if (FHandle < 0 || FSlot < 0) {
    Unmap();
    return false;
  }
  return true;
}

void TDeviceMapping::Unmap() {
  if (FSlot >= 0) FreeBusSlot(FSlot);
  FSlot = -1;
  FReplaced.clear();
  FAnyReplaced = false;
  if (FData) munmap(FData, FMapped);
  FData = nullptr;
  if (FHandle >= 0) close(FHandle);
  FHandle = -1;
  if (FPageMap >= 0) close(FPageMap);
  FPageMap = -1;
  FOffset = FLength = FBacked = 0;
  FMapped = 0;
}

bool TDeviceMapping::Bring(uint64_t Offset, size_t Count) {
  if (!FData || Count == 0 || Offset >= FBacked || Count > FBacked - Offset) return false;
  const uint64_t from = PageDown(Offset), to = std::min<uint64_t>(PageUp(Offset + Count), FMapped);
  for (int tries = 0; tries < 3; ++tries) {
    if (madvise(FData + from, size_t(to - from), MADV_POPULATE_READ) == 0) return true;
    if (errno != EINTR && errno != EAGAIN) return false;
  }
  return false;
}

bool TDeviceMapping::InHugePages(uint64_t Offset, size_t Count) {
  if (FPageMap < 0 || !FData || Count == 0 || Offset >= FBacked || Count > FBacked - Offset) return false;
  const uint64_t from = PageDown(Offset), to = std::min<uint64_t>(PageUp(Offset + Count), FMapped);
  // One page read in maps the whole huge page it lies in, where the system holds it in one.
  if (madvise(FData + from, PAGE, MADV_POPULATE_READ) != 0) return false;
  TPageRegion small{};
  TPageScan scan{sizeof(TPageScan), 0, uintptr_t(FData + from), uintptr_t(FData + to), 0, uintptr_t(&small), 1,
                 0, PAGE_IS_HUGE, PAGE_IS_HUGE, 0, PAGE_IS_HUGE};
  const int found = ioctl(FPageMap, PAGEMAP_SCAN_REQUEST, &scan);
  if (found < 0) {
    close(FPageMap);  // a kernel before 6.7
    FPageMap = -1;
  }
  return found == 0;
}

bool TDeviceMapping::Replace(uint64_t Offset, size_t Count) {
  if (!FData || Offset % PAGE != 0 || Offset >= FLength || Count > FLength - Offset) return false;
  const uint64_t end = Offset + Count == FLength ? FMapped : Offset + Count;
  if (end % PAGE != 0) return false;
  std::lock_guard<std::mutex> g(FReplacedLock);
  if (mmap(FData + Offset, size_t(end - Offset), PROT_READ | PROT_WRITE,
           MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_NORESERVE, -1, 0) == MAP_FAILED)
    return false;
  FReplaced.push_back({Offset, end});
  FAnyReplaced = true;
  return true;
}

void TDeviceMapping::Drop(uint64_t Offset, size_t Count) {
  if (!FData || Offset >= FLength) return;
  const uint64_t from = PageUp(Offset);
  const uint64_t to = Count >= FLength - Offset ? FMapped : PageDown(Offset + Count);
  if (to <= from) return;
  madvise(FData + from, size_t(to - from), MADV_DONTNEED);
  if (!FAnyReplaced.load(std::memory_order_acquire)) return;
  // The device's pages go back where Replace put private memory, and the kernel joins the pieces of the mapping
  // again: a disk with many unreadable places would otherwise use up the process's mappings.
  std::lock_guard<std::mutex> g(FReplacedLock);
  std::erase_if(FReplaced, [&](const std::pair<uint64_t, uint64_t>& R) {
    if (R.first < from || R.second > to) return false;
    if (mmap(FData + R.first, size_t(R.second - R.first), PROT_READ | PROT_WRITE,
             MAP_PRIVATE | MAP_NORESERVE | MAP_FIXED, FHandle, off_t(FOffset + R.first)) == MAP_FAILED)
      return false;
    AskHugePages(FData + R.first, size_t(R.second - R.first));
    return true;
  });
  FAnyReplaced = !FReplaced.empty();
}

uint64_t TDeviceMapping::LostPages() const {
  return FSlot >= 0 ? gBusSlots[FSlot].Lost.load(std::memory_order_relaxed) : 0;
}

}  // namespace kw
