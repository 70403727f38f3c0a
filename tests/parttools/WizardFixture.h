// What the tools module's form tests share: the library's profile folder, recorded message boxes and the
// wizard made the way the host makes it.
#pragma once

#include <gtest/gtest.h>

#include <QPushButton>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "parttools/BootTemplates.h"
#include "parttools/RecoveryLibrary.h"
#include "parttools/UfmMain.h"
#include "tests/common/Files.h"
#include "tests/common/FixtureLock.h"

namespace kwtest_parttools {

namespace fs = std::filesystem;
using namespace kw::morrowcap;

// The library's ini and templates beside the test program: locked against the other test processes that
// use the folder, and put back as they were however the test ends.
class TProfileFolder {
 public:
  TProfileFolder()
      : FLock(fs::path(KW_FIXTURE_DIR) / "pa-profile"), FFolder(TemplateFolder()), FIni(FFolder / "Tessivar.ini"),
        FTemplate(FFolder / kTemplateFileName), FHadFolder(fs::exists(FFolder)), FHadIni(fs::exists(FIni)),
        FHadTemplate(fs::exists(FTemplate)) {
    if (FHadIni) FOldIni = kwtest::ReadTextFile(FIni);
    if (FHadTemplate) FOldTemplate = kwtest::ReadFile(FTemplate);
    fs::create_directories(FFolder);
  }
  ~TProfileFolder() {
    std::error_code ec;
    if (FHadIni) kwtest::WriteFile(FIni, FOldIni);
    else fs::remove(FIni, ec);
    if (FHadTemplate) kwtest::WriteFile(FTemplate, FOldTemplate);
    else fs::remove(FTemplate, ec);
    for (const auto& F : Extra) fs::remove(F, ec);
    if (!FHadFolder) fs::remove_all(FFolder.parent_path(), ec);
  }
  void WriteIni(const std::string& Text) { kwtest::WriteFile(FIni, Text); }
  std::vector<fs::path> Extra;
  const fs::path& Folder() const { return FFolder; }

 private:
  kwtest::FixtureLock FLock;
  fs::path FFolder, FIni, FTemplate;
  bool FHadFolder, FHadIni, FHadTemplate;
  std::string FOldIni;
  std::vector<uint8_t> FOldTemplate;
};

// Message boxes are recorded and answered instead of shown.
struct TMessages {
  TMessages() {
    MessageBoxHook() = [this](QWidget*, const QString& Caption, const QString& Text, QMessageBox::Icon,
                              QMessageBox::StandardButtons) {
      Seen.push_back((Caption + "|" + Text).toStdString());
      return Answer;
    };
  }
  ~TMessages() { MessageBoxHook() = nullptr; }
  std::vector<std::string> Seen;
  QMessageBox::StandardButton Answer = QMessageBox::Ok;
  std::string Last() const { return Seen.empty() ? std::string() : Seen.back(); }
};

template <class T = QPushButton>
T* Child(QWidget* Page, const char* Name) {
  T* W = Page->findChild<T*>(Name);
  EXPECT_NE(W, nullptr) << Name << " on " << Page->objectName().toStdString();
  return W;
}

inline void Click(QWidget* Page, const char* Name) {
  QPushButton* B = Child(Page, Name);
  ASSERT_TRUE(B);
  ASSERT_TRUE(B->isEnabled()) << Name << " on " << Page->objectName().toStdString();
  B->click();
}

inline std::unique_ptr<TfmMain> MakeMain() {
  kw::g_ReportRecoveryLibraryFailure = [](const std::string& Text) { ADD_FAILURE() << Text; };
  auto M = std::make_unique<TfmMain>();
  M->resize(350, 510);
  M->show();
  return M;
}

}  // namespace kwtest_parttools
