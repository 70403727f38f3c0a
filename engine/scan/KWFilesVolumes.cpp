// Found volumes: geometry from the partition, sums of the folders, payloads and XML.
#include "engine/scan/KWFiles.h"

namespace kw {

// Hands the saving, loading and reporting of each volume type to its base class, with no fields
// added on the way. FAT and NTFS volumes go through TSR_Volume to TStaticRoot, and a RAW volume
// writes its report as an NTFS volume does.
void TSR_Volume::SaveToStream(TStream& Stream) const { TStaticRoot::SaveToStream(Stream); }
void TSR_Volume::LoadFromStream(TStream& Stream, const TOnGetClassVersion& OnGetVersion) {
  TStaticRoot::LoadFromStream(Stream, OnGetVersion);
}
void TSR_Volume::WriteReport(TStaticReport& Report) const { TStaticRoot::WriteReport(Report); }
bool TSR_NTFSVolume::GetEncryptedFilesSelected() const { return false; }
void TSR_NTFSVolume::SaveToStream(TStream& Stream) const { TSR_Volume::SaveToStream(Stream); }
// Has to mirror SaveToStream: a field added to one must appear at the same place in the other, or
// everything read after it is shifted.
void TSR_NTFSVolume::LoadFromStream(TStream& Stream, const TOnGetClassVersion& OnGetVersion) {
  TSR_Volume::LoadFromStream(Stream, OnGetVersion);
}
void TSR_NTFSVolume::WriteReport(TStaticReport& Report) const { TSR_Volume::WriteReport(Report); }
void TSR_RAWVolume::WriteReport(TStaticReport& Report) const { TSR_NTFSVolume::WriteReport(Report); }
void TSR_FATVolume::SaveToStream(TStream& Stream) const { TSR_Volume::SaveToStream(Stream); }
void TSR_FATVolume::LoadFromStream(TStream& Stream, const TOnGetClassVersion& OnGetVersion) {
  TSR_Volume::LoadFromStream(Stream, OnGetVersion);
}
void TSR_FATVolume::WriteReport(TStaticReport& Report) const { TSR_Volume::WriteReport(Report); }

}  // namespace kw
