/*
 * Runs a private X server, starts programs on it and drives their windows as a user would. A
 * TXSession must exist first: its display name, folder and environment feed each TDesktopProgram
 * and TDesktop made from it. TDesktop reads windows and pixels over its own Xlib connection, but
 * sends clicks and keys through xdotool. TPageDriver sits on top: it waits for a page dump that
 * holds the wanted control, then clicks where that dump places it. Waits go through WaitOnPrograms
 * or the sandbox, with a time-out, so a step starts only after the state it needs has been seen.
 */
#include "e2e/XSession.h"
#include "platform/KWIniFile.h"

#include "tests/common/Require.h"
#include "tests/common/Shell.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace kwtest {

namespace {

void SleepMs(int Ms) { std::this_thread::sleep_for(std::chrono::milliseconds(Ms)); }

// Starts Argv with Env added to this process's environment; output to LogFile (or /dev/null).
pid_t Spawn(const std::vector<std::string>& Argv, const std::vector<std::string>& Env, const std::string& LogFile,
            int KeepFd = -1) {
  // Everything the child needs is made before the fork: the test program may run other threads.
  std::vector<std::string> Merged;
  // Copies each inherited variable unless Env sets the same name. The name is compared with its
  // '=', so DISPLAY=:0 gives way to DISPLAY=:5, while a variable whose name merely starts with
  // DISPLAY stays.
  for (char** E = environ; *E; ++E) {
    const std::string Entry = *E;
    const std::string Name = Entry.substr(0, Entry.find('=') + 1);
    bool Replaced = false;
    for (const std::string& N : Env) Replaced = Replaced || N.rfind(Name, 0) == 0;
    if (!Replaced) Merged.push_back(Entry);
  }
  Merged.insert(Merged.end(), Env.begin(), Env.end());
  std::vector<char*> Envp;
  // These pointers lead into Merged, so Merged must not change from here on; the null pointer
  // added below ends the list for execvpe.
  for (std::string& E : Merged) Envp.push_back(E.data());
  Envp.push_back(nullptr);
  std::vector<char*> Args;
  for (const std::string& A : Argv) Args.push_back(const_cast<char*>(A.c_str()));
  Args.push_back(nullptr);
  const pid_t Pid = fork();
  if (Pid != 0) return Pid;
  // The child leads a process group of its own, so that Stop can signal it together with the
  // processes it started, and the test program is not in that group.
  setpgid(0, 0);
  const int Log = open(LogFile.empty() ? "/dev/null" : LogFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  const int Null = open("/dev/null", O_RDONLY);
  dup2(Null, 0);
  dup2(Log, 1);
  dup2(Log, 2);
  // Drops every other descriptor inherited from the test, and the two opened above, which live on
  // as 0, 1 and 2. KeepFd survives because Xvfb has to write its display number to it.
  for (int Fd = 3; Fd < 1024; ++Fd)
    if (Fd != KeepFd) close(Fd);
  execvpe(Args[0], Args.data(), Envp.data());
  // Reached only when the program could not be executed. _exit leaves without running the exit
  // handlers or flushing the stream buffers copied from the parent; Wait then answers 127.
  _exit(127);
}

// Asks the whole group to end and gives its leader about a second (50 polls of 20 ms) before
// killing it. Pid must be a child that has not been reaped yet, for both waitpid calls collect it
// here; 0 or less means nothing was started.
void Stop(pid_t Pid) {
  if (Pid <= 0) return;
  kill(-Pid, SIGTERM);
  for (int i = 0; i < 50; ++i) {
    if (waitpid(Pid, nullptr, WNOHANG) == Pid) return;
    SleepMs(20);
  }
  kill(-Pid, SIGKILL);
  waitpid(Pid, nullptr, 0);
}

std::string ScreenshotFolder() { return KW_SCREENSHOT_DIR; }

// Prefers the UTF-8 _NET_WM_NAME and falls back to the older WM_NAME, which XFetchName reads. A
// window with neither gets an empty title.
std::string WindowTitle(Display* D, Window W) {
  const Atom Utf8 = XInternAtom(D, "UTF8_STRING", False);
  const Atom NetName = XInternAtom(D, "_NET_WM_NAME", False);
  Atom Type;
  int Format;
  unsigned long Count, After;
  unsigned char* Data = nullptr;
  std::string Title;
  // The length counts 32-bit units, so 1024 of them read up to 4096 bytes of title. Count is in
  // bytes here, as the property's items are 8 bits wide.
  if (XGetWindowProperty(D, W, NetName, 0, 1024, False, Utf8, &Type, &Format, &Count, &After, &Data) == Success &&
      Data) {
    Title.assign(reinterpret_cast<char*>(Data), Count);
    XFree(Data);
  }
  if (Title.empty()) {
    char* Name = nullptr;
    if (XFetchName(D, W, &Name) && Name) {
      Title = Name;
      XFree(Name);
    }
  }
  return Title;
}

pid_t WindowPid(Display* D, Window W) {
  const Atom PidAtom = XInternAtom(D, "_NET_WM_PID", False);
  Atom Type;
  int Format;
  unsigned long Count, After;
  unsigned char* Data = nullptr;
  pid_t Pid = 0;
  if (XGetWindowProperty(D, W, PidAtom, 0, 1, False, XA_CARDINAL, &Type, &Format, &Count, &After, &Data) == Success &&
      Data) {
    // Xlib hands out items of format 32 as longs, even where a long has 64 bits, hence the cast to
    // unsigned long. A window without the property keeps process id 0.
    if (Count == 1) Pid = pid_t(*reinterpret_cast<unsigned long*>(Data));
    XFree(Data);
  }
  return Pid;
}

}  // namespace

std::string MissingDesktopTools() {
  const std::string Missing = MissingTools({"Xvfb", "xdotool", "import"});
  return Missing.empty() ? Missing : "not installed: " + Missing;
}

void PresetShellWindow(const std::string& IniFile) {
  const kw::TIniFile Ini(IniFile);
  Ini.WriteInteger("WINDOW", "WIDTH", 800);
  Ini.WriteInteger("WINDOW", "HEIGHT", 532);
}

// Builds the session in the order its parts need: folder, fonts, runtime folder, then the server.
// A failure leaves its reason in FError and returns early, and the destructor copes with whatever
// exists by then.
TXSession::TXSession(int Width, int Height) {
  PresetShellWindow(std::string(KW_BIN_DIR) + "/halvorn.ini");
  char Template[] = "/tmp/kw-xsession-XXXXXX";
  if (!mkdtemp(Template)) {
    FError = "no temporary folder";
    return;
  }
  FFolder = Template;
  // The pinned fonts: the session's programs know DejaVu Sans, WenQuanYi Zen Hei for the Chinese, Japanese and
  // Korean letters DejaVu lacks and Symbola for the symbols and emoji of names, alone, so every run lays texts
  // out alike.
  const std::string Fonts = FFolder + "/fonts";
  std::filesystem::create_directory(Fonts);
  // A font that cannot be linked is passed over, so the session still starts on a machine that
  // lacks one.
  std::error_code Ignored;
  for (const char* Face : {"dejavu/DejaVuSans.ttf", "dejavu/DejaVuSans-Bold.ttf", "dejavu/DejaVuSansMono.ttf",
                           "dejavu/DejaVuSansMono-Bold.ttf", "wqy/wqy-zenhei.ttc",
                           "ancient-scripts/Symbola_hint.ttf"})
    std::filesystem::create_symlink(std::string("/usr/share/fonts/truetype/") + Face,
                                    Fonts + "/" + std::filesystem::path(Face).filename().string(), Ignored);
  std::ofstream(FFolder + "/fonts.conf")
      << "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"fonts.dtd\">\n<fontconfig>\n"
      << "  <dir>" << Fonts << "</dir>\n  <cachedir>" << FFolder << "/fontcache</cachedir>\n"
      << "</fontconfig>\n";
  std::filesystem::create_directory(FFolder + "/runtime");
  // Only the owner may have access (mode 0700), which the XDG rules demand of a runtime folder.
  std::filesystem::permissions(FFolder + "/runtime", std::filesystem::perms::owner_all);
  int Pipe[2];
  if (pipe(Pipe) != 0) {
    FError = "no pipe";
    return;
  }
  const std::string Screen = std::to_string(Width) + "x" + std::to_string(Height) + "x24";
  // With -displayfd the server picks a free display itself, so sessions can run side by side.
  // -noreset keeps it from resetting when its last client leaves, as happens between two programs
  // of one test. The depth of 24 in Screen gives the 0xRRGGBB values that Pixel and Pixels answer.
  FServer = Spawn({"Xvfb", "-displayfd", std::to_string(Pipe[1]), "-screen", "0", Screen, "-nolisten", "tcp",
                   "-noreset"},
                  {}, FFolder + "/xvfb.log", Pipe[1]);
  // The parent's copy of the write end must go: otherwise the read below would never see the end
  // of the pipe if Xvfb died, and would wait forever.
  close(Pipe[1]);
  // Xvfb writes the display number it took once it accepts clients.
  std::string Number;
  char C;
  while (read(Pipe[0], &C, 1) == 1 && C != '\n') Number += C;
  close(Pipe[0]);
  // No digits mean that the pipe closed before a display was ready. FServer goes back to -1 so
  // that the destructor does not stop the reaped process again.
  if (Number.empty()) {
    FError = "Xvfb did not start";
    Stop(FServer);
    FServer = -1;
    return;
  }
  FDisplay = ":" + Number;
}

TXSession::~TXSession() {
  // The server ends before its folder is removed, since its log lies in there.
  Stop(FServer);
  if (!FFolder.empty()) {
    std::error_code Ignored;
    std::filesystem::remove_all(FFolder, Ignored);
  }
}

// Spawn lets these entries replace the inherited ones of the same name. Scaling is held at 1 so
// that the positions tests click at match screen pixels.
std::vector<std::string> TXSession::Environment() const {
  return {"DISPLAY=" + FDisplay, "QT_QPA_PLATFORM=xcb", "FONTCONFIG_FILE=" + FFolder + "/fonts.conf",
          "XDG_RUNTIME_DIR=" + FFolder + "/runtime", "QT_AUTO_SCREEN_SCALE_FACTOR=0", "QT_SCALE_FACTOR=1",
          "LSAN_OPTIONS=print_suppressions=0:suppressions=" KW_SOURCE_DIR "/tests/e2e/lsan.supp"};
}

TDesktopProgram::TDesktopProgram(const TXSession& Session, const std::string& Program,
                                 const std::vector<std::string>& Args) {
  // Counts over all sessions of the test program, so each program gets a log of its own:
  // program1.log, program2.log and so on.
  static int Counter = 0;
  FLog = Session.Folder() + "/program" + std::to_string(++Counter) + ".log";
  std::vector<std::string> Argv{Program};
  Argv.insert(Argv.end(), Args.begin(), Args.end());
  FPid = Spawn(Argv, Session.Environment(), FLog);
  // Named as a user would call it: the program, and the script an interpreter runs ("bash run-suite.sh").
  std::string Name = std::filesystem::path(Program).filename().string();
  // Takes the error of the file check, so that a first argument that is no path, such as an
  // option, just leaves the name as the program alone.
  std::error_code E;
  if (!Args.empty() && std::filesystem::is_regular_file(Args.front(), E))
    Name += " " + std::filesystem::path(Args.front()).filename().string();
  TProgramsUnderTest::Watch(FPid, Name, FLog);
}

TDesktopProgram::~TDesktopProgram() {
  TProgramsUnderTest::Forget(FPid);
  // Once Running has reaped the process, its id may belong to another one, so nothing may be
  // signalled then.
  if (!FEnded) Stop(FPid);
}

bool TDesktopProgram::Running() {
  // The end is remembered because waitpid reports it only once; asking again could not tell how
  // the program ended.
  if (FEnded) return false;
  int Code;
  if (waitpid(FPid, &Code, WNOHANG) == FPid) {
    FEnded = true;
    FStatus = Code;
    TProgramsUnderTest::Reaped(FPid, Code);
  }
  return !FEnded;
}

int TDesktopProgram::Wait(int TimeoutMs) {
  // The test now waits for the end: it is no failure of the waits.
  TProgramsUnderTest::Forget(FPid);
  (void)WaitOnPrograms([&] { return !Running(); }, TimeoutMs, 20, TOnProgramEnd::Ignore);
  if (!FEnded) return -1;
  // Only a normal exit has a code: a program that returned 3 gives 3, one ended by a signal gives
  // -1.
  return WIFEXITED(FStatus) ? WEXITSTATUS(FStatus) : -1;
}

std::string TDesktopProgram::Output() const {
  std::ifstream In(FLog);
  std::stringstream S;
  S << In.rdbuf();
  return S.str();
}

namespace {
// Windows come and go while the test lists them: a window closed between the listing and a query is
// skipped by the failed call, instead of Xlib's default handler ending the test program.
int IgnoreXError(Display*, XErrorEvent*) { return 0; }
}  // namespace

TDesktop::TDesktop(const TXSession& Session) : FSession(Session) {
  // The handler holds for the whole test program, not just for this connection, and stays set
  // after this object is gone.
  XSetErrorHandler(&IgnoreXError);
  FDisplay = XOpenDisplay(Session.Display().c_str());
}

TDesktop::~TDesktop() {
  if (FDisplay) XCloseDisplay(static_cast<Display*>(FDisplay));
}

// Answers a snapshot: the windows may have moved or closed by the time a caller uses it. Without a
// connection, or when the query fails, the list is empty.
std::vector<TWindow> TDesktop::Windows() {
  std::vector<TWindow> List;
  auto* D = static_cast<Display*>(FDisplay);
  if (!D) return List;
  Window Root, Parent, *Children = nullptr;
  unsigned Count = 0;
  if (!XQueryTree(D, DefaultRootWindow(D), &Root, &Parent, &Children, &Count)) return List;
  for (unsigned i = 0; i < Count; ++i) {
    XWindowAttributes A;
    // The call fails for a window that closed since the listing, and windows that are not viewable
    // are left out, so a match is always one that was mapped.
    if (!XGetWindowAttributes(D, Children[i], &A) || A.map_state != IsViewable) continue;
    // The position of a child of the root is relative to the root, so X and Y are screen
    // coordinates, as Click on a window expects.
    List.push_back({Children[i], A.x, A.y, A.width, A.height, WindowTitle(D, Children[i]), WindowPid(D, Children[i])});
  }
  if (Children) XFree(Children);
  return List;
}

// Found carries the window out of the wait, whose own result is only a yes or no. Where several
// windows match, the lowest in the stacking order is taken.
std::optional<TWindow> TDesktop::WaitForWindow(const std::function<bool(const TWindow&)>& Match, int TimeoutMs) {
  std::optional<TWindow> Found;
  (void)WaitOnPrograms(
      [&] {
        for (const TWindow& W : Windows())
          if (Match(W)) {
            Found = W;
            return true;
          }
        return false;
      },
      TimeoutMs, 50);
  return Found;
}

// It also succeeds at once when no matching window has appeared yet, so first wait for the window
// whose closing is meant.
bool TDesktop::WaitForNoWindow(const std::function<bool(const TWindow&)>& Match, int TimeoutMs) {
  // A program's end takes its windows too: that is what this waits for, no failure.
  return WaitOnPrograms(
      [&] {
        for (const TWindow& W : Windows())
          if (Match(W)) return false;
        return true;
      },
      TimeoutMs, 50, TOnProgramEnd::Ignore);
}

void TDesktop::Click(int X, int Y) {
  // xdotool's --sync waits for a motion event, which never comes when the pointer is already there (a
  // second click on the same button would wait out xdotool's own time-out).
  auto* D = static_cast<Display*>(FDisplay);
  Window Root, Child;
  int RootX = -1, RootY = -1, WinX, WinY;
  unsigned Mask;
  // Only a pointer already at exactly X, Y skips the move. Otherwise one xdotool call does both,
  // for instance "mousemove --sync 40 60 click 1", so the click follows the finished move.
  const bool There = D && XQueryPointer(D, DefaultRootWindow(D), &Root, &Child, &RootX, &RootY, &WinX, &WinY, &Mask) &&
                     RootX == X && RootY == Y;
  Shell("DISPLAY=" + FSession.Display() + " xdotool " +
        (There ? std::string() : "mousemove --sync " + std::to_string(X) + " " + std::to_string(Y) + " ") + "click 1");
}

void TDesktop::Key(const std::string& Keys) {
  Shell("DISPLAY=" + FSession.Display() + " xdotool key " + Quote(Keys));
}

void TDesktop::Key(const TWindow& Window, const std::string& Keys) {
  // windowfocus sets the input focus directly and needs no window manager, and --sync holds the
  // keys back until the window has it.
  Shell("DISPLAY=" + FSession.Display() + " xdotool windowfocus --sync " + std::to_string(Window.Id) + " key " +
        Quote(Keys));
}

void TDesktop::Type(const std::string& Text) {
  // The "--" ends the options, so a text that starts with a dash is typed rather than read as one.
  Shell("DISPLAY=" + FSession.Display() + " xdotool type --delay 15 -- " + Quote(Text));
}

// Sends the WM_DELETE_WINDOW message of the window-manager protocol. The program decides what to
// do with it and may ask the user first, so a test follows this with a wait for the window to go.
void TDesktop::Close(const TWindow& Window) {
  auto* D = static_cast<Display*>(FDisplay);
  XEvent E{};
  E.xclient.type = ClientMessage;
  E.xclient.window = Window.Id;
  E.xclient.message_type = XInternAtom(D, "WM_PROTOCOLS", False);
  E.xclient.format = 32;
  E.xclient.data.l[0] = long(XInternAtom(D, "WM_DELETE_WINDOW", False));
  E.xclient.data.l[1] = CurrentTime;
  XSendEvent(D, Window.Id, False, NoEventMask, &E);
  // Xlib only queues the event; without the flush it could stay in this process while the test
  // already waits for the result.
  XFlush(D);
}

std::string TDesktop::Screenshot(const std::string& Page) {
  std::filesystem::create_directories(ScreenshotFolder());
  const std::string File = ScreenshotFolder() + "/" + Page + ".png";
  Shell("DISPLAY=" + FSession.Display() + " import -window root " + Quote(File));
  return File;
}

// Reads from the root window, so it sees what is on the screen there, whichever window painted it.
// An unreadable point, such as one off the screen, gives 0, the same as black.
unsigned TDesktop::Pixel(int X, int Y) {
  auto* D = static_cast<Display*>(FDisplay);
  XImage* Image = XGetImage(D, DefaultRootWindow(D), X, Y, 1, 1, AllPlanes, ZPixmap);
  if (!Image) return 0;
  const unsigned long P = XGetPixel(Image, 0, 0);
  XDestroyImage(Image);
  return unsigned(P & 0xFFFFFF);
}

// The pixel at Column, Row of the area lands at index Row * Width + Column: in an area 4 wide,
// column 1 of row 2 is entry 9.
std::vector<unsigned> TDesktop::Pixels(int X, int Y, int Width, int Height) {
  std::vector<unsigned> Colours;
  auto* D = static_cast<Display*>(FDisplay);
  XImage* Image = XGetImage(D, DefaultRootWindow(D), X, Y, unsigned(Width), unsigned(Height), AllPlanes, ZPixmap);
  if (!Image) return Colours;
  Colours.reserve(size_t(Width) * size_t(Height));
  for (int Row = 0; Row < Height; ++Row)
    for (int Column = 0; Column < Width; ++Column) Colours.push_back(unsigned(XGetPixel(Image, Column, Row) & 0xFFFFFF));
  XDestroyImage(Image);
  return Colours;
}

unsigned TDesktop::WaitForPixel(int X, int Y, unsigned Colour, int TimeoutMs) {
  unsigned Seen = 0;
  (void)WaitOnPrograms([&] { return (Seen = Pixel(X, Y)) == Colour; }, TimeoutMs, 50);
  return Seen;
}

// Page name and control are judged on the same dump, so the answered text shows both at one
// moment.
std::string TPageDriver::WaitForPage(const std::string& Name, const std::string& Control, int TimeoutMs) {
  return S.WaitForPage(
      [&](const std::string& Text) {
        if (TWindowSandbox::PageName(Text) != Name) return false;
        if (Control.empty()) return true;
        const auto C = TWindowSandbox::Control(Text, Control);
        return C && C->Enabled;
      },
      TimeoutMs);
}

// Ready is called only with a control that was found; until the dump has it, the wait goes on.
std::string TPageDriver::WaitForControl(const std::string& Name, const std::function<bool(const TControl&)>& Ready,
                                        const std::string& Dialog, int TimeoutMs) {
  return S.WaitForPage(
      [&](const std::string& Text) {
        const auto C = TWindowSandbox::Control(Text, Name, Dialog);
        return C && Ready(*C);
      },
      TimeoutMs);
}

// Narrowing the width moves the centre that ClickFound aims at: a check box 200 wide is clicked
// within its first 16 pixels instead of around its middle.
bool TPageDriver::Click(const std::string& Name, const std::string& Dialog, int TimeoutMs) {
  return ClickFound(
      [&](const std::string& T) -> std::optional<TControl> {
        auto C = TWindowSandbox::Control(T, Name, Dialog);
        // A disabled control counts as not found, so the wait lasts until it is enabled.
        if (!C || !C->Enabled) return std::nullopt;
        // A check box or radio button takes a click on its box and text only, not on the rest of its width.
        if (C->Checked >= 0) C->Width = std::min(C->Width, 16);
        return C;
      },
      TimeoutMs);
}

// Find runs on each dump and once more on the one that satisfied the wait. It must depend on the
// text alone, or the second run could come back empty and the dereference would fail.
bool TPageDriver::ClickFound(const std::function<std::optional<TControl>(const std::string&)>& Find, int TimeoutMs) {
  const std::string Text = S.WaitForPage([&](const std::string& T) { return Find(T).has_value(); }, TimeoutMs);
  if (Text.empty()) return false;
  const TControl R = *Find(Text);
  // The dump's coordinates go to the desktop unchanged, as screen positions.
  D.Click(R.CentreX(), R.CentreY());
  return true;
}

bool TPageDriver::ClickRow(const std::string& View, const std::string& Part, int TimeoutMs) {
  return ClickFound([&](const std::string& T) { return TWindowSandbox::Row(T, View, Part); }, TimeoutMs);
}

// Clicks once, then waits for a dump in which Find's result has Checked at 1. Each of the two
// waits has the full TimeoutMs, so 60000 can take two minutes in all.
bool TPageDriver::Select(const std::function<std::optional<TControl>(const std::string&)>& Find, int TimeoutMs) {
  if (!ClickFound(Find, TimeoutMs)) return false;
  return !S.WaitForPage(
               [&](const std::string& T) {
                 const auto Now = Find(T);
                 return Now && Now->Checked == 1;
               },
               TimeoutMs)
              .empty();
}

bool TPageDriver::SelectRow(const std::string& View, const std::string& Part, int TimeoutMs) {
  return Select([&](const std::string& T) { return TWindowSandbox::Row(T, View, Part); }, TimeoutMs);
}

bool TPageDriver::SelectRowAt(const std::string& View, int Index, int TimeoutMs) {
  return Select([&](const std::string& T) { return TWindowSandbox::RowAt(T, View, Index); }, TimeoutMs);
}

std::string TPageDriver::WaitForDialog(const std::string& Name, int TimeoutMs) {
  return S.WaitForPage([&](const std::string& Text) { return TWindowSandbox::HasDialog(Text, Name); }, TimeoutMs);
}

std::string TPageDriver::WaitForNoDialog(const std::string& Name, int TimeoutMs) {
  return S.WaitForPage([&](const std::string& Text) { return !TWindowSandbox::HasDialog(Text, Name); }, TimeoutMs);
}

bool TPageDriver::WalkOpenImageWizard(const std::string& File,
                                      const std::function<void(const std::string& Page)>& OnPage) {
  const std::string Wizard = "fmImgWizard";
  // Each page once the wizard shows it with Next enabled, then Next.
  const auto Page = [&](const char* Frame, const char* Name) {
    // Waits for the page's own frame first, because ButtonNext is looked up by the same name on
    // each page and would not tell which one is shown.
    const std::string Text = WaitForControl(Frame, [](const TControl&) { return true; }, Wizard);
    if (Text.empty() || !TWindowSandbox::Control(Text, "ButtonNext", Wizard)) return false;
    // Runs while the page is still up, so a callback can take its screenshot.
    if (OnPage) OnPage(Name);
    return Click("ButtonNext", Wizard);
  };
  if (!Page("friwosWelcome", "wizard-welcome")) return false;
  // The click gives the edit box the keyboard focus, which Type relies on.
  if (!Click("FileNameEdit", Wizard)) return false;
  D.Type(File);
  // Typed keys arrive one by one, so Next has to wait until the box holds the full name. The
  // comparison is exact: other text left in the box makes the walk fail.
  if (WaitForControl("FileNameEdit", [&](const TControl& C) { return C.Text == File; }, Wizard).empty()) return false;
  if (!Page("friwSelectFile", "wizard-file-name")) return false;
  // An image of slices may show its slices before the last page.
  const std::string Next = S.WaitForPage([&](const std::string& T) {
    return TWindowSandbox::Control(T, "friwosDone", Wizard) || TWindowSandbox::Control(T, "friwSelectSlices", Wizard);
  });
  if (Next.empty()) return false;
  // The page of slices is left with Next as it stands, and OnPage is not told of it.
  if (TWindowSandbox::Control(Next, "friwSelectSlices", Wizard) && !Click("ButtonNext", Wizard)) return false;
  if (!Page("friwosDone", "wizard-done")) return false;
  // The dialog must vanish from the module's dump and its window from the screen before the walk
  // counts as done.
  return !WaitForNoDialog(Wizard).empty() && D.WaitForNoWindow(TitleIs("Open Disk Image Wizard"), 10000);
}

// Searching backwards from position 0 tests the start of the title only. An empty prefix accepts
// every window. The matcher holds its own copy of the text, so it may outlive the argument.
std::function<bool(const TWindow&)> TitleStartsWith(const std::string& Prefix) {
  return [Prefix](const TWindow& W) { return W.Title.rfind(Prefix, 0) == 0; };
}

std::function<bool(const TWindow&)> TitleIs(const std::string& Title) {
  return [Title](const TWindow& W) { return W.Title == Title; };
}

void SyncDisplay(void* XDisplay) {
  // False keeps the events already queued, so the program that owns the connection still gets
  // them.
  if (XDisplay) XSync(static_cast<Display*>(XDisplay), False);
}

// Deletes Folder with all its content first, so no settings or data of an earlier run remain; the
// caller must keep nothing else in it.
void MakeOwnShell(const std::string& Folder) {
  const std::filesystem::path Dir(Folder), Bin(KW_BIN_DIR);
  std::filesystem::remove_all(Dir);
  std::filesystem::create_directories(Dir / "shell");
  std::filesystem::copy_file(Bin / "halvorn", Dir / "shell" / "halvorn");
  std::filesystem::create_symlink(Bin / "libdrisket.so", Dir / "shell" / "libdrisket.so");
  // The stream is closed at the end of this statement, so the file is complete before
  // PresetShellWindow adds the window size to it.
  std::ofstream(Dir / "shell" / "halvorn.ini") << "[MODULE_HDD]\nINSTALLED=1\nFILENAME=libdrisket.so\n\n";
  PresetShellWindow((Dir / "shell" / "halvorn.ini").string());
}

// MakeOwnShell must have filled Folder before, for the program and settings file named here come
// from it. The variables are set in the test's own process because TDesktopProgram takes none from
// its caller; Spawn copies them while Suite is constructed, so they can go right afterwards.
std::unique_ptr<TDesktopProgram> StartSuiteAsUser(const TXSession& Session, const std::string& Folder,
                                                  const std::string& Sessions) {
  const std::filesystem::path Dir(Folder);
  setenv("KW_SUITE_SKIP_BUILD", "1", 1);
  // The build folder is the parent of the folder with the programs: /build/bin gives /build.
  setenv("BUILD_DIR", std::filesystem::path(KW_BIN_DIR).parent_path().c_str(), 1);
  setenv("KW_SUITE_INI", (Dir / "shell" / "halvorn.ini").c_str(), 1);
  setenv("XDG_DATA_HOME", (Dir / "data").c_str(), 1);
  setenv("XDG_STATE_HOME", (Dir / "state").c_str(), 1);
  // The suite as a user starts it keeps its sessions where it chooses.
  unsetenv("KW_SESSION_FOLDER");
  // Quoted because the value is a command, in which a space in the path would otherwise split it.
  setenv("KW_SUITE_PROGRAM", ("exec " + Quote((Dir / "shell" / "halvorn").string())).c_str(), 1);
  auto Suite = std::make_unique<TDesktopProgram>(
      Session, "bash", std::vector<std::string>{std::string(KW_SOURCE_DIR) + "/scripts/run-suite.sh"});
  // Removes the variables so that programs started later do not inherit them; a value set before
  // the call is not brought back.
  for (const char* V : {"KW_SUITE_SKIP_BUILD", "BUILD_DIR", "KW_SUITE_INI", "XDG_DATA_HOME", "XDG_STATE_HOME",
                        "KW_SUITE_PROGRAM"})
    unsetenv(V);
  setenv("KW_SESSION_FOLDER", Sessions.c_str(), 1);
  return Suite;
}

}  // namespace kwtest
