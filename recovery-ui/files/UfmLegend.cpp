/*
 * Builds a small white tool window explaining the marks of the files lists, as a two-column grid
 * filled from top to bottom. The constructor does the work: helpers make coloured texts, bold
 * headings and picture cells, and one row counter places them. The pictures come from the shared
 * lists of dmResources, which must exist by then. CreateLegend centres the window over the owner's
 * window, shows it and returns without waiting.
 */
#include "recovery-ui/files/UfmLegend.h"

#include <QGridLayout>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

#include "controls/qmSysImageList.h"
#include "recovery-ui/files/UFilesListModel.h"
#include "recovery-ui/UdmResources.h"

namespace kw::drisket {

namespace {
const QColor TEXT_COLOR(0x11, 0x3A, 0x6F);  // 7289361 as a BGR number
constexpr QRgb DELETED = 0xFF808080, COMPRESSED = 0xFF0000FF, ENCRYPTED = 0xFF008000;

QLabel* Text(QWidget* Parent, const QString& S, const QColor& C) {
  auto* L = new QLabel(S, Parent);
  L->setWordWrap(true);
  QPalette P = L->palette();
  P.setColor(QPalette::WindowText, C);
  L->setPalette(P);
  return L;
}
QLabel* Heading(QWidget* Parent, const QString& S) {
  auto* L = Text(Parent, S, Qt::black);
  QFont F = L->font();
  F.setBold(true);
  L->setFont(F);
  return L;
}
QLabel* Picture(QWidget* Parent, const QPixmap& P) {
  auto* L = new QLabel(Parent);
  L->setPixmap(P);
  // A 12 by 20 picture gets a 16 by 20 cell, and an empty pixmap still keeps 16 by 16.
  L->setFixedSize(P.size().expandedTo(QSize(16, 16)));
  return L;
}
}  // namespace

TfmLegend::TfmLegend(QWidget* Owner) : QDialog(Owner, Qt::Tool | Qt::WindowStaysOnTopHint | Qt::WindowSystemMenuHint) {
  setObjectName("fmLegend");
  setWindowTitle("Icons Legend");
  // Closing deletes the window, so a pointer kept from CreateLegend dangles from then on.
  setAttribute(Qt::WA_DeleteOnClose);
  QPalette Pal = palette();
  Pal.setColor(QPalette::Window, Qt::white);
  setPalette(Pal);
  setAutoFillBackground(true);
  auto* Grid = new QGridLayout(this);
  Grid->setColumnStretch(1, 1);
  int Row = 0;
  auto* List = dmResources()->qmSysImageListSmall;
  auto* States = dmResources()->ilKWFilesStates;
  // Only the second addWidget advances Row, which keeps picture and text on the same line.
  auto AddRow = [&](const QPixmap& P, QLabel* L) {
    Grid->addWidget(Picture(this, P), Row, 0, Qt::AlignTop);
    Grid->addWidget(L, Row++, 1);
  };
  Grid->addWidget(Heading(this, "Icons:"), Row++, 0, 1, 2);
  const int Folder = List->SpecialImage(1);
  const int Generic = List->SpecialImage(3);
  AddRow(ItemPixmap(List, Folder, 1, 0, false), Text(this, " Unknown (Lost) folder ", TEXT_COLOR));
  AddRow(ItemPixmap(List, Generic, 0, 0, false), Text(this, " Deleted file/folder ", TEXT_COLOR));
  AddRow(ItemPixmap(List, Generic, 3, 0, false), Text(this, " Lost or RAW file.", TEXT_COLOR));
  Grid->addWidget(Text(this, "RAW files are the files that are not referenced by file system structures.", TEXT_COLOR),
                  Row++, 0, 1, 2);
  Grid->addWidget(Heading(this, "File State:"), Row++, 0, 1, 2);
  const char* StateTexts[] = {"Crosslinked with normal file", "Crosslinked with lost file",
                              "Crosslinked with deleted file", "File is definitely corrupted"};
  // The state marks are images 1 to 4 of the list, hence I + 1; the order of StateTexts must
  // follow them.
  for (int I = 0; I < 4; ++I)
    AddRow(QPixmap::fromImage(States->Image(I + 1)), Text(this, StateTexts[I], TEXT_COLOR));
  Grid->addWidget(Heading(this, "File Name Colors:"), Row++, 0, 1, 2);
  Grid->addWidget(Text(this, "Compressed file", QColor::fromRgb(COMPRESSED)), Row++, 0, 1, 2);
  Grid->addWidget(Text(this, "Encrypted file", QColor::fromRgb(ENCRYPTED)), Row++, 0, 1, 2);
  Grid->addWidget(Text(this, "Deleted or Lost file", QColor::fromRgb(DELETED)), Row++, 0, 1, 2);
  // Row now stands past the last entry, so this empty row takes all spare height and the entries
  // stay together at the top.
  Grid->setRowStretch(Row, 1);
  // The design's client area, larger where the font needs it.
  resize(QSize(182, 321).expandedTo(sizeHint()));
}

TfmLegend* CreateLegend(QWidget* Owner) {
  auto* L = new TfmLegend(Owner);
  if (Owner) {
    const QWidget* Main = Owner->window();
    // Both centres are halved sizes, so the subtraction gives the top left corner; without an
    // owner the window system picks the place.
    L->move(Main->geometry().center() - L->rect().center());
  }
  L->show();
  return L;
}

}  // namespace kw::drisket
