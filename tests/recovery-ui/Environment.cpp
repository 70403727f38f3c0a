#include <gtest/gtest.h>

#include <QApplication>

#include <cstdlib>
#include <memory>

namespace {
// One application for every test, on Qt's offscreen platform: no display is needed.
class UiEnvironment : public ::testing::Environment {
public:
  void SetUp() override {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    App = std::make_unique<QApplication>(Argc, Argv);
  }
  void TearDown() override { App.reset(); }

private:
  int Argc = 1;
  char Name[16] = "test_recovery";
  char* Argv[2] = {Name, nullptr};
  std::unique_ptr<QApplication> App;
};
::testing::Environment* const kEnvironment = ::testing::AddGlobalTestEnvironment(new UiEnvironment);
}  // namespace
