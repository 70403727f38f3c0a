/*
 * Drives the recovery window from the devices list to the files page with real clicks and keys,
 * choosing each step from text dumps of the page. A wait hands back the dump it accepted, and the
 * widget or row to act on is looked up in such a dump. ShowFiles runs the whole path and calls
 * PickDevice for its first part. Desk must be set before a click or picture, and Main too before a
 * dialog is answered. An empty string from either means the path broke off, so callers must test
 * for it.
 */
#include "e2e/ModulePages.h"

#include <gtest/gtest.h>

#include "engine/jobs/KWClientThread.h"

namespace kwtest {

namespace fs = std::filesystem;

std::function<bool(const std::string&)> At(std::initializer_list<int> Positions) {
  // The positions are copied into a vector because the initializer list's array is gone by the
  // time a wait calls the predicate.
  return [P = std::vector<int>(Positions)](const std::string& T) {
    const int Here = TWindowSandbox::Position(T);
    for (int Q : P)
      if (Here == Q) return true;
    return false;
  };
}

bool TModulePages::Click(const std::string& Name, int TimeoutMs) {
  const auto W = Widget(Until([&](const std::string& T) { return Enabled(T, Name); }, TimeoutMs), Name);
  if (!W) return false;
  Desk->Click(W->CentreX(), W->CentreY());
  return true;
}

std::string TModulePages::Shot(const std::string& Step) {
  return Desk->Screenshot(FPictures + "-" + StepNumber(++Steps) + "-" + Step);
}

TPageSteps TModulePages::PageSteps() {
  return {[this](const std::function<bool(const std::string&)>& Ready, int TimeoutMs) { return Until(Ready, TimeoutMs); },
          [this](const std::string& Name) { return Click(Name); }};
}

void TModulePages::RemoveEarlierPictures() const {
  // With the error code, a missing picture folder gives an empty loop instead of an exception.
  std::error_code E;
  for (const auto& F : fs::directory_iterator(KW_SCREENSHOT_DIR, E))
    if (F.path().filename().string().rfind(FPictures + "-", 0) == 0) fs::remove(F.path(), E);
}

int TModulePages::DeviceRow(const std::string& Text, const std::function<bool(const TFields&)>& Match) {
  // The model's rows (row, depth, colour, name, capacity, information) in the order the view shows them.
  int Index = 0;
  // Other views dump rows too, so only those after a "view" line naming DrivesList count. If two
  // of its rows are refused and the third matches, the result is 2.
  bool InDrives = false;
  for (const auto& L : TWindowSandbox::Lines(Text)) {
    if (L[0] == "view") InDrives = L.size() > 1 && L[1] == "DrivesList";
    if (L[0] != "row" || !InDrives) continue;
    if (Match(TFields(L.begin() + 3, L.end()))) return Index;
    ++Index;
  }
  return -1;
}

void TModulePages::Answer(const std::string& Dialog, const std::string& Keys, const std::string& Picture) {
  // A dialog is told from the main window by its id and from other programs' windows by the
  // process id.
  auto Box = Desk->WaitForWindow([&](const TWindow& W) { return W.Id != Main->Id && W.Pid == Main->Pid; }, 20000);
  ASSERT_TRUE(Box) << "no " << Dialog << " box\n" << Page();
  ASSERT_FALSE(Until([&](const std::string& T) { return TWindowSandbox::HasDialog(T, Dialog); }, 20000).empty())
      << Page();
  if (!Picture.empty()) Shot(Picture);
  Desk->Key(*Box, Keys);
  // Waiting for this very box to go keeps the next step from acting while it still covers the main
  // window.
  ASSERT_TRUE(Desk->WaitForNoWindow([Id = Box->Id](const TWindow& W) { return W.Id == Id; }, 10000));
}

std::string TModulePages::PickDevice(const std::function<bool(const TFields&)>& Match, const std::string& RowName) {
  const std::string Devices = Until([&](const std::string& T) {
    return TWindowSandbox::Position(T) == kw::jpDevicesPage && DeviceRow(T, Match) >= 0;
  }, 60000);
  if (Devices.empty()) {
    Shot("no-row-" + RowName);
    ADD_FAILURE() << "no row of " << RowName << " on the devices page:\n" << Page();
    return {};
  }
  // The index is taken from the dump that ended the wait, so it belongs to the list in which the
  // row was seen.
  if (!TPageDriver(*Desk, Sandbox).SelectRowAt("DrivesList", DeviceRow(Devices, Match))) {
    ADD_FAILURE() << "the row of " << RowName << " cannot be selected\n" << Page();
    return {};
  }
  Shot("devices-" + RowName);
  if (!Click("StartButton")) {
    ADD_FAILURE() << "no Recover button\n" << Page();
    return {};
  }
  // The lost-partitions edition first searches the disk's cylinder starts for lost volumes.
  return Until(At({kw::jpScan, kw::jpLostVolumesPage, kw::jpPartitionsPage, kw::jpFilesPage}), 300000);
}

std::string TModulePages::ShowFiles(const std::function<bool(const TFields&)>& Match, const std::string& RowName,
                                 std::optional<uint64_t> LostStart) {
  // Back on the lost volumes page of the search before, the next volume is chosen there.
  std::string Text = Page();
  if (TWindowSandbox::Position(Text) != kw::jpLostVolumesPage || !LostStart) Text = PickDevice(Match, RowName);
  if (Text.empty()) return {};
  if (TWindowSandbox::Position(Text) == kw::jpLostVolumesPage) {
    Text = Until([](const std::string& T) {
      return TWindowSandbox::Position(T) == kw::jpLostVolumesPage && !TWindowSandbox::Lines(T, "lostvolume").empty();
    }, 30000);
    LostVolumes = TWindowSandbox::Lines(Text, "lostvolume");
    Shot("lost-volumes-" + RowName);
    int Row = -1;
    // Field 1 is the row and field 2 the start: with LostStart 4096, the fields "lostvolume", "1",
    // "4096" give row 1. Without LostStart nothing matches, and the step fails below.
    for (const auto& V : LostVolumes)
      if (LostStart && V.size() >= 3 && std::stoull(V[2]) == *LostStart) Row = std::stoi(V[1]);
    if (Row < 0) {
      ADD_FAILURE() << "no lost volume at " << (LostStart ? std::to_string(*LostStart) : std::string("-")) << "\n" << Text;
      return {};
    }
    if (!TPageDriver(*Desk, Sandbox).SelectRowAt("DrivesList", Row) || !Click("ScanButton")) {
      ADD_FAILURE() << "the lost volume's row cannot be scanned\n" << Page();
      return {};
    }
    // The scan of the volume alone: the region of the disk it covers.
    Text = Until(At({kw::jpScan, kw::jpPartitionsPage, kw::jpFilesPage}), 60000);
  } else if (LostStart && LostVolumesOnly) {
    // A scan of the whole of 3 TiB takes most of an hour, beyond a test's time: stopped, back to the devices.
    Shot("no-lost-volumes-" + RowName);
    ADD_FAILURE() << "the search for lost volumes found none: the job went on to a scan of the whole disk\n" << Text;
    if (TWindowSandbox::Position(Text) == kw::jpScan && Click("CancelButton")) Answer("CancelQuestion", "alt+n", "");
    return {};
  }
  if (TWindowSandbox::Position(Text) == kw::jpScan) {
    // A short scan may be over before its Cancel button is ever seen enabled, so leaving the scan
    // page also ends this wait.
    const std::string Running = Until([](const std::string& T) {
      return TWindowSandbox::Position(T) != kw::jpScan || Enabled(T, "CancelButton");
    }, 30000);
    if (TWindowSandbox::Position(Running) == kw::jpScan) Shot("scan-" + RowName);
    // The devices page is accepted as well, so a job that falls back there ends this wait early;
    // the wait for the files page below then reports it.
    Text = Until(At({kw::jpPartitionsPage, kw::jpFilesPage, kw::jpDevicesPage}), 300000);
    if (Text.empty()) {
      Shot("scan-did-not-end-" + RowName);
      ADD_FAILURE() << "the scan of " << RowName << " did not end within 5 minutes\n" << Page();
      return {};
    }
  }
  if (TWindowSandbox::Position(Text) == kw::jpPartitionsPage) {
    Text = Until([](const std::string& T) { return Enabled(T, "ProcessButton"); }, 60000);
    Shot("partitions-" + RowName);
    if (!Click("ProcessButton")) {  // "Show Files"
      ADD_FAILURE() << "no Show Files button\n" << Page();
      return {};
    }
  }
  // The position alone is not enough: the folders must be listed and Back enabled before callers
  // work on the tree.
  Text = Until([](const std::string& T) {
    return TWindowSandbox::Position(T) == kw::jpFilesPage && Enabled(T, "BackButton") && Widget(T, "TotalLabel") &&
           !TWindowSandbox::Lines(T, "folder").empty();
  }, 180000);
  if (Text.empty()) {
    Shot("no-files-" + RowName);
    ADD_FAILURE() << "no files page with folders for " << RowName << "; the job is at "
                  << TWindowSandbox::Position(Page()) << "\n" << Page();
    return {};
  }
  Shot("files-" + RowName);
  return Text;
}

}  // namespace kwtest
