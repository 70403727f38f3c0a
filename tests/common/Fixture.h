// The one builder of cached fixtures. A fixture is a file made by real tools, kept in the build tree under
// a name that carries a hash of its recipe, so a changed recipe makes a new file and a rerun is fast.
// Test programs run in parallel: one process builds while the others wait on the lock, the builder works
// in a private folder, and the finished file moves into place at once.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>

#include "tests/common/FixtureLock.h"
#include "tests/common/Require.h"
#include "tests/common/Shell.h"

namespace kwtest {

inline uint64_t Fnv1a(const std::string& Text) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : Text) h = (h ^ c) * 1099511628211ull;
  return h;
}

inline std::string RecipeKey(const std::string& Recipe) {
  char key[20];
  std::snprintf(key, sizeof key, "%016llx", static_cast<unsigned long long>(Fnv1a(Recipe)));
  return key;
}

// Makes the file to build. Work is an empty private folder for scratch files, removed afterwards; Out is the
// path to create inside it. False (with Error) when the build failed.
using TFixtureBuild = std::function<bool(const std::filesystem::path& Work, const std::filesystem::path& Out,
                                         std::string& Error)>;

// Answers Dir/<Name with "-<hash of Recipe>" before its extension> (Name itself for an empty Recipe), built
// by Build when it is not there yet; an empty path when the build failed (Error tells why, and the failure
// is noted for KW_REQUIRE_BUILT).
inline std::filesystem::path CachedFixture(const std::filesystem::path& Dir, const std::string& Name,
                                           const std::string& Recipe, const TFixtureBuild& Build,
                                           std::string* Error = nullptr) {
  namespace fs = std::filesystem;
  const fs::path name(Name);
  const fs::path target =
      Dir / (Recipe.empty() ? Name : name.stem().string() + "-" + RecipeKey(Recipe) + name.extension().string());
  if (fs::exists(target)) return target;
  const FixtureLock lock(target);
  if (fs::exists(target)) return target;
  const fs::path work = Dir / (target.filename().string() + "." + std::to_string(getpid()) + ".work");
  std::error_code ec;
  fs::remove_all(work, ec);
  fs::create_directories(work);
  const fs::path out = work / target.filename();
  std::string why;
  bool ok = false;
  try {
    ok = Build(work, out, why) && fs::exists(out);
  } catch (...) {
    fs::remove_all(work, ec);
    throw;
  }
  if (ok) {
    fs::rename(out, target, ec);
    ok = !ec;
    if (ec) why = "cannot move the fixture into place: " + ec.message();
  } else if (why.empty()) {
    why = "the fixture " + Name + " was not made";
  }
  fs::remove_all(work, ec);
  if (Error) *Error = why;
  if (!ok) NoteFixtureFailed("fixture " + Name + ": " + why);
  return ok ? target : fs::path();
}

// A sample of the shared test data unpacked once into Dir under Name: the content of an .xz file, or
// Member of a .zip archive. An empty path when the archive or its unpacker is missing (noted as missing)
// or it will not unpack (Error and the note give the unpacker's output).
inline std::filesystem::path UnpackedSample(const std::filesystem::path& Archive, const std::string& Member,
                                            const std::filesystem::path& Dir, const std::string& Name,
                                            std::string* Error = nullptr) {
  const bool xz = Archive.extension() == ".xz";
  std::string missing = MissingSample(Archive);
  if (missing.empty() && !HaveTool(xz ? "xz" : "unzip")) missing = std::string("not installed: ") + (xz ? "xz" : "unzip");
  if (!missing.empty()) {
    NoteFixtureMissing(missing);
    if (Error) *Error = missing;
    return {};
  }
  return CachedFixture(
      Dir, Name, "",
      [&](const std::filesystem::path&, const std::filesystem::path& Out, std::string& Why) {
        if (xz) return ShellStep("xz -dc " + Quote(Archive.string()) + " > " + Quote(Out.string()), Why);
        return ShellStep("unzip -p " + Quote(Archive.string()) + " " + Quote(Member) + " > " + Quote(Out.string()), Why);
      },
      Error);
}

}  // namespace kwtest
