#include "parttools/UfrBasicPage.h"

#include <QHBoxLayout>
#include <QIcon>

#include <cstring>

#include "controls/KWGraphics.h"
#include "recovery-ui/UfmBaseForm.h"

namespace kw::morrowcap {

TMessageBoxFunc& MessageBoxHook() {
  static TMessageBoxFunc Hook = [](QWidget* Parent, const QString& Caption, const QString& Text,
                                   QMessageBox::Icon Icon, QMessageBox::StandardButtons Buttons) {
    QMessageBox Box(Icon, Caption, Text, Buttons, Parent);
    return QMessageBox::StandardButton(Box.exec());
  };
  return Hook;
}

QMessageBox::StandardButton ShowMessage(QWidget* Parent, const QString& Caption, const QString& Text,
                                        QMessageBox::Icon Icon, QMessageBox::StandardButtons Buttons) {
  return MessageBoxHook()(Parent, Caption, Text, Icon, Buttons);
}

QString AppTitle() { return QString::fromStdString(kw::ApplicationTitle()); }

QString Msg255(const char* Buffer, size_t Size) { return QString::fromLocal8Bit(Buffer, int(strnlen(Buffer, Size))); }

QPushButton* MakeButton(const QString& Name, const QString& Caption, const char* ThemeIcon, QWidget* Parent) {
  kw::UseDesktopIconTheme();
  // Action pictures of the desktop theme come as symbolic icons only.
  QIcon Icon = QIcon::fromTheme(ThemeIcon);
  if (Icon.isNull()) Icon = QIcon::fromTheme(QString(ThemeIcon) + "-symbolic");
  auto* B = new QPushButton(Icon, Caption.trimmed(), Parent);
  B->setObjectName(Name);
  return B;
}

TBasicPage::TBasicPage(const QString& Name, const QString& Title, QWidget* Parent) : QWidget(Parent) {
  setObjectName(Name);
  auto* Outer = new QVBoxLayout(this);
  auto* Caption = new QLabel(Title, this);
  Caption->setObjectName("lblTitle");
  QFont F = Caption->font();
  F.setBold(true);
  F.setPointSizeF(F.pointSizeF() * 1.3);
  Caption->setFont(F);
  Outer->addWidget(Caption);
  FBody = new QVBoxLayout;
  Outer->addLayout(FBody, 1);
  auto* Buttons = new QHBoxLayout;
  FBack = MakeButton("qmBack", "Back", "go-previous", this);
  FContinue = MakeButton("qmContinue", "Continue", "go-next", this);
  FContinue->setLayoutDirection(Qt::RightToLeft);  // the arrow after the text
  Buttons->addWidget(FBack);
  Buttons->addStretch(1);
  Buttons->addWidget(FContinue);
  Outer->addLayout(Buttons);
  connect(FBack, &QPushButton::clicked, this, [this] {
    if (OnBack) OnBack();
  });
  connect(FContinue, &QPushButton::clicked, this, [this] {
    if (OnContinue) OnContinue();
  });
}

QGroupBox* TBasicPage::Group(const QString& Caption) {
  if (!FGroup) {
    FGroup = new QGroupBox(Caption.trimmed(), this);
    FGroup->setObjectName("GroupBox1");
    FBody->insertWidget(0, FGroup, 1);
  }
  return FGroup;
}

QGroupBox* TBasicPage::LowerGroup(const QString& Caption) {
  if (!FLower) {
    FLower = new QGroupBox(Caption.trimmed(), this);
    FLower->setObjectName("GroupBox2");
    FBody->addWidget(FLower);
  }
  return FLower;
}

}  // namespace kw::morrowcap
