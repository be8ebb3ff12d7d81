// The table of acts that write or hold a user file, against each change of
// the world (or of what the window's fields stand for) at each moment: each
// row names its act, its change and its moment, and a failing row prints
// the whole table with every row tried so far and its verdict.
#pragma once
#include <gtest/gtest.h>

#include <QApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QScreen>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace apptest {

struct TIntentRow {
  const char* act;     // "tag save", "snapshot", "export", "unlock at open", "watch copy", "fields"...
  const char* change;  // "renamed", "deleted", "replaced", "card pulled", "read-only", "full", "list plays on"...
  const char* moment;  // "before the act", "at its start", "during its copy", "after it"...
};

// A gtest-safe name of a row: its three words in camel case.
inline std::string IntentRowName(const TIntentRow& row) {
  std::string name;
  for (const char* part : {row.act, row.change, row.moment}) {
    bool upper = true;
    for (const char* c = part; *c; ++c) {
      if (!std::isalnum(static_cast<unsigned char>(*c))) {
        upper = true;
        continue;
      }
      name += upper ? char(std::toupper(static_cast<unsigned char>(*c))) : *c;
      upper = false;
    }
    name += '_';
  }
  name.pop_back();
  return name;
}

// The name of a row's test (INSTANTIATE_TEST_SUITE_P's name generator).
inline std::string IntentRowParamName(const ::testing::TestParamInfo<TIntentRow>& info) {
  return IntentRowName(info.param);
}

// gtest names a row's parameter by it, not by its bytes.
inline void PrintTo(const TIntentRow& row, std::ostream* os) { *os << IntentRowName(row); }

// The verdicts of the rows run so far in this process, in order; a failing
// row prints them all with its own.
class TIntentTable {
public:
  static TIntentTable& Of() {
    static TIntentTable table;
    return table;
  }
  void Note(const TIntentRow& row, const std::string& verdict) { FRows.emplace_back(row, verdict); }
  std::string Text() const {
    std::ostringstream out;
    out << "act | change | moment | verdict\n";
    for (const auto& [row, verdict] : FRows)
      out << row.act << " | " << row.change << " | " << row.moment << " | " << (verdict.empty() ? "ok" : verdict)
          << "\n";
    return out.str();
  }

private:
  std::vector<std::pair<TIntentRow, std::string>> FRows;
};

// Judges a row: fault empty passes. The table is printed on a failure.
inline void JudgeIntentRow(const TIntentRow& row, const std::string& fault) {
  TIntentTable::Of().Note(row, fault);
  EXPECT_TRUE(fault.empty()) << IntentRowName(row) << ": " << fault << "\n" << TIntentTable::Of().Text();
}

// Every file under a folder, by its path relative to it, with a digest of
// its bytes: what no act may change but the file it was meant for.
class TFolderState {
public:
  explicit TFolderState(const QString& folder) : FFolder(folder) {
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
      const QString path = it.next();
      QFile f(path);
      QByteArray digest = "(unreadable)";
      if (f.open(QIODevice::ReadOnly)) {
        QCryptographicHash hash(QCryptographicHash::Sha1);
        hash.addData(&f);
        digest = hash.result().toHex();
      }
      FFiles[QDir(folder).relativeFilePath(path).toStdString()] = digest.toStdString();
    }
  }

  // What changed since this state, but the names in allowed: each as
  // "name: changed|added|gone", one a line.
  std::string ChangedSince(const TFolderState& before, const std::vector<std::string>& allowed = {}) const {
    auto isAllowed = [&](const std::string& name) {
      for (const auto& a : allowed)
        if (name == a) return true;
      return false;
    };
    std::string out;
    for (const auto& [name, digest] : before.FFiles) {
      if (isAllowed(name)) continue;
      auto now = FFiles.find(name);
      if (now == FFiles.end()) out += name + ": gone\n";
      else if (now->second != digest) out += name + ": changed\n";
    }
    for (const auto& [name, digest] : FFiles)
      if (!isAllowed(name) && !before.FFiles.count(name)) out += name + ": added\n";
    return out;
  }

  const std::map<std::string, std::string>& Files() const { return FFiles; }

private:
  QString FFolder;
  std::map<std::string, std::string> FFiles;
};

// A box the user can read and close: it stands within the screen, its
// buttons too. Empty when it does.
inline std::string BoxOffScreen(QWidget* box) {
  QScreen* screen = box->screen() ? box->screen() : QApplication::primaryScreen();
  const QRect room = screen->geometry();
  const QSize size = box->frameGeometry().size().expandedTo(box->size());
  if (size.width() > room.width() || size.height() > room.height())
    return "a box of " + std::to_string(size.width()) + " x " + std::to_string(size.height()) +
           " pixels on a screen of " + std::to_string(room.width()) + " x " + std::to_string(room.height());
  return {};
}

}  // namespace apptest
