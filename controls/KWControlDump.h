// What the shell's and both modules' windows tell the end-to-end tests, which drive the real program from
// outside its process and cannot reach its widgets: when KW_PAGE_DUMP names a file, a shown form looks for
// "<file>.request" five times a second, answers it by writing the text its owner makes, and removes the
// request; a form inside another (a module's in the shell) is asked by it, which answers for both. The
// owner's text is built from the lines here: every visible named control of a page with its screen place
// ("widget": name, global x, y, width, height, enabled, checked or -1, text), the screen places of the
// shown rows of a named item view ("place": view, x, y, width, height, first column's text, selected), and
// each shown dialog with its controls ("dialog": object name, title; its lines follow it up to the next
// "dialog" line).
#pragma once

#include <QObject>
#include <QString>

#include <functional>

class QAbstractItemView;
class QModelIndex;
class QTimer;
class QVariant;
class QWidget;

namespace kw {

class TControlDump : public QObject {
  Q_OBJECT

public:
  // Text answers a request whose file holds Request.
  using TText = std::function<QString(const QString& Request)>;
  // Starts answering for Form when the environment names a file; nothing otherwise.
  static void Install(QWidget* Form, TText Text);

  // The answer of a shown form inside Root that answers too (a module's in the shell's page) without its
  // dialogs, which the caller lists once after its own lines; empty when there is none.
  static QString Inner(QWidget* Root, const QString& Request);
  // The owner's text for Request.
  Q_INVOKABLE QString Answer(const QString& Request) const { return FText(Request); }

  // A cell's text on one line: tabs and line ends would break the lines of the dump.
  static QString Cell(const QVariant& Value);
  // "widget" lines of Root's visible named controls (a combo box's text is its current one); an open combo
  // box list adds the "place" lines of its rows under the box's name.
  static QString Controls(QWidget* Root);
  // "place" lines of View's shown rows under Parent, walking only expanded folders, named Name or the view's.
  static QString RowPlaces(QAbstractItemView& View, const QModelIndex& Parent, const QString& Name = QString());
  // "place" lines of Root's visible named item views, then its "widget" lines.
  static QString Page(QWidget* Root);
  // The shown dialogs of the process (Except excluded), each with its "place" and "widget" lines.
  static QString Dialogs(const QWidget* Except);

private:
  TControlDump(QWidget* Form, const QString& File, TText Text);
  void Poll();
  // Holder's answering child other than Except, by class name: it may be another library's copy of this class.
  static QObject* Shown(QWidget* Holder, const QObject* Except);

  QWidget* FForm;
  QString FFile;
  TText FText;
  QTimer* FTimer;
};

}  // namespace kw
