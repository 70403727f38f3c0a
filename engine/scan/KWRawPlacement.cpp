// Placement of carved files in a found volume: the shared helpers of the builders that show carved files.
#include "engine/scan/KWRawPlacement.h"

namespace kw {

// Answers the builders' placement questions with neutral results: counts are 0, tests are false,
// group, file and folder indexes are -1, and names are empty. The functions that build a run list
// clear it first, so nothing from an earlier call remains in it. Nothing here reads the carved
// data or the volume.
Cardinal ClustersForSize(Int64, Cardinal) { return 0; }
// The output cluster is not written when the answer is false, so a caller may read it only after
// true.
bool ClusterOfSector(Cardinal, Cardinal, Cardinal, Cardinal&) { return false; }
// Leaves the passed run list as it was, unlike the builders below, so the returned count is what
// tells the caller about it.
Cardinal GetFreeSpaceRunList(Cardinal, Cardinal, TRunList&, const TRunList&) { return 0; }
// Result must not be the same object as either input, because clearing it would empty that input
// too.
void MergeSortedRunLists(const TRunList&, const TRunList&, TRunList& Result) { Result.clear(); }
void AddToOccupiedSpace(TRunList&, const TRunList&) {}
Cardinal BuildRAWFileRunList(Cardinal, Cardinal, const TRunList&, Cardinal, Cardinal, TRunList& Runs, bool& Beyond) {
  Runs.clear();
  Beyond = false;
  return 0;
}

// Count is set to 0, but the run list keeps its previous content.
bool TRawGapSpace::Secondary(Cardinal, Cardinal, TRunList&, Cardinal& Count) const {
  Count = 0;
  return false;
}
Cardinal TRunListGapSpace::Primary(Cardinal, Cardinal, TRunList&) const { return 0; }
bool TRunListGapSpace::Secondary(Cardinal, Cardinal, TRunList&, Cardinal& Count) const {
  Count = 0;
  return false;
}

Cardinal FillFragmentGaps(const TRunList&, const std::vector<Cardinal>&, const TRawGapSpace&, TRunList& Result) {
  Result.clear();
  return 0;
}
Cardinal BuildRunList(const TRunList&, const std::vector<Cardinal>&, const TRawGapSpace&, const TRunList&, Cardinal,
                      Cardinal, Cardinal, TRunList& Result, bool& Beyond) {
  Result.clear();
  Beyond = false;
  return 0;
}
Cardinal BuildRunList(const TRunList&, const std::vector<Cardinal>&, const TRunList&, const TRunList*, Cardinal,
                      Cardinal, Cardinal, TRunList& Result, bool& Beyond) {
  Result.clear();
  Beyond = false;
  return 0;
}

std::string FileNameExtension(const std::u16string&) { return {}; }
bool IsBeginningOfFile(Integer, const std::function<Cardinal(Integer)>&, const std::function<std::u16string(Integer)>&,
                       Cardinal, const std::string&) {
  return false;
}

TRawFileIdentity IdentifyCarvedFile(TRawFileChecker&, TStream64&, const TRawVolumeGeometry&, const TRunList&, bool,
                                    Int64, Integer, bool) {
  return {};
}
std::u16string CarvedFileName(TRawFileChecker&, Integer, Integer) { return {}; }

TRawFolderPlan::TRawFolderPlan(Integer FilesPerFolder, Integer FirstNumber)
    : FFilesPerFolder(FilesPerFolder), FFirstNumber(FirstNumber) {}
Integer TRawFolderPlan::AddGroup(const void*, Integer, const std::u16string&) { return -1; }
Integer TRawFolderPlan::FindGroup(const void*, Integer) const { return -1; }
Integer TRawFolderPlan::AddFile(Integer) { return -1; }
// Here 0 is returned, whereas FileFolder and the Add and Find methods use -1.
Integer TRawFolderPlan::FileNumber(Integer) const { return 0; }
void TRawFolderPlan::Finish() {}
Integer TRawFolderPlan::FileFolder(Integer) const { return -1; }

}  // namespace kw
