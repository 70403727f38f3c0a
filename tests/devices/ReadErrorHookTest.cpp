// The read-error hook of the engine session, with a test stand-in for the session and for the main thread:
// a reader on a worker thread blocks until the "main thread" has answered abort, retry or ignore.
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "DevicesTestSupport.h"

using namespace kw;
using namespace kwtest;

namespace {

// A main thread with a queue of work, as the Qt side runs blocking queued calls. It is made on the thread
// that runs Loop: the id is set before any worker starts, never written while one reads it.
class TTestMainThread {
public:
  void RunAndWait(const std::function<void()>& Work) {
    std::unique_lock<std::mutex> lock(FMutex);
    bool done = false;
    FQueue.push_back([&] {
      Work();
      std::lock_guard<std::mutex> l(FMutex);
      done = true;
      FCond.notify_all();
    });
    FCond.notify_all();
    FCond.wait(lock, [&] { return done; });
  }
  // Runs queued work until Stop is true.
  void Loop(const std::function<bool()>& Stop) {
    for (;;) {
      std::function<void()> work;
      {
        std::unique_lock<std::mutex> lock(FMutex);
        FCond.wait_for(lock, std::chrono::milliseconds(5), [&] { return !FQueue.empty(); });
        if (FQueue.empty()) {
          if (Stop()) return;
          continue;
        }
        work = std::move(FQueue.front());
        FQueue.pop_front();
      }
      work();
    }
  }
  bool IsMainThread() const { return std::this_thread::get_id() == FId; }

private:
  std::mutex FMutex;
  std::condition_variable FCond;
  std::deque<std::function<void()>> FQueue;
  const std::thread::id FId = std::this_thread::get_id();
};

// Stand-in for the engine session: keeps the callback and hands it to its device tree.
class TTestSession : public IDiskSectorReadErrorHook {
public:
  void SetOnDiskSectorReadError(TOnReadSectorError Callback) override {
    FCallback = std::move(Callback);
    if (FDrives) FDrives->OnReadSectorError = FCallback;
  }
  // What the session does when it (re-)attaches its TDrives, e.g. after loading.
  void AttachDrives(TDrives* Drives) {
    FDrives = Drives;
    if (FDrives) FDrives->OnReadSectorError = FCallback;
  }

private:
  TOnReadSectorError FCallback;
  TDrives* FDrives = nullptr;
};

// The job thread's handler: on the main thread it asks directly, elsewhere through the main thread, waiting.
TOnReadSectorError JobThreadHandler(TTestMainThread& Main, TOnReadSectorError ClientEvent) {
  return [&Main, ClientEvent](TDrives* D, Integer Index, TStaticLeaf* Node, TSector Sector, const std::string& Msg,
                              bool CanAbort, TOnReadSectorErrorAction& Action) {
    if (!ClientEvent) return;
    if (Main.IsMainThread()) return ClientEvent(D, Index, Node, Sector, Msg, CanAbort, Action);
    Main.RunAndWait([&] { ClientEvent(D, Index, Node, Sector, Msg, CanAbort, Action); });
  };
}

}  // namespace

TEST(ReadErrorHook, ReaderWaitsForTheMainThreadsAnswer) {
  const fs::path dir = ScratchDir();
  const fs::path file = dir / "short.bin";
  ASSERT_EQ(Shell("head -c 65536 /dev/urandom > " + Quote(file.string())), 0);
  // A drive that claims more sectors than its medium holds: reads past 128 fail.
  auto drives = std::make_unique<TDrives>();
  auto* list = new TST_PhysicalDrives(drives.get());
  auto* drive = new TST_PhysicalDrive(list);
  drive->NTInterface = file.string();
  drive->SectCnt = 1000;
  drives->CreateIndex(false);

  TTestMainThread main;
  TTestSession session;
  session.AttachDrives(drives.get());
  std::vector<TOnReadSectorErrorAction> answers;
  std::vector<bool> onMain;
  session.SetOnDiskSectorReadError(JobThreadHandler(main, [&](TDrives*, Integer Index, TStaticLeaf*, TSector Sector,
                                                              const std::string&, bool, TOnReadSectorErrorAction& A) {
    onMain.push_back(main.IsMainThread());
    EXPECT_EQ(Index, 0);
    EXPECT_GE(Sector, 128u);
    A = answers.empty() ? rseaIgnore : answers.front();
    if (!answers.empty()) answers.erase(answers.begin());
  }));
  ASSERT_TRUE(drives->OnReadSectorError);

  // Retry once, then abort: the worker gets false with its flag set.
  answers = {rseaRetry, rseaAbort};
  std::atomic<bool> finished{false};
  bool result = true, cancel = false;
  std::thread worker([&] {
    std::vector<uint8_t> buf(200 * 512);
    result = drives->ReadSectors(0, 0, 200, buf.data(), &cancel);
    finished = true;
  });
  main.Loop([&] { return finished.load(); });
  worker.join();
  EXPECT_FALSE(result);
  EXPECT_TRUE(cancel);
  EXPECT_EQ(onMain, (std::vector<bool>{true, true}));

  // Ignore: the block is reported, then each unreadable sector, and the good ones arrive.
  onMain.clear();
  finished = false;
  std::vector<uint8_t> buf(130 * 512, 0xCC);
  std::thread worker2([&] {
    result = drives->ReadSectors(0, 0, 130, buf.data(), nullptr);
    finished = true;
  });
  main.Loop([&] { return finished.load(); });
  worker2.join();
  EXPECT_TRUE(result);
  EXPECT_EQ(onMain.size(), 3u);
  EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 65536), ReadFile(file));
  EXPECT_EQ(std::vector<uint8_t>(buf.begin() + 65536, buf.end()), std::vector<uint8_t>(1024, 0));

  // A read made on the main thread itself is answered there directly, with no queued call (the loop is not
  // running, so a queued call would never return).
  onMain.clear();
  EXPECT_TRUE(drives->ReadSectors(0, 128, 1, buf.data(), nullptr));
  EXPECT_EQ(onMain, (std::vector<bool>{true, true}));

  // After a session load the tree is a new object; the session hands it the stored callback again.
  auto reloaded = std::make_unique<TDrives>();
  session.AttachDrives(reloaded.get());
  EXPECT_TRUE(reloaded->OnReadSectorError);
}
