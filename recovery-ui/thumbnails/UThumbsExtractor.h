// Thumbnails of found pictures: the picture-scaling helpers, the cache of the most recently used
// thumbnails, and the background thread that reads found files through their data streams, decodes them
// (libjpeg at the smallest scale that covers the box, libtiff and Qt's readers on bounded inputs) and hands
// the finished pictures to the GUI thread.
#pragma once

#include <QImage>
#include <QObject>
#include <QRect>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>

#include "engine/foundation/KWStreams64.h"

namespace kw::drisket {

// ---- Picture helpers -----------------------------------------------------------------------------------
// The decoder a file name's extension selects.
enum class TPictureKind { None, Jpeg, Tiff, QtReader };

// Pictures larger than this many pixels (after the JPEG scale) are not decoded: no preview.
inline constexpr int64_t THUMB_MAX_PIXELS = 64LL * 1024 * 1024;
// Non-JPEG pictures are read into memory whole; larger files give no preview.
inline constexpr int64_t THUMB_MAX_INPUT = 64LL * 1024 * 1024;

QRect FitThumbnailRect(int SrcW, int SrcH, int MaxW, int MaxH, bool Stretch, bool Center);
void PrepareThumbnailBitmap(QImage& Bitmap, int W, int H, const QColor& Color);
void StretchDrawGraphic(const QImage& Graphic, QImage& Bitmap, const QRect& Rect, bool Halftone);
TPictureKind GraphicClassByFileName(const std::u16string& Name);
// Decodes the picture of Stream by Name's extension; JPEG pictures at the smallest 1/1..1/8 scale that
// still covers MaxW x MaxH (0 = full size). Width and Height receive the picture's own size. Cancel, when
// given, is polled while reading and decoding.
[[nodiscard]] bool LoadPictureByFileName(const std::u16string& Name, TStream64& Stream, QImage& Picture, bool& Known, int& Width,
                           int& Height, int MaxW = 0, int MaxH = 0, const std::atomic<bool>* Cancel = nullptr);
[[nodiscard]] bool MakeThumbnail(const std::u16string& Name, TStream64& Stream, QImage* Bitmap, bool& Known, int& Height,
                   int& Width, bool Halftone, bool Stretch, const QColor& Color, bool Center, int MaxH, int MaxW,
                   const std::atomic<bool>* Cancel = nullptr);

// ---- The cache ---------------------------------------------------------------------------------------
// Keys are the found items' addresses (pointer wide).
class TThumbnailsCache {
public:
  TThumbnailsCache() = default;
  void Add(uintptr_t Key, const QImage& Bitmap);
  // The cached picture (still owned by the cache), which becomes the most recently used; nullptr when absent.
  bool Get(uintptr_t Key, const QImage*& Bitmap);
  void Clear();
  int Capacity() const { return FCapacity; }
  void SetCapacity(int N);
  int Count() const { return static_cast<int>(FRecency.size()); }

private:
  struct TThumbNode {
    uintptr_t Key;
    QImage Bitmap;
  };
  void RemoveOldest();
  std::list<TThumbNode> FRecency;  // head = most recently used
  std::unordered_map<uintptr_t, std::list<TThumbNode>::iterator> FTree;
  int FCapacity = 100;
};

// ---- The extractor thread -------------------------------------------------------------------------------
struct TThumbnailInfo {
  void* Item = nullptr;
  int ItemIndex = -1;
  int Width = -1;
  int Height = -1;
  bool Done = false;
  bool KnownFormat = false;
  std::unique_ptr<QImage> Bitmap;
  std::unique_ptr<TStream64> Stream;
  std::u16string FileName;
};

class TThumbsExtractor : public QObject {
  Q_OBJECT

public:
  using TThumbnailEvent = std::function<void(TThumbsExtractor* Sender, TThumbnailInfo& Info)>;

  // Starts the thread (below normal priority) at once.
  explicit TThumbsExtractor(QObject* Parent = nullptr);
  ~TThumbsExtractor() override;

  // False when Item is already pending (the caller keeps Stream); else the request owns Stream.
  bool Request(void* Item, int ItemIndex, std::unique_ptr<TStream64>& Stream, const std::u16string& FileName);
  void ClearRequests();
  void SetThumbSize(int W, int H);
  // Drops every request, interrupts the picture being made and ends the thread; undelivered results are freed.
  void Stop();

  int ThumbWidth() const;
  int ThumbHeight() const;
  // The nice value the thread runs at (above the process's own: below normal priority); -100 before it ran.
  int ThreadNice() const { return FThreadNice.load(); }
  int PendingCount() const;
  bool IsPending(void* Item) const;

  TThumbnailEvent OnThumbnail;

private:
  void Execute();
  void Deliver();
  void FreeResults();

  mutable std::recursive_mutex FLock;
  std::condition_variable_any FEvent;
  bool FSignalled = false;
  std::deque<std::unique_ptr<TThumbnailInfo>> FRequests;
  std::deque<std::unique_ptr<TThumbnailInfo>> FResults;
  std::set<void*> FPending;
  int FWidth = 124;
  int FHeight = 124;
  std::atomic<bool> FTerminated{false};
  // Set while the picture being made is no longer wanted (stop, clear, new size).
  std::atomic<bool> FCancelCurrent{false};
  std::atomic<bool> FDeliveryPosted{false};
  // When the thread last handed a batch to the GUI thread (the thread's own).
  std::chrono::steady_clock::time_point FLastPost;
  std::atomic<int> FThreadNice{-100};
  std::thread FThread;
};

}  // namespace kw::drisket
