// Shell commands of the tests and benchmarks: running, quoting, and finding the tools that make fixtures.
// Command lines are built by the tests themselves; outside text goes through Quote.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace kwtest {

// The fixture makers (mkfs.fat, mkntfs, sfdisk, losetup) live in the sbin folders, which a user's PATH
// may lack.
inline std::string WithSbinPath(const std::string& Command) {
  return "PATH=\"$PATH:/usr/sbin:/sbin\"; " + Command;
}

inline int ExitCode(int Status) { return WIFEXITED(Status) ? WEXITSTATUS(Status) : -1; }

// Runs a command line through the shell; answers its exit code (-1 when it did not exit normally).
inline int Shell(const std::string& Command) { return ExitCode(std::system(WithSbinPath(Command).c_str())); }

// Runs a command line and answers its standard output; Status receives the exit code.
inline std::string ShellOut(const std::string& Command, int* Status = nullptr) {
  std::string out;
  FILE* p = popen(WithSbinPath(Command).c_str(), "r");
  if (!p) {
    if (Status) *Status = -1;
    return out;
  }
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int st = pclose(p);
  if (Status) *Status = ExitCode(st);
  return out;
}

// A command line's exit code and both its output streams together.
struct TShellResult {
  int Status = -1;
  std::string Output;
};
inline TShellResult ShellRun(const std::string& Command) {
  TShellResult r;
  r.Output = ShellOut("(" + Command + ") 2>&1", &r.Status);
  return r;
}

// What a failed command tells: its line, exit code and output (the last 8 KiB of it).
inline std::string FailureText(const std::string& Command, const TShellResult& R) {
  constexpr size_t kKeep = 8192;
  const std::string out = R.Output.size() > kKeep ? "...\n" + R.Output.substr(R.Output.size() - kKeep) : R.Output;
  return "`" + Command + "` exited with " + std::to_string(R.Status) + (out.empty() ? " and printed nothing" : ":\n" + out);
}

// Runs one step of a fixture build; on failure Error receives the command, its exit code and its output.
inline bool ShellStep(const std::string& Command, std::string& Error) {
  const TShellResult r = ShellRun(Command);
  if (r.Status == 0) return true;
  Error = FailureText(Command, r);
  return false;
}

// One shell word in single quotes, whatever the text holds.
inline std::string Quote(const std::string& Text) {
  std::string r = "'";
  for (char c : Text) {
    if (c == '\'') r += "'\\''";
    else r += c;
  }
  return r + "'";
}

// A tool on PATH or in /usr/sbin or /sbin.
inline bool HaveTool(const std::string& Name) {
  return Shell("command -v " + Quote(Name) + " >/dev/null 2>&1") == 0;
}

}  // namespace kwtest
