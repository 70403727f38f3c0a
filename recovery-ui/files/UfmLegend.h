// The small "Icons Legend" window: what the icons, state marks and name colours of the files lists mean.
#pragma once

#include <QDialog>

namespace kw::drisket {

class TfmLegend : public QDialog {
  Q_OBJECT

public:
  explicit TfmLegend(QWidget* Owner);
};

// Creates the legend owned by Owner (the files page), shows it modelessly and returns it.
TfmLegend* CreateLegend(QWidget* Owner);

}  // namespace kw::drisket
