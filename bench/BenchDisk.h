// A benchmark's disk image, made once by a shell script for a given count and kept in a cache folder.
#pragma once

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/common/Fixture.h"

namespace kwbench {

// The script runs as `bash make.sh OUT COUNT WORK`; the image is keyed by the script's text and the count.
inline std::filesystem::path ScriptedBenchDisk(const std::filesystem::path& Cache, const std::string& Name,
                                               const char* Script, unsigned long Count) {
  namespace fs = std::filesystem;
  fs::create_directories(Cache);
  std::string error;
  const fs::path disk = kwtest::CachedFixture(
      Cache, Name, std::string(Script) + std::to_string(Count),
      [&](const fs::path& Work, const fs::path& Out, std::string& Why) {
        const fs::path script = Work / "make.sh";
        std::ofstream(script) << Script;
        return kwtest::ShellStep("bash " + kwtest::Quote(script.string()) + " " + kwtest::Quote(Out.string()) + " " +
                                     std::to_string(Count) + " " + kwtest::Quote(Work.string()),
                                 Why);
      },
      &error);
  if (disk.empty()) std::fprintf(stderr, "cannot make the disk: %s\n", error.c_str());
  return disk;
}

}  // namespace kwbench
