// End-to-end tests on a real X server: a private Xvfb on a free display with a pinned font and its own
// runtime folder, programs started on it, their windows found by title, mouse clicks and keys sent as a
// user would, windows closed through the window-manager protocol, and PNG screenshots of the screen
// saved under screenshots/ of the test build folder, named after the page they show. A module window is
// driven by what its page dump says: controls clicked by name where it places them, and each step waits for
// the page, control or dialog the window says it shows.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/common/WindowSandbox.h"

namespace kwtest {

// Why an end-to-end test cannot run here (a missing tool), or empty.
std::string MissingDesktopTools();

// Keeps the shell's designed size in IniFile as the size the user left: the tests click at positions
// inside a window of that size. Each session does it for the shell of the build.
void PresetShellWindow(const std::string& IniFile);

class TXSession {
public:
  explicit TXSession(int Width = 1024, int Height = 768);
  ~TXSession();
  TXSession(const TXSession&) = delete;
  TXSession& operator=(const TXSession&) = delete;

  // Empty when the server runs; else why it did not start.
  const std::string& Error() const { return FError; }
  // ":N"
  const std::string& Display() const { return FDisplay; }
  // A private folder of the session (runtime folder and font configuration of its programs).
  const std::string& Folder() const { return FFolder; }
  // The environment of programs started in the session: display, platform xcb, pinned font, runtime folder.
  std::vector<std::string> Environment() const;

private:
  pid_t FServer = -1;
  std::string FDisplay, FFolder, FError;
};

// A program started in a session; killed when the object goes and it still runs. Until the test waits for
// its end (Wait), it is a program under test: a wait on a window or page that finds it ended fails the test
// at once (ProgramsUnderTest.h).
class TDesktopProgram {
public:
  TDesktopProgram(const TXSession& Session, const std::string& Program, const std::vector<std::string>& Args = {});
  ~TDesktopProgram();
  TDesktopProgram(const TDesktopProgram&) = delete;
  TDesktopProgram& operator=(const TDesktopProgram&) = delete;

  pid_t Pid() const { return FPid; }
  bool Running();
  // The exit code once the program ended within TimeoutMs; -1 when it still runs or was killed by a signal.
  int Wait(int TimeoutMs);
  // What the program wrote to its standard output and error.
  std::string Output() const;

private:
  pid_t FPid = -1;
  int FStatus = -1;
  bool FEnded = false;
  std::string FLog;
};

// A shell of the test's own in Folder/shell (the program copied, the recovery module beside it, its settings
// file declaring the module), so that the server's account and the settings go into files of this test only.
void MakeOwnShell(const std::string& Folder);

// The suite started as a user starts it (scripts/run-suite.sh with no build, its own local server), running the
// program of Folder/shell with its data and state under Folder. Tests then keep their sessions in Sessions again.
std::unique_ptr<TDesktopProgram> StartSuiteAsUser(const TXSession& Session, const std::string& Folder,
                                                  const std::string& Sessions);

struct TWindow {
  unsigned long Id = 0;
  int X = 0, Y = 0, Width = 0, Height = 0;
  std::string Title;
  pid_t Pid = 0;
};

class TDesktop {
public:
  explicit TDesktop(const TXSession& Session);
  ~TDesktop();
  TDesktop(const TDesktop&) = delete;
  TDesktop& operator=(const TDesktop&) = delete;

  // The mapped top-level windows, bottom to top.
  std::vector<TWindow> Windows();
  // The first window that Match accepts, waiting up to TimeoutMs for one. This wait, that for a pixel and
  // those of TPageDriver throw EProgramEnded once a program under test has ended; the wait for no window
  // does not.
  std::optional<TWindow> WaitForWindow(const std::function<bool(const TWindow&)>& Match, int TimeoutMs = 60000);
  // Waits until no window accepted by Match is mapped any more; False on time-out.
  bool WaitForNoWindow(const std::function<bool(const TWindow&)>& Match, int TimeoutMs = 20000);
  // A left click at a point of the screen, and one at a point of a window.
  void Click(int X, int Y);
  void Click(const TWindow& Window, int X, int Y) { Click(Window.X + X, Window.Y + Y); }
  // Keys in xdotool's names ("alt+y", "Return") to the window that has the focus, or to Window once it
  // has taken the keyboard focus.
  void Key(const std::string& Keys);
  void Key(const TWindow& Window, const std::string& Keys);
  // Types Text as a user would, into the widget that has the keyboard focus.
  void Type(const std::string& Text);
  // Asks the window to close, as a window manager's close button does.
  void Close(const TWindow& Window);
  // Saves the whole screen as <screenshots>/<Page>.png and answers the file's path.
  std::string Screenshot(const std::string& Page);
  // The colour (0xRRGGBB) of a screen pixel, and a wait until it has Colour (the page is painted);
  // the wait answers the last colour seen.
  unsigned Pixel(int X, int Y);
  unsigned WaitForPixel(int X, int Y, unsigned Colour, int TimeoutMs = 20000);
  // The colours (0xRRGGBB) of a screen area, row by row; empty when it cannot be read.
  std::vector<unsigned> Pixels(int X, int Y, int Width, int Height);

private:
  const TXSession& FSession;
  void* FDisplay = nullptr;
};

// Clicks and waits by the page dump of the module window started in Sandbox. Every wait answers the dump
// that satisfied it, or empty after TimeoutMs (a failed step: the test says which).
class TPageDriver {
public:
  TPageDriver(TDesktop& Desktop, const TWindowSandbox& Sandbox) : D(Desktop), S(Sandbox) {}

  // The dump once the page Name is shown (with the control Control enabled, when given).
  std::string WaitForPage(const std::string& Name, const std::string& Control = "", int TimeoutMs = 60000);
  // The dump once the control Name (of the shown dialog Dialog, when given) is shown and Ready accepts it.
  std::string WaitForControl(const std::string& Name, const std::function<bool(const TControl&)>& Ready,
                             const std::string& Dialog = "", int TimeoutMs = 60000);
  // Clicks the centre of the control Name (of the dialog Dialog, when given) once it is shown and enabled.
  bool Click(const std::string& Name, const std::string& Dialog = "", int TimeoutMs = 60000);
  // Clicks the first shown row of the item view View whose text contains Part (an open combo box list goes by
  // the box's name).
  bool ClickRow(const std::string& View, const std::string& Part, int TimeoutMs = 60000);
  // Clicks that row, or the Index-th shown row, until the view shows it selected.
  bool SelectRow(const std::string& View, const std::string& Part, int TimeoutMs = 60000);
  bool SelectRowAt(const std::string& View, int Index, int TimeoutMs = 60000);
  // Walks the recovery module's open-image wizard once a click has opened it, by the names of its pages and
  // buttons: its welcome page, File typed on the file page, its slices when it shows them, its last page.
  // OnPage (when given) sees each page by name ("wizard-welcome", "wizard-file-name", "wizard-done") before
  // it is left. False when the wizard did not come or did not go.
  bool WalkOpenImageWizard(const std::string& File, const std::function<void(const std::string& Page)>& OnPage = {});
  // The dump once the dialog Name (its object name; empty: a box without one) is shown, or once it is gone.
  std::string WaitForDialog(const std::string& Name, int TimeoutMs = 60000);
  std::string WaitForNoDialog(const std::string& Name, int TimeoutMs = 60000);

private:
  // Clicks the centre of what Find finds in the dump once it finds something.
  bool ClickFound(const std::function<std::optional<TControl>(const std::string&)>& Find, int TimeoutMs);
  bool Select(const std::function<std::optional<TControl>(const std::string&)>& Find, int TimeoutMs);
  TDesktop& D;
  const TWindowSandbox& S;
};

// Matchers of windows by title.
std::function<bool(const TWindow&)> TitleStartsWith(const std::string& Prefix);
std::function<bool(const TWindow&)> TitleIs(const std::string& Title);

// Returns once the X server has handled every request sent on XDisplay (an Xlib Display*), so that what a
// program in this process painted is on the screen before a picture of it is taken.
void SyncDisplay(void* XDisplay);

}  // namespace kwtest
