// Opening an image file as a device the way a user does: the devices page's button, then the wizard's
// pages as it shows them.
#pragma once

#include <QString>

#include <string>

#include "recovery-ui/devices/UfrHddDrives.h"
#include "recovery-ui/imaging/UfmImgWizard.h"
#include "recovery-ui/imaging/UfrImgPages.h"
#include "tests/common/OpenDialogs.h"

namespace kwdrisket {

// Opens File through the wizard the page opened; answers the page the wizard reached once the file was
// chosen (3 when it opens), -1 when no wizard opened. The page goes back to its job as the wizard closes.
inline int OpenImageThroughWizard(kw::drisket::TfrHddDrives* Devices, const std::string& File) {
  using namespace kw::drisket;
  Devices->OpenImageButtonClick();
  auto* W = kwtest::OpenDialog<TfmImgWizard>(Devices);
  if (!W) return -1;
  W->ButtonNextClick();
  static_cast<TfriwSelectFile*>(W->Page())->SetFileName(QString::fromStdString(File));
  W->ButtonNextClick();
  const int Reached = W->PageNumber();
  W->ButtonNextClick();
  return Reached;
}

}  // namespace kwdrisket
