/*
 * Keeps recently used thumbnails in a cache and runs the worker thread that makes new ones. A
 * request is queued under FLock; the worker takes it from the back of the queue, calls
 * MakeThumbnail without the lock and puts the outcome in FResults. Deliver, queued to the thread
 * the QObject belongs to, then empties FResults through OnThumbnail. FLock guards the queues, the
 * pending set and the thumbnail size, while atomics carry the stop, cancel and delivery flags
 * between the threads. The cache takes no lock and the worker never touches it.
 */
#include "recovery-ui/thumbnails/UThumbsExtractor.h"

#include <QMetaObject>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>

namespace kw::drisket {

// ---- TThumbnailsCache ---------------------------------------------------------------------------------
void TThumbnailsCache::Add(uintptr_t Key, const QImage& Bitmap) {
  // A known key gets the new picture and moves to the head. The splice relinks the node without
  // copying it, so the iterators held in FTree stay valid.
  auto It = FTree.find(Key);
  if (It != FTree.end()) {
    It->second->Bitmap = Bitmap;
    if (It->second != FRecency.begin()) FRecency.splice(FRecency.begin(), FRecency, It->second);
    return;
  }
  FRecency.push_front(TThumbNode{Key, Bitmap});
  FTree[Key] = FRecency.begin();
  // The new entry is counted too: at a capacity of 100 the 101st key drops the tail, and at 0 the
  // entry just added goes at once.
  if (Count() > FCapacity) RemoveOldest();
}

bool TThumbnailsCache::Get(uintptr_t Key, const QImage*& Bitmap) {
  auto It = FTree.find(Key);
  if (It == FTree.end()) {
    Bitmap = nullptr;
    return false;
  }
  if (It->second != FRecency.begin()) FRecency.splice(FRecency.begin(), FRecency, It->second);
  // Points into the list node, so it holds only until that entry is evicted or cleared.
  Bitmap = &It->second->Bitmap;
  return true;
}

void TThumbnailsCache::Clear() {
  FTree.clear();
  FRecency.clear();
}

void TThumbnailsCache::SetCapacity(int N) {
  if (N == FCapacity) return;
  FCapacity = N;
  while (Count() > std::max(FCapacity, 0)) RemoveOldest();
}

void TThumbnailsCache::RemoveOldest() {
  if (FRecency.empty()) return;
  // The key is read from the node itself, so the map entry has to go before the node does.
  FTree.erase(FRecency.back().Key);
  FRecency.pop_back();
}

// ---- TThumbsExtractor -----------------------------------------------------------------------------------
namespace {
// Nice steps above the process's own: below normal, as an idle-time helper.
constexpr int BELOW_NORMAL_NICE = 5;
constexpr auto IDLE_WAIT = std::chrono::milliseconds(5000);
// While requests wait, finished thumbnails go to the GUI thread at most this often, as one batch: a wake-up
// of the GUI thread for each small picture costs as much as decoding it.
constexpr auto DELIVERY_PERIOD = std::chrono::milliseconds(30);
}  // namespace

TThumbsExtractor::TThumbsExtractor(QObject* Parent) : QObject(Parent) {
  FThread = std::thread([this] { Execute(); });
}

TThumbsExtractor::~TThumbsExtractor() { Stop(); }

bool TThumbsExtractor::Request(void* Item, int ItemIndex, std::unique_ptr<TStream64>& Stream,
                               const std::u16string& FileName) {
  std::lock_guard<std::recursive_mutex> L(FLock);
  if (FTerminated || FPending.count(Item)) return false;
  FPending.insert(Item);
  auto Info = std::make_unique<TThumbnailInfo>();
  Info->Item = Item;
  Info->ItemIndex = ItemIndex;
  Info->Stream = std::move(Stream);
  Info->FileName = FileName;
  FRequests.push_back(std::move(Info));
  // The flag outlives the notification: a request made while the worker is decoding is still seen
  // when it next comes to wait.
  FSignalled = true;
  FEvent.notify_all();
  return true;
}

void TThumbsExtractor::ClearRequests() {
  std::lock_guard<std::recursive_mutex> L(FLock);
  FRequests.clear();
  FPending.clear();
}

void TThumbsExtractor::SetThumbSize(int W, int H) {
  std::lock_guard<std::recursive_mutex> L(FLock);
  if ((W == FWidth && H == FHeight) || W <= 15 || H <= 15) return;
  FWidth = W;
  FHeight = H;
  // Locks FLock a second time, which is why the mutex is recursive.
  ClearRequests();
  FResults.clear();
  // The picture being made has the old size: no use finishing it.
  FCancelCurrent = true;
}

void TThumbsExtractor::Stop() {
  {
    std::lock_guard<std::recursive_mutex> L(FLock);
    ClearRequests();
    FTerminated = true;
    FCancelCurrent = true;
    FSignalled = true;
    FEvent.notify_all();
  }
  // Joined outside the lock, since the worker needs FLock to finish its current round. A second
  // call finds nothing to join, so the destructor may follow an explicit Stop.
  if (FThread.joinable()) FThread.join();
  FreeResults();
}

int TThumbsExtractor::ThumbWidth() const {
  std::lock_guard<std::recursive_mutex> L(FLock);
  return FWidth;
}

int TThumbsExtractor::ThumbHeight() const {
  std::lock_guard<std::recursive_mutex> L(FLock);
  return FHeight;
}

int TThumbsExtractor::PendingCount() const {
  std::lock_guard<std::recursive_mutex> L(FLock);
  return static_cast<int>(FRequests.size());
}

bool TThumbsExtractor::IsPending(void* Item) const {
  std::lock_guard<std::recursive_mutex> L(FLock);
  return FPending.count(Item) != 0;
}

void TThumbsExtractor::FreeResults() {
  std::lock_guard<std::recursive_mutex> L(FLock);
  FResults.clear();
}

void TThumbsExtractor::Execute() {
  // Linux applies the nice value per thread, so the thread's own id lowers this worker alone. A
  // base of 0 becomes 5; a base of 17 is capped at 19.
  const pid_t Tid = static_cast<pid_t>(::syscall(SYS_gettid));
  errno = 0;
  const int Base = ::getpriority(PRIO_PROCESS, static_cast<id_t>(Tid));
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(Tid), std::min(Base + BELOW_NORMAL_NICE, 19));
  errno = 0;
  FThreadNice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(Tid));

  while (!FTerminated) {
    std::unique_ptr<TThumbnailInfo> Info;
    int W = 0, H = 0;
    {
      std::lock_guard<std::recursive_mutex> L(FLock);
      if (!FRequests.empty()) {
        // Newest first: what the user scrolled to last.
        Info = std::move(FRequests.back());
        FRequests.pop_back();
        // From here the item no longer counts as pending, so it can be requested again while its
        // picture is being made.
        FPending.erase(Info->Item);
        FCancelCurrent = false;
      }
      W = FWidth;
      H = FHeight;
    }
    if (Info) {
      try {
        Info->Bitmap = std::make_unique<QImage>();
        if (Info->Stream)
          Info->Done = MakeThumbnail(Info->FileName, *Info->Stream, Info->Bitmap.get(), Info->KnownFormat,
                                     Info->Height, Info->Width, true, false, QColor(), false, H, W, &FCancelCurrent);
      } catch (...) {
        Info->Done = false;
      }
      Info->Stream.reset();
      std::lock_guard<std::recursive_mutex> L(FLock);
      if (FTerminated) break;
      // W and H were copied under the lock when the request was taken; a differing size now means
      // the picture was made for the old box.
      if (W == FWidth && H == FHeight && !(FCancelCurrent && !Info->Done)) {
        FResults.push_back(std::move(Info));
        const auto Now = std::chrono::steady_clock::now();
        // The exchange lets one Deliver call be outstanding at a time. A result held back by the
        // period stays in FResults for a later post or for the idle branch below.
        if ((FRequests.empty() || Now - FLastPost >= DELIVERY_PERIOD) && !FDeliveryPosted.exchange(true)) {
          FLastPost = Now;
          QMetaObject::invokeMethod(this, [this] { Deliver(); }, Qt::QueuedConnection);
        }
      } else {
        FResults.clear();
      }
      continue;
    }
    std::unique_lock<std::recursive_mutex> L(FLock);
    if (!FResults.empty() && !FDeliveryPosted.exchange(true)) {
      FLastPost = std::chrono::steady_clock::now();
      QMetaObject::invokeMethod(this, [this] { Deliver(); }, Qt::QueuedConnection);
    }
    FEvent.wait_for(L, IDLE_WAIT, [this] { return FSignalled; });
    FSignalled = false;
  }
}

void TThumbsExtractor::Deliver() {
  // Cleared before draining, so a result queued after the last look at FResults posts a new call
  // instead of being left behind.
  FDeliveryPosted = false;
  for (;;) {
    std::unique_ptr<TThumbnailInfo> Info;
    {
      std::lock_guard<std::recursive_mutex> L(FLock);
      if (FResults.empty()) return;
      Info = std::move(FResults.front());
      FResults.pop_front();
    }
    // Called without the lock, so a slow handler does not hold up the worker.
    if (OnThumbnail) OnThumbnail(this, *Info);
  }
}

}  // namespace kw::drisket
