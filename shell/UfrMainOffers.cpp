// The offer and download pages of the modules page, bound to its events.
#include "shell/UdmResources.h"
#include "shell/UfrMain.h"
#include "shell/UfrModuleDownload.h"

namespace kw::shell {

TfrBaseFrame* CreateStandardOfferPage(TPageState State, QWidget* Owner, const TOfferPageEvents& Events) {
  // The pages show the big logos of the resources module.
  ModuleLogoSource() = [](int LogoIndex) { return dmResources()->BigLogo(LogoIndex); };
  switch (State) {
    case psModuleNotInstalled: {
      auto* Page = new TfrModuleNotInstalled(Owner);
      Page->OnInstall = Events.OnInstall;
      return Page;
    }
    case psNewVersion: {
      auto* Page = new TfrNewVersion(Owner);
      Page->OnInstall = Events.OnInstall;
      Page->OnDecline = Events.OnDecline;
      return Page;
    }
    case psModuleDownload: {
      auto* Page = new TfrModuleDownload(Owner);
      Page->OnSuccess = Events.OnSuccess;
      Page->OnFailure = Events.OnFailure;
      return Page;
    }
    case psDownloadInProgress:
      return new TfrDownloadInProgress(Owner);
    default:
      return new TfrModuleNotAvailable(Owner);
  }
}

}  // namespace kw::shell
