// What the files page offers beside its Files tab: the thumbnails of found pictures (one extractor thread
// per page and a cache of 500), the search and crosslink result tabs kept in step with the page's
// selection and filter, the file properties dialog, the viewer windows and the icons legend. Attached
// to a page once; it lives and ends with the page.
#pragma once

#include <QObject>
#include <QPointer>

#include <functional>
#include <vector>

#include "engine/files/KWFilesProcessing.h"
#include "recovery-ui/thumbnails/UThumbsExtractor.h"
#include "recovery-ui/files/UfmFilePropertiesDlg.h"

namespace kw {
class TKWClient;
class TTrTabSheet;
}  // namespace kw

namespace kw::drisket {

class TfrFiles;
class TfrSearchResult;
class TfmLegend;

inline constexpr int THUMBNAILS_CACHE_CAPACITY = 500;

class TFilesPageTools : public QObject {
  Q_OBJECT

public:
  TFilesPageTools(TfrFiles* Page, TKWClient* Client);
  ~TFilesPageTools() override;

  // ---- thumbnails ----
  const QImage* GetItemThumbnail(TStaticLeaf* Item, int ItemIndex);
  void ThumbnailReady(TThumbsExtractor* Sender, TThumbnailInfo& Info);
  TThumbsExtractor* Extractor() const { return FExtractor.get(); }
  TThumbnailsCache& Cache() { return FCache; }
  void StopThumbnails();

  // ---- result tabs ----
  void SearchFiles();
  TTrTabSheet* InstallResultTab(TfrSearchResult* Frame, const QString& Caption);
  void FindCrosslinks(TfmFilePropertiesDlg* Dialog, TSL_File* File, bool& CloseDialog);
  void ShowItemProperties(TStaticLeaf* Item);
  void PageControlActivePageChanged();
  std::vector<TfrSearchResult*> ResultFrames() const;
  TfrSearchResult* ActiveResult() const;
  void ShowLegend();

  TPropertiesSource PropertiesSource() const;

private:
  TFiles* Files() const;
  // A message box over the page (0 information, 2 question; true for Yes).
  bool Message(int Kind, const QString& Text);
  void SelectionChanged();
  void SearchFound(TfrSearchResult* Frame, const QString& Query);

  TfrFiles* FPage;
  TKWClient* FClient;
  std::unique_ptr<TThumbsExtractor> FExtractor;
  TThumbnailsCache FCache;
  QPointer<TfmLegend> FLegend;
  bool FDestroying = false;
};

// Attaches the tools to a files page (once; later calls answer the same tools).
TFilesPageTools* AttachFilesPageTools(TfrFiles* Page, TKWClient* Client);

}  // namespace kw::drisket
