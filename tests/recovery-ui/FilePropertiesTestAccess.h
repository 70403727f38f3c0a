// What a properties dialog was opened on, for the tests that open it through a page.
#pragma once

#include "recovery-ui/files/UfmFilePropertiesDlg.h"

namespace kw::drisket {

class TFilePropertiesDlgTestAccess {
public:
  static TStaticLeaf* Item(const TfmFilePropertiesDlg& Dialog) { return Dialog.FItem; }
  static const TPropertiesSource& Source(const TfmFilePropertiesDlg& Dialog) { return Dialog.FSource; }
};

}  // namespace kw::drisket
