#include "recovery-ui/forms/KWPageDump.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QColor>
#include <QDir>
#include <QFileSystemModel>
#include <QWidget>
#include <QTreeView>

#include <cstdlib>

#include "recovery-ui/files/UFilesListModel.h"
#include "recovery-ui/files/UFilesTreeModel.h"
#include "recovery-ui/forms/UfmCmnMain.h"
#include "recovery-ui/viewer/UfmViewer.h"
#include "recovery-ui/files/UfrFiles.h"
#include "recovery-ui/scan/UfrLostVolumes.h"
#include "recovery-ui/partitions/UfrPartitions.h"
#include "engine/devices/KWDrivesInterface.h"
#include "engine/partitions/KWPartitions.h"
#include "engine/session/KWEngine.h"
#include "controls/KWControlDump.h"

namespace kw::drisket {

namespace {

QString Cell(const QVariant& V) { return TControlDump::Cell(V); }

QString Colour(const QAbstractItemModel& M, const QModelIndex& I) {
  const QVariant V = M.data(I, Qt::ForegroundRole);
  if (!V.isValid()) return QStringLiteral("-");
  return V.value<QColor>().name();
}

// Rows of Parent and below: depth, colour, then every column's text. A view of the machine's folders
// (ExpandedOf) gives only the rows it shows: fetching all of them would read the whole file system.
void ModelRows(QAbstractItemModel& M, const QModelIndex& Parent, int Depth, QString& Out,
               const QTreeView* ExpandedOf = nullptr) {
  if (!ExpandedOf && M.canFetchMore(Parent)) M.fetchMore(Parent);
  for (int R = 0; R < M.rowCount(Parent); ++R) {
    const QModelIndex First = M.index(R, 0, Parent);
    Out += QStringLiteral("row\t%1\t%2").arg(Depth).arg(Colour(M, First));
    for (int C = 0; C < M.columnCount(Parent); ++C) Out += QLatin1Char('\t') + Cell(M.data(M.index(R, C, Parent)));
    Out += QLatin1Char('\n');
    if (!ExpandedOf || ExpandedOf->isExpanded(First)) ModelRows(M, First, Depth + 1, Out, ExpandedOf);
  }
}

// Where the thumbnails of a dump go (a folder beside the dump) and the page that makes them; none: no thumbnails.
struct TThumbsDump {
  TfrFiles* Page = nullptr;
  QString Folder;
  int Count = 0;
};

// A file's thumbnail as the page's provider has it: "pending" while it is being made, "none" for a
// file without a picture, else the PNG written under the dump's folder.
QString ThumbOf(TThumbsDump& Thumbs, TStaticLeaf* Item) {
  if (!Thumbs.Page->ThumbnailProvider) return QStringLiteral("none");
  const QImage* I = Thumbs.Page->ThumbnailProvider(Item, -1);
  if (!I) return QStringLiteral("pending");
  if (I->isNull()) return QStringLiteral("none");
  const QString File = Thumbs.Folder + QStringLiteral("/%1.png").arg(Thumbs.Count++);
  return I->save(File, "PNG") ? File : QStringLiteral("none");
}

// Every folder of the files page's tree with what its file list shows for it.
void FilesOfFolders(TFoldersTreeModel& Tree, const QModelIndex& Parent, const QString& Path, QString& Out,
                    TThumbsDump& Thumbs) {
  if (Tree.canFetchMore(Parent)) Tree.fetchMore(Parent);
  for (int R = 0; R < Tree.rowCount(Parent); ++R) {
    const QModelIndex Node = Tree.index(R, 0, Parent);
    const QString Here = Path + QLatin1Char('/') + Cell(Tree.data(Node, Qt::DisplayRole));
    Out += QStringLiteral("folder\t%1\n").arg(Here);
    TFilesListModel List;
    List.Fill(Tree.FolderOf(Node));
    for (int I = 0; I < List.rowCount(); ++I) {
      TStaticLeaf* Item = List.Item(I);
      const TSL_File* File = AsFile(Item);
      Out += QStringLiteral("item\t%1\t%2\t%3\t%4\t%5\n")
                 .arg(File ? QStringLiteral("file") : QStringLiteral("folder"), Colour(List, List.index(I, 0)))
                 .arg(File ? File->GetFileSize() : -1)
                 .arg(Cell(List.data(List.index(I, fcSize), Qt::DisplayRole)), Cell(List.data(List.index(I, fcName), Qt::DisplayRole)));
      if (File && Thumbs.Page)
        Out += QStringLiteral("thumb\t%1\t%2\n").arg(Cell(List.data(List.index(I, fcName), Qt::DisplayRole)), ThumbOf(Thumbs, Item));
    }
    FilesOfFolders(Tree, Node, Here, Out, Thumbs);
  }
}

}  // namespace

void TPageDump::Install(TfmCmnMain* Form) {
  TControlDump::Install(Form, [Form](const QString& Request) { return Text(Form, Request); });
}

QString TPageDump::Text(TfmCmnMain* Form, const QString& Request) {
  const QString File = QString::fromLocal8Bit(std::getenv("KW_PAGE_DUMP"));
  QWidget* Page = Form->Frame();
  const QString Name = Form->FrameClass() ? QString::fromLatin1(Form->FrameClass()->Name) : QString();
  const int Position = Form->GetClient() ? int(Form->GetClient()->GetJobPosition()) : -1;
  TEngine* Engine = Form->GetClient() ? Form->GetClient()->GetEngine() : nullptr;
  // A request that says "thumbs" also asks for every file's thumbnail.
  const bool Thumbs = Request.startsWith(QStringLiteral("thumbs"));
  QString Text = Page ? PageText(Page, Name, Position, Engine, Thumbs ? File + QStringLiteral(".thumbs") : QString())
                      : QStringLiteral("page\tnone\t%1\n").arg(Position);
  // The open viewer windows: title, format, every line of the text view and the viewer's controls.
  for (QWidget* W : QApplication::topLevelWidgets())
    if (auto* V = qobject_cast<TfmViewer*>(W); V && V->isVisible() && V->UTV()->ActiveFormat()) {
      TFormat* F = V->UTV()->ActiveFormat();
      Text += QStringLiteral("viewer\t%1\t%2\n").arg(Cell(V->windowTitle())).arg(V->FormatIndex());
      for (Int64 L = 0; L < F->GetLinesCount(); ++L)
        Text += QStringLiteral("viewline\t%1\n").arg(QString::fromStdU16String(F->GetLine(L)));
      // Its named controls: the tab shown among them.
      Text += TControlDump::Controls(V);
    }
  return Text + TControlDump::Dialogs(Form->window());
}

QString TPageDump::PageText(QWidget* Page, const QString& ClassName, int Position, TEngine* Engine,
                            const QString& ThumbsFolder) {
  QString Out = QStringLiteral("page\t%1\t%2\n").arg(ClassName).arg(Position);
  for (QAbstractItemView* View : Page->findChildren<QAbstractItemView*>()) {
    if (View->objectName().isEmpty() || !View->model()) continue;
    Out += QStringLiteral("view\t%1\t%2\n").arg(View->objectName(), QString::fromLatin1(View->metaObject()->className()));
    const bool Machine = qobject_cast<QFileSystemModel*>(View->model()) != nullptr;
    if (Machine && !qobject_cast<QTreeView*>(View)) continue;
    ModelRows(*View->model(), View->rootIndex(), 0, Out, Machine ? qobject_cast<QTreeView*>(View) : nullptr);
    if (View->isVisible()) Out += TControlDump::RowPlaces(*View, View->rootIndex());
  }
  Out += TControlDump::Controls(Page);
  if (auto* P = qobject_cast<TfrPartitions*>(Page))
    for (int R = 0; R < P->PartitionsList->topLevelItemCount(); ++R)
      if (const TSR_Partition* Part = P->PartitionOfRow(R))
        Out += QStringLiteral("partition\t%1\t%2\t%3\t%4\n")
                   .arg(R)
                   .arg(qint64(Part->VolumeStart()))
                   .arg(qint64(Part->VolumeSize()))
                   .arg(Cell(P->PartitionsList->topLevelItem(R)->text(0)));
  if (auto* L = qobject_cast<TfrLostVolumes*>(Page); L && Engine && Engine->Drives())
    for (size_t R = 0; R < L->Rows().size(); ++R)
      if (auto* V = dynamic_cast<TSL_SimpleVolume*>(Engine->Drives()->GetItem(L->Rows()[R].DriveIndex)))
        Out += QStringLiteral("lostvolume\t%1\t%2\t%3\t%4\n")
                   .arg(R)
                   .arg(qint64(V->VolumeStart))
                   .arg(qint64(V->VolumeSize))
                   .arg(Cell(L->Rows()[R].Name));
  if (auto* F = qobject_cast<TfrFiles*>(Page)) {
    TThumbsDump Thumbs;
    if (!ThumbsFolder.isEmpty() && QDir().mkpath(ThumbsFolder)) {
      Thumbs.Page = F;
      Thumbs.Folder = ThumbsFolder;
      Out += QStringLiteral("filesview\t%1\n").arg(F->ListMode() ? QStringLiteral("list") : QStringLiteral("thumbnails"));
      // The picture's box inside a thumbnail cell.
      Out += QStringLiteral("thumbbox\t%1\t%2\n")
                 .arg(F->ThumbsListView->ThumbnailSize().MaxWidth() - 4)
                 .arg(F->ThumbsListView->ThumbnailSize().MaxHeight() - 4);
    }
    FilesOfFolders(*F->FoldersModel(), QModelIndex(), QString(), Out, Thumbs);
  }
  return Out;
}

}  // namespace kw::drisket
