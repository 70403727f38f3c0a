// The main thread of a test: calls the engine and the server link hand to the main thread run here, on the
// thread that made the dispatcher, while the test waits for something to happen.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "net/KWMainThread.h"

namespace kwtest {

class TTestDispatcher : public kw::TMainThreadDispatcher {
public:
  TTestDispatcher() : FMain(std::this_thread::get_id()) {}

  void Synchronize(const std::function<void()>& Call) override {
    if (IsMainThread()) {
      Call();
      return;
    }
    auto I = std::make_shared<TItem>();
    I->Call = Call;
    std::unique_lock<std::mutex> L(FLock);
    FQueue.push_back(I);
    FChanged.notify_all();
    FChanged.wait(L, [&] { return I->Done; });
  }
  void Post(std::function<void()> Call) override {
    auto I = std::make_shared<TItem>();
    I->Call = std::move(Call);
    std::lock_guard<std::mutex> L(FLock);
    FQueue.push_back(I);
    FChanged.notify_all();
  }
  void ProcessPending() override {
    for (;;) {
      std::shared_ptr<TItem> I;
      {
        std::lock_guard<std::mutex> L(FLock);
        if (FQueue.empty()) return;
        I = FQueue.front();
        FQueue.pop_front();
      }
      I->Call();
      std::lock_guard<std::mutex> L(FLock);
      I->Done = true;
      FChanged.notify_all();
    }
  }
  bool IsMainThread() const override { return std::this_thread::get_id() == FMain; }

  // Runs the main thread's calls until Done answers true; false after TimeoutMs.
  bool RunUntil(const std::function<bool()>& Done, int TimeoutMs = 120000) {
    const auto End = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
    for (;;) {
      ProcessPending();
      if (Done()) return true;
      if (std::chrono::steady_clock::now() > End) return false;
      std::unique_lock<std::mutex> L(FLock);
      FChanged.wait_for(L, std::chrono::milliseconds(5), [&] { return !FQueue.empty(); });
    }
  }

private:
  struct TItem {
    std::function<void()> Call;
    bool Done = false;
  };
  std::thread::id FMain;
  std::mutex FLock;
  std::condition_variable FChanged;
  std::deque<std::shared_ptr<TItem>> FQueue;
};

// Counts how often the main thread pumps it, and tells when a worker has handed it a call: a worker's end
// that waits on what the worker reports never pumps it.
class TCountingDispatcher : public TTestDispatcher {
public:
  void Synchronize(const std::function<void()>& Call) override {
    Handed();
    TTestDispatcher::Synchronize(Call);
  }
  void Post(std::function<void()> Call) override {
    TTestDispatcher::Post(std::move(Call));
    Handed();
  }
  void ProcessPending() override {
    ++Pumped;
    TTestDispatcher::ProcessPending();
  }
  // Waits until workers have handed Count calls in all.
  void WaitHanded(int Count) {
    std::unique_lock<std::mutex> L(FHandedLock);
    FHandedChanged.wait(L, [&] { return FHanded >= Count; });
  }
  std::atomic<int> Pumped{0};

private:
  void Handed() {
    {
      std::lock_guard<std::mutex> L(FHandedLock);
      ++FHanded;
    }
    FHandedChanged.notify_all();
  }
  std::mutex FHandedLock;
  std::condition_variable FHandedChanged;
  int FHanded = 0;
};

}  // namespace kwtest
