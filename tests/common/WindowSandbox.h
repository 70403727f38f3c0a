// What a module window under test reads from its environment, set up for one test and removed after it:
// its session files' folder, the page dump it writes on request, and a system folder with only the block
// devices the test adds, so that neither the machine's drives nor the loop devices other tests attach
// meanwhile show in its device lists. Its waits end at once when a program under test has ended
// (ProgramsUnderTest.h).
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/common/ProgramsUnderTest.h"

namespace kwtest {

// A named control or a shown row as the page dump places it on the screen.
struct TControl {
  std::string Name;
  int X = 0, Y = 0, Width = 0, Height = 0;
  bool Enabled = true;
  int Checked = -1;  // -1: not a check box or radio button
  std::string Text;
  int CentreX() const { return X + Width / 2; }
  int CentreY() const { return Y + Height / 2; }
};

class TWindowSandbox {
 public:
  // Folders are named after Tag and the process, beside the test fixtures.
  explicit TWindowSandbox(const std::string& Tag)
      : Sessions(Place(Tag, "sessions")), Dump(Place(Tag, "page") += ".txt"), SysRoot(Place(Tag, "sys")) {
    Clean();
    std::filesystem::create_directories(SysRoot / "block");
    setenv("KW_SESSION_FOLDER", Sessions.c_str(), 1);
    setenv("KW_PAGE_DUMP", Dump.c_str(), 1);
    setenv("KW_SYSFS_ROOT", SysRoot.c_str(), 1);
  }
  ~TWindowSandbox() {
    unsetenv("KW_SESSION_FOLDER");
    unsetenv("KW_PAGE_DUMP");
    unsetenv("KW_SYSFS_ROOT");
    Clean();
  }
  TWindowSandbox(const TWindowSandbox&) = delete;
  TWindowSandbox& operator=(const TWindowSandbox&) = delete;

  // The page as the window writes it on request (one line a row, fields split by tabs); "thumbs" asks for the
  // thumbnails too. Empty when the window did not answer within 20 s.
  std::string Page(const std::string& Request = "") const {
    std::error_code E;
    std::filesystem::remove(Dump, E);
    const std::filesystem::path File = Dump.string() + ".request";
    std::ofstream(File) << Request;
    (void)WaitOnPrograms([&] { return !std::filesystem::exists(File); }, 20000);
    std::ifstream In(Dump);
    std::stringstream S;
    S << In.rdbuf();
    return S.str();
  }
  static std::vector<std::vector<std::string>> Lines(const std::string& Text, const std::string& Kind = "") {
    std::vector<std::vector<std::string>> Out;
    std::istringstream In(Text);
    for (std::string L; std::getline(In, L);) {
      std::vector<std::string> F;
      std::istringstream Fields(L);
      for (std::string Field; std::getline(Fields, Field, '\t');) F.push_back(Field);
      if (!F.empty() && (Kind.empty() || F[0] == Kind)) Out.push_back(F);
    }
    return Out;
  }
  // The shown page's name (the recovery pages' class, the tools wizard's page object); empty when none answered.
  static std::string PageName(const std::string& Text) {
    for (const auto& L : Lines(Text, "page"))
      if (L.size() >= 2) return L[1];
    return {};
  }
  // The visible control Name of the page, or of the shown dialog Dialog (its object name) when given.
  static std::optional<TControl> Control(const std::string& Text, const std::string& Name,
                                         const std::string& Dialog = "") {
    std::string In;
    for (const auto& L : Lines(Text)) {
      if (L[0] == "dialog") In = L.size() > 1 ? L[1] : std::string();
      if (L[0] != "widget" || L.size() < 8 || L[1] != Name || In != Dialog) continue;
      return TControl{L[1], std::stoi(L[2]), std::stoi(L[3]), std::stoi(L[4]), std::stoi(L[5]), L[6] == "1",
                      std::stoi(L[7]), L.size() > 8 ? L[8] : std::string()};
    }
    return std::nullopt;
  }
  // The first shown row of the item view View whose first column contains Part; Checked says whether it is
  // selected.
  static std::optional<TControl> Row(const std::string& Text, const std::string& View, const std::string& Part) {
    for (const auto& L : Lines(Text, "place"))
      if (L.size() >= 7 && L[1] == View && L[6].find(Part) != std::string::npos) return RowOf(L);
    return std::nullopt;
  }
  // The Index-th shown row of the item view View.
  static std::optional<TControl> RowAt(const std::string& Text, const std::string& View, int Index) {
    for (const auto& L : Lines(Text, "place"))
      if (L.size() >= 7 && L[1] == View && Index-- == 0) return RowOf(L);
    return std::nullopt;
  }
  // Whether the dialog Name (its object name) is shown.
  static bool HasDialog(const std::string& Text, const std::string& Name) {
    for (const auto& L : Lines(Text, "dialog"))
      if (L.size() >= 2 && L[1] == Name) return true;
    return false;
  }
  // The page once Ready accepts it, asked again every PollMs; empty when it did not within TimeoutMs.
  template <class F>
  std::string WaitForPage(F&& Ready, int TimeoutMs = 60000, int PollMs = 100) const {
    std::string Text;
    if (WaitOnPrograms([&] { return !(Text = Page()).empty() && Ready(Text); }, TimeoutMs, PollMs)) return Text;
    return {};
  }
  // Shows the block device Name (as /sys/block names it) to the window's device lists.
  void AddBlockDevice(const std::string& Name) const {
    std::filesystem::create_directory_symlink(std::filesystem::path("/sys/block") / Name, SysRoot / "block" / Name);
  }
  // The job's position as the shown page says; -1 when no page answered.
  static int Position(const std::string& Text) {
    for (const auto& L : Lines(Text, "page"))
      if (L.size() >= 3) return std::stoi(L[2]);
    return -1;
  }

  const std::filesystem::path Sessions, Dump, SysRoot;

 private:
  static TControl RowOf(const std::vector<std::string>& L) {
    return TControl{L[1], std::stoi(L[2]), std::stoi(L[3]), std::stoi(L[4]), std::stoi(L[5]), true,
                    L.size() > 7 ? std::stoi(L[7]) : -1, L[6]};
  }
  static std::filesystem::path Place(const std::string& Tag, const char* What) {
    return std::filesystem::path(KW_FIXTURE_DIR) / (Tag + "-" + What + "-" + std::to_string(getpid()));
  }
  void Clean() const {
    std::error_code E;
    std::filesystem::remove_all(Sessions, E);
    std::filesystem::remove_all(SysRoot, E);
    std::filesystem::remove(Dump, E);
    std::filesystem::remove(Dump.string() + ".request", E);
    std::filesystem::remove_all(Dump.string() + ".thumbs", E);
  }
};

}  // namespace kwtest
