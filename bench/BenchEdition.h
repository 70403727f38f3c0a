// What the recovery window hands the engine for a scan, so that a benchmark's scan does the product's work:
// the engine units started as the module starts them, and the edition's carving checkers and file-system
// adapters from the same engine lists the drive page takes.
#pragma once

#include <string>
#include <string_view>

#include "engine/carving/KWRawRecovery.h"
#include "engine/hfs/adapter/KWHFSAdapter.h"
#include "engine/session/KWEngine.h"
#include "engine/startup/KWEngineUnits.h"

namespace kwbench {

// The window's module numbers of the editions.
inline constexpr int kLostPartitionsEdition = 1;
inline constexpr int kDeletedFilesEdition = 8;
inline constexpr int kPhotosEdition = 9;
inline constexpr int kMacEdition = 12;

struct TBenchEdition {
  int ModuleId = 0;
  kw::TRawFilesCheckersArray Checkers;
  kw::TFSAdaptersList Adapters;
  kw::TScanAdapterClasses ScanAdapters;  // the adapters' scan classes, as the engine passes them to a scan
};

inline const char* EditionName(int ModuleId) {
  switch (ModuleId) {
    case kLostPartitionsEdition: return "lost partitions";
    case kDeletedFilesEdition: return "deleted files";
    case kPhotosEdition: return "photos";
    case kMacEdition: return "Mac drives";
    default: return "unknown";
  }
}

// The edition's selection, as the window's drive page makes it; the engine units must be started.
inline TBenchEdition ProductEdition(int ModuleId) {
  TBenchEdition e;
  e.ModuleId = ModuleId;
  e.Checkers = kw::EditionCheckers(ModuleId);
  e.Adapters = kw::EditionAdapters(ModuleId);
  for (kw::TFSAdapterClass a : e.Adapters) e.ScanAdapters.push_back(a->ScanAdapterClass());
  return e;
}

// "the deleted files edition's 51 carving checkers (Executables, ...) and HFS, HFS+ adapter".
inline std::string DescribeEdition(const TBenchEdition& E) {
  std::string s = std::string("the ") + EditionName(E.ModuleId) + " edition's " + std::to_string(E.Checkers.size()) +
                  " carving checkers (";
  for (size_t i = 0; i < E.Checkers.size(); ++i) s += (i ? ", " : "") + E.Checkers[i]->Description();
  s += ") and ";
  if (E.Adapters.empty()) return s + "no file-system adapter";
  for (size_t i = 0; i < E.Adapters.size(); ++i) s += (i ? ", " : "") + E.Adapters[i]->FileSystem();
  return s + " adapter" + (E.Adapters.size() > 1 ? "s" : "");
}

}  // namespace kwbench
