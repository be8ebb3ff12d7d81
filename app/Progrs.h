// The progress window: made at start, kept hidden.
#pragma once
#include <QDialog>

#include "FormSettingsUi.h"

class TFormProg : public QDialog {
  Q_OBJECT
public:
  explicit TFormProg(QWidget* parent = nullptr);
  forms::TFormProgUi ui;
};

extern TFormProg* FormProg;
