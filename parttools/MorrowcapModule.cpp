// The two exports of the tools module.
#include "parttools/UfmMain.h"

extern "C" __attribute__((visibility("default"))) bool PluginInitialize(int32_t UserData, kw::HWND MainFormHandle,
                                                                        kw::HWND ContainerHandle,
                                                                        const kw::TRect& Rect,
                                                                        kw::PPluginEntriesTable Entries) {
  try {
    if (!Entries || Entries->EntriesVersion != kw::ENTRIES_VERSION) return false;
    kw::morrowcap::RegisterMorrowcapMain();
    return kw::BaseFormClass()->PluginInitialize(UserData, MainFormHandle, ContainerHandle, Rect, Entries);
  } catch (...) {
    return false;
  }
}

extern "C" __attribute__((visibility("default"))) void PluginFinalize(kw::HWND ContainerHandle) {
  try {
    kw::BaseFormClass()->PluginFinalize(ContainerHandle);
  } catch (...) {
  }
}

static_assert(std::is_same_v<decltype(&PluginInitialize), kw::TPluginInitialize>);
static_assert(std::is_same_v<decltype(&PluginFinalize), kw::TPluginFinalize>);
