// What a recovery window under test reads from its environment, set up for one test and removed after it:
// its session files' folder, the page dump it writes on request, and an empty system folder, so that neither
// the machine's drives nor the loop devices other tests attach meanwhile show in its device lists.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace kwtest {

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
    for (int i = 0; i < 200 && std::filesystem::exists(File); ++i) usleep(100 * 1000);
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
  // The job's position as the shown page says; -1 when no page answered.
  static int Position(const std::string& Text) {
    for (const auto& L : Lines(Text, "page"))
      if (L.size() >= 3) return std::stoi(L[2]);
    return -1;
  }

  const std::filesystem::path Sessions, Dump, SysRoot;

 private:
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
