/*
 * Sets up the settings dialog. The constructor builds the form, connects the folder button and
 * then fills it: message texts for the labels, and the current language index, map type and
 * snapshot path for the controls. The folder button changes the path field only when a folder is
 * picked.
 */
#include "settings.h"

#include <QFileDialog>

#include "Images.h"
#include "global.h"

TFormSettings* FormSettings = nullptr;

TFormSettings::TFormSettings(QWidget* parent) : QDialog(parent) {
  ui.setupUi(this);
  connect(ui.btnSeleFolder, &QToolButton::clicked, this, &TFormSettings::btnSeleFolderClick);
  FormCreate();
}

void TFormSettings::FormCreate() {
  ui.lbLanguage->setText(Msg(19));
  ui.lbMap->setText(Msg(20));
  ui.lbSnapFolder->setText(Msg(21));
  ui.btnSeleFolder->setToolTip(Msg(22));
  ui.btnOK->setText(Msg(23));
  ui.btnCancel->setText(Msg(24));
  ui.cbLanguage->setCurrentIndex(LanguageIndex);
  ui.cbMap->addItem(forms::MapIcon(0), QStringLiteral("Baidu Map"));
  ui.cbMap->addItem(forms::MapIcon(1), QStringLiteral("Google Map"));
  // Set only after both items are added, so MapType 0 selects the first entry and 1 the second.
  ui.cbMap->setCurrentIndex(MapType);
  ui.edFolder->setText(SnapPath);
}

void TFormSettings::btnSeleFolderClick() {
  QString dir = QFileDialog::getExistingDirectory(this, Msg(21), QStringLiteral("/"),
                                                  QFileDialog::ShowDirsOnly | QFileDialog::DontUseNativeDialog);
  if (!dir.isEmpty()) ui.edFolder->setText(dir);
}
