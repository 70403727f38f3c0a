#include "controls/KWControlDump.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QFile>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QSaveFile>
#include <QTimer>
#include <QTreeView>

#include <cstdlib>

namespace kw {

void TControlDump::Install(QWidget* Form, TText Text) {
  const char* File = std::getenv("KW_PAGE_DUMP");
  if (File && *File) new TControlDump(Form, QString::fromLocal8Bit(File), std::move(Text));
}

TControlDump::TControlDump(QWidget* Form, const QString& File, TText Text)
    : QObject(Form), FForm(Form), FFile(File), FText(std::move(Text)), FTimer(new QTimer(this)) {
  connect(FTimer, &QTimer::timeout, this, [this] { Poll(); });
  FTimer->start(200);
}

void TControlDump::Poll() {
  const QString Request = FFile + QStringLiteral(".request");
  // Forms of other tabs stay loaded behind the one shown: only the shown one answers.
  if (!FForm->isVisible() || !QFile::exists(Request)) return;
  // A form inside another that answers (a module's in the shell's page) is asked by it.
  for (QWidget* W = FForm->parentWidget(); W; W = W->parentWidget())
    if (Shown(W, this)) return;
  QFile R(Request);
  const QString Asked = R.open(QIODevice::ReadOnly) ? QString::fromUtf8(R.readAll()) : QString();
  const QString Text = FText(Asked);
  QSaveFile Out(FFile);
  if (Out.open(QIODevice::WriteOnly)) {
    Out.write(Text.toUtf8());
    if (Out.commit()) QFile::remove(Request);
  }
}

QObject* TControlDump::Shown(QWidget* Holder, const QObject* Except) {
  // By class name: a module links its own copy of this class.
  for (QObject* O : Holder->children())
    if (O != Except && qstrcmp(O->metaObject()->className(), staticMetaObject.className()) == 0) return O;
  return nullptr;
}

QString TControlDump::Inner(QWidget* Root, const QString& Request) {
  QString Text;
  for (QWidget* W : Root->findChildren<QWidget*>())
    if (QObject* D = Shown(W, nullptr); D && W->isVisible()) {
      QMetaObject::invokeMethod(D, "Answer", Qt::DirectConnection, Q_RETURN_ARG(QString, Text),
                                Q_ARG(QString, Request));
      break;
    }
  // A dialog's lines run to the next "dialog" line, so the dialogs close every answer: the outer form lists
  // them once, after its own lines.
  if (Text.startsWith(QStringLiteral("dialog\t"))) return QString();
  const qsizetype Dialogs = Text.indexOf(QStringLiteral("\ndialog\t"));
  return Dialogs < 0 ? Text : Text.left(Dialogs + 1);
}

QString TControlDump::Cell(const QVariant& Value) {
  QString S = Value.toString();
  S.replace(QLatin1Char('\t'), QLatin1Char(' ')).replace(QLatin1Char('\n'), QLatin1Char(' '));
  return S;
}

QString TControlDump::Controls(QWidget* Root) {
  QString Out;
  // Where the named controls are on the screen, so that a test clicks them as a user does.
  for (QWidget* W : Root->findChildren<QWidget*>()) {
    if (W->objectName().isEmpty() || !W->isVisible()) continue;
    const QPoint G = W->mapToGlobal(QPoint(0, 0));
    auto* B = qobject_cast<QAbstractButton*>(W);
    // The text a user reads on it; a password field's is never written.
    QString Text;
    if (B) Text = B->text();
    else if (auto* L = qobject_cast<QLabel*>(W)) Text = L->text();
    else if (auto* E = qobject_cast<QLineEdit*>(W); E && E->echoMode() == QLineEdit::Normal) Text = E->text();
    else if (auto* C = qobject_cast<QComboBox*>(W)) Text = C->currentText();
    Out += QStringLiteral("widget\t%1\t%2\t%3\t%4\t%5\t%6\t%7\t%8\n")
               .arg(W->objectName()).arg(G.x()).arg(G.y()).arg(W->width()).arg(W->height()).arg(W->isEnabled() ? 1 : 0)
               .arg(B && B->isCheckable() ? (B->isChecked() ? 1 : 0) : -1)
               .arg(Cell(Text));
    // An open combo box list: its rows under the box's name, so that a test picks one as a user does.
    if (auto* C = qobject_cast<QComboBox*>(W); C && C->view()->isVisible())
      Out += RowPlaces(*C->view(), C->view()->rootIndex(), W->objectName());
  }
  return Out;
}

QString TControlDump::RowPlaces(QAbstractItemView& View, const QModelIndex& Parent, const QString& Name) {
  QString Out;
  const QString Named = Name.isEmpty() ? View.objectName() : Name;
  QAbstractItemModel& M = *View.model();
  auto* Tree = qobject_cast<QTreeView*>(&View);
  for (int R = 0; R < M.rowCount(Parent); ++R) {
    const QModelIndex I = M.index(R, 0, Parent);
    const QRect Rect = View.visualRect(I);
    if (!Rect.isEmpty() && View.viewport()->rect().intersects(Rect)) {
      const QPoint G = View.viewport()->mapToGlobal(Rect.topLeft());
      const bool Selected = View.selectionModel() && View.selectionModel()->isSelected(I);
      Out += QStringLiteral("place\t%1\t%2\t%3\t%4\t%5\t%6\t%7\n")
                 .arg(Named).arg(G.x()).arg(G.y()).arg(Rect.width()).arg(Rect.height())
                 .arg(Cell(M.data(I))).arg(Selected ? 1 : 0);
    }
    if (Tree && Tree->isExpanded(I)) Out += RowPlaces(View, I, Name);
  }
  return Out;
}

QString TControlDump::Page(QWidget* Root) {
  QString Out;
  for (QAbstractItemView* View : Root->findChildren<QAbstractItemView*>())
    if (!View->objectName().isEmpty() && View->model() && View->isVisible()) Out += RowPlaces(*View, View->rootIndex());
  return Out + Controls(Root);
}

QString TControlDump::Dialogs(const QWidget* Except) {
  QString Out;
  for (QWidget* W : QApplication::topLevelWidgets())
    if (auto* D = qobject_cast<QDialog*>(W); D && D != Except && D->isVisible())
      Out += QStringLiteral("dialog\t%1\t%2\n").arg(D->objectName(), Cell(D->windowTitle())) + Page(D);
  return Out;
}

}  // namespace kw
