// The files root: the build of the files tree, totals and filter over the volumes, payload and XML.
#include "engine/scan/KWFilesProcessing.h"

namespace kw {

const TStaticClass TFiles::Class = {"TFiles", CLSCD_Files, 2, "Files", &TStaticRoot::Class, &CreateStaticObject<TFiles>};

void RegisterKWFilesProcessing() { RegisterStaticClass(TFiles::Class); }
void UnregisterKWFilesProcessing() { UnregisterStaticClass(TFiles::Class); }

void TFiles::Clear() { TStaticRoot::Clear(); }
void TFiles::SaveToStream(TStream& Stream) const { TStaticRoot::SaveToStream(Stream); }
void TFiles::LoadFromStream(TStream& Stream, const TOnGetClassVersion& OnGetVersion) {
  TStaticRoot::LoadFromStream(Stream, OnGetVersion);
}
void TFiles::WriteReport(TStaticReport& Report) const { TStaticRoot::WriteReport(Report); }

}  // namespace kw
