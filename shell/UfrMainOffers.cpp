// The offer pages and connection dialogs the modules page uses until the download and dialog units
// provide their own.
#include <QLabel>
#include <QVBoxLayout>

#include "shell/UdmResources.h"
#include "shell/UfrMain.h"

namespace kw::shell {

namespace {

class TfrOfferNotice : public TfrBaseFrame {
public:
  TfrOfferNotice(TPageState State, QWidget* Owner) : TfrBaseFrame(Owner), FState(State) {
    setObjectName(State == psDownloadInProgress ? "frDownloadInProgress" : "frModuleNotAvailable");
    auto* Column = new QVBoxLayout(this);
    Column->setContentsMargins(24, 24, 24, 24);
    Column->setSpacing(12);
    Column->addStretch(1);
    LogoImage = new QLabel(this);
    LogoImage->setAlignment(Qt::AlignHCenter);
    Column->addWidget(LogoImage);
    TextLabel = new QLabel(this);
    TextLabel->setObjectName("TextLabel");
    QFont F = TextLabel->font();
    F.setBold(true);
    F.setPixelSize(14);
    TextLabel->setFont(F);
    for (QLabel* L : {TextLabel, PromptLabel = new QLabel(this)}) {
      L->setAlignment(Qt::AlignHCenter);
      L->setWordWrap(true);
      Column->addWidget(L);
    }
    Column->addStretch(2);
  }

  bool Init(uint8_t ARow) override {
    TfrBaseFrame::Init(ARow);
    const TModuleInfo& M = Modules[ARow];
    LogoImage->setPixmap(QPixmap::fromImage(dmResources()->BigLogo(M.LogoIndex)));
    const QString Name = QString::fromStdString(M.DisplayName);
    if (FState == psDownloadInProgress) {
      TextLabel->setText(QString("Module %1 comes with another module you are downloading right now.").arg(Name));
    } else {
      TextLabel->setText(QString("%1 module is not available for download at this moment.").arg(Name));
      if (ARow == 1)
        PromptLabel->setText("Partition Recovery can also find the deleted files of a drive.");
      else if (ARow == 4)
        PromptLabel->setText("Deleted File Recovery and Partition Recovery can also find lost photos and music.");
    }
    return true;
  }

  QLabel* LogoImage;
  QLabel* TextLabel;
  QLabel* PromptLabel;

private:
  TPageState FState;
};

}  // namespace

TfrBaseFrame* CreateStandardOfferPage(TPageState State, QWidget* Owner, const TOfferPageEvents&) {
  return new TfrOfferNotice(State, Owner);
}

TConnectionDialogs StandardConnectionDialogs() { return {}; }

}  // namespace kw::shell
