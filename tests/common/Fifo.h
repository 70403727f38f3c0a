// Checks that a call does not stall on a FIFO planted where a file is expected.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>

namespace kwtest {

// Runs Fn on a thread of its own. When it has not finished within seconds, whatever open it is stuck in
// is released by opening the FIFO at Fifo from both ends, and the answer is false.
inline bool FinishesWithoutBlocking(const std::filesystem::path& Fifo, const std::function<void()>& Fn) {
  auto done = std::async(std::launch::async, Fn);
  if (done.wait_for(std::chrono::seconds(10)) == std::future_status::ready) return true;
  const int fd = ::open(Fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  done.wait();
  if (fd >= 0) ::close(fd);
  return false;
}

}  // namespace kwtest
