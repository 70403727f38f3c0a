// One QApplication for a whole widget test program, on Qt's offscreen platform unless another is asked for.
// A test program's Environment.cpp registers it once: KW_QT_TEST_ENVIRONMENT("test_name").
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace kwtest {

template <const char* Name>
class QtEnvironment : public ::testing::Environment {
public:
  void SetUp() override {
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char name[64];
    std::snprintf(name, sizeof name, "%s", Name);
    static char* argv[] = {name, nullptr};
    FApp = std::make_unique<QApplication>(argc, argv);
  }
  void TearDown() override { FApp.reset(); }

private:
  std::unique_ptr<QApplication> FApp;
};

}  // namespace kwtest

#define KW_QT_TEST_ENVIRONMENT(NAME)                                   \
  namespace {                                                          \
  constexpr char kQtTestProgram[] = NAME;                              \
  const auto* const kQtEnvironment =                                   \
      ::testing::AddGlobalTestEnvironment(new ::kwtest::QtEnvironment<kQtTestProgram>); \
  }
