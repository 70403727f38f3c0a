// The one shared module of the recovery pages: button styles, image lists, and the property-grid helpers
// several pages use (their texts are KWDisplayTexts').
#pragma once

#include <QObject>
#include <QString>

#include <cstdint>
#include <map>
#include <string>

#include "controls/KWGraphics.h"
#include "controls/QMSpeedButton.h"

class QTreeWidgetItem;

namespace kw {

// Glyphs of the start button in ButtonsImages.
inline constexpr int BTN_IMAGES_SCAN = 0;
inline constexpr int BTN_IMAGES_CONTINUE = 6;
// Pictures of HddImageList.
inline constexpr int DISK_IMG_HDD = 0;
inline constexpr int DISK_IMG_DISKIMAGE = 1;
inline constexpr int DISK_IMG_REMOVABLE = 2;
inline constexpr int DISK_IMG_SESSION = 3;
inline constexpr int DISK_IMG_LOGICAL = 4;
inline constexpr int DISK_IMG_USER = 5;
inline constexpr int DISK_IMG_LOST = 6;
inline constexpr int DISK_IMG_SESSION_FR = 7;
inline constexpr int DISK_IMG_DISKCOPY = 8;
inline constexpr int DISK_IMG_DISKCPY_LOGICAL = 9;
inline constexpr int DISK_IMG_DISKIMG_LOGICAL = 10;
// Variants of a picture: selected in a focused list, on a dialog's background (selected in an unfocused
// list), in the partition layout.
inline constexpr int DISK_IMG_SELECTED_OFFSET = 11;
inline constexpr int DISK_IMG_DLG_BK_OFFSET = 22;
inline constexpr int DISK_IMG_PRT_LAYOUT_OFFSET = 33;

class TdmCommon : public QObject {
  Q_OBJECT

public:
  explicit TdmCommon(QObject* Owner = nullptr);
  ~TdmCommon() override;

  // The components, by their names.
  TqmButtonStyle* ButtonStyle;
  TqmButtonStyle* ButtonsBoldStyle;
  TqmButtonStyle* ProgressBarStyle;
  TCustomImageList* HddImageList;
  TqmButtonStyle* PageControlPageArea;
  TqmButtonStyle* PageControlInactiveTab;
  TqmButtonStyle* PageControlActiveTab;
  TqmButtonStyle* PageControlScroll;
  TqmButtonStyle* MinorButtonsStyle;
  TqmButtonStyle* MinorButtonStyleDropDown;
  TqmButtonStyle* MinorButtonStyleDropDownArrow;
  TCustomImageList* DropDownImageList;
  TCustomImageList* ButtonsImages;
  TCustomImageList* ButtonsImagesHot;
  TCustomImageList* ButtonsImagesDisabled;
  TCustomImageList* ilFilesToolBarNormal;
  TCustomImageList* ilFilesToolBarHot;
  TCustomImageList* ilFilesToolBarDisabled;
};

// The module's one instance, made by the main form's initialisation (or at the first use) and owned by
// the application.
TdmCommon* dmCommon();
// Frees it (the module is unloaded).
void FreeDmCommon();

// The property grid's rows (a tree of two columns: name, value). A category's children are not
// sorted, none may be edited, and a Boolean row stays read-only too.
void PrepareInspectorCategory(QTreeWidgetItem* Category);
// A fixed text row under Parent; the row owns its text.
QTreeWidgetItem* AddInspectorString(QTreeWidgetItem* Parent, const QString& Name, const QString& Text);

}  // namespace kw
