#include "FormSettingsUi.h"

#include <QFrame>

#include "Images.h"

namespace forms {

void TFormSettingsUi::setupUi(QDialog* form) {
  form->setObjectName(QStringLiteral("FormSettings"));
  form->setWindowTitle(QStringLiteral("Setup"));
  form->setFixedSize(458, 241);
  form->setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowSystemMenuHint |
                       Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
  QFont font(QStringLiteral("Arial"));
  font.setPixelSize(13);
  form->setFont(font);

  auto place = [form](QWidget* w, const char* name, int x, int y, int wd, int h) {
    w->setParent(form);
    w->setObjectName(QLatin1String(name));
    w->setGeometry(x, y, wd, h);
  };
  place(lbLanguage = new QLabel(QStringLiteral("Language:")), "lbLanguage", 32, 34, 130, 22);
  place(cbLanguage = new QComboBox, "cbLanguage", 170, 32, 250, 26);
  cbLanguage->addItems({QStringLiteral("简体中文"), QStringLiteral("English"), QStringLiteral("Português")});
  place(lbMap = new QLabel(QStringLiteral("Map:")), "lbMap", 32, 78, 130, 22);
  place(cbMap = new QComboBox, "cbMap", 170, 76, 250, 26);
  place(lbSnapFolder = new QLabel(QStringLiteral("Snap image folder:")), "lbSnapFolder", 32, 122, 130, 22);
  place(edFolder = new QLineEdit, "edFolder", 170, 120, 222, 26);
  place(btnSeleFolder = new QToolButton, "btnSeleFolder", 396, 120, 26, 26);
  btnSeleFolder->setIcon(QIcon(NamedImage(QStringLiteral("folder"))));

  auto* line = new QFrame(form);
  line->setFrameShape(QFrame::HLine);
  line->setGeometry(16, 170, 426, 4);

  place(btnOK = new QPushButton(QStringLiteral("OK")), "btnOK", 250, 190, 85, 30);
  btnOK->setDefault(true);
  place(btnCancel = new QPushButton(QStringLiteral("Cancel")), "btnCancel", 345, 190, 85, 30);
  QObject::connect(btnOK, &QPushButton::clicked, form, &QDialog::accept);
  QObject::connect(btnCancel, &QPushButton::clicked, form, &QDialog::reject);
}

void TFormProgUi::setupUi(QDialog* form) {
  form->setObjectName(QStringLiteral("FormProg"));
  form->setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
  form->setFixedSize(497, 121);
  auto* panel = new QFrame(form);
  panel->setFrameShape(QFrame::StyledPanel);
  panel->setGeometry(0, 0, 497, 121);
  ProgBar = new QProgressBar(panel);
  ProgBar->setObjectName(QStringLiteral("ProgBar"));
  ProgBar->setGeometry(20, 48, 393, 21);
  ProgBar->setTextVisible(false);
  lbPercent = new QLabel(QStringLiteral("0%"), panel);
  lbPercent->setObjectName(QStringLiteral("lbPercent"));
  lbPercent->setGeometry(425, 48, 60, 21);
}

}  // namespace forms
