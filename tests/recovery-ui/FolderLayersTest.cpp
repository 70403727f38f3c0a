// The recovery module's folders point one way: the includes between its folders never close a loop, the
// page bases include no page, and only the module's exports include the main form's folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The folder a file of recovery-ui/ sits in ("" for the module's own top-level units).
std::string FolderOf(const std::string& Relative) {
  const size_t Slash = Relative.find('/');
  return Slash == std::string::npos ? std::string() : Relative.substr(0, Slash);
}

// Folder -> folder -> the includes that make the arrow ("files/UfrFiles.h -> viewer/UViewer.h").
using TArrows = std::map<std::string, std::map<std::string, std::vector<std::string>>>;

TArrows ReadArrows(const fs::path& Module) {
  static const std::regex Include(R"(^\s*#\s*include\s*"recovery-ui/([^"]+)\")");
  TArrows Arrows;
  for (const auto& Entry : fs::recursive_directory_iterator(Module)) {
    const std::string Ext = Entry.path().extension().string();
    if (!Entry.is_regular_file() || (Ext != ".h" && Ext != ".cpp")) continue;
    const std::string From = fs::relative(Entry.path(), Module).generic_string();
    std::ifstream In(Entry.path());
    std::string Line;
    std::smatch M;
    while (std::getline(In, Line))
      if (std::regex_search(Line, M, Include) && FolderOf(M[1]) != FolderOf(From))
        Arrows[FolderOf(From)][FolderOf(M[1])].push_back(From + " -> " + M[1].str());
  }
  return Arrows;
}

// The first loop of arrows found between subfolders, as "a -> b -> a" with the includes that make it; empty
// when there is none. The top-level units are left out: the exports sit above every folder, the shared
// module below every one.
std::string FindLoop(const TArrows& Arrows) {
  std::map<std::string, int> State;  // 1 on the path being walked, 2 done
  std::vector<std::string> Path;
  std::string Found;
  std::function<bool(const std::string&)> Walk = [&](const std::string& Folder) {
    State[Folder] = 1;
    Path.push_back(Folder);
    if (auto It = Arrows.find(Folder); It != Arrows.end())
      for (const auto& [To, Why] : It->second) {
        if (To.empty()) continue;
        if (State[To] == 1) {
          size_t I = 0;
          while (Path[I] != To) ++I;
          for (; I < Path.size(); ++I) {
            const std::string& Next = I + 1 < Path.size() ? Path[I + 1] : To;
            Found += Path[I] + " -> " + Next + " (" + Arrows.at(Path[I]).at(Next).front() + ")\n";
          }
          return true;
        }
        if (State[To] == 0 && Walk(To)) return true;
      }
    Path.pop_back();
    State[Folder] = 2;
    return false;
  };
  for (const auto& [Folder, _] : Arrows)
    if (!Folder.empty() && State[Folder] == 0 && Walk(Folder)) break;
  return Found;
}

class FolderLayersTest : public ::testing::Test {
protected:
  TArrows Arrows = ReadArrows(fs::path(KW_SOURCE_DIR) / "recovery-ui");
};

TEST_F(FolderLayersTest, IncludesBetweenFoldersCloseNoLoop) {
  ASSERT_FALSE(Arrows.empty());
  EXPECT_EQ(FindLoop(Arrows), "");
}

TEST_F(FolderLayersTest, PageBasesIncludeNoPageAndOnlyTheExportsIncludeTheMainForm) {
  // Beneath the page bases: the job adapter, the viewer, the thumbnails and the top-level shared units.
  const std::set<std::string> BelowPageBases = {"", "job", "viewer", "thumbnails"};
  ASSERT_TRUE(Arrows.count("pagebase"));
  for (const auto& [To, Why] : Arrows.at("pagebase"))
    EXPECT_TRUE(BelowPageBases.count(To)) << Why.front();
  for (const auto& [From, Targets] : Arrows)
    if (From != "" && From != "forms" && Targets.count("forms")) ADD_FAILURE() << Targets.at("forms").front();
}

}  // namespace
