// Trace log, trace scopes and the frame every export runs in.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>

namespace kw::tessivar {

// Level word bits: depth in bits 0-7 (above 100 mutes), bit 31 mutes unless bit 29 forces.
constexpr int32_t kTraceMute = int32_t(0x80000000u);
constexpr int32_t kTraceForce = 0x20000000;

// Folder of the trace file: a private per-user state folder ($XDG_STATE_HOME or ~/.local/state).
std::filesystem::path TraceFolder();
std::filesystem::path TraceFilePath();

// Creates (empties) the trace file; tracing stays off when that is not safely possible: a symbolic link
// or a file with more than one name at its path, a file of another owner, a folder others can write to.
[[nodiscard]] bool OpenTraceLog();
void CloseTraceLog();
bool TraceLogOpen();

// Builds the line that LogPrintf writes, or an empty text when the level mutes it.
std::string FormatTraceLine(int32_t level, const char* text);
void LogPrintf(int32_t level, const char* format, ...) __attribute__((format(printf, 2, 3)));

class CallTracer {
 public:
  CallTracer(int32_t* counter, const char* name, int32_t flags = 0);
  ~CallTracer();
  CallTracer(const CallTracer&) = delete;
  CallTracer& operator=(const CallTracer&) = delete;

 private:
  int32_t* FCounter;
  int32_t FLevel;
  const char* FName;
};

// Writes "<prefix> <name>, line <line>, after [<calls>] calls. \n" to standard error.
bool ReportException(const char* prefix, const std::string& name, int32_t line, int32_t calls);

// Name, source line and call count of one routine.
struct ExceptionInfo {
  const char* Name;
  int32_t Line;
  std::atomic<int32_t> Calls{0};
};

// Runs body; any exception is reported and gives the fallback result. Nothing the body did is undone.
template <class R, class F>
R RunFramed(ExceptionInfo& info, R fallback, F&& body) {
  int32_t calls = info.Calls.fetch_add(1, std::memory_order_relaxed) + 1;
  try {
    return body();
  } catch (...) {
    ReportException("Exception at:", info.Name, info.Line, calls);
  }
  return fallback;
}

// Bounded copy/format into a caller's text buffer (NUL-terminated, at most capacity - 1 characters).
void PutText(char* buffer, int64_t capacity, const char* text);
void PutTextF(char* buffer, int64_t capacity, const char* format, ...) __attribute__((format(printf, 3, 4)));

}  // namespace kw::tessivar
