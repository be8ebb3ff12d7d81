/*
 * Defines the FormProg pointer and builds the window's widgets through its ui member.
 */
#include "Progrs.h"

TFormProg* FormProg = nullptr;

TFormProg::TFormProg(QWidget* parent) : QDialog(parent) { ui.setupUi(this); }
