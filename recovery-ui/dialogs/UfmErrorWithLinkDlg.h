// A message box whose text may carry <b>, <br> and <link>...</link>: Yes/No (kind 1), Ok/Cancel (kind 2)
// or a lone Ok that answers false (any other kind), so that only a click on a link answers true.
#pragma once

#include <QLabel>
#include <QPushButton>
#include <QString>

#include "recovery-ui/pagebase/UfmBaseDlg.h"

namespace kw::drisket {

class TfmErrorWithLinkDlg : public TfmBaseDlg {
  Q_OBJECT

public:
  TfmErrorWithLinkDlg(int Kind, const QString& Text, const QString& URL, QWidget* Parent = nullptr);
  // The markup as rich text: links blue and underlined.
  static QString MarkupToHtml(const QString& Text);
  void LinkClick();

  QLabel* jvll1;
  QPushButton* btnYesOk;
  QPushButton* btnCancel;
  // A link opened with a URL; the tests see it here.
  QString OpenedURL;

private:
  QString FURL;
};

}  // namespace kw::drisket
