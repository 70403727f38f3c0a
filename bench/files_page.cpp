// The files page on a found-files tree of a million files (Qt offscreen): the time from the engine handing
// the page its tree to the first painted page, to show the largest folder (100,000 files) and to expand a
// folder of 100 subfolders, to select the root (all files: ancestors, check boxes and totals repainted),
// to scroll the largest folder's list from top to bottom page by page, and the heap the page adds per file
// of the tree. Targets: first paint and expand under 0.2 s, select-all under 0.5 s, at most 32 bytes a file.
//   cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DKW_TESTS=OFF
//   cmake --build build-rel --target bench_files_page
//   build-rel/bin/bench_files_page [files, default 1000000] [rounds, default 3] [files of the largest folder,
//                                   default a tenth]
// The tree is made in memory the way the FAT builder leaves it (pooled nodes, counters summed bottom up):
// nine groups of 100 folders sharing the files evenly and one flat folder holding a tenth of them (or as
// many as asked), one file in 50 deleted.
#include <malloc.h>

#include <QApplication>
#include <QScrollBar>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/BenchRounds.h"
#include "engine/files/KWFiles.h"
#include "engine/files/KWFilesProcessing.h"
#include "engine/jobs/KWClient.h"
#include "engine/session/KWEngine.h"
#include "recovery-ui/DrisketUnits.h"
#include "recovery-ui/UdmCommon.h"
#include "recovery-ui/UdmResources.h"
#include "recovery-ui/files/UfrFiles.h"
#include "tests/common/TestDispatcher.h"

using namespace kw;
using namespace kw::drisket;
using namespace kwbench;

namespace {

size_t HeapInUse() {
  malloc_trim(0);
  const struct mallinfo2 M = mallinfo2();
  return M.uordblks + M.hblkhd;
}

void SumCounters(TST_Folder* F) {
  for (Integer i = 0, n = F->GetChildrensCount(); i < n; ++i)
    if (auto* D = dynamic_cast<TST_Folder*>(F->GetChildren(i))) SumCounters(D);
  F->UpdateSizeCounters();
}

TST_FATFolder* Folder(TStaticTree* Owner, const std::u16string& Name) {
  auto* F = new TST_FATFolder(Owner);
  F->SetName(Name);
  return F;
}

void AddFiles(TST_Folder* Owner, int Count, int& Serial) {
  static const char16_t* const Ext[] = {u".jpg", u".txt", u".doc", u".pdf", u".png", u".mp3"};
  for (int i = 0; i < Count; ++i, ++Serial) {
    auto* F = new TSL_FATFile(Owner);
    std::u16string Name = u"file ";
    for (char c : std::to_string(Serial)) Name += char16_t(c);
    F->SetName(Name + Ext[Serial % 6]);
    F->SetFileSize(Cardinal(1000 + (Serial * 7919) % 100000));
    if (Serial % 50 == 0) F->SetFATFlags(FAT_FILE_DELETED);
  }
}

// The tree: Root / Group n (9) / Folder m (100) / files, and Root / Big / files.
TST_Folder* BuildTree(TFiles* Files, int Total, int InBig, TST_Folder*& Big, TST_Folder*& Group) {
  auto* V = new TSR_FATVolume(Files);
  TST_FATFolder* Root = Folder(V, u"Root");
  V->UpdatePointers();
  int Serial = 0;
  const int PerFolder = std::max(0, (Total - InBig) / 900);
  for (int g = 0; g < 9; ++g) {
    TST_FATFolder* G = Folder(Root, u"Group " + std::u16string(1, char16_t(u'1' + g)));
    if (g == 0) Group = G;
    for (int m = 0; m < 100; ++m) {
      std::u16string N = u"Folder ";
      for (char c : std::to_string(m)) N += char16_t(c);
      AddFiles(Folder(G, N), PerFolder, Serial);
    }
  }
  Big = Folder(Root, u"Big");
  AddFiles(Big, Total - Serial, Serial);
  SumCounters(Root);
  return Root;
}

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  const int Files = argc > 1 ? std::atoi(argv[1]) : 1000000;
  const int Rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const int InBig = std::min(Files, argc > 3 ? std::atoi(argv[3]) : Files / 10);
  QApplication App(argc, argv);
  RegisterDrisketUnits();
  // The module makes its shared resources when its form starts, before any page.
  auto T0 = Clock::now();
  dmCommon();
  dmResources();
  const double Resources = SecondsSince(T0);
  std::printf("files page on a found-files tree of %d files (Qt offscreen, %d rounds; min and median)\n", Files,
              Rounds);
  // The lost-partitions edition: every category shown, so select-all takes every file.
  kwtest::TTestDispatcher Dispatcher;
  TKWClient Client(Dispatcher);
  TSamples FirstPaint, ShowBig, Expand, SelectAll, Scroll, ScrollPage;
  double PerFile = 0, PerRow = 0, FirstRound = 0, ShownPerRow = 0;
  for (int r = 0; r < Rounds; ++r) {
    TEngine E;
    TST_Folder *Big = nullptr, *Group = nullptr;
    TST_Folder* Root = BuildTree(E.Files(), Files, InBig, Big, Group);
    const size_t Before = HeapInUse();
    auto t = Clock::now();
    auto* Page = new TfrFiles;
    Page->Init(&Client);
    Page->SetThumbnailsView(false);
    Page->resize(1100, 700);
    Page->show();
    Page->EngineAvailable(15, &E);
    Page->grab();
    FirstPaint.Add(SecondsSince(t));
    if (r == 0) FirstRound = SecondsSince(t);

    // The largest folder: its 100,000 rows listed and painted.
    const QModelIndex BigNode = Page->FoldersModel()->ChildIndexOf(Page->FoldersModel()->index(0, 0), Big);
    const size_t BeforeBig = HeapInUse();
    t = Clock::now();
    Page->FoldersList->setCurrentIndex(BigNode);
    Page->grab();
    ShowBig.Add(SecondsSince(t));
    {
      const size_t A = HeapInUse();
      ShownPerRow = double(A > BeforeBig ? A - BeforeBig : 0) / std::max<Integer>(1, Big->GetChildrensCount());
    }
    if (Page->FilesModel()->rowCount() != Big->GetChildrensCount())
      std::printf("the largest folder lists %d rows\n", Page->FilesModel()->rowCount());
    // A folder of 100 subfolders expanded in the tree.
    const QModelIndex GroupNode = Page->FoldersModel()->ChildIndexOf(Page->FoldersModel()->index(0, 0), Group);
    t = Clock::now();
    Page->FoldersList->expand(GroupNode);
    Page->FoldersList->grab();
    Expand.Add(SecondsSince(t));

    // Select the root: every file, every ancestor and the totals.
    const QModelIndex RootNode = Page->FoldersModel()->index(0, 0);
    t = Clock::now();
    Page->FoldersListChecked(RootNode);
    Page->grab();
    SelectAll.Add(SecondsSince(t));
    if (E.Files()->GetCFilesCount() != Cardinal(Files)) std::printf("select-all selected %u files\n", E.Files()->GetCFilesCount());

    // Scroll the largest folder's list page by page, each page painted.
    Page->FoldersList->setCurrentIndex(BigNode);
    QApplication::processEvents();
    QScrollBar* Bar = Page->FilesList->verticalScrollBar();
    int Pages = 0;
    t = Clock::now();
    for (int v = 0; v <= Bar->maximum(); v += std::max(1, Bar->pageStep())) {
      Bar->setValue(v);
      Page->FilesList->viewport()->grab();
      ++Pages;
    }
    const double Took = SecondsSince(t);
    if (r == 0) std::printf("scrolled %d pages of %d rows\n", Pages, Bar->pageStep());
    Scroll.Add(Took);
    ScrollPage.Add(Took / std::max(1, Pages));
    const size_t After = HeapInUse();
    PerFile = double(After > Before ? After - Before : 0) / double(Files);
    PerRow = double(After > Before ? After - Before : 0) / double(Big->GetChildrensCount());
    delete Page;
    (void)Root;
  }
  auto Line = [](const char* What, TSamples& S, double Target) {
    std::printf("  %-44s min %8.3f s  median %8.3f s", What, S.Min(), S.Median());
    if (Target > 0) std::printf("   target < %.1f s  %s", Target, S.Median() < Target ? "met" : "MISSED");
    std::printf("\n");
  };
  Line("first painted page (tree handed over)", FirstPaint, 0.2);
  std::printf("  %-44s %8.3f s (the process's first page)\n", "  of which the first round",
              FirstRound);
  std::printf("  %-44s %8.3f s (once per process, when the module's form starts)\n", "  shared pictures made before",
              Resources);
  char BigLabel[64];
  std::snprintf(BigLabel, sizeof BigLabel, "show the largest folder (%d files)", InBig);
  Line(BigLabel, ShowBig, 0.2);
  Line("expand a folder of 100 subfolders", Expand, 0.2);
  Line("select the root (all files) and repaint", SelectAll, 0.5);
  Line("scroll the largest folder top to bottom", Scroll, 0);
  std::printf("  %-44s min %8.3f ms median %8.3f ms\n", "  one page of that scroll", ScrollPage.Min() * 1000,
              ScrollPage.Median() * 1000);
  std::printf("  %-44s %8.1f bytes a listed row   target <= 32  %s\n", "heap of showing the largest folder",
              ShownPerRow, ShownPerRow <= 32 ? "met" : "MISSED");
  std::printf("  %-44s %8.1f bytes a file of the tree (%.1f a row of the largest folder; Qt's pixmap cache,\n"
              "  %-44s at most 10 MB, filled by the scroll, included)   target <= 32  %s\n",
              "heap the page adds at the end", PerFile, PerRow, "", PerFile <= 32 ? "met" : "MISSED");
  UnregisterDrisketUnits();
  return 0;
}
