// The settings dialog: language, map page and snapshot folder.
#pragma once
#include <QDialog>

#include "FormSettingsUi.h"

class TFormSettings : public QDialog {
  Q_OBJECT
public:
  explicit TFormSettings(QWidget* parent = nullptr);
  forms::TFormSettingsUi ui;

  void FormCreate();
  void btnSeleFolderClick();
};

// The dialog while it is shown.
extern TFormSettings* FormSettings;
