// A module that refuses every table, counting the finalize calls it gets and the handle they carry, and
// keeping the application title the host handed it.
#include <string>

#include "contract/KWModulesCommon.h"

namespace {
int FinalizeCount = 0;
kw::HWND LastFinalized = nullptr;
std::string LastTitle;
}  // namespace

extern "C" __attribute__((visibility("default"))) bool PluginInitialize(int32_t, kw::HWND, kw::HWND, const kw::TRect&,
                                                                        kw::PPluginEntriesTable Entries) {
  LastTitle = Entries && Entries->ApplicationTitle ? Entries->ApplicationTitle : "";
  return false;
}

extern "C" __attribute__((visibility("default"))) void PluginFinalize(kw::HWND ContainerHandle) {
  ++FinalizeCount;
  LastFinalized = ContainerHandle;
}

extern "C" __attribute__((visibility("default"))) int StubFinalizeCount() { return FinalizeCount; }
extern "C" __attribute__((visibility("default"))) kw::HWND StubLastFinalized() { return LastFinalized; }
extern "C" __attribute__((visibility("default"))) const char* StubLastTitle() { return LastTitle.c_str(); }
