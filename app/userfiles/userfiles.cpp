/*
 * Keeps one process-wide pointer to the TUserFiles whose Serve ran last; only that object's
 * destructor clears it, and the stderr teller prints each box as one prefixed line.
 */
#include "userfiles.h"

#include <cstdio>

namespace {
TUserFiles* Current = nullptr;
}  // namespace

void TStderrTeller::Box(TSeverity, const QString& text) {
  std::fprintf(stderr, "talvex: %s\n", text.toUtf8().constData());
}

TUserFiles::TUserFiles(TUserFilesTeller& teller, QObject* parent) : QObject(parent), FTeller(teller) {}

TUserFiles::~TUserFiles() {
  if (Current == this) Current = nullptr;
}

TUserFiles* TUserFiles::Owner() { return Current; }

// Null before any Serve and after the serving object is destroyed.
TUserFilesTeller* TUserFiles::Teller() { return Current ? &Current->FTeller : nullptr; }

void TUserFiles::Serve() { Current = this; }
