// Where undo files go and come from: a local folder or an FTP address. The backup page of the writing
// tools stores every change at once; the undo tool's placement page starts from the stored choice.
#pragma once

#include <QLineEdit>
#include <QRadioButton>

#include <string>

#include "parttools/UfrBasicPage.h"

namespace kw::morrowcap {

// The FTP password of the undo files' place, kept in the user's secret store (never in the library's ini;
// a password an older ini still holds is moved there). False when it could not be stored.
std::string LoadFtpPassword();
[[nodiscard]] bool StoreFtpPassword(const std::string& Password);

class TUfrBackupLocation : public TBasicPage {
  Q_OBJECT
 public:
  // StoreChanges: the page writes every change of its controls into the stored settings.
  TUfrBackupLocation(const QString& Name, const QString& Title, const QString& GroupCaption, bool StoreChanges,
                     QWidget* Parent = nullptr);

  // Fills the page from the stored settings (type, folder, FTP address, user and password).
  void LoadBackupInfo();

  QRadioButton* RadioButton1 = nullptr;  // local folder
  QRadioButton* RadioButton2 = nullptr;  // FTP
  QLineEdit* EditLocalFileName = nullptr;
  QLineEdit* EditRemoteFileName = nullptr;
  QPushButton* qmBrowseForFile = nullptr;
  QPushButton* qmBrowseForFtp = nullptr;
  std::string oFtpUserName;
  std::string oFtpUserPassword;

 private:
  void UpdateEnabled();
  void BrowseFolder();
  void FtpProperties();
  bool FStore;
};

}  // namespace kw::morrowcap
