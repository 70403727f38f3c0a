#include "partaccess/OpticalDrive.h"

namespace kw::tessivar {

void SetOpticalSender(OpticalSender) {}
std::string OpticalInquiryLog() { return {}; }
void ClearOpticalInquiryLog() {}
uint32_t ParseCapabilitiesPage(const uint8_t*, uint32_t) { return 0; }
bool GetOpticalDriveInfo(const char*, tag_sptidriveinfo*) { return false; }
bool GetDriveCapability(const char*, tag_sptidriveinfo*) { return false; }
bool SCSI_InquiryDrives(const std::function<void(tag_sptidriveinfo*)>&, const char*) { return true; }
bool SCSI_GetDriveState(int, uint32_t*) { return false; }
bool SCSI_GetMediaInfo(int, void*, uint32_t) { return false; }
bool SCSI_ReadBlock(int32_t, int, uint32_t, uint32_t, uint8_t*) { return false; }
bool SCSI_GetFeaturesList(int32_t, int, bool, void*, uint32_t) { return false; }
bool SCSI_GetMeidaCapacity(int32_t, int, void*, uint32_t) { return false; }
bool SCSI_GetMeidaInformation(int32_t, int, void*, uint32_t) { return false; }
bool SCSI_ModeSense(int32_t, int, uint8_t, uint8_t, void*, uint32_t) { return false; }
bool SCSI_ModeSelect(int32_t, int, void*, uint32_t) { return false; }
bool SCSI_FlashCacheBuffers(int32_t, int) { return false; }
bool SCSI_Write(int32_t, int, uint32_t, const void*, uint16_t, uint32_t) { return false; }
bool SCSI_BlankMedia(int32_t, int) { return false; }
bool SCSI_RequestSense(int32_t, int, void*, uint8_t) { return false; }
bool SCSI_TrayControl(int32_t, int, bool) { return false; }
bool SCSI_ReadMediaCapacity(int32_t, int, uint32_t*) { return false; }
bool RawBlockUserData(const uint8_t*, uint8_t*) { return false; }
bool ParseFormatCapacities(const uint8_t*, uint32_t, uint32_t*) { return false; }

}  // namespace kw::tessivar
