// The save-error question: which answers it offers, what each one answers, the name handed back and the
// sizes shown.
#include <gtest/gtest.h>

#include <QApplication>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <functional>

#include "shell/UfmSaveErrorDlg.h"
#include "tests/shell/WorkerQuestions.h"

using namespace kw;
using namespace kw::shell;

namespace {

using A = TOnErrorAction;

// FileName goes in as the proposed name and comes back through the same reference, so a test reads
// the dialog's result from here after the run.
struct TArgs {
  std::u16string FileName = u"report.doc";
  bool FileNameReadOnly = false;
  bool ShowSizes = false;
  int64_t SourceSize = 0;
  int64_t DestinationSize = 0;
  // One bit per allowed answer: 63 is 1+2+4+8+16+32, so all six are on by default.
  TOnErrorActions Buttons = 63;
};

// Runs the dialog and lets Act drive it once it is up; Act must end it.
TOnErrorAction RunDialog(TArgs& Args, const std::function<void(TfmSaveErrorDlg&)>& Act) {
  // The callback has to be in place before Execute is called, since Execute returns only when the
  // dialog has its answer.
  kwtest::WhenModal([&](QWidget* W) {
    auto* dlg = qobject_cast<TfmSaveErrorDlg*>(W);
    ASSERT_NE(dlg, nullptr);
    Act(*dlg);
  });
  return kwtest::OnWorker([&] {
    return TfmSaveErrorDlg::Execute("Cannot save", "The file already exists.", "/target/folder", Args.FileName,
                                    Args.FileNameReadOnly, Args.ShowSizes, Args.SourceSize, Args.DestinationSize,
                                    Args.Buttons);
  });
}

// The index of a button is the bit that allows it, and the mask test counts on that: index 4 is
// Retry, bit 16.
std::vector<QPushButton*> ButtonsOf(TfmSaveErrorDlg& D) {
  // In bit order: Skip, Skip All, Overwrite, Overwrite All, Retry, Cancel.
  return {D.SkipButton, D.SkipAllButton, D.OverwriteButton, D.OverwriteAllButton, D.RetryButton, D.CancelButton};
}

TEST(SaveErrorDlg, EnablesExactlyTheAllowedAnswersAndClosingAnswersAbort) {
  // 48 (16+32) allows Retry and Cancel, 0 allows nothing, the single bits catch two buttons
  // swapped, and 0x15 (1+4+16) allows Skip, Overwrite and Retry but not their neighbours.
  for (const int mask : {48, 0, 63, 1, 2, 4, 8, 16, 32, 0x15}) {
    SCOPED_TRACE(mask);
    TArgs args;
    args.Buttons = TOnErrorActions(mask);
    const auto answer = RunDialog(args, [mask](TfmSaveErrorDlg& D) {
      const auto buttons = ButtonsOf(D);
      for (size_t bit = 0; bit < buttons.size(); ++bit)
        EXPECT_EQ(buttons[bit]->isEnabled(), ((mask >> bit) & 1) != 0) << buttons[bit]->text().toStdString();
      // Closing works as an answer under each mask, even 0, where no button could end the dialog.
      D.close();
    });
    EXPECT_EQ(answer, A::eaAbort);
    EXPECT_EQ(args.FileName, u"report.doc");
  }
}

TEST(SaveErrorDlg, EachButtonGivesItsAnswerAndOnlyRetryHandsBackTheEditedName) {
  struct TCase {
    // A pointer to member lets the table be built before a dialog exists; D.*c.Button picks the
    // button once one is up.
    QPushButton* TfmSaveErrorDlg::*Button;
    TOnErrorAction Answer;
  };
  const TCase cases[] = {{&TfmSaveErrorDlg::RetryButton, A::eaRetry},
                         {&TfmSaveErrorDlg::OverwriteButton, A::eaOverwrite},
                         {&TfmSaveErrorDlg::OverwriteAllButton, A::eaOverwriteAll},
                         {&TfmSaveErrorDlg::SkipButton, A::eaSkip},
                         {&TfmSaveErrorDlg::SkipAllButton, A::eaSkipAll},
                         {&TfmSaveErrorDlg::CancelButton, A::eaAbort}};
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.Answer));
    TArgs args;
    const auto answer = RunDialog(args, [&](TfmSaveErrorDlg& D) {
      // Selecting the old text first makes the typing replace it; otherwise the new name would be
      // mixed into report.doc.
      D.Edit->selectAll();
      QTest::keyClicks(D.Edit, "renamed.doc");
      QTest::mouseClick(D.*c.Button, Qt::LeftButton);
    });
    EXPECT_EQ(answer, c.Answer);
    EXPECT_EQ(args.FileName, c.Answer == A::eaRetry ? u"renamed.doc" : u"report.doc");
  }
}

TEST(SaveErrorDlg, KeysAnswerRetryOnEnterAndAbortOnEscape) {
  TArgs args;
  // The keys go to the dialog itself, not to a button or the edit field, so its own key handling
  // is what gets tested.
  EXPECT_EQ(RunDialog(args, [](TfmSaveErrorDlg& D) { QTest::keyClick(&D, Qt::Key_Return); }), A::eaRetry);
  EXPECT_EQ(RunDialog(args, [](TfmSaveErrorDlg& D) { QTest::keyClick(&D, Qt::Key_Escape); }), A::eaAbort);
  // With Retry not allowed, Enter does nothing and the dialog still waits for an answer.
  args.Buttons = ErrorActionBit(A::eaSkip);
  EXPECT_EQ(RunDialog(args,
                [](TfmSaveErrorDlg& D) {
                  QTest::keyClick(&D, Qt::Key_Return);
                  EXPECT_TRUE(D.isVisible());
                  QTest::mouseClick(D.SkipButton, Qt::LeftButton);
                }),
            A::eaSkip);
}

TEST(SaveErrorDlg, NameKeepsCharactersOutsideAnyEightBitCodePage) {
  TArgs args;
  // Cyrillic, Japanese and an emoji in one name. U+1F600 needs a surrogate pair in UTF-16, so the
  // test also fails if half of one gets lost.
  args.FileName = u"\u041E\u0442\u0447\u0451\u0442 \u65E5\u672C \U0001F600.txt";
  const std::u16string original = args.FileName;
  const auto answer = RunDialog(args, [](TfmSaveErrorDlg& D) { QTest::mouseClick(D.RetryButton, Qt::LeftButton); });
  EXPECT_EQ(answer, A::eaRetry);
  EXPECT_EQ(args.FileName, original);
}

TEST(SaveErrorDlg, ReadOnlyNameCannotBeEdited) {
  TArgs args;
  args.FileNameReadOnly = true;
  const auto answer = RunDialog(args, [](TfmSaveErrorDlg& D) {
    EXPECT_TRUE(D.Edit->isReadOnly());
    QTest::keyClicks(D.Edit, "x");
    QTest::mouseClick(D.RetryButton, Qt::LeftButton);
  });
  EXPECT_EQ(answer, A::eaRetry);
  EXPECT_EQ(args.FileName, u"report.doc");
  args.FileNameReadOnly = false;
  RunDialog(args, [](TfmSaveErrorDlg& D) {
    EXPECT_FALSE(D.Edit->isReadOnly());
    D.close();
  });
}

TEST(SaveErrorDlg, ShowsTextsAndTheSizesOnlyWhenAsked) {
  // A default-constructed QLocale copies the current default, which the last line of the test puts
  // back. EXPECT failures do not leave the test, so that line is reached and later tests keep
  // their locale.
  const QLocale saved;
  QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
  TArgs args;
  args.ShowSizes = true;
  args.SourceSize = 1234567;
  args.DestinationSize = 0;
  int withSizes = 0, withoutSizes = 0;
  RunDialog(args, [&](TfmSaveErrorDlg& D) {
    EXPECT_EQ(D.windowTitle(), "Cannot save");
    EXPECT_EQ(D.OneLabel->text(), "The file already exists.");
    EXPECT_EQ(D.TwoLabel->text(), "/target/folder");
    EXPECT_TRUE(D.TwoLabel->isReadOnly());
    EXPECT_EQ(D.Edit->text(), "report.doc");
    EXPECT_TRUE(D.FilesInfo->isVisible());
    EXPECT_EQ(D.SourceSizeLabel->text(), "1,234,567 bytes");
    EXPECT_EQ(D.DestSizeLabel->text(), "0 bytes");
    withSizes = D.height();
    D.close();
  });
  args.ShowSizes = false;
  RunDialog(args, [&](TfmSaveErrorDlg& D) {
    EXPECT_FALSE(D.FilesInfo->isVisible());
    withoutSizes = D.height();
    D.close();
  });
  EXPECT_LT(withoutSizes, withSizes);  // the dialog shrinks to what it shows
  QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
  // The value is above 4,294,967,295, so a size cut to 32 bits would show here.
  EXPECT_EQ(TfmSaveErrorDlg::SizeText(9876543210), "9.876.543.210 bytes");
  // The C locale leaves out group separators by default, yet SizeText must still group the digits.
  QLocale::setDefault(QLocale::c());
  EXPECT_EQ(TfmSaveErrorDlg::SizeText(1000), "1,000 bytes");
  QLocale::setDefault(saved);
}

}  // namespace

namespace {

// Read as a desktop dialog: icon and message on top, the details, the six buttons in one row at the
// bottom, right-aligned; nothing overlaps, with and without the sizes.
TEST(SaveErrorDlg, MessageFirstButtonsAtTheBottom) {
  for (bool sizes : {false, true}) {
    SCOPED_TRACE(sizes);
    TArgs args;
    args.ShowSizes = sizes;
    args.SourceSize = 123456789;
    args.DestinationSize = 1234;
    RunDialog(args, [&](TfmSaveErrorDlg& d) {
      d.OneLabel->setText("Cannot create file \"report.doc\". A file with this name already exists in the target "
                          "folder.");
      // The longer message has to be laid out before positions are read: adjustSize fits the
      // dialog to its content and processEvents handles the layout work still pending.
      d.adjustSize();
      QApplication::processEvents();
      // Brings each widget's rectangle into dialog coordinates, because positions under different
      // parents cannot be compared directly.
      auto box = [&](QWidget* w) { return QRect(w->mapTo(&d, QPoint(0, 0)), w->size()); };
      // Left-to-right order on screen, not the bit order of ButtonsOf; the overlap loop below
      // compares neighbours in this list.
      const QList<QPushButton*> buttons = {d.RetryButton, d.OverwriteButton, d.OverwriteAllButton,
                                           d.SkipButton,  d.SkipAllButton,   d.CancelButton};
      int bottomOfContent = std::max(box(d.OneLabel).bottom(), box(d.TwoLabel).bottom());
      // A hidden FilesInfo has no meaningful place, so it counts only when the sizes are shown.
      if (sizes) bottomOfContent = std::max(bottomOfContent, box(d.FilesInfo).bottom());
      EXPECT_LE(box(d.OneLabel).top(), box(d.Edit).top());
      EXPECT_LT(box(d.OneLabel).bottom(), box(d.Edit).top());
      EXPECT_LT(box(d.Icon).right(), box(d.OneLabel).left());
      for (QPushButton* b : buttons) {
        EXPECT_GT(box(b).top(), bottomOfContent) << b->text().toStdString();
        EXPECT_EQ(box(b).top(), box(d.CancelButton).top());
        EXPECT_GE(b->width(), b->sizeHint().width());
      }
      // QRect::right() is the last pixel inside, so a strict less-than is enough to rule out
      // overlap.
      for (int i = 1; i < buttons.size(); ++i) EXPECT_LT(box(buttons[i - 1]).right(), box(buttons[i]).left());
      // The row ends at the dialog's right margin; the icon is a real picture.
      EXPECT_GT(box(d.CancelButton).right(), d.width() - 30);
      EXPECT_FALSE(d.Icon->pixmap().isNull());
      d.grab().save(QString(KW_BIN_DIR) + "/../screenshots/save-error-dialog" + (sizes ? "-sizes" : "") + ".png");
      d.CancelButton->click();
    });
  }
}

}  // namespace
