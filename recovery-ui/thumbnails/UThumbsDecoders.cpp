// The picture decoders and scaling helpers of the thumbnails. Found files are outside input: every
// decoder gets bounded memory and a bounded input, and a damaged picture ends as "not decoded", never as
// a crash or a hang.
#include <QBuffer>
#include <QImageReader>
#include <QPainter>

#include <algorithm>
#include <csetjmp>
#include <memory>
#include <cstdio>
#include <cstring>
#include <vector>

#include <jpeglib.h>
#include <jerror.h>
#include <tiffio.h>

#include "recovery-ui/thumbnails/UThumbsExtractor.h"

namespace kw::drisket {

QRect FitThumbnailRect(int SrcW, int SrcH, int MaxW, int MaxH, bool Stretch, bool Center) {
  QRect R(0, 0, 0, 0);
  if (SrcW < 1 || SrcH < 1) return R;
  int Right, Bottom;
  if (SrcW > MaxW || SrcH > MaxH || Stretch) {
    Right = static_cast<int>(int64_t(MaxH) * SrcW / SrcH);
    if (Right > MaxW) {
      Right = MaxW;
      Bottom = static_cast<int>(int64_t(MaxW) * SrcH / SrcW);
    } else {
      Bottom = MaxH;
    }
  } else {
    Right = SrcW;
    Bottom = SrcH;
  }
  int Left = 0, Top = 0;
  if (Center) {
    Left = (MaxW - Right) / 2;
    Top = (MaxH - Bottom) / 2;
    Right += Left;
    Bottom += Top;
  }
  if (Right <= 1) Right = 2;
  if (Bottom <= 1) Bottom = 2;
  // QRect keeps an inclusive right edge: the rectangle spans Left..Right-1.
  return QRect(QPoint(Left, Top), QPoint(Right - 1, Bottom - 1));
}

void PrepareThumbnailBitmap(QImage& Bitmap, int W, int H, const QColor& Color) {
  Bitmap = QImage(std::max(W, 1), std::max(H, 1), QImage::Format_ARGB32_Premultiplied);
  Bitmap.fill(Color.isValid() ? Color : QColor(Qt::transparent));
}

void StretchDrawGraphic(const QImage& Graphic, QImage& Bitmap, const QRect& Rect, bool Halftone) {
  QPainter P(&Bitmap);
  P.setRenderHint(QPainter::SmoothPixmapTransform, Halftone);
  if (Halftone && (Graphic.width() > Rect.width() * 2 || Graphic.height() > Rect.height() * 2)) {
    // Averages over every source pixel, as a halftone stretch does; the painter alone only interpolates.
    // Up to twice the box the painter's interpolation is enough, and it costs a third of the averaging.
    P.drawImage(Rect, Graphic.scaled(Rect.size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
  } else {
    P.drawImage(Rect, Graphic);
  }
}

TPictureKind GraphicClassByFileName(const std::u16string& Name) {
  const QString N = QString::fromStdU16String(Name);
  const qsizetype Dot = N.lastIndexOf('.');
  if (Dot < 0) return TPictureKind::None;
  const QString Ext = N.mid(Dot + 1).toLower();
  if (Ext == "jpg" || Ext == "jpeg" || Ext == "jpe" || Ext == "jfif") return TPictureKind::Jpeg;
  if (Ext == "tif" || Ext == "tiff" || Ext == "fax") return TPictureKind::Tiff;
  // The rest of the registered picture formats that Qt reads here; the others (wmf, emf, eps, pcx, psd,
  // sgi, pcd, ...) have no decoder and show the file's icon.
  static const char* const QtFormats[][2] = {{"bmp", "bmp"}, {"dib", "bmp"}, {"rle", "bmp"}, {"ico", "ico"},
                                             {"gif", "gif"}, {"png", "png"}, {"ppm", "ppm"}, {"pgm", "pgm"},
                                             {"pbm", "pbm"}, {"tga", "tga"}, {"icb", "tga"}, {"vst", "tga"},
                                             {"vda", "tga"}, {"win", "tga"}};
  const auto Supported = QImageReader::supportedImageFormats();
  for (const auto& F : QtFormats)
    if (Ext == F[0]) return Supported.contains(QByteArray(F[1])) ? TPictureKind::QtReader : TPictureKind::None;
  return TPictureKind::None;
}

namespace {

constexpr int INPUT_BUFFER = 65536;
// The smallest input buffer: a small file is read whole in one request.
constexpr int MIN_INPUT_BUFFER = 4096;
// Decoder memory, beyond which libjpeg gives up (it has no backing store).
constexpr long JPEG_MAX_MEMORY = 384L * 1024 * 1024;

struct TJpegSource {
  jpeg_source_mgr Pub;
  TStream64* Stream;
  const std::atomic<bool>* Cancel;
  std::unique_ptr<JOCTET[]> Buffer;
  int BufferSize;
  bool Ended;
};

struct TJpegError {
  jpeg_error_mgr Pub;
  std::jmp_buf Jump;
};

const JOCTET EOI_MARKER[2] = {0xFF, JPEG_EOI};

void SrcInit(j_decompress_ptr) {}
boolean SrcFill(j_decompress_ptr C) {
  auto* S = reinterpret_cast<TJpegSource*>(C->src);
  if (S->Cancel && S->Cancel->load()) ERREXIT(C, JERR_INPUT_EOF);
  Int64 Got = S->Ended ? 0 : S->Stream->Read64(S->Buffer.get(), S->BufferSize);
  if (Got <= 0) {
    // A truncated file: an end marker, as the library's own file source does (with its warning).
    S->Ended = true;
    WARNMS(C, JWRN_JPEG_EOF);
    S->Pub.next_input_byte = EOI_MARKER;
    S->Pub.bytes_in_buffer = 2;
    return TRUE;
  }
  S->Pub.next_input_byte = S->Buffer.get();
  S->Pub.bytes_in_buffer = static_cast<size_t>(Got);
  return TRUE;
}
void SrcSkip(j_decompress_ptr C, long N) {
  auto* S = reinterpret_cast<TJpegSource*>(C->src);
  while (N > 0) {
    if (N <= long(S->Pub.bytes_in_buffer)) {
      S->Pub.next_input_byte += N;
      S->Pub.bytes_in_buffer -= size_t(N);
      return;
    }
    N -= long(S->Pub.bytes_in_buffer);
    SrcFill(C);
  }
}
void SrcTerm(j_decompress_ptr) {}

void ErrExit(j_common_ptr C) { std::longjmp(reinterpret_cast<TJpegError*>(C->err)->Jump, 1); }
void ErrMessage(j_common_ptr) {}

struct TJpegState {
  jpeg_decompress_struct Info;
  TJpegError Err;
  TJpegSource Src;
  QImage Out;
  std::vector<JSAMPLE> Row;
  int Width = 0, Height = 0;
  int RowsDone = 0;
  bool Started = false;
  bool Cmyk = false;
};

// Returns 1 with a whole picture, 2 with a partly decoded one, 0 without a picture. Only plain data lives
// across the jump: the state is on the heap and every decision after the jump reads it.
int DecodeJpeg(TJpegState& St, int MaxW, int MaxH) {
  jpeg_decompress_struct& C = St.Info;
  if (setjmp(St.Err.Jump)) return St.Started && St.RowsDone > 0 && St.Out.width() > 1 && St.Out.height() > 1 ? 2 : 0;
  jpeg_read_header(&C, TRUE);
  St.Width = int(C.image_width);
  St.Height = int(C.image_height);
  if (St.Width < 1 || St.Height < 1) return 0;
  C.mem->max_memory_to_use = JPEG_MAX_MEMORY;
  C.dct_method = JDCT_IFAST;
  C.do_fancy_upsampling = FALSE;
  // The smallest of 1/1, 1/2, 1/4, 1/8 whose picture still covers the box.
  unsigned Denom = 1;
  if (MaxW > 0 && MaxH > 0) {
    auto Scaled = [&](unsigned D, int S) { return int((int64_t(S) + D - 1) / D); };
    while ((Scaled(Denom, St.Width) > MaxW || Scaled(Denom, St.Height) > MaxH) && Denom < 8) Denom *= 2;
    // Fitting inside the box, it may be smaller than the thumbnail: one step back up.
    if (Denom > 1 && Scaled(Denom, St.Width) <= MaxW && Scaled(Denom, St.Height) <= MaxH) Denom /= 2;
  }
  C.scale_num = 1;
  C.scale_denom = Denom;
  St.Cmyk = C.jpeg_color_space == JCS_CMYK || C.jpeg_color_space == JCS_YCCK;
  C.out_color_space = St.Cmyk ? JCS_CMYK : JCS_EXT_BGRX;
  jpeg_calc_output_dimensions(&C);
  if (int64_t(C.output_width) * C.output_height > THUMB_MAX_PIXELS) return 0;
  jpeg_start_decompress(&C);
  St.Out = QImage(int(C.output_width), int(C.output_height), QImage::Format_RGB32);
  if (St.Out.isNull()) return 0;
  St.Row.resize(size_t(C.output_width) * 4);
  St.Started = true;
  while (C.output_scanline < C.output_height) {
    if (St.Src.Cancel && St.Src.Cancel->load()) return 0;
    const int Y = int(C.output_scanline);
    JSAMPROW Rows[1] = {St.Cmyk ? St.Row.data() : reinterpret_cast<JSAMPROW>(St.Out.scanLine(Y))};
    if (jpeg_read_scanlines(&C, Rows, 1) != 1) break;
    if (St.Cmyk) {
      // Adobe writes CMYK inverted; the product of the inks is the colour.
      auto* Line = reinterpret_cast<QRgb*>(St.Out.scanLine(Y));
      for (JDIMENSION X = 0; X < C.output_width; ++X) {
        const JSAMPLE* P = &St.Row[X * 4];
        Line[X] = qRgb(P[0] * P[3] / 255, P[1] * P[3] / 255, P[2] * P[3] / 255);
      }
    }
    St.RowsDone = Y + 1;
  }
  jpeg_finish_decompress(&C);
  return 1;
}

bool LoadJpeg(TStream64& Stream, QImage& Picture, int& Width, int& Height, int MaxW, int MaxH,
              const std::atomic<bool>* Cancel) {
  auto St = std::make_unique<TJpegState>();
  St->Info.err = jpeg_std_error(&St->Err.Pub);
  St->Err.Pub.error_exit = ErrExit;
  St->Err.Pub.output_message = ErrMessage;
  // A small file whole, a large one in pieces; left uninitialised, the decoder only reads what was read.
  const Int64 Size = Stream.GetSize() - Stream.GetPosition();
  St->Src.BufferSize = Size < 0 ? INPUT_BUFFER : int(std::clamp<Int64>(Size + 2, MIN_INPUT_BUFFER, INPUT_BUFFER));
  St->Src.Buffer.reset(new JOCTET[size_t(St->Src.BufferSize)]);
  St->Src.Stream = &Stream;
  St->Src.Cancel = Cancel;
  St->Src.Ended = false;
  if (setjmp(St->Err.Jump)) {
    jpeg_destroy_decompress(&St->Info);
    return false;
  }
  jpeg_create_decompress(&St->Info);
  St->Src.Pub.init_source = SrcInit;
  St->Src.Pub.fill_input_buffer = SrcFill;
  St->Src.Pub.skip_input_data = SrcSkip;
  St->Src.Pub.resync_to_restart = jpeg_resync_to_restart;
  St->Src.Pub.term_source = SrcTerm;
  St->Src.Pub.bytes_in_buffer = 0;
  St->Src.Pub.next_input_byte = nullptr;
  St->Info.src = &St->Src.Pub;
  const int R = DecodeJpeg(*St, MaxW, MaxH);
  jpeg_destroy_decompress(&St->Info);
  Width = St->Width;
  Height = St->Height;
  if (R == 0) return false;
  // A picture cut short: the rows it does not hold are grey.
  for (int Y = St->RowsDone; Y < St->Out.height(); ++Y)
    std::fill_n(reinterpret_cast<QRgb*>(St->Out.scanLine(Y)), St->Out.width(), qRgb(128, 128, 128));
  Picture = std::move(St->Out);
  return true;
}

// The file's bytes, at most THUMB_MAX_INPUT of them; false when the file is larger or unreadable.
bool ReadWhole(TStream64& Stream, QByteArray& Bytes, const std::atomic<bool>* Cancel) {
  const Int64 Size = Stream.GetSize();
  if (Size <= 0 || Size > THUMB_MAX_INPUT) return false;
  Bytes.resize(qsizetype(Size));
  Int64 At = 0;
  while (At < Size) {
    if (Cancel && Cancel->load()) return false;
    const Int64 Got = Stream.Read64(Bytes.data() + At, std::min<Int64>(INPUT_BUFFER, Size - At));
    if (Got <= 0) break;
    At += Got;
  }
  Bytes.resize(qsizetype(At));
  return At > 0;
}

struct TTiffMemory {
  const QByteArray* Bytes;
  toff_t Pos;
};
tmsize_t TiffRead(thandle_t H, void* Buf, tmsize_t N) {
  auto* M = static_cast<TTiffMemory*>(H);
  const toff_t Size = toff_t(M->Bytes->size());
  if (M->Pos >= Size || N <= 0) return 0;
  const tmsize_t K = tmsize_t(std::min<toff_t>(toff_t(N), Size - M->Pos));
  std::memcpy(Buf, M->Bytes->constData() + M->Pos, size_t(K));
  M->Pos += toff_t(K);
  return K;
}
tmsize_t TiffWrite(thandle_t, void*, tmsize_t) { return 0; }
toff_t TiffSeek(thandle_t H, toff_t Off, int Whence) {
  auto* M = static_cast<TTiffMemory*>(H);
  const int64_t Base = Whence == SEEK_SET ? 0 : Whence == SEEK_CUR ? int64_t(M->Pos) : int64_t(M->Bytes->size());
  const int64_t To = Base + int64_t(Off);
  if (To < 0) return toff_t(-1);
  M->Pos = toff_t(To);
  return M->Pos;
}
int TiffClose(thandle_t) { return 0; }
toff_t TiffSize(thandle_t H) { return toff_t(static_cast<TTiffMemory*>(H)->Bytes->size()); }
int TiffMap(thandle_t, void**, toff_t*) { return 0; }
void TiffUnmap(thandle_t, void*, toff_t) {}
int TiffQuiet(TIFF*, void*, const char*, const char*, va_list) { return 1; }

bool LoadTiff(TStream64& Stream, QImage& Picture, int& Width, int& Height, const std::atomic<bool>* Cancel) {
  QByteArray Bytes;
  if (!ReadWhole(Stream, Bytes, Cancel)) return false;
  TTiffMemory M{&Bytes, 0};
  TIFFOpenOptions* Opts = TIFFOpenOptionsAlloc();
  TIFFOpenOptionsSetMaxSingleMemAlloc(Opts, THUMB_MAX_PIXELS * 4);
  TIFFOpenOptionsSetErrorHandlerExtR(Opts, TiffQuiet, nullptr);
  TIFFOpenOptionsSetWarningHandlerExtR(Opts, TiffQuiet, nullptr);
  TIFF* T = TIFFClientOpenExt("found", "rm", &M, TiffRead, TiffWrite, TiffSeek, TiffClose, TiffSize, TiffMap,
                              TiffUnmap, Opts);
  TIFFOpenOptionsFree(Opts);
  if (!T) return false;
  uint32_t W = 0, H = 0;
  bool Ok = TIFFGetField(T, TIFFTAG_IMAGEWIDTH, &W) == 1 && TIFFGetField(T, TIFFTAG_IMAGELENGTH, &H) == 1 && W > 0 &&
            H > 0 && int64_t(W) * H <= THUMB_MAX_PIXELS;
  if (Ok) {
    Width = int(W);
    Height = int(H);
    std::vector<uint32_t> Raster(size_t(W) * H, 0);
    Ok = TIFFReadRGBAImageOriented(T, W, H, Raster.data(), ORIENTATION_TOPLEFT, 0) == 1;
    if (Ok) {
      Picture = QImage(int(W), int(H), QImage::Format_ARGB32);
      for (uint32_t Y = 0; Y < H; ++Y) {
        auto* Line = reinterpret_cast<QRgb*>(Picture.scanLine(int(Y)));
        for (uint32_t X = 0; X < W; ++X) {
          const uint32_t P = Raster[size_t(Y) * W + X];
          Line[X] = qRgba(int(TIFFGetR(P)), int(TIFFGetG(P)), int(TIFFGetB(P)), int(TIFFGetA(P)));
        }
      }
    }
  }
  TIFFClose(T);
  return Ok;
}

bool LoadWithQt(TStream64& Stream, QImage& Picture, int& Width, int& Height, const std::atomic<bool>* Cancel) {
  QByteArray Bytes;
  if (!ReadWhole(Stream, Bytes, Cancel)) return false;
  QBuffer Buf(&Bytes);
  Buf.open(QIODevice::ReadOnly);
  QImageReader Reader(&Buf);
  const QSize S = Reader.size();
  if (S.isValid() && int64_t(S.width()) * S.height() > THUMB_MAX_PIXELS) return false;
  Reader.setAllocationLimit(int(THUMB_MAX_PIXELS * 4 / (1024 * 1024)));
  if (!Reader.read(&Picture) || Picture.isNull()) return false;
  Width = Picture.width();
  Height = Picture.height();
  return true;
}

}  // namespace

bool LoadPictureByFileName(const std::u16string& Name, TStream64& Stream, QImage& Picture, bool& Known, int& Width,
                           int& Height, int MaxW, int MaxH, const std::atomic<bool>* Cancel) {
  const TPictureKind Kind = GraphicClassByFileName(Name);
  Known = Kind != TPictureKind::None;
  Width = Height = -1;
  switch (Kind) {
    case TPictureKind::Jpeg: return LoadJpeg(Stream, Picture, Width, Height, MaxW, MaxH, Cancel);
    case TPictureKind::Tiff: return LoadTiff(Stream, Picture, Width, Height, Cancel);
    case TPictureKind::QtReader: return LoadWithQt(Stream, Picture, Width, Height, Cancel);
    case TPictureKind::None: break;
  }
  return false;
}

bool MakeThumbnail(const std::u16string& Name, TStream64& Stream, QImage* Bitmap, bool& Known, int& Height,
                   int& Width, bool Halftone, bool Stretch, const QColor& Color, bool Center, int MaxH, int MaxW,
                   const std::atomic<bool>* Cancel) {
  Known = false;
  if (!Bitmap) return false;
  // The decoders read in large pieces of their own: the stream is read directly.
  QImage Picture;
  if (!LoadPictureByFileName(Name, Stream, Picture, Known, Width, Height, MaxW, MaxH, Cancel)) return false;
  const QRect R = FitThumbnailRect(Width, Height, MaxW, MaxH, Stretch, Center);
  if (Center)
    PrepareThumbnailBitmap(*Bitmap, MaxW, MaxH, Color);
  else
    PrepareThumbnailBitmap(*Bitmap, R.right() + 1, R.bottom() + 1, Color);
  StretchDrawGraphic(Picture, *Bitmap, R, Halftone);
  return true;
}

}  // namespace kw::drisket
