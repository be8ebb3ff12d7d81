// Layout of the settings dialog ("Setup") and of the progress window.
#pragma once
#include <QComboBox>
#include <initializer_list>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>

class QHBoxLayout;

namespace forms {

// A dialog's button row: the buttons at its right end, in order.
QHBoxLayout* ButtonRow(std::initializer_list<QWidget*> buttons);

struct TFormSettingsUi {
  void setupUi(QDialog* form);
  QLabel* lbLanguage;
  QComboBox* cbLanguage;
  QLabel* lbMap;
  QComboBox* cbMap;
  QLabel* lbSnapFolder;
  QLineEdit* edFolder;
  QToolButton* btnSeleFolder;
  QPushButton* btnOK;
  QPushButton* btnCancel;
};

struct TFormProgUi {
  void setupUi(QDialog* form);
  QProgressBar* ProgBar;
  QLabel* lbPercent;
};

}  // namespace forms
