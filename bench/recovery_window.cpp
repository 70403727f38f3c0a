// The full scan of a 4 GiB disk started from the lost-partitions window (the image opened through the
// devices page's wizard hook, Recover on its row, the scan page and drive map fed through the Qt main-thread
// dispatcher on Qt's offscreen platform) against the same job driven headless on a plain dispatcher: the
// scan stage and the time from Start to the partitions page waiting, and what the window costs: the rounds
// alternate the sides and the ratio is taken per round, so that the machine's other load falls on both; the
// time the job waited for the GUI thread during its scan is printed beside it (the window's own cost, which
// that load does not blur), and so is the GUI thread's longest stall (the longest time its event loop did not
// turn) during the scan and during the whole run; the ratios and stalls also round by round, each beside the
// machine's load. A wall-clock stall mixes the GUI thread's own work with preemption by the machine's other
// load, so beside it stand the GUI thread's own processor time between two turns of its loop and its costliest
// single event (thread processor clock around each event), named with the job's position after it. Then the
// found files are saved through the local server, both sides signing in at the files page as a user does (so
// that the scan runs without the server on both): the window's saving stage against the headless one, and the
// GUI thread's longest stall during it. Every round also counts the event loops the GUI thread entered inside
// an event it was handling (a modal exec(), a processEvents) during the scan and the saving: the window should
// never need one.
//   bench_recovery_window [files, default 20000] [rounds, default 15] [fixture folder, default <build>/fixtures]
#include <time.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QEventLoop>
#include <QMessageBox>
#include <QMetaEnum>
#include <QPointer>
#include <QThread>
#include <QTimer>
#include <QTreeWidget>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "bench/BenchLoad.h"
#include "bench/BenchRounds.h"
#include "bench/MixedBenchDisk.h"
#include "engine/jobs/KWClientThreadExchanges.h"
#include "net/KWCommonClientConnection.h"
#include "recovery-ui/files/UfrFiles.h"
#include "recovery-ui/saving/UfrPath.h"
#include "recovery-ui/partitions/UfrPartitions.h"
#include "server/KWServer.h"
#include "recovery-ui/DrisketUnits.h"
#include "recovery-ui/job/KWJobAdapter.h"
#include "recovery-ui/forms/UfmHddMain.h"
#include "recovery-ui/imaging/UfmImgWizard.h"
#include "recovery-ui/devices/UfrHddDrives.h"
#include "recovery-ui/imaging/UfrImgPages.h"
#include "tests/jobs/HeadlessJob.h"

using namespace kw;
using namespace kw::drisket;
using namespace kwbench;
namespace fs = std::filesystem;

namespace {

// The GUI thread's longest stall in a stretch of a run, in seconds.
struct TStall {
  double Wall = 0;                     // the longest time between two turns of its event loop
  double Cpu = 0;                      // the most processor time it spent between two turns
  double EventCpu = 0, EventWall = 0;  // its costliest single event, and that event's wall time
  std::string Event;                   // what it was: receiver's class, event type, the job's position after it
  double EventAt = 0;                  // when it began, on the monotonic clock
};

struct TSideRun {
  double Scan = -1;   // the job's scan position until the next one
  double Whole = -1;  // Start on the devices page until the job waits at the partitions page
  double Held = 0;    // how long the job waited for the GUI thread during its scan position
  TStall ScanStall, WholeStall;  // the GUI thread's longest stall in the scan and in the whole run
  double Save = -1;      // the job's saving position until the next one
  TStall SaveStall;      // the GUI thread's longest stall in the saving
  int ScanLoops = 0, SaveLoops = 0;  // event loops the GUI thread entered inside an event, in the scan and the saving
  size_t Saved = 0;      // files found in the target afterwards
};

// The local server both sides sign in to.
struct TServerLink {
  int Port;
  std::string Email, Password;
};

// The GUI thread's own processor time so far: unlike a wall-clock gap, preemption by the machine's other load
// does not count in it.
double GuiThreadCpu() {
  timespec T{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &T);
  return double(T.tv_sec) + double(T.tv_nsec) * 1e-9;
}

// What the GUI thread's longest stall was made of, while Recording: the longest time between two turns of its
// event loop on the wall clock (preemption included), the most processor time it spent between two turns, and
// its costliest single event (processor time, its wall time, and what it was).
struct TStallMeter {
  TStallMeter();
  ~TStallMeter();
  TStallMeter(const TStallMeter&) = delete;
  TStallMeter& operator=(const TStallMeter&) = delete;
  void Start() {
    Last = Last0 = Clock::now();
    LastCpu = GuiThreadCpu();
    Figures = {};
    Recording = true;
  }
  TStall Stop() {
    Recording = false;
    return Figures;
  }
  // One event the GUI thread handled outside any other, with its costs.
  void Handled(double Cpu, double Wall, Clock::time_point Began, const QObject* Receiver, QEvent::Type Type) {
    // An event that began before the stretch did (the one that started it) belongs to the stretch before.
    if (!Recording || Began < Last0 || Cpu <= Figures.EventCpu) return;
    Figures.EventCpu = Cpu;
    Figures.EventWall = Wall;
    const char* Kind = QMetaEnum::fromType<QEvent::Type>().valueToKey(Type);
    Figures.Event = std::string(Receiver->metaObject()->className()) + " " + (Kind ? Kind : std::to_string(Type)) +
                    ", then at " + Where;
    Figures.EventAt = std::chrono::duration<double>(Began.time_since_epoch()).count();
  }
  std::string Where;  // the job's position, kept by the run
  QTimer Tick;
  Clock::time_point Last = Clock::now(), Last0 = Last;  // the last turn, and the stretch's start
  double LastCpu = 0;
  TStall Figures;
  bool Recording = false;
};

// The GUI thread's event loops entered while it handles an event: a dispatcher that starts to process events
// (it says so by awake() or aboutToBlock() on every pass) while an event's delivery has not returned is a
// nested loop. Each such loop counts once, however many passes it makes.
class TWatchedApplication : public QApplication {
public:
  TWatchedApplication(int& Argc, char** Argv) : QApplication(Argc, Argv) {
    QAbstractEventDispatcher* D = QAbstractEventDispatcher::instance(thread());
    QObject::connect(D, &QAbstractEventDispatcher::awake, this, [this] { Pass(); }, Qt::DirectConnection);
    QObject::connect(D, &QAbstractEventDispatcher::aboutToBlock, this, [this] { Pass(); }, Qt::DirectConnection);
  }
  bool notify(QObject* Receiver, QEvent* Event) override {
    // Other threads' events pass here too; only the GUI thread's are watched.
    if (QThread::currentThread() != thread()) return QApplication::notify(Receiver, Event);
    const bool Outer = FDepth == 0 && !FMeters.empty();
    const auto Wall = Outer ? Clock::now() : Clock::time_point();
    const double Cpu = Outer ? GuiThreadCpu() : 0;
    const QEvent::Type Type = Event->type();  // the event may be gone when its delivery returns
    QPointer<QObject> Alive(Outer ? Receiver : nullptr);
    ++FDepth;
    const bool Done = QApplication::notify(Receiver, Event);
    --FDepth;
    while (!FOpen.empty() && FOpen.back() > FDepth) FOpen.pop_back();
    if (Outer && Alive) {
      const double C = GuiThreadCpu() - Cpu, W = std::chrono::duration<double>(Clock::now() - Wall).count();
      for (TStallMeter* M : FMeters) M->Handled(C, W, Wall, Receiver, Type);
    }
    return Done;
  }
  // Nested loops entered since the start.
  int NestedLoops() const { return FNested; }
  void Watch(TStallMeter* M) { FMeters.push_back(M); }
  void Unwatch(TStallMeter* M) { FMeters.erase(std::remove(FMeters.begin(), FMeters.end(), M), FMeters.end()); }

private:
  void Pass() {
    if (FDepth == 0 || (!FOpen.empty() && FOpen.back() == FDepth)) return;
    FOpen.push_back(FDepth);
    ++FNested;
  }
  int FDepth = 0, FNested = 0;
  std::vector<int> FOpen;  // the delivery depths that run a loop now
  std::vector<TStallMeter*> FMeters;
};

TWatchedApplication* App() { return static_cast<TWatchedApplication*>(QCoreApplication::instance()); }

TStallMeter::TStallMeter() {
  QObject::connect(&Tick, &QTimer::timeout, [this] {
    const auto Now = Clock::now();
    const double Cpu = GuiThreadCpu();
    if (Recording) {
      Figures.Wall = std::max(Figures.Wall, std::chrono::duration<double>(Now - Last).count());
      Figures.Cpu = std::max(Figures.Cpu, Cpu - LastCpu);
    }
    Last = Now;
    LastCpu = Cpu;
  });
  Tick.start(1);
  App()->Watch(this);
}

TStallMeter::~TStallMeter() { App()->Unwatch(this); }

int NestedLoops() { return App()->NestedLoops(); }

std::string PositionName(Integer P) {
  static const std::pair<Integer, const char*> Names[] = {
      {jpDevicesPage, "the devices page"},       {jpStartScan, "the scan's start"},
      {jpScan, "the scan"},                       {jpUploadScanResult, "the scan's upload"},
      {jpGetPartitionWeights, "the weights"},     {jpAnalysePartitions, "the analysis"},
      {jpUploadPartitions, "the partitions' upload"}, {jpPartitionsPage, "the partitions page"},
      {jpBuildFiles, "the files' build"},         {jpFilesPage, "the files page"},
      {jpSendToSaveList, "the save list"},        {jpSaveTargetPage, "the save-target page"},
      {jpSaving, "the saving"},                   {jpDonePage, "the done page"}};
  for (const auto& [Position, Name] : Names)
    if (Position == P) return Name;
  return "position " + std::to_string(P);
}

struct TMark {
  Integer Position;
  Clock::time_point At;
  double Waited;  // the dispatcher's total wait so far
  int Nested;     // nested event loops of the GUI thread so far
};
using TMarks = std::vector<TMark>;

// The nested event loops the GUI thread entered in a position until the next one.
int StageLoops(const TMarks& Marks, Integer Position) {
  for (size_t i = 0; i + 1 < Marks.size(); ++i)
    if (Marks[i].Position == Position) return Marks[i + 1].Nested - Marks[i].Nested;
  return -1;
}

// A position until the next one: its time and how long the job waited for the main thread in it.
std::pair<double, double> Stage(const TMarks& Marks, Integer Position) {
  for (size_t i = 0; i + 1 < Marks.size(); ++i)
    if (Marks[i].Position == Position)
      return {std::chrono::duration<double>(Marks[i + 1].At - Marks[i].At).count(),
              Marks[i + 1].Waited - Marks[i].Waited};
  return {-1, 0};
}

void SelectAll(TEngine& E) {
  for (TSR_Volume* V : E.Files()->Volumes())
    for (Integer i = 0; i < V->ChildrensCount(); ++i)
      if (auto* F = dynamic_cast<TST_Folder*>(V->Childrens(i))) F->ChangeSelection(true, false);
}

size_t FilesUnder(const fs::path& Folder) {
  size_t N = 0;
  std::error_code E;
  for (fs::recursive_directory_iterator It(Folder, E), End; !E && It != End; It.increment(E))
    if (It->is_regular_file()) ++N;
  return N;
}

void SignIn(net::TKWCommonClientConnection& Conn, const TServerLink& Link) {
  Conn.SetHost("127.0.0.1");
  Conn.SetPort(Link.Port);
  Conn.SetAutoProxy(false);
  Conn.SetUserEmail(Link.Email);
  Conn.SetUserPassword(Link.Password);
  Conn.Open();
}

fs::path Scratch(const char* Name) {
  const fs::path Folder = fs::temp_directory_path() / (std::string(Name) + "-" + std::to_string(getpid()));
  fs::remove_all(Folder);
  fs::create_directories(Folder);
  return Folder;
}

// Runs the GUI thread's event loop until Done answers true (checked at every job event and every 20 ms).
bool RunUntil(const std::function<bool()>& Done, int TimeoutMs) {
  QEventLoop Loop;
  QTimer Check, Limit;
  QObject::connect(&Check, &QTimer::timeout, &Loop, [&] {
    if (Done()) Loop.quit();
  });
  QObject::connect(&Limit, &QTimer::timeout, &Loop, [&] { Loop.exit(1); });
  Check.start(20);
  Limit.setSingleShot(true);
  Limit.start(TimeoutMs);
  if (Done()) return true;
  return Loop.exec() == 0;
}

// While it lives, prints every message box as it opens and declines it once the loop turns.
class TDeclineBoxes : public QObject {
 public:
  TDeclineBoxes() { qApp->installEventFilter(this); }
  ~TDeclineBoxes() override { qApp->removeEventFilter(this); }

 protected:
  bool eventFilter(QObject* Watched, QEvent* Event) override {
    auto* Box = Event->type() == QEvent::Show ? qobject_cast<QMessageBox*>(Watched) : nullptr;
    if (!Box) return false;
    std::printf("the window asked: %s\n", Box->text().toStdString().c_str());
    QTimer::singleShot(0, this, [Open = QPointer<QMessageBox>(Box)] {
      if (!Open) return;
      QAbstractButton* No = Open->button(QMessageBox::No);
      if (!No) No = Open->button(QMessageBox::Cancel);
      if (!No) No = Open->escapeButton();
      if (No) No->click();
    });
    return false;
  }
};

// The lost-partitions form as the module shows it, the disk opened through the devices page.
TSideRun Window(const fs::path& Image, const TServerLink& Link) {
  TSideRun R;
  const fs::path Folder = Scratch("kwbench-window");
  auto Form = std::make_unique<drisket::TfmHddMain>();
  TKWClient* C = Form->GetClient();
  C->EnumOptions.DiscoverDrives = false;
  Form->SetSessionFolderName(Folder.string() + "/");
  Form->resize(860, 600);
  Form->show();
  TMarks Marks;
  Integer WaitingAt = 0;
  TStallMeter Stalls, WholeStalls, SaveStalls;
  TKWJobAdapter& Job = Form->Dispatcher();
  QObject::connect(&Job, &TKWJobAdapter::positionChanged, Form.get(), [&](TKWJobPosition P) {
    Marks.push_back({P, Clock::now(), Job.WaitedSeconds(), NestedLoops()});
    for (TStallMeter* M : {&Stalls, &WholeStalls, &SaveStalls}) M->Where = PositionName(P);
    if (P == jpScan) Stalls.Start();
    if (P != jpScan && Stalls.Recording) R.ScanStall = Stalls.Stop();
    if (P == jpSaving) SaveStalls.Start();
    if (P != jpSaving && SaveStalls.Recording) R.SaveStall = SaveStalls.Stop();
  });
  QObject::connect(&Job, &TKWJobAdapter::engineAvailable, Form.get(),
                   [&](TKWJobPosition P, TEngine*) { WaitingAt = P; });
  Form->FormCreate();
  auto Devices = [&] { return qobject_cast<TfrHddDrives*>(Form->Frame()); };
  auto Ready = [&](int Rows) {
    return Devices() && Devices()->StartButton->isEnabled() && Devices()->DrivesList->topLevelItemCount() >= Rows;
  };
  if (!RunUntil([&] { return Ready(0); }, 60000)) return R;
  // The page's own wizard, as the user walks it.
  Devices()->OpenImageButtonClick();
  auto* Wizard = Devices()->findChild<TfmImgWizard*>();
  if (!Wizard) return R;
  Wizard->ButtonNextClick();
  static_cast<TfriwSelectFile*>(Wizard->Page())->SetFileName(QString::fromStdString(Image.string()));
  Wizard->ButtonNextClick();
  Wizard->ButtonNextClick();
  if (!RunUntil([&] { return Ready(1); }, 60000)) return R;
  Devices()->DrivesList->setCurrentItem(Devices()->DrivesList->topLevelItem(0));
  WaitingAt = 0;
  const auto Start = Clock::now();
  WholeStalls.Start();
  Devices()->StartButtonClick();
  if (!RunUntil([&] { return WaitingAt == jpPartitionsPage; }, 3600000)) return R;
  R.Whole = SecondsSince(Start);
  R.WholeStall = WholeStalls.Stop();
  std::tie(R.Scan, R.Held) = Stage(Marks, jpScan);
  R.ScanLoops = StageLoops(Marks, jpScan);
  // Show Files with the partitions the page checked, every file chosen, signed in, Save on the files page and
  // Start on the save-target page.
  auto* Partitions = qobject_cast<TfrPartitions*>(Form->Frame());
  if (!Partitions) return R;
  WaitingAt = 0;
  Partitions->ProcessButtonClick();
  auto Files = [&] { return qobject_cast<TfrFiles*>(Form->Frame()); };
  if (!RunUntil([&] { return WaitingAt == jpFilesPage && Files(); }, 3600000)) return R;
  SelectAll(*C->GetEngine());
  // Signed in, the form joins the running job to a server session of its own.
  net::TKWCommonClientConnection& Conn = *Form->Connection();
  SignIn(Conn, Link);
  if (!RunUntil([&] { return Conn.GetClientConnected(); }, 30000)) return R;
  WaitingAt = 0;
  Files()->ProcessButtonClick();
  auto Path = [&] { return qobject_cast<TfrPath*>(Form->Frame()); };
  if (!RunUntil([&] { return WaitingAt == jpSaveTargetPage && Path(); }, 600000)) return R;
  // No question may stop the saving: one that opens is printed and declined.
  TDeclineBoxes Decline;
  const fs::path Target = Folder / "target";
  fs::create_directories(Target);
  Path()->ChooseTarget(Path()->DiskRadioButton);
  Path()->SkipSavedCheckBox->setChecked(false);
  Path()->PathEdit->setText(QString::fromStdString(Target.string() + "/"));
  WaitingAt = 0;
  Path()->StartButtonClick();
  if (!RunUntil([&] { return WaitingAt == jpDonePage; }, 3600000)) return R;
  R.Save = Stage(Marks, jpSaving).first;
  R.SaveLoops = StageLoops(Marks, jpSaving);
  R.Saved = FilesUnder(Target);
  Form.reset();
  fs::remove_all(Folder);
  return R;
}

// The same job on a plain main-thread loop, the pages answered at once with what the devices page sends.
TSideRun Headless(const fs::path& Image, const TServerLink& Link) {
  TSideRun R;
  const fs::path Folder = Scratch("kwbench-headless");
  kwjobtest::TTestDispatcher D;
  net::TKWCommonClientConnection Conn(D);
  TKWClient C(D, &Conn);
  C.SetJobExchanges(std::make_shared<TKWServerExchanges>());
  // What the window's form does once signed in: the running job asks the server for its session.
  Conn.OnConnection = [&C](net::TKWCommonClientConnection*, TkwConnectEvent E) {
    // Without a job there is nothing to reconnect; a refused send ends the link, which the run then reports.
    if (E == TkwConnectEvent::kwceAuthenticated && !C.ReconnectSession() && C.HasJob())
      std::fprintf(stderr, "the job's session could not be asked for again\n");
  };
  kwjobtest::THeadlessDriver Pages(C, D);
  TMarks Marks;
  const auto Record = C.OnNewJobPosition;
  C.OnNewJobPosition = [&](TKWClient* S, Integer P) {
    Marks.push_back({P, Clock::now(), 0, 0});
    Record(S, P);
  };
  const int Module = int(C.GetClientType());
  Clock::time_point Start;
  bool Ok = C.StartSession(Folder.string() + "/frtemp.kwb") && Pages.WaitPage(jpDevicesPage);
  if (Ok) {
    const std::string Name = TRawDiskImageReader::DeviceNameFor(Image.string());
    C.GetEngine()->Drives()->AddDiskImage(Name, false);
    C.GoBack();
    Pages.WaitingAt = 0;
    Ok = Pages.WaitPage(jpDevicesPage);
    const Integer Index = Pages.DeviceIndex(Name);
    Ok = Ok && Index >= 0;
    if (Ok) {
      Pages.WaitingAt = 0;
      Start = Clock::now();
      C.StartRecovery(Index, drisket::EditionScanMode(Module), drisket::EditionAdapters(Module),
                      drisket::EditionCheckers(Module));
      Ok = Pages.WaitPage(jpPartitionsPage, 3600000);
    }
  }
  if (Ok) {
    R.Whole = SecondsSince(Start);
    R.Scan = Stage(Marks, jpScan).first;
    Pages.AcceptPartitions();
    Ok = Pages.WaitPage(jpFilesPage, 3600000);
  }
  const fs::path Target = Folder / "target";
  if (Ok) {
    SelectAll(*C.GetEngine());
    SignIn(Conn, Link);
    Ok = D.RunUntil([&] { return Conn.GetClientConnected(); }, 30000);
  }
  if (Ok) {
    C.ProceedToSaving();
    Pages.WaitingAt = 0;
    Ok = Pages.WaitPage(jpSaveTargetPage, 600000);
  }
  if (Ok) {
    fs::create_directories(Target);
    C.StartSaving(false, true, false, sdDisk, Target.string() + "/");
    Pages.WaitingAt = 0;
    Ok = Pages.WaitPage(jpDonePage, 3600000) && Pages.Errors.empty();
  }
  if (Ok) {
    R.Save = Stage(Marks, jpSaving).first;
    R.Saved = FilesUnder(Target);
  }
  C.StopThread();
  fs::remove_all(Folder);
  return R;
}

}  // namespace

int main(int argc, char** argv) {
  const unsigned long files = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 20000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 15;
  const fs::path cache = argc > 3 ? fs::path(argv[3]) : fs::path(SelfPath()).parent_path().parent_path() / "fixtures";
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  const auto made = Clock::now();
  const fs::path image = MixedBenchDisk(cache, files);
  if (image.empty()) return 1;
  if (SecondsSince(made) > 1) std::printf("made %s in %.0f s\n", image.c_str(), SecondsSince(made));

  TWatchedApplication App(argc, argv);
  {
    // The watch itself: one loop run inside a timer's handler is one nested loop.
    const int Before = NestedLoops();
    QEventLoop Outer;
    QTimer::singleShot(0, &Outer, [&Outer] {
      QEventLoop Inner;
      QTimer::singleShot(0, &Inner, &QEventLoop::quit);
      Inner.exec();
      Outer.quit();
    });
    Outer.exec();
    if (NestedLoops() != Before + 1) {
      std::printf("the nested-loop watch saw %d loops where one ran\n", NestedLoops() - Before);
      return 1;
    }
  }
  RegisterDrisketUnits();
  const fs::path serverFolder = Scratch("kwbench-window-server");
  server::TServerOptions options;
  options.Folder = serverFolder;
  options.Account = server::TServerAccount{"bench@localhost", "bench", server::RandomPassword()};
  const auto server = server::StartServer(options);
  const TServerLink link{server->Port(), options.Account->Email, options.Account->Password};
  std::printf("full scan of a %.0f MB disk (NTFS and FAT32, %lu files written) started from the lost-partitions "
              "window against the same job headless\n",
              double(fs::file_size(image)) / 1e6, files);
  Headless(image, link);  // warms the page cache
  TSamples wScan, hScan, wWhole, hWhole, scanRatio, wholeRatio, held, heldShare, scanStall, wholeStall, load;
  TSamples wSave, hSave, saveRatio, saveStall, scanLoops, saveLoops;
  TSamples scanStallCpu, wholeStallCpu, saveStallCpu, scanEventCpu, wholeEventCpu, saveEventCpu;
  size_t saved = 0;
  for (int r = 0; r < rounds; ++r) {
    // Alternating order, so that neither side always finds the cache the other left.
    TSideRun w, h;
    if (r % 2 == 0) {
      w = Window(image, link);
      h = Headless(image, link);
    } else {
      h = Headless(image, link);
      w = Window(image, link);
    }
    if (w.Scan < 0 || h.Scan < 0) {
      std::printf("round %d: a side did not reach the partitions page\n", r + 1);
      return 1;
    }
    if (w.Save < 0 || h.Save < 0 || w.Saved == 0 || w.Saved != h.Saved) {
      std::printf("round %d: the saving failed (window %.3f s, %zu files; headless %.3f s, %zu files)\n", r + 1,
                  w.Save, w.Saved, h.Save, h.Saved);
      return 1;
    }
    wScan.Add(w.Scan);
    hScan.Add(h.Scan);
    wWhole.Add(w.Whole);
    hWhole.Add(h.Whole);
    scanRatio.Add(w.Scan / h.Scan);
    wholeRatio.Add(w.Whole / h.Whole);
    held.Add(w.Held);
    heldShare.Add(w.Held / h.Scan);
    scanStall.Add(w.ScanStall.Wall * 1000);
    wholeStall.Add(w.WholeStall.Wall * 1000);
    scanStallCpu.Add(w.ScanStall.Cpu * 1000);
    wholeStallCpu.Add(w.WholeStall.Cpu * 1000);
    saveStallCpu.Add(w.SaveStall.Cpu * 1000);
    scanEventCpu.Add(w.ScanStall.EventCpu * 1000);
    wholeEventCpu.Add(w.WholeStall.EventCpu * 1000);
    saveEventCpu.Add(w.SaveStall.EventCpu * 1000);
    wSave.Add(w.Save);
    hSave.Add(h.Save);
    saveRatio.Add(w.Save / h.Save);
    saveStall.Add(w.SaveStall.Wall * 1000);
    scanLoops.Add(w.ScanLoops);
    saveLoops.Add(w.SaveLoops);
    saved = w.Saved;
    double l[1] = {0};
    load.Add(getloadavg(l, 1) == 1 ? l[0] : -1);
    std::printf("  round %d: scan %.3f s window, %.3f s headless (%+.2f %%), the job held %.1f ms by the window; "
                "Start to partitions page %.3f s and %.3f s (%+.2f %%); %d nested event loops in the scan\n",
                r + 1, w.Scan, h.Scan, (w.Scan / h.Scan - 1) * 100, w.Held * 1000, w.Whole, h.Whole,
                (w.Whole / h.Whole - 1) * 100, w.ScanLoops);
    std::printf("  round %d: saving %zu files %.3f s window, %.3f s headless (%+.2f %%); %d nested event loops in the "
                "saving\n",
                r + 1, w.Saved, w.Save, h.Save, (w.Save / h.Save - 1) * 100, w.SaveLoops);
    // The wall stall mixes the GUI thread's own work with the machine's preemption; its processor time does not.
    for (const auto& [Where, S] : {std::pair<const char*, const TStall&>{"in the scan", w.ScanStall},
                                   {"from Start to the partitions page", w.WholeStall},
                                   {"in the saving", w.SaveStall}})
      std::printf("  round %d: GUI thread %s: longest stall %.1f ms wall, most own processor time between two turns "
                  "%.1f ms; costliest event %.1f ms processor (%.1f ms wall), %s (began %.3f s)\n",
                  r + 1, Where, S.Wall * 1000, S.Cpu * 1000, S.EventCpu * 1000, S.EventWall * 1000, S.Event.c_str(),
                  S.EventAt);
  }
  const double mb = double(fs::file_size(image)) / 1e6;
  PrintTimes("scan, window", wScan, mb, "MB/s");
  PrintTimes("scan, headless", hScan, mb, "MB/s");
  PrintTimes("Start to partitions page, window", wWhole);
  PrintTimes("Start to partitions page, headless", hWhole);
  PrintRatio("scan window / headless", scanRatio);
  PrintRatio("Start to page window / headless", wholeRatio);
  std::printf("saving %zu files through the local server:\n", saved);
  PrintTimes("saving, window", wSave);
  PrintTimes("saving, headless", hSave);
  PrintRatio("saving window / headless", saveRatio);
  PrintTimes("job waiting for the window in its scan", held);
  std::printf("GUI thread's longest stall: %.1f ms in the scan, %.1f ms from Start to the partitions page (worst of "
              "the rounds, wall clock); its own processor time between two turns at most %.1f ms and %.1f ms   "
              "[target: under 50 ms]\n",
              scanStall.Max(), wholeStall.Max(), scanStallCpu.Max(), wholeStallCpu.Max());
  // Per round with the machine's load beside each: a ratio means little without the load it was taken under.
  PrintRounds("scan window / headless", scanRatio, "x", "at most 1.05x", &load);
  PrintRounds("Start to partitions page window / headless", wholeRatio, "x", "at most 1.05x", &load);
  PrintRounds("GUI thread's longest stall in the scan", scanStall, " ms", "under 50 ms", &load);
  PrintRounds("GUI thread's longest stall from Start to the partitions page", wholeStall, " ms", "under 50 ms", &load);
  PrintRounds("saving window / headless", saveRatio, "x", "at most 1.05x", &load);
  PrintRounds("GUI thread's longest stall in the saving", saveStall, " ms", "under 50 ms", &load);
  PrintRounds("GUI thread's own processor time between two turns, most in the scan", scanStallCpu, " ms",
              "under 50 ms", &load);
  PrintRounds("GUI thread's own processor time between two turns, most from Start to the partitions page",
              wholeStallCpu, " ms", "under 50 ms", &load);
  PrintRounds("GUI thread's own processor time between two turns, most in the saving", saveStallCpu, " ms",
              "under 50 ms", &load);
  PrintRounds("GUI thread's costliest event in the scan (processor time)", scanEventCpu, " ms", "under 50 ms", &load);
  PrintRounds("GUI thread's costliest event from Start to the partitions page (processor time)", wholeEventCpu, " ms",
              "under 50 ms", &load);
  PrintRounds("GUI thread's costliest event in the saving (processor time)", saveEventCpu, " ms", "under 50 ms",
              &load);
  PrintRounds("nested event loops of the GUI thread in the scan", scanLoops, "", "0", &load);
  PrintRounds("nested event loops of the GUI thread in the saving", saveLoops, "", "0", &load);
  std::printf("window cost on the scan: %+.2f %% (median of the rounds' ratios), %+.2f %% at the minimums; to the "
              "partitions page: %+.2f %%; the job held by the window %.2f %% of the headless scan (median)   "
              "[target: at most +5 %%]\n",
              (scanRatio.Median() - 1) * 100, (wScan.Min() / hScan.Min() - 1) * 100, (wholeRatio.Median() - 1) * 100,
              heldShare.Median() * 100);
  std::printf("window cost on the saving: %+.2f %% (median of the rounds' ratios), %+.2f %% at the minimums; the GUI "
              "thread's longest stall in the saving %.1f ms wall, %.1f ms its own processor time (worst of the rounds)"
              "   [targets: at most +5 %%, under 50 ms]\n",
              (saveRatio.Median() - 1) * 100, (wSave.Min() / hSave.Min() - 1) * 100, saveStall.Max(),
              saveStallCpu.Max());
  fs::remove_all(serverFolder);
  return 0;
}
