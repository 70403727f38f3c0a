// Thumbnails of 10,000 JPEG files found on a FAT32 volume: thumbnails per second of the files page's
// extractor thread (requests for every file, read through the found-file streams, decoded at the reduced
// scale, scaled into the 126-pixel box and delivered to the GUI thread) beside the floor, libjpeg's scaled
// decode of the same files in a plain loop (the files read through the same streams into memory, then
// decoded at the scale that covers the box). Target: at least 0.7 of the floor. The extractor's thread runs
// below normal priority, so on a busy machine its wall-clock rate falls with the load; the CPU-time rates
// beside it (the thread's own, and with the GUI thread's share) show what the load does not change.
//   cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DKW_TESTS=OFF
//   cmake --build build-rel --target bench_thumbnails
//   build-rel/bin/bench_thumbnails [files, default 10000] [fixture folder, default build-rel/fixtures] [rounds, default 3]
// The volume is made once per file count: 50 plasma pictures of 320 x 240 by ImageMagick, copied under
// distinct names into folders of 1000, mkfs.fat -F 32 and one mcopy -s; kept as thumbs-fat32-<hash>.img.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>

#include <algorithm>
#include <csetjmp>
#include <cstdlib>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "bench/BenchRounds.h"
#include "bench/BenchUnits.h"
#include "engine/files/KWFiles.h"
#include "engine/files/KWFilesFATProcessor.h"
#include "engine/files/KWFilesProcessing.h"
#include "engine/partitions/KWPartitions.h"
#include "engine/scan/KWScanResult.h"
#include "recovery-ui/thumbnails/UThumbsExtractor.h"
#include "tests/common/Fixture.h"

using namespace kw;
using namespace kw::drisket;
namespace fs = std::filesystem;

namespace {

constexpr int BOX = 126;

std::string Script(int Files) {
  return "set -e\nexport MTOOLS_SKIP_CHECK=1 PATH=$PATH:/usr/sbin:/sbin\n"
         "mkdir pics tree\n"
         "for i in $(seq 0 49); do convert -size 320x240 -seed $((i+1)) plasma:fractal -quality 85 pics/p$i.jpg; done\n"
         "n=" + std::to_string(Files) + "\n"
         // One process for the copies: a cp per file takes minutes on a busy machine.
         "python3 -c 'import os,shutil,sys\nfor i in range(int(sys.argv[1])):\n d=\"tree/D%d\" % (i//1000)\n os.makedirs(d,exist_ok=True)\n shutil.copyfile(\"pics/p%d.jpg\" % (i%50), \"%s/IMG_%d.JPG\" % (d,i))' $n\n"
         "size=$(( $(du -sk tree | cut -f1) * 1024 * 13 / 10 + 64*1024*1024 ))\n"
         "truncate -s $size \"$OUT\"\nmkfs.fat -F 32 -s 8 \"$OUT\" >/dev/null\n"
         "mcopy -s -i \"$OUT\" tree/* ::/\n";
}

std::string MakeImage(const fs::path& Dir, int Files) {
  const std::string S = Script(Files);
  std::string Error;
  const fs::path P = kwtest::CachedFixture(
      Dir, "thumbs-fat32.img", S,
      [&](const fs::path& Work, const fs::path& Out, std::string& Err) {
        std::ofstream(Work / "make.sh") << "OUT=" << kwtest::Quote(Out.string()) << "\n" << S;
        return kwtest::ShellStep("cd " + kwtest::Quote(Work.string()) + " && bash make.sh", Err);
      },
      &Error);
  if (P.empty()) std::fprintf(stderr, "image: %s\n", Error.c_str());
  return P.string();
}

void Walk(TST_Folder* F, std::vector<TSL_File*>& Out) {
  for (Integer I = 0; I < F->ChildrensCount(); ++I) {
    if (auto* D = dynamic_cast<TST_Folder*>(F->Childrens(I)))
      Walk(D, Out);
    else if (auto* File = dynamic_cast<TSL_File*>(F->Childrens(I)))
      Out.push_back(File);
  }
}

double CpuSeconds(clockid_t Clock) {
  timespec T{};
  clock_gettime(Clock, &T);
  return double(T.tv_sec) + T.tv_nsec / 1e9;
}

double LoadAverage() {
  double L[1] = {0};
  return getloadavg(L, 1) == 1 ? L[0] : 0;
}

struct TJpegErr {
  jpeg_error_mgr Pub;
  std::jmp_buf Jump;
};
void OnError(j_common_ptr C) { std::longjmp(reinterpret_cast<TJpegErr*>(C->err)->Jump, 1); }

// The floor: read the file through its found-file stream, decode at the covering scale, nothing else.
bool PlainDecode(const std::vector<Byte>& Data, std::vector<Byte>& Row) {
  jpeg_decompress_struct C;
  TJpegErr E;
  C.err = jpeg_std_error(&E.Pub);
  E.Pub.error_exit = OnError;
  if (setjmp(E.Jump)) {
    jpeg_destroy_decompress(&C);
    return false;
  }
  jpeg_create_decompress(&C);
  jpeg_mem_src(&C, Data.data(), Data.size());
  jpeg_read_header(&C, TRUE);
  unsigned D = 1;
  while (D < 8 && (C.image_width / D > BOX || C.image_height / D > BOX)) D *= 2;
  if (D > 1 && C.image_width / D <= BOX && C.image_height / D <= BOX) D /= 2;
  C.scale_num = 1;
  C.scale_denom = D;
  jpeg_start_decompress(&C);
  Row.resize(size_t(C.output_width) * C.output_components);
  while (C.output_scanline < C.output_height) {
    JSAMPROW R[1] = {Row.data()};
    jpeg_read_scanlines(&C, R, 1);
  }
  jpeg_finish_decompress(&C);
  jpeg_destroy_decompress(&C);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication App(argc, argv);
  const int Files = argc > 1 ? std::atoi(argv[1]) : 10000;
  // Absolute: the fixture is made from inside its work folder.
  const fs::path Dir = argc > 2 ? fs::absolute(argv[2]) : fs::canonical("/proc/self/exe").parent_path().parent_path() / "fixtures";
  const int Rounds = argc > 3 ? std::atoi(argv[3]) : 3;
  fs::create_directories(Dir);
  const std::string Image = MakeImage(Dir, Files);
  if (Image.empty()) return 1;

  kwbench::RegisterBenchUnits(kwbench::TBenchUnits::Files);
  int Result = 0;
  {
    std::ifstream In(Image, std::ios::binary);
    std::vector<Byte> Bytes((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
    TMemoryStream Disk(std::move(Bytes));
    TScanResult Scan;
    TPartitions Partitions;
    TFiles FilesRoot;
    Scan.Scan(Disk.GetSize() / 512, 512, {1}, "image", 0xF8, false, Disk, true, true, nullptr, {}, {}, 0, 0xFFFFFFFF);
    Partitions.SearchPartitions(&Scan, TPartitionsOptions{}, nullptr, nullptr, {});
    if (auto* List = Partitions.PartitionsList())
      for (Integer i = 0; i < List->ChildrensCount(); ++i)
        if (auto* F = dynamic_cast<TSR_FATPartition*>(List->GetPartitions(i)))
          if (F->GetLayer() & LayerBit(plLayer1)) F->SetSelected(true);
    bool Abort = false;
    TFATProcessor P;
    P.ProcessFATPartitions(&FilesRoot, Disk, &Scan, &Partitions, false, false, true, true, 0, {}, Abort);
    std::vector<TSL_File*> Jpegs;
    for (Integer I = 0; I < FilesRoot.ChildrensCount(); ++I)
      if (auto* V = dynamic_cast<TSR_FATVolume*>(FilesRoot.Childrens(I)))
        if (V->RootFolder()) Walk(V->RootFolder(), Jpegs);
    std::printf("found %zu JPEG files on the volume (%d made)\n", Jpegs.size(), Files);
    if (Jpegs.empty()) return 1;

    kwbench::TSamples Ours, Floor, Direct, OursCpu, OursAllCpu, FloorCpu;
    for (int R = 0; R < Rounds; ++R) {
      // Ours: every file requested at once, as a page scrolled through, delivered on this thread.
      {
        TThumbsExtractor X;
        X.SetThumbSize(BOX, BOX);
        size_t Delivered = 0, Done = 0;
        // The GUI thread sleeps in its event loop between deliveries, as a window's does.
        QEventLoop Loop;
        X.OnThumbnail = [&](TThumbsExtractor*, TThumbnailInfo& I) {
          ++Delivered;
          Done += I.Done;
          if (Delivered == Jpegs.size()) Loop.quit();
        };
        QElapsedTimer T;
        T.start();
        const double Process0 = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID), Main0 = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
        for (size_t I = 0; I < Jpegs.size(); ++I) {
          std::unique_ptr<TStream64> S(Jpegs[I]->GetDataStream(-1, &Disk, false, 0, 0, 512).release());
          X.Request(Jpegs[I], int(I), S, Jpegs[I]->GetName());
        }
        if (Delivered < Jpegs.size()) Loop.exec();
        Ours.Add(double(Jpegs.size()) / (T.nsecsElapsed() / 1e9));
        // The CPU time of the extractor's thread (the process's less this thread's), and of both threads.
        const double Process = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - Process0, Main = CpuSeconds(CLOCK_THREAD_CPUTIME_ID) - Main0;
        OursCpu.Add(double(Jpegs.size()) / std::max(Process - Main, 1e-9));
        OursAllCpu.Add(double(Jpegs.size()) / std::max(Process, 1e-9));
        if (Done != Jpegs.size()) std::printf("only %zu of %zu thumbnails made\n", Done, Jpegs.size());
      }
      // The same thumbnails made on this thread at its priority: what the decode path itself costs.
      {
        QElapsedTimer T;
        T.start();
        for (TSL_File* F : Jpegs) {
          auto S = F->GetDataStream(-1, &Disk, false, 0, 0, 512);
          QImage Thumb;
          bool Known = false;
          int W = 0, H = 0;
          if (!MakeThumbnail(F->GetName(), *S, &Thumb, Known, H, W, true, false, QColor(), false, BOX, BOX))
            std::printf("no thumbnail of %s\n", WideToUtf8(F->GetName()).c_str());
        }
        Direct.Add(double(Jpegs.size()) / (T.nsecsElapsed() / 1e9));
      }
      // The floor.
      {
        QElapsedTimer T;
        T.start();
        std::vector<Byte> Data, Row;
        size_t Ok = 0;
        const double Cpu0 = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
        for (TSL_File* F : Jpegs) {
          auto S = F->GetDataStream(-1, &Disk, false, 0, 0, 512);
          Data.resize(size_t(S->GetSize()));
          S->Read64(Data.data(), Int64(Data.size()));
          Ok += PlainDecode(Data, Row);
        }
        Floor.Add(double(Jpegs.size()) / (T.nsecsElapsed() / 1e9));
        FloorCpu.Add(double(Jpegs.size()) / std::max(CpuSeconds(CLOCK_THREAD_CPUTIME_ID) - Cpu0, 1e-9));
        if (Ok != Jpegs.size()) std::printf("floor decoded only %zu\n", Ok);
      }
    }
    const double O = Ours.Median(), Fl = Floor.Median();
    std::printf("thumbnails/s: extractor %.0f, libjpeg scaled decode loop (floor) %.0f; ratio %.2f (target >= 0.70)\n",
                O, Fl, O / Fl);
    std::printf("  the extractor's decode and scaling on the calling thread: %.0f/s, ratio %.2f; its thread runs below\n"
                "  normal priority, so a busy machine (load %.1f) slows it beside the floor\n",
                Direct.Median(), Direct.Median() / Fl, LoadAverage());
    std::printf("  per CPU second (what the load does not change): extractor thread %.0f, with the requests and\n"
                "  deliveries on the GUI thread %.0f, floor %.0f; ratios %.2f and %.2f\n",
                OursCpu.Median(), OursAllCpu.Median(), FloorCpu.Median(), OursCpu.Median() / FloorCpu.Median(),
                OursAllCpu.Median() / FloorCpu.Median());
    Result = O / Fl >= 0.7 ? 0 : 2;
  }
  UnregisterKWFilesProcessing();
  UnregisterKWFiles();
  UnregisterKWPartitions();
  UnregisterKWScanResult();
  UnregisterKWRawDiskImages();
  UnregisterKWDiskImages();
  UnregisterKWDrivesInterface();
  UnregisterKWBaseClasses();
  return Result;
}
