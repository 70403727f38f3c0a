#include "recovery-ui/UdmCommon.h"

#include <QCoreApplication>
#include <QIcon>
#include <QLocale>
#include <QPainter>
#include <QTreeWidgetItem>

#include <vector>

namespace kw {

namespace {

// The button faces: framed gradients of our own, a shade apart per face.
QImage FaceStrip(int Faces, int W, int H) {
  QImage Strip(W * Faces, H, QImage::Format_ARGB32);
  Strip.fill(Qt::transparent);
  QPainter P(&Strip);
  for (int k = 0; k < Faces; ++k) {
    const QRect R(k * W, 0, W, H);
    QLinearGradient G(R.topLeft(), R.bottomLeft());
    const int Shade = 40 * (k % 5);
    G.setColorAt(0, QColor(96 + Shade / 2, 140 + Shade / 3, 200));
    G.setColorAt(1, QColor(40 + Shade / 2, 80 + Shade / 3, 150));
    P.fillRect(R, G);
    P.setPen(QColor(30, 60, 110));
    P.drawRect(R.adjusted(0, 0, -1, -1));
  }
  return Strip;
}

// The progress bar's faces: a light groove (the background) and the filled part, as the host's bar draws
// them, so that an empty bar never looks full.
QImage ProgressFaces(int W, int H) {
  QImage Strip(W * 2, H, QImage::Format_ARGB32);
  Strip.fill(Qt::transparent);
  QPainter P(&Strip);
  P.setRenderHint(QPainter::Antialiasing);
  const QColor Faces[2][3] = {{QColor(0xf4, 0xf6, 0xf9), QColor(0xdf, 0xe5, 0xee), QColor(0x8a, 0xa3, 0xc6)},
                              {QColor(0x7f, 0xd0, 0x8a), QColor(0x2f, 0x9a, 0x48), QColor(0x1f, 0x6b, 0x30)}};
  for (int k = 0; k < 2; ++k) {
    const QRectF R(k * W + 0.5, 0.5, W - 1, H - 1);
    QLinearGradient G(R.topLeft(), R.bottomLeft());
    G.setColorAt(0, Faces[k][0]);
    G.setColorAt(1, Faces[k][1]);
    P.setBrush(G);
    P.setPen(Faces[k][2]);
    P.drawRoundedRect(R, 3, 3);
  }
  return Strip;
}

// Pictures come from the desktop's icon theme (freedesktop names); Adwaita when the platform names none.
QImage ThemeImage(const char* Name, int Size) {
  UseDesktopIconTheme();
  return QIcon::fromTheme(Name).pixmap(Size, Size).toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

// Tone 0 as the theme draws it, 1 lit (hot), 2 grey and faded (disabled).
QImage Toned(QImage Picture, int Tone) {
  Picture = Picture.convertToFormat(QImage::Format_ARGB32);
  for (int y = 0; y < Picture.height(); ++y) {
    QRgb* Line = reinterpret_cast<QRgb*>(Picture.scanLine(y));
    for (int x = 0; x < Picture.width(); ++x) {
      const QRgb C = Line[x];
      const int A = qAlpha(C);
      if (Tone == 1) {
        auto Lit = [](int V) { return V + (255 - V) / 4; };
        Line[x] = qRgba(Lit(qRed(C)), Lit(qGreen(C)), Lit(qBlue(C)), A);
      } else if (Tone == 2) {
        const int G = 128 + qGray(C) / 3;
        Line[x] = qRgba(G, G, G, A * 3 / 5);
      }
    }
  }
  return Picture;
}

// The theme's picture of Name, Size pixels, centred on a clear W x H image.
QImage Centred(const char* Name, int Size, int W, int H) {
  QImage G(W, H, QImage::Format_ARGB32_Premultiplied);
  G.fill(Qt::transparent);
  QPainter P(&G);
  P.drawImage((W - Size) / 2, (H - Size) / 2, ThemeImage(Name, Size));
  return G;
}

TCustomImageList* Glyphs(QObject* Owner, const char* Name, int W, int H, const std::vector<const char*>& Icons,
                         int Size, int Tone) {
  auto* L = new TCustomImageList(W, H, Owner);
  L->setObjectName(Name);
  for (const char* Icon : Icons) L->Add(Toned(Centred(Icon, Size, W, H), Tone));
  return L;
}

// The glyphs of the big page buttons: recover, save, open, refresh, properties, cancel, continue, show
// files, back, full scan.
const std::vector<const char*> ButtonIcons = {"system-search", "document-save", "folder-open", "view-refresh",
                                              "document-properties", "process-stop", "media-playback-start",
                                              "folder", "go-previous", "zoom-in"};
// The tool-bar glyphs: find, save, select all, sort, properties, preview, refresh.
const std::vector<const char*> ToolBarIcons = {"edit-find", "document-save", "edit-select-all", "view-sort-ascending",
                                               "document-properties", "image-x-generic", "view-refresh"};

// A device or volume picture: the theme's device, with a small badge of what kind it is.
struct TDevicePicture {
  const char* Base;
  const char* Badge;
};
const TDevicePicture DevicePictures[11] = {
    {"drive-harddisk", nullptr},                // hard disk
    {"media-optical", nullptr},                 // disk image
    {"drive-removable-media", nullptr},         // removable
    {"document-open-recent", nullptr},          // saved session
    {"folder", nullptr},                        // volume
    {"folder", "system-users"},                 // volume of a user group
    {"drive-harddisk", "dialog-question"},      // lost volume
    {"document-open-recent", "edit-find"},      // session of a file search
    {"drive-harddisk", "edit-copy"},            // disk copy
    {"folder", "edit-copy"},                    // volume of a disk copy
    {"folder", "media-optical"},                // volume of a disk image
};

// Variant 0 plain, 1 selected (lit for the selection's colour), 2 on a dialog's background, 3 the
// partition layout's smaller picture.
QImage DeviceImage(const TDevicePicture& D, int Variant, int W, int H) {
  const int Size = Variant == 3 ? 32 : 40;
  QImage G(W, H, QImage::Format_ARGB32_Premultiplied);
  G.fill(Qt::transparent);
  QPainter P(&G);
  const int X = (W - Size) / 2, Y = (H - Size) / 2;
  P.drawImage(X, Y, Toned(ThemeImage(D.Base, Size), Variant == 1 ? 1 : 0));
  if (D.Badge) {
    const int B = Size / 2;
    P.drawImage(X + Size - B + 2, Y + Size - B + 2, ThemeImage(D.Badge, B));
  }
  return G;
}

TCustomImageList* DeviceList(QObject* Owner, int W, int H) {
  auto* L = new TCustomImageList(W, H, Owner);
  L->setObjectName("HddImageList");
  for (int Variant = 0; Variant < 4; ++Variant)
    for (const TDevicePicture& D : DevicePictures) L->Add(DeviceImage(D, Variant, W, H));
  return L;
}

// The drop-down arrow of the tool-bar's split buttons: a small dark triangle.
TCustomImageList* DropDownArrow(QObject* Owner) {
  auto* L = new TCustomImageList(5, 5, Owner);
  L->setObjectName("DropDownImageList");
  QImage G(5, 5, QImage::Format_ARGB32_Premultiplied);
  G.fill(Qt::transparent);
  QPainter P(&G);
  P.setPen(Qt::NoPen);
  P.setBrush(QColor(40, 40, 40));
  P.drawPolygon(QPolygon({QPoint(0, 1), QPoint(5, 1), QPoint(2, 4)}));
  P.end();
  L->Add(G);
  return L;
}

// Faces of their own when given, else the shaded button faces.
TqmButtonStyle* Style(QObject* Owner, const char* Name, int Faces, int W, int H, int CX, int CY,
                      const QImage& Graphics = QImage()) {
  auto* S = new TqmButtonStyle(Owner);
  S->setObjectName(Name);
  S->SetPixelsPerInch(96);
  S->BeginLoading();
  S->SetFacesCount(Faces);
  S->SetGraphics(Graphics.isNull() ? FaceStrip(Faces, W, H) : Graphics);
  S->Center().SetX(CX);
  S->Center().SetY(CY);
  S->ClientRect().SetLeft(0);
  S->ClientRect().SetRight(W);
  S->ClientRect().SetTop(0);
  S->ClientRect().SetBottom(H);
  return S;
}

void SetFonts(TqmButtonStyle* S, const QColor& Color, bool Bold) {
  TFont F;
  F.Font.setFamily("MS Shell Dlg 2");
  F.Font.setPixelSize(11);  // size 8 at 96 pixels per inch
  F.Font.setBold(Bold);
  F.Color = Color;
  S->SetFontNormal(F);
  S->SetFontHot(F);
  S->SetFontPressed(F);
  S->SetFontPressedHot(F);
  TFont D = F;
  D.Color = Qt::gray;
  S->SetFontDisabled(D);
  S->SetFontDisabledBk(Qt::white);
}

void SetImages(TqmButtonStyle* S, TCustomImageList* Normal, TCustomImageList* Hot, TCustomImageList* Disabled) {
  S->SetImages(Normal);
  S->SetHotImages(Hot);
  S->SetPressedImages(Normal);
  S->SetDisabledImages(Disabled);
}

TdmCommon* gCommon = nullptr;

}  // namespace

TdmCommon::TdmCommon(QObject* Owner) : QObject(Owner) {
  setObjectName("dmCommon");
  ButtonsImages = Glyphs(this, "ButtonsImages", 30, 27, ButtonIcons, 24, 0);
  ButtonsImagesHot = Glyphs(this, "ButtonsImagesHot", 30, 27, ButtonIcons, 24, 1);
  ButtonsImagesDisabled = Glyphs(this, "ButtonsImagesDisabled", 30, 27, ButtonIcons, 24, 2);
  ilFilesToolBarNormal = Glyphs(this, "ilFilesToolBarNormal", 24, 18, ToolBarIcons, 16, 0);
  ilFilesToolBarHot = Glyphs(this, "ilFilesToolBarHot", 24, 18, ToolBarIcons, 16, 1);
  ilFilesToolBarDisabled = Glyphs(this, "ilFilesToolBarDisabled", 24, 18, ToolBarIcons, 16, 2);
  DropDownImageList = DropDownArrow(this);
  HddImageList = DeviceList(this, 47, 46);

  ButtonStyle = Style(this, "ButtonStyle", 7, 28, 28, 14, 16);
  SetFonts(ButtonStyle, Qt::white, false);
  SetImages(ButtonStyle, ButtonsImages, ButtonsImagesHot, ButtonsImagesDisabled);
  ButtonsBoldStyle = Style(this, "ButtonsBoldStyle", 7, 28, 28, 14, 16);
  SetFonts(ButtonsBoldStyle, Qt::white, true);
  SetImages(ButtonsBoldStyle, ButtonsImages, ButtonsImagesHot, ButtonsImagesDisabled);
  ProgressBarStyle = Style(this, "ProgressBarStyle", 2, 8, 23, 4, 4, ProgressFaces(8, 23));
  SetFonts(ProgressBarStyle, Qt::black, false);
  PageControlPageArea = Style(this, "PageControlPageArea", 1, 9, 9, 4, 4);
  PageControlInactiveTab = Style(this, "PageControlInactiveTab", 3, 13, 19, 6, 17);
  PageControlActiveTab = Style(this, "PageControlActiveTab", 1, 13, 22, 6, 21);
  PageControlScroll = Style(this, "PageControlScroll", 5, 23, 23, 11, 11);
  MinorButtonsStyle = Style(this, "MinorButtonsStyle", 5, 22, 22, 11, 11);
  SetImages(MinorButtonsStyle, ilFilesToolBarNormal, ilFilesToolBarHot, ilFilesToolBarDisabled);
  MinorButtonStyleDropDown = Style(this, "MinorButtonStyleDropDown", 5, 18, 22, 9, 11);
  SetImages(MinorButtonStyleDropDown, ilFilesToolBarNormal, ilFilesToolBarHot, ilFilesToolBarDisabled);
  MinorButtonStyleDropDownArrow = Style(this, "MinorButtonStyleDropDownArrow", 5, 8, 22, 4, 11);
  SetImages(MinorButtonStyleDropDownArrow, DropDownImageList, DropDownImageList, DropDownImageList);
  for (TqmButtonStyle* S : {PageControlPageArea, PageControlInactiveTab, PageControlActiveTab, PageControlScroll,
                            MinorButtonsStyle, MinorButtonStyleDropDown, MinorButtonStyleDropDownArrow})
    SetFonts(S, Qt::black, false);
  for (TqmButtonStyle* S : {ButtonStyle, ButtonsBoldStyle, ProgressBarStyle, PageControlPageArea,
                            PageControlInactiveTab, PageControlActiveTab, PageControlScroll, MinorButtonsStyle,
                            MinorButtonStyleDropDown, MinorButtonStyleDropDownArrow}) {
    S->SetFontShadowColor(QColor());  // no caption shadow
    S->Loaded();
  }
}

TdmCommon::~TdmCommon() {
  if (gCommon == this) gCommon = nullptr;
}

TdmCommon* dmCommon() {
  if (!gCommon) gCommon = new TdmCommon(QCoreApplication::instance());
  return gCommon;
}

void FreeDmCommon() { delete gCommon; }

void PrepareInspectorCategory(QTreeWidgetItem* Category) {
  if (!Category) return;
  Category->setData(0, Qt::UserRole + 1, false);  // sorting off
  for (int i = 0; i < Category->childCount(); ++i) {
    QTreeWidgetItem* Child = Category->child(i);
    Child->setFlags(Child->flags() & ~Qt::ItemIsEditable);
    if (Child->data(1, Qt::CheckStateRole).isValid()) Child->setFlags(Child->flags() & ~Qt::ItemIsUserCheckable);
  }
}

QTreeWidgetItem* AddInspectorString(QTreeWidgetItem* Parent, const QString& Name, const QString& Text) {
  auto* Item = new QTreeWidgetItem(Parent, QStringList{Name, Text});
  Item->setFlags(Item->flags() & ~Qt::ItemIsEditable);
  return Item;
}

}  // namespace kw
