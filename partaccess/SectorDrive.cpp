#include "partaccess/SectorDrive.h"

#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "partaccess/DriveAccess.h"

namespace kw::tessivar {

namespace {

// A drive-table row opened for sector I/O; geometry and size as InitDriveInfo finds them.
class TRowDrive : public ISectorDrive {
 public:
  TRowDrive(int fd, const tag_driveinfo& d) : m_fd(fd), m_oInfo(d) {}
  ~TRowDrive() override {
    if (m_bWritten) {
      fsync(m_fd);
      // Let the kernel see a changed partition table; a disk in use refuses, which changes nothing.
      struct stat st {};
      if (fstat(m_fd, &st) == 0 && S_ISBLK(st.st_mode)) ioctl(m_fd, BLKRRPART);
    }
    close(m_fd);
  }
  std::string DriveText() const override {
    return std::string(m_oInfo.name) + ", [" + FormatSizeText(m_oInfo.iSizeBytes) + "]";
  }
  uint64_t SizeInSectors() const override { return m_oInfo.iSizeSectors; }
  uint64_t LastHead() const override { return m_oInfo.iLastHead; }
  uint64_t SectorsPerTrack() const override { return m_oInfo.iSectorsPerTrack; }
  bool ReadSectors(uint64_t iStart, uint64_t iCount, uint8_t* pOut) override {
    return iStart <= SizeInSectors() && iCount <= SizeInSectors() - iStart && ReadSectorsAt(m_fd, iStart, iCount, pOut);
  }
  bool WriteSectors(uint64_t iStart, uint64_t iCount, const uint8_t* pData) override {
    if (iStart > SizeInSectors() || iCount > SizeInSectors() - iStart) return false;
    m_bWritten = true;
    return kw::tessivar::WriteSectors(m_fd, iStart, iCount, pData) && fsync(m_fd) == 0;
  }

 private:
  int m_fd;
  tag_driveinfo m_oInfo;
  bool m_bWritten = false;
};

}  // namespace

std::unique_ptr<ISectorDrive> OpenRowDrive(int32_t iDriveId, bool bWritable, std::string& sWhy, bool* pRefused) {
  if (pRefused) *pRefused = false;
  const tag_localdriveinfo* row = DriveRow(iDriveId);
  if (!row) {
    sWhy = "Bad Physical Drive Id";
    return nullptr;
  }
  const int fd = OpenDriveRow(*row, bWritable, sWhy, pRefused);
  if (fd < 0) return nullptr;
  // Size, geometry and name as the drive layer reads them.
  tag_driveinfo d;
  if (!InitDriveInfo(1, iDriveId, &d)) {
    close(fd);
    sWhy = "Can't get an access to the physical drive.";
    return nullptr;
  }
  CloseDriveInfo(1, &d);
  return std::make_unique<TRowDrive>(fd, d);
}

}  // namespace kw::tessivar
