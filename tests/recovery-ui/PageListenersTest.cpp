// A page tells whoever listens that something happened; a listener may go away while the page lives on
// (a tool window closed, a tab removed). The page must then stop telling it, not call into freed memory
// (AddressSanitizer names any such call).
#include <gtest/gtest.h>

#include <QObject>
#include <QPointer>
#include <QTest>

#include <functional>
#include <memory>

#include "recovery-ui/files/UfrFiles.h"

#include "tests/recovery-ui/DrisketTestSupport.h"

namespace {

using namespace kw;
using namespace kw::drisket;

// A listener that counts what it heard.
class TListener : public QObject {
public:
  int Heard = 0;
};

struct TListenerCase {
  const char* Name;
  std::function<std::unique_ptr<QWidget>()> Make;
  std::function<void(QWidget* Page, TListener* Listener)> Listen;
  std::function<void(QWidget* Page)> Emit;
};

TEST(PageListeners, AListenerThatWentAwayIsNotCalled) {
  kwdrisket::TDrisketUnits Units;
  const TListenerCase Cases[] = {
      {"files page: thumbnail size",
       [] { return std::make_unique<TfrFiles>(); },
       [](QWidget* P, TListener* L) {
         QObject::connect(static_cast<TfrFiles*>(P), &TfrFiles::thumbnailSizeChanged, L, [L] { ++L->Heard; });
       },
       [](QWidget* P) {
         auto* F = static_cast<TfrFiles*>(P);
         F->SetThumbnailSize(F->ThumbnailSizeIndex() == 1 ? 2 : 1);
       }},
      {"find box: Find Next",
       [] { return std::make_unique<TFindByNameBox>(nullptr); },
       [](QWidget* P, TListener* L) {
         QObject::connect(static_cast<TFindByNameBox*>(P), &TFindByNameBox::findNext, L, [L] { ++L->Heard; });
       },
       [](QWidget* P) {
         auto* B = static_cast<TFindByNameBox*>(P);
         B->FileNameEdit->setText(QStringLiteral("a*"));
         QTest::mouseClick(B->FindButton, Qt::LeftButton);
       }},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    std::unique_ptr<QWidget> Page = C.Make();
    auto Listener = std::make_unique<TListener>();
    C.Listen(Page.get(), Listener.get());
    C.Emit(Page.get());
    EXPECT_EQ(Listener->Heard, 1);
    // The listener goes away; the page lives on and has more to tell.
    Listener.reset();
    C.Emit(Page.get());
    C.Emit(Page.get());
  }
}

}  // namespace
