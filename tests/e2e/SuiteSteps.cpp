/*
 * Drives the recovery module's window from outside, as a user would, and reads back what it shows
 * and saves. Starting and closing go through X windows, picked by title, size or process id, while
 * the walk between pages reads text dumps, in which controls, dialogs and list rows are looked up
 * by name. The caller owns the program, desktop and window and passes them by reference, so a step
 * that fails midway leaves them for the test to end. Fatal checks return only from the helper they
 * stand in, so a caller must test for a fatal failure before it goes on.
 */
#include "e2e/SuiteSteps.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include "engine/jobs/KWClientThread.h"
#include "tests/common/Shell.h"

namespace kwtest {
namespace {

namespace fs = std::filesystem;

const std::string Title = "Kestrelwyn\u2122";
// The top of the shell's start page, painted.
constexpr unsigned PageTop = 0xEFEEEA;

}  // namespace

// The file comes in on standard input, so the digest's 32 hex digits open the output whatever the
// file's name.
std::string Md5(const fs::path& File) { return ShellOut("md5sum < " + Quote(File.string())).substr(0, 32); }
std::string BaseName(const std::string& Path) { return fs::path(Path).filename().string(); }

// Empty fields inside a line are kept but a trailing one is dropped: "a\t\tb" gives three fields,
// "a\t" only one.
std::vector<std::vector<std::string>> TabLines(const std::string& Text) {
  std::vector<std::vector<std::string>> R;
  std::istringstream In(Text);
  for (std::string L; std::getline(In, L);) {
    if (L.empty()) continue;
    std::vector<std::string> F;
    std::istringstream Fields(L);
    for (std::string Field; std::getline(Fields, Field, '\t');) F.push_back(Field);
    R.push_back(F);
  }
  return R;
}

std::map<std::string, std::string> SavedSums(const fs::path& Dir) {
  std::map<std::string, std::string> R;
  std::error_code E;
  // A folder that was never made reads as one with no files.
  if (!fs::exists(Dir, E)) return R;
  for (const auto& Entry : fs::recursive_directory_iterator(Dir, E))
    if (Entry.is_regular_file()) R[fs::relative(Entry.path(), Dir).string()] = Md5(Entry.path());
  return R;
}

std::optional<TControl> Widget(const std::string& Text, const std::string& Name, const std::string& Dialog) {
  return TWindowSandbox::Control(Text, Name, Dialog);
}
bool Enabled(const std::string& Text, const std::string& Name) {
  const auto W = Widget(Text, Name);
  return W && W->Enabled;
}
// A missing control and one with empty text give the same result; use Widget to tell them apart.
std::string TextOf(const std::string& Text, const std::string& Name) {
  const auto W = Widget(Text, Name);
  return W ? W->Text : std::string();
}

// Only DrivesList places with at least seven fields advance the index, so rows of other lists in
// the dump don't shift it.
int DrivesRow(const std::string& Text, const std::function<bool(const std::string&)>& IsRow) {
  int Index = 0;
  for (const auto& P : TWindowSandbox::Lines(Text, "place"))
    if (P.size() >= 7 && P[1] == "DrivesList") {
      if (IsRow(P[6])) return Index;
      ++Index;
    }
  return -1;
}

void StartShell(const TXSession& Session, const std::string& Folder, const TWindowSandbox& Sandbox,
                std::unique_ptr<TDesktopProgram>& Suite, std::unique_ptr<TDesktop>& Desk, std::optional<TWindow>& Main) {
  Suite = StartSuiteAsUser(Session, Folder, Sandbox.Sessions.string());
  Desk = std::make_unique<TDesktop>(Session);
  Main = Desk->WaitForWindow(TitleStartsWith(Title + " v"));
  ASSERT_TRUE(Main) << Suite->Output();
  // Not fatal: an unpainted page is reported, yet StartOnDevicesPage still goes on to click its
  // tile.
  EXPECT_EQ(Desk->WaitForPixel(Main->X + 4, Main->Y + 4, PageTop), PageTop) << "no start page";
}

void WaitForModule(TDesktop& Desk, const TDesktopProgram& Suite, std::optional<TWindow>& Main) {
  // The title is the same before and after the click, so the height alone tells that the module
  // has opened.
  Main = Desk.WaitForWindow([](const TWindow& W) { return TitleStartsWith(Title + " v")(W) && W.Height >= 628; });
  ASSERT_TRUE(Main) << Suite.Output();
}

void StartOnDevicesPage(const TXSession& Session, const std::string& Folder, const TWindowSandbox& Sandbox,
                        std::unique_ptr<TDesktopProgram>& Suite, std::unique_ptr<TDesktop>& Desk,
                        std::optional<TWindow>& Main, const std::string& Tile,
                        const std::function<bool(const std::string&)>& Ready) {
  StartShell(Session, Folder, Sandbox, Suite, Desk, Main);
  // Without this return a failed start would go on to click in a window that was never found.
  if (::testing::Test::HasFatalFailure()) return;
  ASSERT_TRUE(TPageDriver(*Desk, Sandbox).Click(Tile)) << Sandbox.Page("");
  WaitForModule(*Desk, *Suite, Main);
  if (::testing::Test::HasFatalFailure()) return;
  ASSERT_FALSE(Sandbox.WaitForPage([&](const std::string& T) {
                 return TWindowSandbox::Position(T) == kw::jpDevicesPage && (!Ready || Ready(T));
               }, 90000, 150).empty())
      << Suite->Output();
}

void CloseShell(TDesktop& Desk, const TWindow& Main, TDesktopProgram& Suite) {
  Desk.Close(Main);
  // The question is another window of the same process. If none comes within five seconds, the
  // exit is awaited all the same.
  if (auto Q = Desk.WaitForWindow([&](const TWindow& W) { return W.Id != Main.Id && W.Pid == Main.Pid; }, 5000))
    Desk.Key(*Q, "alt+y");
  EXPECT_EQ(Suite.Wait(30000), 0) << Suite.Output();
  EXPECT_EQ(Suite.Output().find("Sanitizer"), std::string::npos) << Suite.Output();
}

void EndSuite(std::unique_ptr<TDesktop>& Desk, std::unique_ptr<TDesktopProgram>& Suite) {
  Desk.reset();
  Suite.reset();
}

// 7 gives "07"; 100 keeps its three digits.
std::string StepNumber(int Step) {
  char Number[8];
  std::snprintf(Number, sizeof Number, "%02d", Step);
  return Number;
}

void BackToDevices(TDesktop& Desk, const TWindow& Main, const TWindowSandbox& Sandbox, const TPageSteps& Steps,
                   const std::function<bool(int Position)>& Stop) {
  // Done, files and partitions pages (and the lost volumes page): Back on each.
  for (int Hop = 0; Hop < 4; ++Hop) {
    // The devices page is accepted without an enabled BackButton, as the walk ends there.
    const std::string Text = Steps.Until([](const std::string& T) {
      return TWindowSandbox::Position(T) == kw::jpDevicesPage || Enabled(T, "BackButton");
    }, 60000);
    ASSERT_FALSE(Text.empty()) << Sandbox.Page("");
    const int From = TWindowSandbox::Position(Text);
    if (From == kw::jpDevicesPage || (Stop && Stop(From))) return;
    ASSERT_TRUE(Steps.Click("BackButton"));
    // A question comes as a dialog of the page; the test's own waits would answer or pass it.
    std::string Asked;
    ASSERT_FALSE(Sandbox.WaitForPage([&](const std::string& T) {
                   // Reset for each dump polled: "-" means no dialog, while a dialog without a
                   // name leaves an empty string and still counts as a question.
                   Asked = "-";
                   for (const auto& L : TWindowSandbox::Lines(T, "dialog")) {
                     Asked = L.size() > 1 ? L[1] : std::string();
                     break;
                   }
                   return Asked != "-" || TWindowSandbox::Position(T) != From;
                 }, 30000).empty())
        << Sandbox.Page("");
    if (Asked == "-") continue;
    auto Q = Desk.WaitForWindow([&](const TWindow& W) { return W.Id != Main.Id && W.Pid == Main.Pid; }, 10000);
    ASSERT_TRUE(Q) << "the question " << Asked << " has no window";
    Desk.Key(*Q, "alt+y");
    // The dialog must be gone and the page changed before the next hop, which could otherwise read
    // the page just answered and click Back on it again.
    ASSERT_TRUE(Desk.WaitForNoWindow([Id = Q->Id](const TWindow& W) { return W.Id == Id; }, 10000));
    (void)Steps.Until([From](const std::string& T) { return TWindowSandbox::Position(T) != From; }, 60000);
  }
  FAIL() << "Back did not lead to the devices page\n" << Sandbox.Page("");
}

void TypeTarget(TDesktop& Desk, const TPageSteps& Steps, const fs::path& Target) {
  ASSERT_TRUE(Steps.Click("DiskRadioButton"));
  fs::create_directories(Target);
  // The field is compared with this exact text, closing slash included.
  const std::string Typed = Target.string() + "/";
  bool Taken = false;
  // Each attempt selects everything first, so a retry replaces half-taken text instead of adding
  // to it.
  for (int Attempt = 0; Attempt < 3 && !Taken; ++Attempt) {
    ASSERT_TRUE(Steps.Click("PathEdit"));
    Desk.Key("ctrl+a");
    Desk.Type(Typed);
    Taken = !Steps.Until([&](const std::string& T) { return TextOf(T, "PathEdit") == Typed; }, 3000).empty();
  }
  ASSERT_TRUE(Taken) << "the path field does not take the path";
}

}  // namespace kwtest
