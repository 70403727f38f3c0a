/*
 * Paints buttons from a picture that holds up to eight equal faces, and tells the registered links
 * when a setting changes. DrawButton has SelectFace choose the face, font and image list and
 * CalcButtonLayout place glyph and caption, composes the result in an off-screen buffer and copies
 * it to the caller's painter. The face offsets depend on FFacesInColumn, which must match how
 * FGraphics is laid out at that moment. While FLoading is set the setters store their values
 * without notifying; Loaded then rearranges the picture and sends one notice for them.
 */
#include "controls/QMSpeedButton.h"

#include <QApplication>
#include <QGuiApplication>
#include <QPainter>
#include <QScreen>
#include <QStyle>
#include <QStyleOptionButton>
#include <algorithm>

namespace kw {

void TCenterPoint::SetCenterPoint(int index, int value) {
  if (FValues[index] == value) return;
  FValues[index] = value;
  Change();
}

// Both values are in place before the single Change, so a listener never sees half of the new
// point.
void TCenterPoint::AssignTo(TCenterPoint& dest) const {
  dest.FValues[0] = FValues[0];
  dest.FValues[1] = FValues[1];
  dest.Change();
}

void TClientRectangle::SetClientRectangle(int index, int value) {
  if (FValues[index] == value) return;
  FValues[index] = value;
  Change();
}

void TClientRectangle::AssignTo(TClientRectangle& dest) const {
  for (int i = 0; i < 4; ++i) dest.FValues[i] = FValues[i];
  dest.Change();
}

namespace {

// SetGraphics keeps pictures with alpha as ARGB32 and others as RGB32, so the format itself tells
// which way of drawing applies.
bool Is32(const QImage& img) { return img.format() == QImage::Format_ARGB32; }

}  // namespace

TqmButtonStyle::TqmButtonStyle(QObject* owner) : QObject(owner), FPixelsPerInch(ScreenPixelsPerInch()) {
  // Edits to the centre and the client rectangle go through ImageListChange, which stays silent
  // while loading.
  FCenter.OnChange = [this] { ImageListChange(); };
  FClientRect.OnChange = [this] { ImageListChange(); };
}

TqmButtonStyle::~TqmButtonStyle() {
  // The links belong to the controls and may outlive the style, so their sender is cleared rather
  // than left pointing at a dead object.
  while (!FLinks.empty()) {
    FLinks.back()->SetSender(nullptr);
    FLinks.pop_back();
  }
  for (auto& c : FImageLinks) QObject::disconnect(c);
}

int TqmButtonStyle::ScreenPixelsPerInch() const {
  const QScreen* s = QGuiApplication::primaryScreen();
  return s ? static_cast<int>(s->logicalDotsPerInch()) : 96;
}

void TqmButtonStyle::RegisterChanges(TqmButtonStyleChangeLink* link) {
  if (!link) return;
  link->SetSender(this);
  FLinks.push_back(link);
}

void TqmButtonStyle::UnRegisterChanges(TqmButtonStyleChangeLink* link) {
  auto it = std::find(FLinks.begin(), FLinks.end(), link);
  if (it == FLinks.end()) return;
  link->SetSender(nullptr);
  FLinks.erase(it);
}

void TqmButtonStyle::DoChanged() {
  // A handler may unregister its link: walk a copy.
  const auto links = FLinks;
  // The lookup skips a link that an earlier handler in this round has removed, since that link may
  // no longer exist.
  for (auto* l : links)
    if (std::find(FLinks.begin(), FLinks.end(), l) != FLinks.end()) l->Change();
}

void TqmButtonStyle::ImageListChange() {
  if (!FLoading) DoChanged();
}

void TqmButtonStyle::SetFont(int index, const TFont& v) {
  FFonts[index] = v;
  if (!FLoading) DoChanged();
}

void TqmButtonStyle::SetFontDisabledBk(const QColor& v) {
  FFontDisabledBk = v;
  if (!FLoading) DoChanged();
}

void TqmButtonStyle::SetImageList(int index, TCustomImageList* v) {
  // The old connection goes first; otherwise the style would keep reacting to a list it no longer
  // uses, and setting the same list twice would notify twice.
  QObject::disconnect(FImageLinks[index]);
  FImages[index] = v;  // QPointer: a freed list reads as nil
  if (v) FImageLinks[index] = connect(v, &TCustomImageList::Changed, this, [this] { ImageListChange(); });
  if (!FLoading) DoChanged();
}

void TqmButtonStyle::SetFacesCount(int v) {
  // Keeping the count within 1 to 8 also keeps the divisions by FFacesCount away from zero.
  if (v < 1 || v > 8 || v == FFacesCount) return;
  FFacesCount = v;
  UpdateStateSizes();
  if (!FLoading) DoChanged();
}

void TqmButtonStyle::SetFontShadowColor(const QColor& v) {
  if (v == FFontShadowColor) return;
  FFontShadowColor = v;
  if (!FLoading) DoChanged();
}

void TqmButtonStyle::SetFontShadowOffset(int v) {
  if (v == FFontShadowOffset) return;
  FFontShadowOffset = v;
  if (!FLoading) DoChanged();
}

void TqmButtonStyle::SetShiftWhenDown(bool v) {
  if (v == FShiftWhenDown) return;
  FShiftWhenDown = v;
  if (!FLoading) DoChanged();
}

void TqmButtonStyle::SetGraphics(const QImage& value) {
  if (value.hasAlphaChannel())
    FGraphics = value.convertToFormat(QImage::Format_ARGB32);
  else
    FGraphics = value.convertToFormat(QImage::Format_RGB32);
  // A new picture is taken as a row of faces side by side until Loaded stacks them. Both formats
  // above use 32 bits a pixel, which the QRgb pointer arithmetic below depends on.
  FFacesInColumn = false;
  UpdateStateSizes();
  UpdateMask();
  if (!FLoading) DoChanged();
}

void TqmButtonStyle::SetTransparentColor(const QColor& v) {
  FTransparentColor = v;
  if (!FLoading) DoChanged();
  UpdateMask();
}

// A picture with alpha carries its own transparency, so the colour mask is built only for one
// without it.
void TqmButtonStyle::UpdateMask() {
  FMask = QImage();
  if (!IsNoneColor(FTransparentColor) && !Is32(FGraphics) && !FGraphics.isNull())
    FMask = FGraphics.createMaskFromColor(FTransparentColor.rgb(), Qt::MaskOutColor);
}

// Works out the size of one face and, outside loading, resets the centre and client rectangle
// along each dimension that changed. A 100 x 20 row of 5 new faces gives 20 x 20 faces, centre
// (10, 10) and a client rectangle from 0 to 20 both ways. While loading, a centre or rectangle
// already set is left alone.
void TqmButtonStyle::UpdateStateSizes() {
  int w, h;
  if (!FFacesInColumn) {
    w = FGraphics.width() / FFacesCount;
    h = FGraphics.height();
  } else {
    w = FGraphics.width();
    h = FGraphics.height() / FFacesCount;
  }
  if (!FLoading) {
    // Reset before storing: the setters' notifications must not see a half-updated size.
    if (w != FFaceWidth) {
      FCenter.SetX(w / 2);
      FClientRect.SetLeft(0);
      FClientRect.SetRight(w);
    }
    if (h != FFaceHeight) {
      FCenter.SetY(h / 2);
      FClientRect.SetTop(0);
      FClientRect.SetBottom(h);
    }
    DoChanged();
  }
  FFaceWidth = w;
  FFaceHeight = h;
}

// Ends loading. It reads the picture as a row, so this must run while the faces still lie side by
// side.
void TqmButtonStyle::Loaded() {
  FFaceWidth = FGraphics.width() / FFacesCount;
  FFaceHeight = FGraphics.height();
  const int screen = ScreenPixelsPerInch();
  // A 12-pixel font stored for 96 dots per inch becomes 12 * 144 / 96 = 18 pixels on a 144-dot
  // screen.
  if (screen != FPixelsPerInch && FScaleFonts && FPixelsPerInch > 0) {
    for (auto& f : FFonts) {
      // Pixel heights follow the screen; point sizes are resolution-independent in Qt already.
      if (f.Font.pixelSize() > 0) f.Font.setPixelSize(f.Font.pixelSize() * screen / FPixelsPerInch);
    }
  }
  // Stacks the faces: a 100 x 20 row of 5 becomes a 20 x 100 column in which face 2 starts at row
  // 40, the offset SelectFace works out once FFacesInColumn is set. An empty picture has no face
  // width and is skipped.
  if (!FFacesInColumn && FFaceWidth > 0) {
    const int n = FGraphics.width() / FFaceWidth;
    QImage col(FFaceWidth, FFaceHeight * n, FGraphics.format());
    for (int k = 0; k < n; ++k)
      for (int y = 0; y < FFaceHeight; ++y) {
        const QRgb* src = reinterpret_cast<const QRgb*>(FGraphics.constScanLine(y)) + k * FFaceWidth;
        std::copy(src, src + FFaceWidth, reinterpret_cast<QRgb*>(col.scanLine(k * FFaceHeight + y)));
      }
    FGraphics = col;
    FFacesInColumn = true;
    UpdateMask();
  }
  FLoading = false;
  DoChanged();
}

// Picks what one button state is drawn with. The returned font is a reference into FFonts, so it
// lives only as long as the style.
const TFont& TqmButtonStyle::SelectFace(TButtonFace Face, QPoint& FaceOffset, TCustomImageList*& ImageList,
                                        QPoint& Shift) const {
  FaceOffset = QPoint(0, 0);
  Shift = QPoint(0, 0);
  // Moves the offset to face n only if the picture has it; otherwise the offset stays on face 0.
  // With 3 faces, a disabled button shows the normal face with the disabled font.
  auto at = [&](int n) {
    if (FFacesCount <= n) return false;
    FaceOffset = FFacesInColumn ? QPoint(0, n * FFaceHeight) : QPoint(n * FFaceWidth, 0);
    return true;
  };
  const TFont* font = &FFonts[0];
  ImageList = nullptr;
  switch (Face) {
    case bfNormal:
      ImageList = Images();
      break;
    case bfHot:
      font = &FFonts[1];
      at(1);
      ImageList = HotImages();
      break;
    case bfPressed:
      font = &FFonts[2];
      at(2);
      ImageList = PressedImages();
      if (FShiftWhenDown) Shift = QPoint(1, 1);
      break;
    case bfPressedHot:
      font = &FFonts[3];
      // A picture without a pressed-hot face uses the pressed one, and the normal one if that is
      // lacking too.
      if (!at(3)) at(2);
      ImageList = PressedImages();
      if (!ImageList) ImageList = HotImages();
      if (FShiftWhenDown) Shift = QPoint(1, 1);
      break;
    case bfDisabled:
      font = &FFonts[4];
      at(4);
      ImageList = DisabledImages();
      break;
    case bfFocused:
      at(5);
      ImageList = Images();
      break;
    case bfFocusedHot:
      at(6);
      ImageList = HotImages();
      break;
    case bfDefault:
      at(7);
      ImageList = Images();
      break;
  }
  // A state without a list of its own borrows the normal one, which may itself be null; callers
  // must check.
  if (!ImageList) ImageList = Images();
  return *font;
}

// Places glyph and caption along the layout's main axis and centres them on the other. A Margin or
// Spacing of -1 asks for a computed value. The results are in the coordinates of Client, moved by
// Offset.
void TqmButtonStyle::CalcButtonLayout(const QFont& font, const QRect& Client, int TextFlags, QRect& TextBounds,
                                      QPoint& GlyphPos, int Spacing, int Margin, TButtonLayout Layout, int ImageIndex,
                                      TCustomImageList* ImageList, const QString& Caption,
                                      const QPoint& Offset) const {
  if (TextFlags & TextFlagRightToLeft) {
    if (Layout == blGlyphLeft)
      Layout = blGlyphRight;
    else if (Layout == blGlyphRight)
      Layout = blGlyphLeft;
  }
  const QPoint ClientSize(Client.width(), Client.height());
  QPoint GlyphSize(0, 0);
  // A glyph counts only with both a list and an index of 0 or more; otherwise its size is zero and
  // the caption is placed alone.
  if (ImageList && ImageIndex >= 0) GlyphSize = QPoint(ImageList->Width(), ImageList->Height());
  QPoint TextSize(0, 0);
  TextBounds = QRect();
  if (!Caption.isEmpty()) {
    const QFontMetrics fm(font);
    const int align = Qt::AlignLeft | Qt::AlignTop;
    const int wrap = TextFlags & (Qt::TextWordWrap | Qt::TextWrapAnywhere);
    // The mnemonic flag matches DrawCaption, so an ampersand marking a shortcut is not measured as
    // text. Only wrapped captions are held to the client width.
    QRect r = fm.boundingRect(QRect(0, 0, wrap ? ClientSize.x() : 0, 0), align | wrap | Qt::TextShowMnemonic, Caption);
    TextBounds = QRect(0, 0, r.width(), r.height());
    TextSize = QPoint(r.width(), r.height());
  }
  QPoint TextPos;
  const bool horiz = Layout == blGlyphLeft || Layout == blGlyphRight;
  if (horiz) {
    GlyphPos.setY((ClientSize.y() - GlyphSize.y() + 1) / 2);
    TextPos.setY((ClientSize.y() - TextSize.y() + 1) / 2);
  } else {
    GlyphPos.setX((ClientSize.x() - GlyphSize.x() + 1) / 2);
    TextPos.setX((ClientSize.x() - TextSize.x() + 1) / 2);
  }
  // With one part missing there is no gap to keep, and clearing Spacing also removes a -1. A
  // caption of 40 in a width of 100 with Margin -1 then starts at (100 - 40 + 1) / 2 = 30.
  if (TextSize.x() == 0 || GlyphSize.x() == 0) Spacing = 0;
  const int cs = horiz ? ClientSize.x() : ClientSize.y();
  const int gs = horiz ? GlyphSize.x() : GlyphSize.y();
  const int ts = horiz ? TextSize.x() : TextSize.y();
  // Both automatic: the free room is split in three. For a width of 100, a glyph of 16 and a
  // caption of 40, that is 44 / 3 = 14, so the glyph starts at 14 and the caption at 44.
  if (Margin == -1 && Spacing == -1) {
    Margin = (cs - gs - ts) / 3;
    Spacing = Margin;
  } else if (Margin == -1) {
    // Only the margin is automatic: the pair is centred. With the same sizes and a spacing of 4,
    // the glyph starts at 41 / 2 = 20 and the caption at 40.
    Margin = (cs - (gs + Spacing + ts) + 1) / 2;
  } else if (Spacing == -1) {
    // Only the spacing is automatic: the caption is centred in the room beside the glyph. With a
    // margin of 10 the spacing is (74 - 40) / 2 = 17.
    Spacing = ((cs - (Margin + gs)) - ts) / 2;
  }
  switch (Layout) {
    case blGlyphLeft:
      GlyphPos.setX(Margin);
      TextPos.setX(GlyphPos.x() + GlyphSize.x() + Spacing);
      break;
    case blGlyphRight:
      GlyphPos.setX(ClientSize.x() - Margin - GlyphSize.x());
      TextPos.setX(GlyphPos.x() - Spacing - TextSize.x());
      break;
    case blGlyphTop:
      GlyphPos.setY(Margin);
      TextPos.setY(GlyphPos.y() + GlyphSize.y() + Spacing);
      break;
    case blGlyphBottom:
      GlyphPos.setY(ClientSize.y() - Margin - GlyphSize.y());
      TextPos.setY(GlyphPos.y() - Spacing - TextSize.y());
      break;
  }
  GlyphPos += Client.topLeft() + Offset;
  TextBounds.translate(TextPos + Client.topLeft() + Offset);
}

void TqmButtonStyle::DrawCaption(QPainter& canvas, bool Disabled, int TextFlags, const QString& Caption,
                                 const QRect& TextRect, const QRect& ClipRect, const TFont& font) const {
  if (Caption.isEmpty()) return;
  canvas.save();
  // The two extra pixels at the right and bottom leave room for the copy drawn one pixel down and
  // right; the part of a shadow beyond them is cut off.
  canvas.setClipRect(ClipRect.intersected(TextRect.adjusted(0, 0, 2, 2)));
  canvas.setBrush(Qt::NoBrush);
  canvas.setFont(font.Font);
  const int flags = (TextFlags & (Qt::TextWordWrap | Qt::TextWrapAnywhere)) | Qt::AlignHCenter | Qt::AlignVCenter |
                    Qt::TextShowMnemonic;
  // The offset copy is drawn first so that the real caption lies over it. Together they give
  // disabled text an engraved look, in which the font shadow plays no part.
  if (Disabled) {
    canvas.setPen(FFontDisabledBk);
    canvas.drawText(TextRect.translated(1, 1), flags, Caption);
    canvas.setPen(FFonts[4].Color);
    canvas.drawText(TextRect, flags, Caption);
  } else {
    if (FFontShadowOffset != 0 && !IsNoneColor(FFontShadowColor)) {
      canvas.setPen(FFontShadowColor);
      canvas.drawText(TextRect.translated(FFontShadowOffset, FFontShadowOffset), flags, Caption);
    }
    canvas.setPen(font.Color);
    canvas.drawText(TextRect, flags, Caption);
  }
  canvas.restore();
}

void TqmButtonStyle::CopyBackgroundToImageBuffer(QImage& buffer, QPainter& DC, QWidget* Control,
                                                 const QRect& Rect) const {
  QPaintDevice* dev = DC.device();
  if (dev && dev->devType() == QInternal::Image) {
    // Painting into a picture: what lies under the button is readable.
    const QImage* src = static_cast<const QImage*>(dev);
    // Rect is in the painter's coordinates but the picture is read in its own: under a translation
    // of (30, 10), a Rect at (0, 0) reads from (30, 10).
    const QRect devRect = DC.deviceTransform().mapRect(QRectF(Rect)).toAlignedRect();
    const QImage under = src->copy(devRect).convertToFormat(buffer.format());
    QPainter p(&buffer);
    // Source mode replaces the cleared pixels together with their alpha, where the default mode
    // would blend.
    p.setCompositionMode(QPainter::CompositionMode_Source);
    p.drawImage(0, 0, under);
  } else if (Control && Control->parentWidget()) {
    // The negative offset brings the spot under the button to the buffer's corner: a control at
    // (30, 10) with Rect at (5, 0) renders its parent from (-35, -10). With no parent either, the
    // buffer stays cleared.
    WinControlPaintTo(Control->parentWidget(), buffer, -Control->x() - Rect.x(), -Control->y() - Rect.y());
  }
}

// Stretches one face to W x H in nine parts: the corners are copied, the edge bands repeat the
// column or row through the centre, and the middle takes the centre pixel's colour. For a 20-wide
// face with centre 10 on a width of 100, columns 0 to 9 and 90 to 99 are copied and those between
// repeat column 10.
void TqmButtonStyle::DrawFace(QImage& buffer, const QPoint& faceOffset, int W, int H, bool is32) const {
  const int fw = FFaceWidth, fh = FFaceHeight;
  const int w = std::min(fw, W), h = std::min(fh, H);
  // A target smaller than the face scales the centre down, so the two sides share what room there
  // is: at width 10, the face above gives 5 columns from its left end and 5 from its right.
  const int cx = fw ? FCenter.X() * w / fw : 0;
  const int cy = fh ? FCenter.Y() * h / fh : 0;
  const int L = cx, T = cy, R = w - cx, B = h - cy;
  const bool transparent = !is32 && !IsNoneColor(FTransparentColor);
  const QRgb tcol = FTransparentColor.rgb() | 0xFF000000u;
  // Source pixel of the face for target pixel (x, y): corners unscaled, bands repeat the stretch column
  // or row; false in the middle.
  auto source = [&](int x, int y, int& sx, int& sy) {
    if (x < L)
      sx = x;
    else if (x >= W - R)
      sx = fw - (W - x);
    else
      sx = L;  // top and bottom bands
    if (y < T)
      sy = y;
    else if (y >= H - B)
      sy = fh - (H - y);
    else
      sy = T;  // left and right bands
    return !(x >= L && x < W - R && y >= T && y < H - B);
  };
  const int gw = FGraphics.width(), gh = FGraphics.height();
  for (int y = 0; y < H; ++y) {
    QRgb* dst = reinterpret_cast<QRgb*>(buffer.scanLine(y));
    for (int x = 0; x < W; ++x) {
      int sx, sy;
      if (!source(x, y, sx, sy)) continue;  // middle: filled below
      sx += faceOffset.x();
      sy += faceOffset.y();
      // Reads beyond the picture are skipped, so an empty picture paints nothing.
      if (sx < 0 || sy < 0 || sx >= gw || sy >= gh) continue;
      const QRgb s = reinterpret_cast<const QRgb*>(FGraphics.constScanLine(sy))[sx];
      if (is32) {
        const int a = qAlpha(s);
        const QRgb d = dst[x];
        if (qAlpha(d) == 0) {  // nothing known under the button: keep the face's own alpha for the final blend
          dst[x] = s;
          continue;
        }
        // Moves the old channel towards the face's by a / 256: 200 over 100 at alpha 128 gives 100
        // + 50 = 150. The pixel beneath keeps its own alpha.
        auto ch = [a](int sc, int dc) { return (dc + ((a * (sc - dc)) >> 8)) & 0xFF; };
        dst[x] = qRgba(ch(qRed(s), qRed(d)), ch(qGreen(s), qGreen(d)), ch(qBlue(s), qBlue(d)), qAlpha(d));
      } else if (transparent) {
        if ((s | 0xFF000000u) != tcol) dst[x] = s | 0xFF000000u;
      } else {
        dst[x] = s | 0xFF000000u;
      }
    }
  }
  // The corners take up min(face, target) in each direction, so a middle is left only when the
  // target exceeds the face both ways. A 20 x 20 face centred at (10, 10) on 100 x 30 leaves 80 x
  // 10 to fill.
  if (W > fw && H > fh) {
    const QRect middle(L, T, W - R - L, H - B - T);
    const int px = FCenter.X() + faceOffset.x(), py = FCenter.Y() + faceOffset.y();
    if (px < 0 || py < 0 || px >= gw || py >= gh) return;
    const QRgb s = reinterpret_cast<const QRgb*>(FGraphics.constScanLine(py))[px];
    if (is32) {
      // SafeAlphaBlend_Color stores the colour unblended from 255 up, so a nearly opaque centre is
      // raised to that.
      const int a = qAlpha(s) >= 254 ? 255 : qAlpha(s);
      SafeAlphaBlend_Color(buffer, middle, QColor(qRed(s), qGreen(s), qBlue(s)), a);
      // Blending keeps the old alpha, so pixels that had none are still at zero here and now take
      // the colour and alpha outright.
      for (int y = middle.top(); y <= middle.bottom(); ++y) {  // as above where nothing lies under it
        QRgb* dst = reinterpret_cast<QRgb*>(buffer.scanLine(y));
        for (int x = middle.left(); x <= middle.right(); ++x)
          if (qAlpha(dst[x]) == 0) dst[x] = qRgba(qRed(s), qGreen(s), qBlue(s), a);
      }
    } else if (!transparent || (s | 0xFF000000u) != tcol) {
      for (int y = middle.top(); y <= middle.bottom(); ++y) {
        QRgb* dst = reinterpret_cast<QRgb*>(buffer.scanLine(y));
        std::fill(dst + middle.left(), dst + middle.right() + 1, s | 0xFF000000u);
      }
    }
  }
}

void TqmButtonStyle::DrawButton(QPainter& DC, QWidget* Control, int Spacing, int Margin, int ImageIndex,
                                TButtonLayout Layout, int TextFlags, const QString& Caption, TButtonFace Face,
                                const QRect& Rect) {
  if (Rect.width() <= 0 || Rect.height() <= 0) return;
  // With clipping on, a button wholly outside the clip region is skipped before the costly
  // composing starts.
  if (DC.hasClipping() && !DC.clipRegion().intersects(Rect)) return;
  const bool is32 = Is32(FGraphics);
  const int W = Rect.width(), H = Rect.height();
  // A paint nested in this one (a parent painted as background that holds another styled control)
  // takes a buffer of its own.
  QImage nested;
  QImage& buffer = FPaintDepth > 0 ? nested : FBuffer;
  // Must be matched by the decrement at the end. A return added between them would leave the depth
  // raised, and later paints would stop using the shared buffer.
  ++FPaintDepth;
  const QImage::Format fmt = is32 ? QImage::Format_ARGB32 : QImage::Format_RGB32;
  // The buffer grows but does not shrink: one of 200 x 40 asked for 100 x 60 becomes 200 x 60. It
  // can thus be larger than the button, which is why the final copy names its W x H part.
  if (buffer.isNull() || buffer.width() < W || buffer.height() < H || buffer.format() != fmt)
    buffer = QImage(std::max(W, buffer.width()), std::max(H, buffer.height()), fmt);
  // Clears what the last paint left; in an ARGB32 buffer, alpha 0 also tells DrawFace that nothing
  // is known beneath.
  buffer.fill(Qt::transparent);
  // Keeps the face's inner margins at the new size: a 20-wide face with a client range of 3 to 17
  // on a width of 100 gives a left of 3 and a width of 100 + 17 - 20 - 3 = 94, again 3 pixels
  // short of each side.
  const QRect content(FClientRect.Left(), FClientRect.Top(), W + FClientRect.Right() - FFaceWidth - FClientRect.Left(),
                      H + FClientRect.Bottom() - FFaceHeight - FClientRect.Top());
  QPoint faceOffset, shift;
  TCustomImageList* list = nullptr;
  const TFont& font = SelectFace(Face, faceOffset, list, shift);
  QRect textBounds;
  QPoint glyphPos;
  CalcButtonLayout(font.Font, content, TextFlags, textBounds, glyphPos, Spacing, Margin, Layout, ImageIndex, list,
                   Caption, shift);
  // Must come before the face is drawn, which blends with it or leaves it showing through. An
  // opaque face needs no background.
  if (is32 || !IsNoneColor(FTransparentColor)) CopyBackgroundToImageBuffer(buffer, DC, Control, Rect);
  // A centre outside the face means it cannot be stretched, so the widget style's own button panel
  // is drawn instead.
  if (FCenter.X() < 0 || FCenter.X() > FFaceWidth || FCenter.Y() < 0 || FCenter.Y() > FFaceHeight) {
    QPainter p(&buffer);
    QStyleOptionButton opt;
    opt.rect = QRect(0, 0, W, H);
    opt.state = QStyle::State_Enabled | QStyle::State_Raised;
    QStyle* st = Control ? Control->style() : nullptr;
    if (!st) st = QApplication::style();
    st->drawPrimitive(QStyle::PE_PanelButtonCommand, &opt, &p, Control);
  } else {
    DrawFace(buffer, faceOffset, W, H, is32);
  }
  {
    QPainter p(&buffer);
    // The glyph is drawn as enabled even for a disabled button; the list chosen by SelectFace is
    // what sets the state apart.
    if (list && ImageIndex >= 0) list->Draw(p, glyphPos.x(), glyphPos.y(), ImageIndex, true);
    DrawCaption(p, Face == bfDisabled, TextFlags, Caption, textBounds, content, font);
  }
  DC.drawImage(Rect.topLeft(), buffer, QRect(0, 0, W, H));
  --FPaintDepth;
}

// Blends part of Source onto Dest by the source's alpha, leaving Dest's alpha as it was. Other
// formats, or a start outside either picture, draw nothing; a part that runs over an edge is cut,
// so 20 columns from column 40 of a 50-wide source become 10.
void SafeAlphaBlend(const QImage& Source, QImage& Dest, const QRect& SourceRect, const QPoint& DestPoint) {
  if (!Is32(Source) || !Is32(Dest)) return;
  if (SourceRect.left() < 0 || SourceRect.top() < 0 || SourceRect.left() >= Source.width() ||
      SourceRect.top() >= Source.height() || SourceRect.width() < 0 || SourceRect.height() < 0)
    return;
  if (DestPoint.x() < 0 || DestPoint.y() < 0 || DestPoint.x() >= Dest.width() || DestPoint.y() >= Dest.height())
    return;
  const int w = std::min({SourceRect.width(), Source.width() - SourceRect.left(), Dest.width() - DestPoint.x()});
  const int h = std::min({SourceRect.height(), Source.height() - SourceRect.top(), Dest.height() - DestPoint.y()});
  for (int y = 0; y < h; ++y) {
    const QRgb* s = reinterpret_cast<const QRgb*>(Source.constScanLine(SourceRect.top() + y)) + SourceRect.left();
    QRgb* d = reinterpret_cast<QRgb*>(Dest.scanLine(DestPoint.y() + y)) + DestPoint.x();
    for (int x = 0; x < w; ++x) {
      const int a = qAlpha(s[x]);
      auto ch = [a](int sc, int dc) { return (dc + ((a * (sc - dc)) >> 8)) & 0xFF; };
      d[x] = qRgba(ch(qRed(s[x]), qRed(d[x])), ch(qGreen(s[x]), qGreen(d[x])), ch(qBlue(s[x]), qBlue(d[x])),
                   qAlpha(d[x]));
    }
  }
}

void SafeAlphaBlend_Color(QImage& Bitmap, const QRect& Rect, const QColor& Color, int Alpha) {
  // Takes RGB32 as well as ARGB32, unlike SafeAlphaBlend, because the alpha comes as a parameter
  // and not from pixels.
  if (Bitmap.depth() != 32) return;
  if (Rect.left() < 0 || Rect.top() < 0 || Rect.left() >= Bitmap.width() || Rect.top() >= Bitmap.height() ||
      Rect.width() < 0 || Rect.height() < 0)
    return;
  const int w = std::min(Rect.width(), Bitmap.width() - Rect.left());
  const int h = std::min(Rect.height(), Bitmap.height() - Rect.top());
  const int cr = Color.red(), cg = Color.green(), cb = Color.blue();
  for (int y = 0; y < h; ++y) {
    QRgb* d = reinterpret_cast<QRgb*>(Bitmap.scanLine(Rect.top() + y)) + Rect.left();
    for (int x = 0; x < w; ++x) {
      if (Alpha >= 255) {
        d[x] = qRgba(cr, cg, cb, qAlpha(d[x]));
        continue;
      }
      // Division rounds towards the old value, where the shift used elsewhere rounds down: 100
      // moved towards 0 at alpha 1 stays 100 here but would become 99 there.
      auto ch = [Alpha](int c, int v) { return v + (c - v) * Alpha / 256; };
      d[x] = qRgba(ch(cr, qRed(d[x])), ch(cg, qGreen(d[x])), ch(cb, qBlue(d[x])), qAlpha(d[x]));
    }
  }
}

void WinControlPaintTo(QWidget* Control, QImage& Target, int X, int Y) {
  if (!Control) return;
  // Child widgets are left out because the flags lack DrawChildren, so a button asking for its
  // parent's background is not painted again itself.
  Control->render(&Target, QPoint(X, Y), QRegion(0, 0, Control->width(), Control->height()),
                  QWidget::DrawWindowBackground);
}

}  // namespace kw
