/*
 * Builds the settings dialog and a small progress window in code. The settings dialog places its
 * widgets in a grid above a separator and a right-aligned button row, and a fixed-size constraint
 * lets the layout decide the dialog's size. OK and Cancel close it through accept and reject. The
 * progress window is frameless, stays on top, and puts its bar and percentage label at fixed pixel
 * positions.
 */
#include "FormSettingsUi.h"

#include <QBoxLayout>
#include <QFrame>
#include <QGridLayout>

#include "Images.h"

namespace forms {

// The leading stretch pushes the buttons to the right; the returned layout has no parent, so the
// caller must add it to another layout, which then owns it.
QHBoxLayout* ButtonRow(std::initializer_list<QWidget*> buttons) {
  auto* row = new QHBoxLayout;
  row->addStretch();
  for (QWidget* b : buttons) row->addWidget(b);
  return row;
}

void TFormSettingsUi::setupUi(QDialog* form) {
  form->setObjectName(QStringLiteral("FormSettings"));
  form->setWindowTitle(QStringLiteral("Setup"));
  form->setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowSystemMenuHint |
                       Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
  QFont font(QStringLiteral("Arial"));
  font.setPixelSize(13);
  form->setFont(font);

  // Each widget is created without a parent and attached to form here, so the dialog owns it even
  // before the layout adopts it.
  auto named = [form](auto* w, const char* name) {
    w->setParent(form);
    w->setObjectName(QLatin1String(name));
    return w;
  };
  lbLanguage = named(new QLabel(QStringLiteral("Language:")), "lbLanguage");
  cbLanguage = named(new QComboBox, "cbLanguage");
  cbLanguage->addItems({QStringLiteral("简体中文"), QStringLiteral("English"), QStringLiteral("Português")});
  lbMap = named(new QLabel(QStringLiteral("Map:")), "lbMap");
  cbMap = named(new QComboBox, "cbMap");
  lbSnapFolder = named(new QLabel(QStringLiteral("Snap image folder:")), "lbSnapFolder");
  edFolder = named(new QLineEdit, "edFolder");
  edFolder->setMinimumWidth(250);
  btnSeleFolder = named(new QToolButton, "btnSeleFolder");
  btnSeleFolder->setIcon(QIcon(NamedImage(QStringLiteral("folder"))));
  btnOK = named(new QPushButton(QStringLiteral("OK")), "btnOK");
  // As the default button, OK is pressed when Enter is hit in the dialog.
  btnOK->setDefault(true);
  btnCancel = named(new QPushButton(QStringLiteral("Cancel")), "btnCancel");

  // The layout sizes the dialog, so the texts of every language fit.
  auto* grid = new QGridLayout;
  grid->setHorizontalSpacing(10);
  grid->setVerticalSpacing(14);
  grid->addWidget(lbLanguage, 0, 0);
  grid->addWidget(cbLanguage, 0, 1, 1, 2);
  grid->addWidget(lbMap, 1, 0);
  grid->addWidget(cbMap, 1, 1, 1, 2);
  grid->addWidget(lbSnapFolder, 2, 0);
  grid->addWidget(edFolder, 2, 1);
  grid->addWidget(btnSeleFolder, 2, 2);
  // Column 1 stretches, so the folder edit takes the extra width while the browse button in column
  // 2 stays narrow; the combos span both columns to line up with them.
  grid->setColumnStretch(1, 1);
  auto* line = new QFrame(form);
  line->setFrameShape(QFrame::HLine);
  auto* lay = new QVBoxLayout(form);
  lay->setContentsMargins(32, 30, 16, 16);
  lay->addLayout(grid);
  lay->addSpacing(12);
  lay->addWidget(line);
  lay->addSpacing(6);
  lay->addLayout(ButtonRow({btnOK, btnCancel}));
  // SetFixedSize fixes the dialog at the layout's size hint and blocks resizing.
  lay->setSizeConstraint(QLayout::SetFixedSize);

  QObject::connect(btnOK, &QPushButton::clicked, form, &QDialog::accept);
  QObject::connect(btnCancel, &QPushButton::clicked, form, &QDialog::reject);
}

void TFormProgUi::setupUi(QDialog* form) {
  form->setObjectName(QStringLiteral("FormProg"));
  form->setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
  form->setFixedSize(497, 121);
  auto* panel = new QFrame(form);
  panel->setFrameShape(QFrame::StyledPanel);
  // The panel covers the whole window to draw its frame; its children are placed by absolute
  // geometry, with no layout.
  panel->setGeometry(0, 0, 497, 121);
  ProgBar = new QProgressBar(panel);
  ProgBar->setObjectName(QStringLiteral("ProgBar"));
  ProgBar->setGeometry(20, 48, 393, 21);
  // The bar's own text is off, since lbPercent, placed just to its right, shows the percentage.
  ProgBar->setTextVisible(false);
  lbPercent = new QLabel(QStringLiteral("0%"), panel);
  lbPercent->setObjectName(QStringLiteral("lbPercent"));
  lbPercent->setGeometry(425, 48, 60, 21);
}

}  // namespace forms
