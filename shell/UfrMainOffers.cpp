// What the modules page shows and opens besides the modules: the offer and download pages, bound to
// the page's events, and the connection, sign-in and proxy dialogs behind the modules' callbacks.
#include "shell/UdmResources.h"
#include "shell/UfmConnection.h"
#include "shell/UfmLogin.h"
#include "shell/UfmProxyLoginDlg.h"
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

TConnectionDialogs StandardConnectionDialogs() {
  TConnectionDialogs D;
  D.SetConnectionStage = &SetConnectionStage;
  D.ShowConnectionDialog = [] { return int32_t(ShowConnectionDialog()); };
  D.SetConnectionMessage = &SetConnectionMessage;
  D.CloseConnectionDialog = [](bool Cancelled) { CloseConnectionDialog(Cancelled ? mrCancel : mrOk); };
  D.ShowConnectionDialogError = &ShowConnectionDialogError;
  D.Login = [](TConnectionProperties* Properties) { return TfmLogin::Execute(*Properties); };
  D.ProxyLogin = [](const std::string& Host, const std::string& Realm, std::string& User, std::string& Pwd,
                    bool& Remember) { return TfmProxyLoginDlg::Execute(Host, Realm, User, Pwd, Remember); };
  return D;
}

}  // namespace kw::shell
