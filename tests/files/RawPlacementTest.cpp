// The carved-file placement helpers the tree builders share: free and occupied space, fitting a carved file
// below its upper neighbour, completing a fragmented file, the known-file test, naming through a checker and
// the typed folders.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/devices/KWFilesStreams.h"
#include "engine/files/KWRawPlacement.h"

namespace {

using namespace kw;

// Renders runs as "(start,size)" in list order, so the tables below can hold expected lists as
// plain text. An empty list gives "-", which keeps it apart from a missing value in a failure
// message.
std::string RunsText(const TRunList& L) {
  std::string s;
  for (const TRunListRecord& r : L) s += "(" + std::to_string(r.LCN) + "," + std::to_string(r.Size) + ")";
  return s.empty() ? "-" : s;
}

// ---- Free and occupied space ----

TEST(RawPlacement, FreeSpaceAndMerges) {
  // These runs hold clusters 10..14, 20..29 and 40. The cases below count on exactly these bounds,
  // so moving a run changes nearly every expected text.
  const TRunList occupied{{10, 5}, {20, 10}, {40, 1}};
  struct TCase {
    // From is included and Till is not: 15..20 gives (15,5), which is clusters 15 to 19.
    Cardinal From, Till;
    const char* Free;
    // The return value is the total of the free clusters, not the number of runs. For 0..50 that
    // is 10 + 5 + 10 + 9 = 34.
    Cardinal Count;
  } cases[] = {
      {0, 50, "(0,10)(15,5)(30,10)(41,9)", 34},
      {12, 22, "(15,5)", 5},     // starts and ends inside occupied runs
      {15, 20, "(15,5)", 5},     // exactly one gap
      {20, 30, "-", 0},          // all occupied
      {41, 41, "-", 0},          // empty range
      {45, 44, "-", 0},          // reversed range
      {35, 100, "(35,5)(41,59)", 64},
  };
  for (const TCase& c : cases) {
    TRunList free{{999, 1}};  // filled, not appended
    EXPECT_EQ(GetFreeSpaceRunList(c.From, c.Till, free, occupied), c.Count) << c.From << ".." << c.Till;
    EXPECT_EQ(RunsText(free), c.Free) << c.From << ".." << c.Till;
  }

  // Both inputs are sorted by start cluster. In the first case (0,5) ends where (5,5) begins, so
  // they become (0,10), while (20,5) and (30,2) stay apart because clusters 25 to 29 lie between
  // them.
  struct TMerge {
    TRunList A, B;
    const char* Result;
  } merges[] = {
      {{{0, 5}, {20, 5}}, {{5, 5}, {30, 2}}, "(0,10)(20,5)(30,2)"},  // touching runs join
      {{{10, 5}}, {{10, 8}}, "(10,8)"},                                // B first on equal starts, overlap joins
      {{}, {{7, 1}}, "(7,1)"},
      {{{1, 2}}, {}, "(1,2)"},
  };
  for (const TMerge& m : merges) {
    // The result starts with a stray run so that a merge which appended to old content would show
    // up in the text.
    TRunList out{{1, 1}};
    MergeSortedRunLists(m.A, m.B, out);
    EXPECT_EQ(RunsText(out), m.Result);
  }
  // Here the output is also the first input. A merge that emptied its output before reading the
  // inputs would lose (0,2) and return (2,2).
  TRunList self{{0, 2}};
  MergeSortedRunLists(self, TRunList{{2, 2}}, self);
  EXPECT_EQ(RunsText(self), "(0,4)") << "the result may be an input";

  // AddToOccupiedSpace changes the list in place and must leave it sorted and joined, although a
  // file's runs come in file order. In the first case (15,3) touches the end of (10,5) and makes
  // (10,8), while (30,2) goes in as a run of its own.
  struct TOccupy {
    TRunList Before, Runs;
    const char* After;
  } occupies[] = {
      {{{10, 5}, {40, 5}}, {{30, 2}, {15, 3}}, "(10,8)(30,2)(40,5)"},  // unsorted file runs, touching run joins
      {{{10, 5}}, {{12, 10}}, "(10,12)"},                               // overlap
      {{{100, 5}}, {{50, 2}, {0, 30}}, "(50,2)(100,5)"},                // a sparse run holds no clusters
      {{{10, 5}, {20, 5}}, {{15, 5}}, "(10,15)"},                       // fills the hole between two runs
      {{}, {{5, 1}}, "(5,1)"},
  };
  for (const TOccupy& o : occupies) {
    // The call changes its argument, so it works on a copy. The failure message still needs the
    // untouched Before list.
    TRunList occ = o.Before;
    AddToOccupiedSpace(occ, o.Runs);
    EXPECT_EQ(RunsText(occ), o.After) << RunsText(o.Before) << " + " << RunsText(o.Runs);
  }
}

// Each case places a file of Count clusters from Start on a volume of 1000 clusters. The start
// cluster is taken even when it is occupied: from 102, with 100..103 and 106..107 occupied, the
// file gets 102..105 and then 108.
TEST(RawPlacement, FitsFilesIntoFreeSpace) {
  struct TCase {
    const char* Name;
    Cardinal Start, Count;
    TRunList Occupied;
    // A Limit above Start ends the file there, even if clusters are still wanted: 100..109 and
    // 115..139 give 35 of the 1000 asked for. With Limit 0 the file may run into the volume's end,
    // and what is missing there becomes a run at cluster 0.
    Cardinal Limit;
    const char* Runs;
    // True when such a tail was added: from 995 with 8 clusters, 5 are real and 3 are the tail. A
    // file that ends short at a nonzero Limit leaves this false, even where that limit is the
    // volume's end.
    bool Beyond;
  } cases[] = {
      // 8 sectors of 512 bytes per cluster: 5000 bytes need 2 clusters.
      {"two free clusters from the start", 100, 2, {{50, 10}}, 0, "(100,2)", false},
      {"around an occupied cluster", 100, 2, {{101, 1}}, 0, "(100,1)(102,1)", false},
      {"start inside an occupied run takes its tail", 102, 5, {{100, 4}, {106, 2}}, 0, "(102,4)(108,1)", false},
      // Two hits of unknown size at 100 and 140: the lower one stops at the upper one.
      {"below the upper neighbour", 100, 1000, {{110, 5}}, 140, "(100,10)(115,25)", false},
      {"upper neighbour beyond an occupied run", 100, 1000, {{130, 20}}, 140, "(100,30)", false},
      {"the last hit runs to the volume's end", 140, 1000, {{150, 10}}, 1000, "(140,10)(160,840)", false},
      {"capped at its size", 140, 30, {}, 0, "(140,30)", false},
      {"a limit not above the start is the volume's end", 900, 500, {}, 900, "(900,100)", false},
      {"the limit cuts it short", 990, 50, {}, 995, "(990,5)", false},
      {"the volume's end gives a sparse tail", 995, 8, {}, 0, "(995,5)(0,3)", true},
      {"all occupied to the end: only the tail", 998, 4, {{999, 1}}, 0, "(998,1)(0,3)", true},
      {"an occupied run at the limit ends it", 100, 50, {{120, 40}}, 140, "(100,20)", false},
  };
  for (const TCase& c : cases) {
    TRunList runs{{1, 1}};
    // Starts as the opposite of the expected value, so a call that never sets the flag fails in
    // every case.
    bool beyond = !c.Beyond;
    const Cardinal got = BuildRAWFileRunList(c.Start, c.Count, c.Occupied, c.Limit, 1000, runs, beyond);
    EXPECT_EQ(RunsText(runs), c.Runs) << c.Name;
    EXPECT_EQ(beyond, c.Beyond) << c.Name;
    // The returned count must agree with the list that was built, not with the count asked for,
    // since a limit can leave the file short.
    EXPECT_EQ(got, RunListClusters(runs)) << c.Name;
  }
}

// ---- Fragmented files ----

TEST(RawPlacement, CompletesFragmentedFiles) {
  // BuildRunList gets the known fragments and fills the gaps between them, then adds clusters
  // after the last one until Needed is reached or Limit stops it. In the second case the gap must
  // supply 5 - 2 = 3 clusters. Clusters 12..16 are occupied, so 17..19 are taken and join the
  // fragment at 20 as (17,5).
  struct TCase {
    const char* Name;
    TRunList Runs;
    // Offsets[i] is the place of Runs[i] in the file, counted in clusters. A 0 after the first
    // fragment means its place is unknown, and that fragment is left out.
    std::vector<Cardinal> Offsets;
    TRunList Occupied;
    // With nullptr there is no second view, and a gap that does not fit is shrunk or extended from
    // the space outside Occupied alone.
    const TRunList* Deleted;
    // Needed counts the whole file, known fragments included: with 4 clusters known and 7 needed,
    // 3 more follow the last run, here 22, 25 and 26, since 23 and 24 are occupied.
    Cardinal Needed, Limit;
    const char* Result;
    bool Beyond;
  };
  // The cases store the addresses of these two lists, so they must live as long as the table. This
  // one covers 14..17 and leaves 12, 13, 18 and 19 of the gap 12..19, the 4 clusters wanted.
  // Cluster 18 is taken although Occupied holds it, because this view looks at the deleted runs
  // alone.
  static const TRunList deletedMid{{14, 4}};
  // This covers 12..15 and leaves 16..19, one more than the 3 clusters wanted. Cluster 19 is
  // dropped and 16..18 are used.
  static const TRunList deletedAll{{12, 4}};
  const TCase cases[] = {
      {"contiguous", {{10, 4}}, {0}, {}, nullptr, 4, 0, "(10,4)", false},
      {"free gap of the right size", {{10, 2}, {20, 2}}, {0, 5}, {{12, 5}}, nullptr, 7, 0, "(10,2)(17,5)", false},
      {"gap larger than needed: shrunk around the middle", {{10, 2}, {20, 2}}, {0, 4}, {{14, 1}}, nullptr, 6, 0,
       "(10,4)(20,2)", false},
      {"gap smaller than needed: extended below the next fragment", {{10, 2}, {20, 2}}, {0, 8}, {{12, 6}}, nullptr,
       10, 0, "(10,2)(14,8)", false},
      // Primary view (outside live data) has 6, the deleted view 4: the deleted view fits exactly.
      {"the view outside deleted files fits", {{10, 2}, {20, 2}}, {0, 6}, {{17, 2}}, &deletedMid, 8, 0,
       "(10,4)(18,4)", false},
      // Needed 3 between them: primary 6, secondary 4, intersection 2 -> the secondary view is shrunk by 1.
      {"secondary view shrunk", {{10, 2}, {20, 2}}, {0, 5}, {{17, 2}}, &deletedAll, 7, 0,
       "(10,2)(16,3)(20,2)", false},
      {"fragment of unknown place left out", {{10, 2}, {50, 1}, {20, 2}}, {0, 0, 2}, {}, nullptr, 4, 0,
       "(10,2)(20,2)", false},
      {"completed after its last run", {{10, 2}, {20, 2}}, {0, 2}, {{23, 2}}, nullptr, 7, 0, "(10,2)(20,3)(25,2)",
       false},
      {"completed below the upper neighbour", {{10, 2}}, {0}, {{15, 1}}, nullptr, 100, 20, "(10,5)(16,4)", false},
      {"completed past the volume's end", {{995, 2}}, {0}, {}, nullptr, 8, 0, "(995,5)(0,3)", true},
  };
  for (const TCase& c : cases) {
    TRunList result;
    bool beyond = !c.Beyond;
    const Cardinal got =
        BuildRunList(c.Runs, c.Offsets, c.Occupied, c.Deleted, c.Needed, 1000, c.Limit, result, beyond);
    EXPECT_EQ(RunsText(result), c.Result) << c.Name;
    EXPECT_EQ(beyond, c.Beyond) << c.Name;
    EXPECT_EQ(got, RunListClusters(result)) << c.Name;
  }
}

// ---- Known files ----

TEST(RawPlacement, KnownFileStarts) {
  struct TKnown {
    Cardinal Cluster;
    std::u16string Name;
  };
  // The list is sorted by first cluster. Three files share cluster 100 and the matching one comes
  // last, so a search that stops at the first file it finds there would answer wrongly.
  const std::vector<TKnown> files{{5, u"a.txt"}, {100, u"data.bin"}, {100, u"x"}, {100, u"photo.JPG"},
                                  {200, u"data.bin"}, {300, u"noext"}, {400, u"archive.tar.jpeg"}};
  // IsBeginningOfFile reaches the files through an index and these two callbacks, so it needs no
  // particular container.
  auto first = [&](Integer I) { return files[size_t(I)].Cluster; };
  auto name = [&](Integer I) { return files[size_t(I)].Name; };
  // The extensions stand between dots, with one at each end. Matching ignores case, as the
  // lower-case .jpeg at cluster 400 shows, and the file without an extension at 300 must not
  // match.
  const std::string jpeg = ".JPG.JPEG.JPE.";
  struct TCase {
    // Clusters 0, 6 and 500 lie before, between and after the listed starts, where the search
    // finds no file at all.
    Cardinal Cluster;
    bool Known;
  } cases[] = {{100, true}, {200, false}, {300, false}, {400, true}, {5, false}, {6, false}, {0, false}, {500, false}};
  for (const TCase& c : cases)
    EXPECT_EQ(IsBeginningOfFile(Integer(files.size()), first, name, c.Cluster, jpeg), c.Known) << c.Cluster;
  // The extension begins at the last dot, keeps that dot and keeps its case. A name without a dot
  // gives an empty text.
  EXPECT_EQ(FileNameExtension(u"a.b.Jpg"), ".Jpg");
  EXPECT_EQ(FileNameExtension(u"name"), "");
}

// ---- Naming and sub-typing ----

// A checker that reads the file: sub type from its first byte, a name from bytes 4..7 and, when asked, the last
// byte of the file, so that the stream it gets must follow the runs and the sparse tail.
class TProbeChecker : public TRawFileChecker {
public:
  bool SubTypes = true;
  bool NameToo = false;
  // Keeps this value unless ExtractFileName runs, so the test can tell whether the name was asked
  // for.
  Byte Last = 0xEE;
  Integer GetSignaturesCount() override { return 0; }
  TRawFileSignature GetSignature(Integer) override { return {}; }
  std::string Description() override { return "probe"; }
  std::string ExtList() override { return ".PRB."; }
  std::string CommonExt() override { return ".prb"; }
  Integer SubTypesCount() override { return SubTypes ? 3 : 0; }
  std::string SubTypeCommonExt(Integer I) override { return ".p" + std::to_string(I); }
  bool SubTypeGetSelectedForRecovery(Integer I) override { return I != 2; }
  // Returns the first byte as the sub type. A first byte of 9 gives -5, which lets the test see
  // that IdentifyCarvedFile turns other negative results into -1.
  Integer DetermineSubType(TStream64& S, std::u16string* Name) override {
    Byte b[8] = {};
    if (S.Read64(b, 8) != 8) return -1;
    if (NameToo && Name) *Name = u"suggested";
    return b[0] == 9 ? -5 : b[0];
  }
  bool CanTryToExtractFileName() override { return true; }
  std::u16string ExtractFileName(TStream64& S) override {
    // One byte back from the end is the last byte of the carved stream, so the stream must know
    // its full length, hole included.
    S.Seek64(-1, soFromEnd);
    S.Read64(&Last, 1);
    return u"named";
  }
  void CheckBuffer(bool, const TCheckerInData&, TCheckerOutData&) override {}
};

TEST(RawPlacement, IdentifiesThroughTheChecker) {
  // Clusters of 2 sectors of 512 bytes, cluster 0 at sector 4.
  const TRawVolumeGeometry g{4, 2, 512};
  // The disk is filled with a nonzero byte, so a 0 read as the file's last byte can come from the
  // hole but not from disk data.
  std::vector<Byte> disk(64 * 512, 0x11);
  // Byte offset of a cluster under the geometry above: cluster 3 is at sector 4 + 3 * 2 = 10, byte
  // 5120.
  auto cluster = [&](Cardinal C) { return (4 + C * 2) * 512; };
  // Last tells whether the checker was asked for a name: 0 means it was, 0xEE that it was not. A
  // suggested name prevents the second query, and so does a sub type that is not selected. Without
  // sub types the name is taken even when NameAfter is false.
  struct TCase {
    const char* Name;
    bool SubTypes, NameAfter, NameToo;
    Byte First;
    Integer SubType;
    const char* FileName;
    bool Selected;
    Byte Last;
  } cases[] = {
      {"sub type", true, false, false, 1, 1, "", true, 0xEE},
      {"sub type then the name", true, true, false, 1, 1, "named", true, 0},
      {"a suggested name is kept", true, true, true, 0, 0, "suggested", true, 0xEE},
      {"negative sub type", true, false, false, 9, -1, "", true, 0xEE},
      {"not selected", true, true, false, 2, 2, "", false, 0xEE},
      {"no sub types: the name", false, false, false, 1, -1, "named", true, 0},
  };
  for (const TCase& c : cases) {
    disk[cluster(3)] = c.First;
    TMemoryStream stream(disk);
    TProbeChecker checker;
    checker.SubTypes = c.SubTypes;
    checker.NameToo = c.NameToo;
    // Three clusters of data, then a hole of one cluster: the last byte is in the hole.
    const TRunList runs{{3, 1}, {7, 2}, {0, 1}};
    // The size of 4 * 1024 bytes equals the four clusters in the runs, so the end of the file
    // falls in the hole.
    const TRawFileIdentity id = IdentifyCarvedFile(checker, stream, g, runs, true, 4 * 1024, 0x10000, c.NameAfter);
    EXPECT_EQ(id.SubType, c.SubType) << c.Name;
    EXPECT_EQ(id.Name, std::u16string(c.FileName, c.FileName + std::strlen(c.FileName))) << c.Name;
    EXPECT_EQ(id.Selected, c.Selected) << c.Name;
    EXPECT_EQ(checker.Last, c.Last) << c.Name;
  }
  TProbeChecker checker;
  // A negative sub type falls back to the checker's common extension. A valid one uses the
  // extension of that sub type.
  EXPECT_EQ(CarvedFileName(checker, -1, 12), u"file12.prb");
  EXPECT_EQ(CarvedFileName(checker, 1, 0), u"file0.p1");
}

// ---- Typed folders ----

std::string PlanText(const TRawFolderPlan& P) {
  std::string s;
  for (const auto& f : P.Folders()) {
    s += std::string(f.Name.begin(), f.Name.end());
    if (f.Parent >= 0) s += "<" + std::to_string(f.Parent);
    s += " ";
  }
  return s;
}

TEST(RawPlacement, TypedFolders) {
  struct TCase {
    const char* Name;
    // First is the number given to the first file of each group, so with 300 per folder the first
    // range is 1-300 or 0-299.
    Integer PerFolder, First;
    // A group is split once it holds more than PerFolder files: 300 stay in the type folder, while
    // 301 make 1-300 and 301-301. The last range ends at the last file, not at a full folder.
    std::vector<Integer> Files;  // per group (JPEG, PNG, PDF)
    const char* Folders;
  } cases[] = {
      {"457 files", 300, 1, {457, 0, 0}, "JPEG 1-300<0 301-457<0 "},
      {"120 files stay in the type folder", 300, 1, {120, 0, 0}, "JPEG "},
      {"exactly one full folder", 300, 1, {300, 0, 0}, "JPEG "},
      {"one more", 300, 1, {301, 0, 0}, "JPEG 1-300<0 301-301<0 "},
      {"a type without files has no folder", 300, 1, {2, 0, 1}, "JPEG PDF "},
      {"folders of 400", 400, 1, {805, 1, 0}, "JPEG 1-400<0 401-800<0 801-805<0 PNG "},
      {"numbered from 0", 300, 0, {301, 0, 0}, "JPEG 0-299<0 300-300<0 "},
      {"no files at all", 300, 1, {0, 0, 0}, ""},
  };
  // The addresses serve as group keys and the values are never set here. The second argument
  // belongs to the key too, so the same address with 0 instead of -1 finds nothing.
  int tags[3];
  for (const TCase& c : cases) {
    TRawFolderPlan plan(c.PerFolder, c.First);
    const char16_t* names[3] = {u"JPEG", u"PNG", u"PDF"};
    for (int g = 0; g < 3; ++g) EXPECT_EQ(plan.AddGroup(&tags[g], -1, names[g]), g);
    EXPECT_EQ(plan.FindGroup(&tags[1], -1), 1);
    EXPECT_EQ(plan.FindGroup(&tags[1], 0), -1);
    // Interleaved, as a walk in sector order brings them.
    std::vector<Integer> left = c.Files;
    std::vector<std::pair<Integer, Integer>> added;  // file, group
    // Takes one file from each group that has any left, round after round, until a round adds
    // none. Counts of 2, 0 and 1 give JPEG, PDF, JPEG.
    for (bool any = true; any;) {
      any = false;
      for (int g = 0; g < 3; ++g)
        if (left[size_t(g)] > 0) {
          --left[size_t(g)];
          added.push_back({plan.AddFile(g), g});
          any = true;
        }
    }
    // Folders are settled after the last file is added, because the group's total decides where
    // its first files go: the 301st JPEG moves the first 300 from the type folder into 1-300.
    plan.Finish();
    EXPECT_EQ(PlanText(plan), c.Folders) << c.Name;
    // Numbering runs separately in each group and follows the order of adding, so files of other
    // types in between must leave no gaps.
    std::vector<Integer> next{c.First, c.First, c.First};
    for (const auto& [file, group] : added) {
      EXPECT_EQ(plan.FileNumber(file), next[size_t(group)]++) << c.Name;
      const auto& folder = plan.Folders()[size_t(plan.FileFolder(file))];
      if (folder.Parent >= 0) {
        // The number lies in the range the folder is named by.
        const std::string n(folder.Name.begin(), folder.Name.end());
        // std::stoi stops at the dash, so "301-457" gives 301 here and 457 from the text after the
        // dash.
        const int lo = std::stoi(n), hi = std::stoi(n.substr(n.find('-') + 1));
        EXPECT_TRUE(plan.FileNumber(file) >= lo && plan.FileNumber(file) <= hi) << c.Name << " " << n;
      } else {
        EXPECT_EQ(folder.Name, names[group]) << c.Name;
      }
    }
  }
}

}  // namespace
