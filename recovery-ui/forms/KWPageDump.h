// What the current page shows, as text, for the end-to-end tests, which drive the real program from
// outside its process and cannot reach its widgets: when KW_PAGE_DUMP names a file, the shown form answers
// "<file>.request" (see controls/KWControlDump.h) by writing the page's class and the job's position, then
// every item view of the page by object name with its rows (tree rows indented, each column's text, the
// first column's colour; a tree of the machine's folders only its expanded rows). A partitions page adds each
// row's start and size in sectors, a lost volumes page each volume's; a files page adds, for every folder
// of its folder tree, the rows its file list shows for that folder with each file's size in bytes (the
// view's own folder is left as it is); a request that starts with "thumbs" adds each file's thumbnail.
// Open viewer windows add every line of their text view and their shown named controls. Last come the screen places of the shown rows
// of each view ("place") and of every visible named control ("widget", with whether it is enabled and,
// for a check box or radio button, checked, then the text of a button, label or line edit), then the shown
// dialogs with theirs.
#pragma once

#include <QString>

class QWidget;

namespace kw {
class TEngine;
}

namespace kw::drisket {

class TfmCmnMain;

class TPageDump {
public:
  // Starts answering requests for Form when the environment names a file; nothing otherwise.
  static void Install(TfmCmnMain* Form);
  // The answer to a request.
  static QString Text(TfmCmnMain* Form, const QString& Request);
  // The text of a page.
  // With ThumbsFolder, a files page also asks its thumbnail maker for every file's picture and writes
  // those it has there as PNG files.
  static QString PageText(QWidget* Page, const QString& ClassName, int Position, TEngine* Engine,
                          const QString& ThumbsFolder = QString());
};

}  // namespace kw::drisket
