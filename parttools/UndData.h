// Shared pieces of the module's server layer: the notifier that delivers the session client's events on
// the main thread, in the order they were raised, from a thread of its own (so the connection's receiver
// thread never waits for the user interface).
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "net/KWMainThread.h"
#include "net/KWWorkerCalls.h"

namespace kw::morrowcap {

// The settings of the optical-disc client's user interface that the module still carries.
struct TDividedeUiData {
  bool DontAskForExit = false;
  bool DontShowReadErrors = false;
};

class TUndNotifier {
 public:
  explicit TUndNotifier(TMainThreadDispatcher& Dispatcher);
  ~TUndNotifier();
  TUndNotifier(const TUndNotifier&) = delete;
  TUndNotifier& operator=(const TUndNotifier&) = delete;

  // Queues Call; the notifier's thread runs it on the main thread.
  void Notify(std::function<void()> Call);
  // Ends the loop; calls still queued are dropped. On the main thread the call the thread has handed there
  // runs here, and the thread is joined once it reports its end; from inside that call the thread ends
  // once the call has returned, and a later Terminate (the destructor's) joins it.
  void Terminate();

 private:
  void Run();
  TMainThreadDispatcher& FDispatcher;
  TWorkerCalls FCalls;
  std::mutex FLock;
  std::condition_variable FEvent;
  std::deque<std::function<void()>> FNotifyQueue;
  bool FTerminated = false;
  std::thread FThread;
};

}  // namespace kw::morrowcap
