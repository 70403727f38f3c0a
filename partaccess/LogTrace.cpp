/*
 * Writes an indented trace of calls to a private per-user file and holds the small text helpers
 * used around it. OpenTraceLog checks folder and file and then publishes a descriptor in
 * g_traceFd; LogPrintf writes while that descriptor is set and returns at once otherwise.
 * CallTracer brackets a scope with enter and leave lines and raises the shared depth counter
 * between them. ReportException does not depend on the log and goes straight to standard error.
 */
#include "partaccess/LogTrace.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kw::tessivar {

namespace {

constexpr const char* kTraceFileName = "kwyn.log.txt";
constexpr size_t kMaxLineText = 2047;

std::atomic<int> g_traceFd{-1};

std::filesystem::path HomeFolder() {
  // A relative HOME is ignored, as the trace folder would then depend on the working directory;
  // the account entry of the effective user decides instead.
  if (const char* home = std::getenv("HOME"); home && *home == '/') return home;
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buf[4096];
  if (getpwuid_r(geteuid(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_dir) return found->pw_dir;
  return {};
}

// Creates missing folders with mode 0700 and accepts the last one only when it is a real folder
// owned by us that nobody else can write to.
bool MakePrivateFolder(const std::filesystem::path& folder) {
  std::filesystem::path walk;
  for (const auto& part : folder) {
    // Goes from the root down, so every parent exists before its child is made; a level that is
    // already there answers EEXIST and is passed over.
    walk /= part;
    if (mkdir(walk.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  struct stat st {};
  // lstat does not follow a link, so a symbolic link as the last folder fails the S_ISDIR test
  // below.
  if (lstat(folder.c_str(), &st) != 0) return false;
  // 022 covers the write bits of group and others: mode 0755 passes, 0775 does not.
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 022) != 0) return false;
  return true;
}

}  // namespace

std::filesystem::path TraceFolder() {
  std::filesystem::path base;
  if (const char* state = std::getenv("XDG_STATE_HOME"); state && *state == '/') {
    base = state;
  } else {
    std::filesystem::path home = HomeFolder();
    if (home.empty()) return {};
    base = home / ".local" / "state";
  }
  return base / "kestrelwyn";
}

std::filesystem::path TraceFilePath() {
  std::filesystem::path folder = TraceFolder();
  return folder.empty() ? folder : folder / kTraceFileName;
}

bool OpenTraceLog() {
  // An earlier log is closed first, so each failure below leaves tracing off.
  CloseTraceLog();
  std::filesystem::path folder = TraceFolder();
  if (folder.empty() || !MakePrivateFolder(folder)) return false;
  std::filesystem::path file = folder / kTraceFileName;
  // Neither a symbolic link nor a second name of another file: the file is emptied only after both are
  // ruled out, and only when it is ours.
  int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  // The open leaves out O_TRUNC, so a file that fails the checks keeps its content; O_NONBLOCK
  // keeps a pipe at this path from holding the caller.
  if (fd < 0) return false;
  struct stat st {};
  // The mode given to open applies only to a file it creates, hence the fchmod for one that was
  // already there.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_nlink != 1 ||
      ftruncate(fd, 0) != 0 || fchmod(fd, 0600) != 0) {
    close(fd);
    return false;
  }
  g_traceFd.store(fd);
  return true;
}

void CloseTraceLog() {
  // The exchange hands the descriptor to a single caller, so two concurrent closes cannot both
  // close it.
  int fd = g_traceFd.exchange(-1);
  if (fd >= 0) close(fd);
}

bool TraceLogOpen() { return g_traceFd.load() >= 0; }

// Indents by four spaces per depth: level 3 gives 12 spaces, 0x80000003 gives an empty text, and
// 0xA0000003 is forced and gives 12 again. No line end is added; the text must bring its own.
std::string FormatTraceLine(int32_t level, const char* text) {
  uint32_t w = static_cast<uint32_t>(level);
  uint32_t depth = w & 255u;
  bool muted = (w & 0x80000000u) != 0 && (w & 0x20000000u) == 0;
  if (depth > 100 || muted) return {};
  std::string line(4 * depth, ' ');
  line.append(text, strnlen(text, kMaxLineText));
  return line;
}

void LogPrintf(int32_t level, const char* format, ...) {
  int fd = g_traceFd.load(std::memory_order_relaxed);
  if (fd < 0) return;
  uint32_t w = static_cast<uint32_t>(level);
  // Repeats the mute test of FormatTraceLine so that a muted line costs no formatting.
  if ((w & 255u) > 100 || ((w & 0x80000000u) && !(w & 0x20000000u))) return;
  char text[4096];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  text[kMaxLineText] = '\0';
  std::string line = FormatTraceLine(level, text);
  if (!line.empty()) {
    ssize_t ignored = write(fd, line.data(), line.size());
    (void)ignored;
  }
}

// The enter line uses the depth before the increment and the leave line the depth after the
// decrement, so both align and calls between them sit one step deeper. The counter must outlive
// the tracer.
CallTracer::CallTracer(int32_t* counter, const char* name, int32_t flags)
    : FCounter(counter), FLevel(*counter | flags), FName(name) {
  LogPrintf(FLevel, "Enter: %s \n", FName);
  ++*FCounter;
  ++FLevel;
}

CallTracer::~CallTracer() {
  --*FCounter;
  --FLevel;
  LogPrintf(FLevel, "Leave: %s \n", FName);
}

bool ReportException(const char* prefix, const std::string& name, int32_t line, int32_t calls) {
  // Runs inside the catch block of RunFramed, so nothing may escape from here.
  try {
    char text[1024];
    int n = snprintf(text, sizeof text, "%s %s, line %d, after [%d] calls. \n", prefix, name.c_str(), line, calls);
    if (n < 0) return false;
    // snprintf returns the length the full text would have had, which can exceed the buffer.
    size_t len = std::min<size_t>(size_t(n), sizeof text - 1);
    return write(STDERR_FILENO, text, len) == ssize_t(len);
  } catch (...) {
    return false;
  }
}

// Cuts to fit, so "hello" with capacity 4 becomes "hel"; a null text empties the buffer.
void PutText(char* buffer, int64_t capacity, const char* text) {
  if (!buffer || capacity <= 0) return;
  if (!text) text = "";
  size_t n = strnlen(text, size_t(capacity - 1));
  memcpy(buffer, text, n);
  buffer[n] = '\0';
}

void PutTextF(char* buffer, int64_t capacity, const char* format, ...) {
  if (!buffer || capacity <= 0) return;
  va_list args;
  va_start(args, format);
  // The size is capped because vsnprintf may refuse one above INT_MAX.
  vsnprintf(buffer, size_t(std::min<int64_t>(capacity, 1 << 30)), format, args);
  va_end(args);
}

}  // namespace kw::tessivar
