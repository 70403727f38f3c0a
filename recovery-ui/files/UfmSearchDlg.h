// The search dialog: a name mask, where to search and optionally type, date, size, case and the categories
// of files to include; the walk over the found files tree that fills a search results page.
#pragma once

#include <QDialog>
#include <QPointer>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "engine/files/KWFiles.h"
#include "engine/files/KWFilesProcessing.h"
#include "recovery-ui/KWModuleIds.h"
#include "recovery-ui/pagebase/UfmBaseDlg.h"

class QCheckBox;
class QComboBox;
class QDateEdit;
class QLabel;
class QLineEdit;
class QRadioButton;
class QSpinBox;
class QTimeEdit;
class QTimer;

namespace kw::drisket {

class TfrSearchResult;

struct TSearchCriteria {
  PFilterMasks Masks = nullptr;
  Byte TypeKind = 0;  // 0 none, 1 all, 2 folders only, 3 files only, 4 one file type
  Byte DateKind = 0;  // 0 none, 1 modification, 2 last access, 3 creation
  TDateTime DateFrom = 0, DateTill = 0;
  Byte SizeKind = 0;  // 0 none, 1 at least SizeLimit, 2 at most SizeLimit
  Int64 SizeLimit = 0;
  bool CaseSensitive = false;
  bool IncludeDeleted = true, IncludeUnknown = true, IncludeNormal = true, IncludeEncrypted = true;
  // The walk looks at this flag at every entry and ends at once when it is set.
  const std::atomic<bool>* Stop = nullptr;
  // Counts the entries the walk has looked at.
  std::atomic<Int64>* Walked = nullptr;
};

// The mask text of a query: "*" for an empty one or "*.*", the quoted part taken literally, a plain text
// wrapped in "*", a text with "?", "*" or ":" as it is.
std::u16string QueryMaskText(const std::u16string& Query);
// Walks Folder (itself when TypeKind is below 3, then every child) and hands every match to OnMatch.
void SearchFolder(TST_Folder* Folder, const TSearchCriteria& C, const std::function<void(TStaticLeaf*)>& OnMatch);
// Date-times as the engine keeps them: days since 1899-12-30 with the time as the fraction.
TDateTime ToDateTime(const QDateTime& T);

class TfmSearchDlg : public TfmBaseDlg {
  Q_OBJECT

public:
  explicit TfmSearchDlg(QWidget* Parent = nullptr);
  ~TfmSearchDlg() override;

  void Prepare(TFiles* Files, int ModuleId, TST_Folder* StartFolder, QWidget* Host);
  // Starts the walk on a worker; the dialog stays usable, shows how far it got and ends (accepted with
  // the filled page, or with the message that nothing was found) when the worker hands its matches back.
  void FindButtonClick();
  bool Searching() const { return FRun != nullptr; }
  // Drops the running walk: the worker stops at its next entry, its matches are never shown, and the
  // dialog is ready for another search at once.
  void CancelSearch();
  void reject() override;
  QString QueryText() const { return FQuery; }
  TfrSearchResult* Results() const { return FResults; }

  QLineEdit* QueryEdit;
  QCheckBox* cbAutoSelect;
  QComboBox* LocationCombo;
  QCheckBox* TypeCB;
  QWidget* TypePanel;
  QComboBox* FileTypeCombo;
  QCheckBox* DateCB;
  QWidget* DatePanel;
  QComboBox* DateWichCombo;
  QRadioButton* DateLastMonthRB;
  QSpinBox* MonthEdit;
  QRadioButton* DateLastDaysRB;
  QSpinBox* DaysEdit;
  QRadioButton* DateCustomRB;
  QDateEdit* DateFromDTP;
  QTimeEdit* TimeFromDTP;
  QDateEdit* DateTillDTP;
  QTimeEdit* TimeTillDTP;
  QCheckBox* SizeCB;
  QWidget* SizePanel;
  QComboBox* SizeWichCombo;
  QLineEdit* SizeEdit;
  QCheckBox* AdditionalCB;
  QWidget* AdditionalPanel;
  QCheckBox* CaseCB;
  QCheckBox* IncludeEncCB;
  QCheckBox* IncludeDelCB;
  QCheckBox* IncludeUnkCB;
  QCheckBox* IncludeNormalCB;
  QPushButton* FindButton;
  QPushButton* CancelButton;
  QLabel* ProgressLabel;

private:
  void FillFileTypes();
  void UpdateDateControls();
  void SizeEditChange();
  // A message box (error 1, information 0).
  void Message(int Kind, const QString& Text);
  struct TSearchRun;
  void SearchDone(const std::shared_ptr<TSearchRun>& Run);
  void SetSearching(bool On);
  void ShowProgress();

  std::shared_ptr<TSearchRun> FRun;
  std::thread FWorker;
  QTimer* FProgressTimer = nullptr;
  TFiles* FFiles = nullptr;
  int FModuleId = miLostPartitions;
  Integer FSizeKb = 0;
  TfrSearchResult* FResults = nullptr;
  QPointer<TfrSearchResult> FOwnResults;
  QString FQuery;
};

// Opens the dialog window-modal over Parent for the files page and returns at once. Found runs when it
// closes: with the filled results page and the query text after a search that found something (the page
// belongs to the dialog until the caller takes it there), else with nullptr.
using TSearchFound = std::function<void(TfrSearchResult* Results, const QString& Query)>;
TfmSearchDlg* OpenSearchDialog(TFiles* Files, int ModuleId, TST_Folder* StartFolder, QWidget* Parent, TSearchFound Found);

}  // namespace kw::drisket
