// Thumbnails: the fitting rule, the cache's recency, the decoders on damaged pictures, the extractor thread's
// queue, sizes and stop, and thumbnails of found files on a real FAT volume against Qt's own from the original.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include <QBuffer>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QTest>

#include <sys/resource.h>

#include <chrono>
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "engine/files/KWFilesProcessing.h"
#include "recovery-ui/thumbnails/UThumbsExtractor.h"
#include "tests/common/QtWait.h"
#include "tests/common/Text.h"
#include "tests/partitions/PartitionsTestSupport.h"
#include "tests/recovery-ui/PictureVolume.h"

using namespace kw;
using namespace kw::drisket;

namespace {

std::vector<Byte> Bytes(const std::string& S) { return std::vector<Byte>(S.begin(), S.end()); }

// A picture of gradients encoded by Qt.
std::string QtJpeg(int W, int H, int Quality = 85) {
  QImage Img(W, H, QImage::Format_RGB32);
  for (int Y = 0; Y < H; ++Y)
    for (int X = 0; X < W; ++X) Img.setPixel(X, Y, qRgb(X * 255 / W, Y * 255 / H, (X ^ Y) & 255));
  QByteArray Out;
  QBuffer Buf(&Out);
  Buf.open(QIODevice::WriteOnly);
  Img.save(&Buf, "JPG", Quality);
  return Out.toStdString();
}

std::string MadeTiff() {
  static const std::string T = [] {
    const std::string Work = std::string(KW_FIXTURE_DIR) + "/thumbs-tiff-" + std::to_string(::getpid());
    std::filesystem::create_directories(Work);
    QImage Img(160, 120, QImage::Format_RGB32);
    for (int Y = 0; Y < 120; ++Y)
      for (int X = 0; X < 160; ++X) Img.setPixel(X, Y, qRgb(X, Y * 2, 200));
    Img.save(QString::fromStdString(Work + "/a.ppm"), "PPM");
    kwtest::Shell("ppm2tiff -c lzw " + kwtest::Quote(Work + "/a.ppm") + " " + kwtest::Quote(Work + "/a.tif"));
    const auto B = kwtest::ReadFile(Work + "/a.tif");
    std::filesystem::remove_all(Work);
    return std::string(B.begin(), B.end());
  }();
  return T;
}

struct TMade {
  bool Done = false, Known = false;
  int W = -1, H = -1;
  QImage Bitmap;
};

// Qt's thumbnail of a picture's bytes, as large as the box fits it.
QImage QtThumbnail(const QImage& Ref, int Box) {
  const QRect R = FitThumbnailRect(Ref.width(), Ref.height(), Box, Box, false, false);
  return Ref.scaled(R.size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation).convertToFormat(QImage::Format_RGB32);
}
// Mean difference per colour channel of two pictures of one size.
double MeanDifference(const QImage& A, const QImage& B) {
  const QImage X = A.convertToFormat(QImage::Format_RGB32), Y = B.convertToFormat(QImage::Format_RGB32);
  double Sum = 0;
  for (int Row = 0; Row < X.height(); ++Row)
    for (int Col = 0; Col < X.width(); ++Col) {
      const QRgb P = X.pixel(Col, Row), Q = Y.pixel(Col, Row);
      Sum += std::abs(qRed(P) - qRed(Q)) + std::abs(qGreen(P) - qGreen(Q)) + std::abs(qBlue(P) - qBlue(Q));
    }
  return Sum / (3.0 * X.width() * X.height());
}

TMade Make(const std::string& Name, const std::string& Data, int Box = 124) {
  TMemoryStream S(Bytes(Data));
  TMade M;
  M.Done = MakeThumbnail(std::u16string(Name.begin(), Name.end()), S, &M.Bitmap, M.Known, M.H, M.W, true, false,
                         QColor(), false, Box, Box);
  return M;
}

}  // namespace

TEST(Thumbnails, FitRectangleKeepsAspectAndNeverEnlarges) {
  struct {
    int SrcW, SrcH, Max;
    bool Stretch, Center;
    int W, H, Left, Top;
  } const Cases[] = {
      {4000, 3000, 126, false, false, 126, 94, 0, 0}, {3000, 4000, 126, false, false, 94, 126, 0, 0},
      {50, 20, 126, false, false, 50, 20, 0, 0},      {1, 1, 126, false, false, 2, 2, 0, 0},
      {50, 20, 100, true, false, 100, 40, 0, 0},      {4000, 3000, 126, false, true, 126, 94, 0, 16},
      {0, 10, 126, false, false, 0, 0, 0, 0},
  };
  for (const auto& C : Cases) {
    const QRect R = FitThumbnailRect(C.SrcW, C.SrcH, C.Max, C.Max, C.Stretch, C.Center);
    SCOPED_TRACE(std::to_string(C.SrcW) + "x" + std::to_string(C.SrcH));
    if (C.W == 0) {
      EXPECT_TRUE(R.isNull() || R.width() == 0 || R == QRect(0, 0, 0, 0));
      continue;
    }
    EXPECT_EQ(R.left(), C.Left);
    EXPECT_EQ(R.top(), C.Top);
    EXPECT_EQ(R.width(), C.W);
    EXPECT_EQ(R.height(), C.H);
  }
}

TEST(Thumbnails, CacheEvictsTheLeastRecentlyUsed) {
  TThumbnailsCache Cache;
  EXPECT_EQ(Cache.Capacity(), 100);
  Cache.SetCapacity(500);
  QImage Img(4, 4, QImage::Format_RGB32);
  for (uintptr_t K = 1; K <= 500; ++K) Cache.Add(K, Img);
  const QImage* B = nullptr;
  ASSERT_TRUE(Cache.Get(1, B));  // protects key 1
  Cache.Add(501, Img);
  EXPECT_EQ(Cache.Count(), 500);
  EXPECT_TRUE(Cache.Get(1, B));
  EXPECT_FALSE(Cache.Get(2, B));
  EXPECT_EQ(B, nullptr);
  Cache.Add(1, QImage(7, 7, QImage::Format_RGB32));  // an existing key takes the new picture
  ASSERT_TRUE(Cache.Get(1, B));
  EXPECT_EQ(B->width(), 7);
  Cache.SetCapacity(10);
  EXPECT_EQ(Cache.Count(), 10);
  EXPECT_TRUE(Cache.Get(1, B));
  Cache.Clear();
  EXPECT_EQ(Cache.Count(), 0);
}

TEST(Thumbnails, JpegDecodesAtAReducedScaleIntoTheBox) {
  const TMade M = Make("a.jpg", QtJpeg(1600, 1200));
  ASSERT_TRUE(M.Done);
  EXPECT_TRUE(M.Known);
  EXPECT_EQ(M.W, 1600);
  EXPECT_EQ(M.H, 1200);
  EXPECT_EQ(M.Bitmap.width(), 124);
  EXPECT_EQ(M.Bitmap.height(), 93);
  // Small pictures keep their size.
  const TMade S = Make("b.JPEG", QtJpeg(50, 20));
  ASSERT_TRUE(S.Done);
  EXPECT_EQ(S.Bitmap.size(), QSize(50, 20));
}

TEST(Thumbnails, UnknownExtensionsAreNotDecoded) {
  const TMade M = Make("a.dat", QtJpeg(100, 100));
  EXPECT_FALSE(M.Done);
  EXPECT_FALSE(M.Known);
  const TMade P = Make("a.psd", "8BPS");  // registered, but no decoder here: the icon is shown
  EXPECT_FALSE(P.Known);
}

// Damaged pictures never crash or hang: a truncated one still gives what was decoded, one cut inside its
// header gives the no-preview state (known format, not done); bit flips give either, the sanitizers watch.
TEST(Thumbnails, TruncatedAndBitFlippedPicturesEndCleanly) {
  const std::string Jpeg = QtJpeg(640, 480);
  const std::string Tiff = MadeTiff();
  ASSERT_GT(Tiff.size(), 100u);
  struct {
    const char* Name;
    const std::string& Data;
  } const Sources[] = {{"x.jpg", Jpeg}, {"x.tif", Tiff}};
  for (const auto& Src : Sources) {
    SCOPED_TRACE(Src.Name);
    const TMade Whole = Make(Src.Name, Src.Data);
    EXPECT_TRUE(Whole.Done);
    const TMade Header = Make(Src.Name, Src.Data.substr(0, 12));
    EXPECT_TRUE(Header.Known);
    EXPECT_FALSE(Header.Done);
    const TMade Empty = Make(Src.Name, "");
    EXPECT_FALSE(Empty.Done);
    for (double Part : {0.9, 0.5, 0.2}) Make(Src.Name, Src.Data.substr(0, size_t(Src.Data.size() * Part)));
    std::mt19937 Rng(41);
    for (int Round = 0; Round < 60; ++Round) {
      std::string D = Src.Data;
      const int Flips = 1 + Round % 8;
      for (int F = 0; F < Flips; ++F) D[Rng() % D.size()] ^= char(1u << (Rng() % 8));
      Make(Src.Name, D);
    }
  }
  // A truncated JPEG keeps its decoded part.
  const TMade Half = Make("x.jpg", Jpeg.substr(0, Jpeg.size() / 2));
  EXPECT_TRUE(Half.Done);
  EXPECT_EQ(Half.Bitmap.width(), 124);
}

TEST(Thumbnails, HugeDeclaredSizesAreRefusedWithoutDecoding) {
  std::string J = QtJpeg(16, 16);
  // The frame header's height and width: 0xFFC0, length, precision, then height and width.
  const size_t Sof = J.find("\xFF\xC0");
  ASSERT_NE(Sof, std::string::npos);
  J[Sof + 5] = J[Sof + 6] = J[Sof + 7] = J[Sof + 8] = char(0xFF);
  QElapsedTimer T;
  T.start();
  const TMade M = Make("huge.jpg", J, 0);
  EXPECT_FALSE(M.Done);
  EXPECT_TRUE(M.Known);
  EXPECT_LT(T.elapsed(), 5000);
}

namespace {
// A stream that takes Delay per 4 KB read, as a slow device does.
class TSlowStream : public TMemoryStream {
public:
  TSlowStream(std::vector<Byte> D, int DelayMs, std::atomic<bool>* Started = nullptr)
      : TMemoryStream(std::move(D)), FDelay(DelayMs), FStarted(Started) {}
  Int64 Read64(void* B, Int64 N) override {
    if (FStarted) *FStarted = true;
    Int64 Done = 0;
    while (Done < N) {
      std::this_thread::sleep_for(std::chrono::milliseconds(FDelay));
      const Int64 Got = TMemoryStream::Read64(static_cast<Byte*>(B) + Done, std::min<Int64>(N - Done, 4096));
      if (Got <= 0) break;
      Done += Got;
    }
    return Done;
  }

private:
  int FDelay;
  std::atomic<bool>* FStarted;
};

std::unique_ptr<TStream64> StreamOf(const std::string& D) { return std::make_unique<TMemoryStream>(Bytes(D)); }
}  // namespace

TEST(Thumbnails, ExtractorDeliversOnTheGuiThreadNewestFirstOncePerItem) {
  TThumbsExtractor X;
  std::vector<int> Order;
  int Decoded = 0;
  X.OnThumbnail = [&](TThumbsExtractor*, TThumbnailInfo& I) {
    EXPECT_EQ(QThread::currentThread(), QCoreApplication::instance()->thread());
    Order.push_back(I.ItemIndex);
    if (I.Done) ++Decoded;
  };
  // The first request keeps the thread busy on a slow stream while the others queue up.
  int Items[5];
  std::atomic<bool> Started{false};
  auto Slow = std::unique_ptr<TStream64>(new TSlowStream(Bytes(QtJpeg(300, 200)), 20, &Started));
  ASSERT_TRUE(X.Request(&Items[0], 0, Slow, u"0.jpg"));
  // The others are queued only once the thread reads the first (a late-starting thread would rightly take
  // the newest first).
  QElapsedTimer Waited;
  Waited.start();
  while (!Started.load() && Waited.elapsed() < 20000) std::this_thread::yield();
  ASSERT_TRUE(Started.load());
  for (int I = 1; I < 5; ++I) {
    auto S = StreamOf(QtJpeg(100 + I, 80));
    ASSERT_TRUE(X.Request(&Items[I], I, S, u"n.jpg"));
  }
  auto Again = StreamOf("x");
  EXPECT_FALSE(X.Request(&Items[4], 4, Again, u"n.jpg"));  // pending already: the caller keeps its stream
  EXPECT_NE(Again, nullptr);
  KW_TRY_EQ(int(Order.size()), 5, 20000);
  EXPECT_EQ(Decoded, 5);
  EXPECT_EQ(Order[0], 0);
  EXPECT_EQ((std::vector<int>(Order.begin() + 1, Order.end())), (std::vector<int>{4, 3, 2, 1}));
  // Below normal priority.
  EXPECT_GT(X.ThreadNice(), ::getpriority(PRIO_PROCESS, 0));
}

TEST(Thumbnails, SizeChangeDropsThumbnailsOfTheOldSize) {
  TThumbsExtractor X;
  std::vector<QSize> Sizes;
  std::vector<int> Delivered;
  X.OnThumbnail = [&](TThumbsExtractor*, TThumbnailInfo& I) {
    if (I.Done) Sizes.push_back(I.Bitmap->size()), Delivered.push_back(I.ItemIndex);
  };
  int Items[4];
  auto Slow = std::unique_ptr<TStream64>(new TSlowStream(Bytes(QtJpeg(800, 600)), 5));
  X.Request(&Items[0], 0, Slow, u"0.jpg");
  auto S1 = StreamOf(QtJpeg(800, 600));
  X.Request(&Items[1], 1, S1, u"1.jpg");
  X.SetThumbSize(78, 78);
  EXPECT_EQ(X.PendingCount(), 0);
  auto S2 = StreamOf(QtJpeg(800, 600));
  X.Request(&Items[2], 2, S2, u"2.jpg");
  KW_TRY_EQ(int(Sizes.size()), 1, 20000);
  // One thread makes the pictures in turn: once a later request is delivered, a late picture of the old
  // size would have come before it.
  auto S3 = StreamOf(QtJpeg(800, 600));
  X.Request(&Items[3], 3, S3, u"3.jpg");
  ASSERT_TRUE(QTest::qWaitFor([&] { return Sizes.size() >= 2; }, 20000));
  QCoreApplication::sendPostedEvents();
  ASSERT_EQ(Delivered, (std::vector<int>{2, 3}));
  EXPECT_EQ(Sizes[0], QSize(78, 58));
  EXPECT_EQ(Sizes[1], QSize(78, 58));
  X.SetThumbSize(10, 10);  // too small: ignored
  EXPECT_EQ(X.ThumbWidth(), 78);
}

TEST(Thumbnails, StopInterruptsAPictureBeingReadFromASlowDevice) {
  auto X = std::make_unique<TThumbsExtractor>();
  int Delivered = 0;
  X->OnThumbnail = [&](TThumbsExtractor*, TThumbnailInfo&) { ++Delivered; };
  int Item;
  // 4 KB per 20 ms: the whole picture would take many seconds.
  std::atomic<bool> Started{false};
  auto Slow = std::unique_ptr<TStream64>(new TSlowStream(Bytes(QtJpeg(2000, 1500, 100)), 20, &Started));
  X->Request(&Item, 0, Slow, u"big.jpg");
  ASSERT_TRUE(QTest::qWaitFor([&] { return Started.load(); }, 20000));
  QElapsedTimer T;
  T.start();
  X->Stop();
  EXPECT_LT(T.elapsed(), 1000);
  X.reset();
  // The thread has ended: anything it posted is in the queue now.
  QCoreApplication::sendPostedEvents();
  EXPECT_EQ(Delivered, 0);
}

// Found pictures of a real FAT volume, live and deleted, read through the engine's found-file streams: each
// thumbnail has the size of Qt's thumbnail of the original (fetched by icat) and nearly its pixels.
TEST(Thumbnails, FoundPicturesMatchQtThumbnailsOfTheOriginals) {
  KW_REQUIRE_TOOLS("fls", "icat", "convert", "mcopy", "mkfs.fat");
  kwtest::TPictureVolume V;
  ASSERT_NE(V.Volume, nullptr);
  int Pictures = 0, Deleted = 0;
  for (const auto& [Path, F] : V.Tree) {
    const TPictureKind Kind = GraphicClassByFileName(F.Node->GetName());
    if (Kind == TPictureKind::None) continue;
    SCOPED_TRACE(Path);
    auto Fls = V.Fls.find(Path);
    ASSERT_NE(Fls, V.Fls.end());
    const std::string Original = kwtest::Icat(V.Image, Fls->second.Inode);
    auto S = F.Node->GetDataStream(0, V.Disk.get(), false, 0, 0, 512);
    ASSERT_TRUE(S);
    QImage Thumb;
    bool Known = false;
    int W = 0, H = 0;
    ASSERT_TRUE(MakeThumbnail(F.Node->GetName(), *S, &Thumb, Known, H, W, true, false, QColor(), false, 126, 126));
    QImage Ref = QImage::fromData(QByteArray::fromStdString(Original));
    if (Kind == TPictureKind::Tiff) {
      // Qt has no TIFF reader here: ImageMagick's own decode of the original is the reference.
      const std::string Tmp = std::string(KW_FIXTURE_DIR) + "/thumb-ref-" + std::to_string(::getpid());
      kwtest::WriteFile(Tmp + ".tif", Original);
      kwtest::Shell("convert " + kwtest::Quote(Tmp + ".tif") + " " + kwtest::Quote(Tmp + ".png"));
      Ref.load(QString::fromStdString(Tmp + ".png"));
      std::filesystem::remove(Tmp + ".tif");
      std::filesystem::remove(Tmp + ".png");
    }
    ASSERT_FALSE(Ref.isNull());
    EXPECT_EQ(W, Ref.width());
    EXPECT_EQ(H, Ref.height());
    const QImage Expected = QtThumbnail(Ref, 126);
    ASSERT_EQ(Thumb.size(), Expected.size());
    EXPECT_LT(MeanDifference(Thumb, Expected), 6.0);
    ++Pictures;
    Deleted += F.Deleted;
  }
  EXPECT_EQ(Pictures, 13);  // 12 JPEGs and a TIFF, three JPEGs deleted but found
  EXPECT_EQ(Deleted, 3);
}

// Pictures found only by carving: a FAT32 volume holds the originals as files, and copies of them written by dd
// into free clusters far behind, where no directory entry points. The device scan carves the copies, the files
// tree lists them under Raw Files, and each one's thumbnail, read through its found-file stream, is Qt's
// thumbnail of the original (fetched by icat) at the original's size.
TEST(Thumbnails, CarvedPicturesMatchQtThumbnailsOfTheOriginals) {
  KW_REQUIRE_TOOLS("fls", "icat", "convert", "mcopy", "mkfs.fat");
  // Sizes that take each JPEG scale (1/1 inside the box, 1/2, 1/4, 1/8) and a PNG read by Qt.
  static const char* const Made[][2] = {{"100x80", "A.JPG"},  {"300x200", "B.JPG"}, {"520x390", "C.JPG"},
                                        {"1100x800", "D.JPG"}, {"2000x1500", "E.JPG"}, {"200x150", "F.PNG"}};
  std::string Recipe = "truncate -s 40M \"$OUT\"\nmkfs.fat -F 32 -s 1 -S 512 -n CARVED \"$OUT\" >/dev/null\nmmd -i \"$OUT\" ::/ORIG\n";
  for (size_t I = 0; I < std::size(Made); ++I) {
    Recipe += std::string("convert -size ") + Made[I][0] + " -seed " + std::to_string(I + 11) + " plasma:fractal -quality 85 " + Made[I][1] + "\n";
    Recipe += std::string("mcopy -i \"$OUT\" ") + Made[I][1] + " ::/ORIG/" + Made[I][1] + "\n";
    // 1 MiB slots from sector 40000 on: free clusters behind the originals.
    Recipe += std::string("dd if=") + Made[I][1] + " of=\"$OUT\" bs=512 seek=" + std::to_string(40000 + I * 2048) + " conv=notrunc status=none\n";
  }
  const std::string Image = kwtest::Fixture("thumbs-carved-fat32", Recipe);
  ASSERT_FALSE(Image.empty());
  const kwdrisket::TDrisketUnits Units;
  // The originals, as fls and icat read them.
  struct TOriginal {
    std::string Path, Bytes;
    QImage Picture;
  };
  std::vector<TOriginal> Originals;
  for (const auto& [Path, F] : kwtest::FlsFiles(Image)) {
    if (Path.rfind("ORIG/", 0) != 0) continue;
    const std::string Bytes = kwtest::Icat(Image, F.Inode);
    Originals.push_back({Path, Bytes, QImage::fromData(QByteArray::fromStdString(Bytes))});
  }
  ASSERT_EQ(Originals.size(), std::size(Made));

  // The device scan with its carving, the analysis with the FAT volume chosen, the files tree.
  kwtest::TImageDrive Drive(Image);
  ASSERT_GE(Drive.Index, 0);
  const auto Raw = kwtest::ReadFile(Image);
  TMemoryStream Disk(std::vector<Byte>(Raw.begin(), Raw.end()));
  TScanResult Scan;
  bool Cancelled = true;
  ASSERT_TRUE(Scan.ScanDrive(Drive.Drives, Drive.Id(), true, true, nullptr, Cancelled, {}, {}));
  TPartitions Partitions;
  Partitions.SearchPartitions(&Scan, TPartitionsOptions{}, nullptr, nullptr, {});
  if (auto* List = Partitions.PartitionsList())
    for (Integer I = 0; I < List->ChildrensCount(); ++I)
      if (auto* F = dynamic_cast<TSR_FATPartition*>(List->GetPartitions(I)); F && (F->GetLayer() & LayerBit(plLayer1)))
        F->SetSelected(true);
  TFiles Files;
  bool Cancel = false;
  ASSERT_TRUE(Files.ExtractFiles(Drive.Drives, &Scan, &Partitions, true, true, false, false, 1 << 22, {}, Cancel));
  std::vector<TSL_File*> Carved;
  std::function<void(TST_Folder*)> Walk = [&](TST_Folder* Folder) {
    for (Integer I = 0; I < Folder->ChildrensCount(); ++I) {
      if (auto* Sub = dynamic_cast<TST_Folder*>(Folder->Childrens(I))) Walk(Sub);
      else if (auto* File = dynamic_cast<TSL_File*>(Folder->Childrens(I)); File && File->GetRaw()) Carved.push_back(File);
    }
  };
  for (Integer I = 0; I < Files.ChildrensCount(); ++I)
    if (auto* V = dynamic_cast<TSR_Volume*>(Files.Childrens(I)))
      for (TST_Folder* Root : {V->RootFolder(), V->RawRoot()})
        if (Root) Walk(Root);

  std::set<std::string> Shown;
  for (TSL_File* F : Carved) {
    SCOPED_TRACE(kwtest::Utf8(F->GetName()));
    // The original it holds: its first bytes (a file whose end the checker cannot tell runs on behind them).
    auto S = F->GetDataStream(0, &Disk, false, 0, 0, 512);
    ASSERT_TRUE(S);
    std::string Head(size_t(std::min<Int64>(F->GetFileSize(), 1 << 20)), '\0');
    Head.resize(size_t(std::max<Int64>(S->Read64(Head.data(), Int64(Head.size())), 0)));
    S->SetPosition(0);
    auto Original = std::find_if(Originals.begin(), Originals.end(),
                                 [&](const TOriginal& O) { return Head.compare(0, O.Bytes.size(), O.Bytes) == 0; });
    ASSERT_NE(Original, Originals.end()) << "a carved file of " << F->GetFileSize() << " bytes holds no original";
    QImage Thumb;
    bool Known = false;
    int W = 0, H = 0;
    ASSERT_TRUE(MakeThumbnail(F->GetName(), *S, &Thumb, Known, H, W, true, false, QColor(), false, 126, 126));
    const QImage& Ref = Original->Picture;
    EXPECT_EQ(W, Ref.width());
    EXPECT_EQ(H, Ref.height());
    const QImage Expected = QtThumbnail(Ref, 126);
    ASSERT_EQ(Thumb.size(), Expected.size()) << Original->Path;
    EXPECT_LT(MeanDifference(Thumb, Expected), 6.0) << Original->Path;
    Shown.insert(Original->Path);
  }
  EXPECT_EQ(Carved.size(), std::size(Made));
  EXPECT_EQ(Shown.size(), std::size(Made));
}
