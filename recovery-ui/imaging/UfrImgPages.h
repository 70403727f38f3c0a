// The pages of the disk image wizard's open-image and correct-image kinds: the page base with its title
// strip and picture, the welcome and done pages with their fixed texts, and the two file selection pages.
// The pages only show and collect values; the wizard reads them and moves on.
#pragma once

#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QString>
#include <QToolButton>
#include <QWidget>

#include <functional>

class QVBoxLayout;

namespace kw::drisket {

class TfrImgBase : public QWidget {
  Q_OBJECT

public:
  explicit TfrImgBase(const QString& Title, QWidget* Owner = nullptr);
  QLabel* TitleLabel;
  QLabel* Image1;

protected:
  void paintEvent(QPaintEvent* Event) override;
  // A word-wrapped text line of the page body.
  QLabel* AddText(const QString& Text, bool Bold = false);
  QVBoxLayout* Body;
};

using TfrImgWithLogo = TfrImgBase;
using TfrImgSimple = TfrImgBase;

// What a file chooser answers: the file, or an empty name when the user cancelled.
using TFileChosen = std::function<void(const QString& Name)>;
// Opens the pages' open dialog window-modal over Parent and returns at once; Chosen runs when it closes.
void ChooseFile(QWidget* Parent, const QString& Title, const QString& Start, const QString& Filter, TFileChosen Chosen);
// The filter of the image open dialogs: our images, plain sector dumps, any file.
QString ImageFilesFilter();

class TfriwosWelcome : public TfrImgBase {
  Q_OBJECT
public:
  explicit TfriwosWelcome(QWidget* Owner = nullptr);
};

class TfriwSelectFile : public TfrImgBase {
  Q_OBJECT
public:
  explicit TfriwSelectFile(QWidget* Owner = nullptr);
  QString FileName() const { return FileNameEdit->text().trimmed(); }
  void SetFileName(const QString& Name) { FileNameEdit->setText(Name); }
  void SelectButtonClick();
  QLineEdit* FileNameEdit;
  QToolButton* SelectButton;
};

class TfriwosDone : public TfrImgBase {
  Q_OBJECT
public:
  explicit TfriwosDone(QWidget* Owner = nullptr);
};

class TfriwcrsWelcome : public TfrImgBase {
  Q_OBJECT
public:
  explicit TfriwcrsWelcome(QWidget* Owner = nullptr);
};

class TfriwcrsSelectFile : public TfrImgBase {
  Q_OBJECT
public:
  explicit TfriwcrsSelectFile(QWidget* Owner = nullptr);
  QString FileName() const { return FileNameEdit->text().trimmed(); }
  void SetFileName(const QString& Name) { FileNameEdit->setText(Name); }
  bool RemoveChosen() const { return RemoveRB->isChecked(); }
  void OpenRBClick();
  void RemoveRBClick();
  void SelectButtonClick();
  QRadioButton* OpenRB;
  QRadioButton* RemoveRB;
  QLabel* FileNameLabel;
  QLineEdit* FileNameEdit;
  QToolButton* SelectButton;
};

class TfriwcrsDone : public TfrImgBase {
  Q_OBJECT
public:
  explicit TfriwcrsDone(QWidget* Owner = nullptr);
  void SetOpened(bool Opened);
  QLabel* Label1;
};

}  // namespace kw::drisket
