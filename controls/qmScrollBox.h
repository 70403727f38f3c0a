// A scroll box that reports scrolling and can keep a focused child from scrolling into view.
#pragma once

#include <QScrollArea>

namespace kw {

class TqmScrollBox : public QScrollArea {
  Q_OBJECT
 public:
  explicit TqmScrollBox(QWidget* parent = nullptr);
  // Kept for the forms that set it; no theme engine subclasses our windows.
  bool DenyThemeMgrSubclassing() const { return FDenyThemeMgrSubclassing; }
  void SetDenyThemeMgrSubclassing(bool value) { FDenyThemeMgrSubclassing = value; }
  bool AllowAutoScroll() const { return FAllowAutoScroll; }
  void SetAllowAutoScroll(bool value) { FAllowAutoScroll = value; }

 signals:
  void vScrolled();
  void hScrolled();

 protected:
  bool focusNextPrevChild(bool next) override;

 private:
  bool FDenyThemeMgrSubclassing = false;
  bool FAllowAutoScroll = true;
};

}  // namespace kw
