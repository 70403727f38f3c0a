// What a test needs before it can run: tools, root, sample data, a fixture that was built.
// A missing tool or sample is told apart from a fixture that failed: the first skips on a developer's
// machine but fails under the README's test command (which installs everything and sets
// KW_ALL_TESTS_MUST_RUN=1); a fixture that failed always fails, with the tool's output.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <string>

#include "tests/common/Shell.h"

namespace kwtest {

inline bool AllTestsMustRun() {
  const char* v = std::getenv("KW_ALL_TESTS_MUST_RUN");
  return v != nullptr && std::string(v) == "1";
}

// The tools of the list that are not installed, separated by spaces; empty when all are there.
inline std::string MissingTools(std::initializer_list<const char*> Tools) {
  std::string missing;
  for (const char* t : Tools)
    if (!HaveTool(t)) missing += (missing.empty() ? "" : " ") + std::string(t);
  return missing;
}

// Why a test that needs root cannot run here, or empty.
inline std::string MissingRoot() { return geteuid() == 0 ? std::string() : std::string("not running as root"); }

// Why a sample of the shared test data is not there, or empty.
inline std::string MissingSample(const std::filesystem::path& Path) {
  return std::filesystem::exists(Path) ? std::string() : "sample data missing: " + Path.string();
}

// Why the last fixture of this process that was not made is missing: Missing names a tool, root or a sample
// that is not there (skipped or failed as KW_REQUIRE does); Error is a build that failed, with the tool's
// output. The builders note it, so a test that gets an empty path can tell which it was.
struct TFixtureFailure {
  std::string Missing, Error;
};
inline TFixtureFailure& LastFixtureFailure() {
  static TFixtureFailure failure;
  return failure;
}
inline void NoteFixtureMissing(const std::string& Why) { LastFixtureFailure() = {Why, {}}; }
inline void NoteFixtureFailed(const std::string& Why) { LastFixtureFailure() = {{}, Why}; }

}  // namespace kwtest

// Skips (or fails, where every test must run) when Why is not empty. Use in a test body or SetUp.
#define KW_REQUIRE(Why)                                                                      \
  do {                                                                                       \
    const std::string kw_why_ = (Why);                                                       \
    if (!kw_why_.empty()) {                                                                  \
      if (::kwtest::AllTestsMustRun()) GTEST_FAIL() << "cannot run: " << kw_why_;            \
      else GTEST_SKIP() << "cannot run: " << kw_why_;                                        \
    }                                                                                        \
  } while (0)

#define KW_REQUIRE_TOOLS(...)                                                                \
  do {                                                                                       \
    const std::string kw_missing_ = ::kwtest::MissingTools({__VA_ARGS__});                   \
    KW_REQUIRE(kw_missing_.empty() ? std::string() : "not installed: " + kw_missing_);       \
  } while (0)

// An empty path from a fixture builder: what it noted as missing is a KW_REQUIRE case, anything else a
// failure with the output the builder kept.
#define KW_REQUIRE_BUILT(Path)                                                               \
  do {                                                                                       \
    if (std::filesystem::path(Path).empty()) {                                               \
      const ::kwtest::TFixtureFailure kw_failure_ = ::kwtest::LastFixtureFailure();          \
      KW_REQUIRE(kw_failure_.Missing);                                                       \
      GTEST_FAIL() << "fixture failed: "                                                     \
                   << (kw_failure_.Error.empty() ? "the builder gave no reason" : kw_failure_.Error); \
    }                                                                                        \
  } while (0)
