// The files of disk images: the writer creates them private to their owner, never through a link planted at
// their path and never over a file the user did not choose to overwrite; the readers open a descriptor's slices
// and a dump only as what they must be (a FIFO planted at the path is refused at once), and a descriptor's slice
// names stay in its folder.
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <future>

#include "DevicesTestSupport.h"

using namespace kw;
using namespace kwtest;

namespace {

// A small raw source of random sectors opened as a device.
struct Source {
  fs::path File;
  TDrives Drives;
  int Index = -1;
  explicit Source(const fs::path& Dir, int Sectors = 3000) {
    File = Dir / "source.bin";
    Shell("head -c " + std::to_string(Sectors * 512) + " /dev/urandom > " + Quote(File.string()));
    Index = OpenImage(Drives, TRawDiskImageReader::DeviceNameFor(File.string()));
  }
  TCopyDiskResult Write(const fs::path& Kwi, TDiskImageWriter& W, Int64 MaxSlice = 0) {
    return W.CopyDisk(Kwi.string(), 0, MaxSlice, TSector(Drives.GetSectorsCount(Index)), 0,
                      Drives.GetItemIdByIndex(Index), &Drives);
  }
};

mode_t ModeOf(const fs::path& P) {
  struct stat st {};
  return lstat(P.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Runs Call on another thread; a call still blocked after a few seconds is released by opening the FIFO for
// writing, and counts as blocked.
template <class F>
bool FinishesWithoutBlocking(const fs::path& Fifo, F Call) {
  auto done = std::async(std::launch::async, Call);
  if (done.wait_for(std::chrono::seconds(5)) == std::future_status::ready) return true;
  const int w = open(Fifo.c_str(), O_WRONLY | O_NONBLOCK);
  done.wait();
  if (w >= 0) close(w);
  return false;
}

std::string Descriptor(const std::vector<std::string>& Files) {
  std::string t = "[SIGNATURE]\r\nSIGNATURE=" + std::string(MainFileSign) + "\r\n[FILESLIST]\r\nCOUNT=" +
                  std::to_string(Files.size()) + "\r\n";
  for (size_t i = 0; i < Files.size(); ++i) t += "FILE" + std::to_string(i + 1) + "=" + Files[i] + "\r\n";
  return t;
}

}  // namespace

TEST(DiskImageFiles, PrivateAndRewrittenOverTheirOwnEarlierOutput) {
  const fs::path dir = ScratchDir();
  Source src(dir);
  ASSERT_GE(src.Index, 0);
  const fs::path kwi = dir / "copy.kwi";
  TDiskImageWriter w;
  ASSERT_EQ(src.Write(kwi, w, 600 * 512), cdrOk);
  ASSERT_GE(w.LastImageFiles.size(), 3u);
  EXPECT_EQ(ModeOf(kwi), 0600u);
  for (const auto& f : w.LastImageFiles) EXPECT_EQ(ModeOf(f), 0600u) << f;
  // The user names the same descriptor again: the slices it lists are its own earlier output and are replaced.
  const auto first = w.LastImageFiles;
  TDiskImageWriter again;
  int asked = 0;
  again.OnFileCreateError = [&](std::string&, TDiskCopyErrorAction& Action) {
    ++asked;
    Action = dceaAbort;
  };
  ASSERT_EQ(src.Write(kwi, again, 600 * 512), cdrOk);
  EXPECT_EQ(asked, 0);
  EXPECT_EQ(again.LastImageFiles, first);
  TDrives back;
  const int i = OpenImage(back, kwi.string());
  ASSERT_GE(i, 0);
  ASSERT_TRUE(DumpDevice(back, i, dir / "back.bin"));
  EXPECT_EQ(ReadFile(dir / "back.bin"), ReadFile(src.File));
}

TEST(DiskImageFiles, WhatLiesAtASlicePathIsLeftAlone) {
  // Each row plants something where the writer puts the first slice (or the descriptor) and expects the
  // writer to stop at it, asking through OnFileCreateError, with the planted thing and its target unchanged.
  struct Row {
    const char* Name;
    const char* At;       // "slice" or "descriptor"
    const char* Planted;  // "link", "file", "fifo", "listed file"
  };
  const Row rows[] = {
      {"link to a file of the user", "slice", "link"},
      {"unrelated file", "slice", "file"},
      {"FIFO", "slice", "fifo"},
      // An earlier descriptor lists the name, but the file there holds no slice: not the image's own output.
      {"listed file that is no slice", "slice", "listed file"},
      {"descriptor path is a link", "descriptor", "link"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.Name);
    const fs::path dir = ScratchDir() / r.Name;
    fs::create_directories(dir);
    Source src(dir, 600);
    ASSERT_GE(src.Index, 0);
    const fs::path kwi = dir / "copy.kwi", slice = dir / "copy.part1.kwv", victim = dir / "victim.txt";
    const fs::path at = std::string(r.At) == "slice" ? slice : kwi;
    const std::string planted = r.Planted;
    WriteFile(victim, std::string("the user's own text"));
    if (planted == "link") fs::create_symlink(victim, at);
    if (planted == "file" || planted == "listed file") WriteFile(at, std::string("not a slice"));
    if (planted == "listed file") WriteFile(kwi, Descriptor({"copy.part1.kwv"}));
    if (planted == "fifo") ASSERT_EQ(mkfifo(at.c_str(), 0600), 0);
    std::vector<std::string> asked;
    TDiskImageWriter w;
    w.OnFileCreateError = [&](std::string& Name, TDiskCopyErrorAction& Action) {
      asked.push_back(Name);
      Action = dceaAbort;
    };
    EXPECT_EQ(src.Write(kwi, w), cdrCanceled);
    EXPECT_EQ(asked, std::vector<std::string>{at.string()});
    EXPECT_TRUE(ReadTextFile(victim) == "the user's own text");
    if (planted == "link") EXPECT_TRUE(fs::is_symlink(at));
    if (planted == "file" || planted == "listed file") EXPECT_TRUE(ReadTextFile(at) == "not a slice");
    if (planted == "fifo") EXPECT_TRUE(fs::is_fifo(at));
  }
}

TEST(DiskImageFiles, SliceNamesOfADescriptorStayInItsFolder) {
  const fs::path dir = ScratchDir();
  Source src(dir, 600);
  ASSERT_GE(src.Index, 0);
  const fs::path images = dir / "images";
  fs::create_directories(images / "sub");
  TDiskImageWriter w;
  ASSERT_EQ(src.Write(images / "copy.kwi", w), cdrOk);
  ASSERT_EQ(w.LastImageFiles.size(), 1u);
  fs::rename(w.LastImageFiles[0], images / "sub" / "copy.part1.kwv");
  fs::copy_file(images / "sub" / "copy.part1.kwv", dir / "outside.kwv");
  struct Row {
    std::string Name;  // as the descriptor holds it
    std::string Path;  // where it leads, or empty when refused
  };
  const std::vector<Row> rows = {
      {"sub/copy.part1.kwv", (images / "sub" / "copy.part1.kwv").string()},
      {"sub\\copy.part1.kwv", (images / "sub" / "copy.part1.kwv").string()},  // written on Windows
      {"../outside.kwv", ""},
      {"..\\outside.kwv", ""},
      {"sub/../../outside.kwv", ""},
      {"..", ""},
      {(dir / "outside.kwv").string(), (dir / "outside.kwv").string()},  // the writer's own form for elsewhere
  };
  const fs::path kwi = images / "crafted.kwi";
  for (const Row& r : rows) {
    SCOPED_TRACE(r.Name);
    WriteFile(kwi, Descriptor({r.Name}));
    std::vector<std::string> files;
    std::string reason;
    const bool ok = TDiskImageReader::ReadFilesList(kwi.string(), files, reason);
    TDrives drives;
    std::string err;
    const int i = OpenImage(drives, kwi.string(), false, &err);
    if (r.Path.empty()) {
      EXPECT_FALSE(ok);
      EXPECT_TRUE(files.empty());
      EXPECT_NE(reason.find("leads out of its folder"), std::string::npos) << reason;
      EXPECT_LT(i, 0);
      EXPECT_NE(err.find("leads out of its folder"), std::string::npos) << err;
    } else {
      ASSERT_TRUE(ok) << reason;
      EXPECT_EQ(files, std::vector<std::string>{r.Path});
      EXPECT_GE(i, 0) << err;
    }
  }
}

TEST(DiskImageFiles, FifosAndCharacterDevicesAreRefusedAtOnce) {
  const fs::path dir = ScratchDir();
  const fs::path fifo = dir / "planted.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const fs::path kwi = dir / "fifo-slice.kwi";
  WriteFile(kwi, Descriptor({fifo.string()}));
  struct Row {
    const char* Name;
    std::string Device;  // opened as an image
  };
  const Row rows[] = {
      {"raw dump that is a FIFO", TRawDiskImageReader::DeviceNameFor(fifo.string())},
      {"raw dump that is a character device", TRawDiskImageReader::DeviceNameFor("/dev/null")},
      {"slice that is a FIFO", kwi.string()},
      {"descriptor that is a FIFO", fifo.string()},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.Name);
    std::string err;
    int index = 0;
    EXPECT_TRUE(FinishesWithoutBlocking(fifo, [&] {
      TDrives drives;
      index = OpenImage(drives, r.Device, false, &err);
    }));
    EXPECT_LT(index, 0);
    EXPECT_NE(err.find("Not a regular file"), std::string::npos) << err;
  }
  // Nor does the query of a slice header.
  TDiskImageVolumeInfo info;
  bool answered = true;
  EXPECT_TRUE(FinishesWithoutBlocking(fifo, [&] { answered = TDiskImageReader::GetVolumeInfo(fifo.string(), info); }));
  EXPECT_FALSE(answered);
}
