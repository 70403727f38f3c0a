// Scratch folders under the build tree stay for a look after a failing run and go after a passing one, so
// that runs one after another do not fill the disk.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <set>
#include <system_error>

namespace kwtest {

class TScratchSweep : public ::testing::EmptyTestEventListener {
public:
  // Removes Folder when the test program ends with every test passed.
  static void RemoveAfterPassing(const std::filesystem::path& Folder) {
    static TScratchSweep* Sweep = [] {
      auto* S = new TScratchSweep;
      ::testing::UnitTest::GetInstance()->listeners().Append(S);  // GoogleTest owns it
      return S;
    }();
    std::lock_guard Lock(Sweep->FLock);
    Sweep->FFolders.insert(Folder);
  }

  void OnTestProgramEnd(const ::testing::UnitTest& Unit) override {
    if (!Unit.Passed()) return;
    std::lock_guard Lock(FLock);
    for (const auto& Folder : FFolders) {
      std::error_code Ignored;
      std::filesystem::remove_all(Folder, Ignored);
    }
  }

private:
  std::mutex FLock;
  std::set<std::filesystem::path> FFolders;
};

}  // namespace kwtest
