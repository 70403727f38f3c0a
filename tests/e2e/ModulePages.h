// What an end-to-end test of the recovery module holds and does on its pages: the X session, the window's
// sandbox, the suite and its window, and the steps every such test takes (the page's dump, a wait, a click, a
// picture, a row of the devices list).
#pragma once

#include <filesystem>
#include <functional>
#include <initializer_list>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "e2e/SuiteSteps.h"
#include "e2e/XSession.h"
#include "tests/common/WindowSandbox.h"

namespace kwtest {

// Accepts a page dump at one of Positions.
std::function<bool(const std::string&)> At(std::initializer_list<int> Positions);

class TModulePages {
public:
  using TFields = std::vector<std::string>;

  // Tag names the sandbox's folders; pictures are named "<Pictures>-<step>-<what>".
  TModulePages(const std::string& Tag, std::string Pictures) : Sandbox(Tag), FPictures(std::move(Pictures)) {}

  std::string Page() { return Sandbox.Page(""); }
  std::string Until(const std::function<bool(const std::string&)>& Ready, int TimeoutMs) {
    return Sandbox.WaitForPage(Ready, TimeoutMs, 150);
  }
  // Clicks the control Name once it is enabled; false when it never was.
  bool Click(const std::string& Name, int TimeoutMs = 30000);
  std::string Shot(const std::string& Step);
  TPageSteps PageSteps();
  // The pictures of an earlier run go: a run that stops early would leave them beside its own.
  void RemoveEarlierPictures() const;
  // The index among the shown rows of the devices list of the first whose columns (name, capacity,
  // information) Match accepts; -1 if none.
  static int DeviceRow(const std::string& Text, const std::function<bool(const TFields&)>& Match);
  // From the devices page: the row Match accepts recovered up to the files page (through the lost volumes
  // page, whose volumes are kept in LostVolumes, and the partitions page); the files page's dump.
  // A lost volume (LostStart: its start) is scanned from the lost volumes page.
  std::string ShowFiles(const std::function<bool(const TFields&)>& Match, const std::string& RowName,
                        std::optional<uint64_t> LostStart = std::nullopt);
  // The row Match accepts chosen on the devices page and its recovery started; the first page after it.
  std::string PickDevice(const std::function<bool(const TFields&)>& Match, const std::string& RowName);
  // A question box of the program over its main window, answered with Keys once the page lists the dialog.
  void Answer(const std::string& Dialog, const std::string& Keys, const std::string& Picture);

  TXSession Session;
  TWindowSandbox Sandbox;
  std::unique_ptr<TDesktopProgram> Suite;
  std::unique_ptr<TDesktop> Desk;
  std::optional<TWindow> Main;
  int Steps = 0;
  std::vector<TFields> LostVolumes;
  // A lost volume asked for is found on the lost volumes page or not at all: the job's scan of the whole disk
  // instead (too long on a disk of terabytes) fails the test and is cancelled.
  bool LostVolumesOnly = false;

private:
  std::string FPictures;
};

}  // namespace kwtest
