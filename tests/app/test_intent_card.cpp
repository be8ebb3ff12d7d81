// A locked recording on a card, its tag save ended at the copy's first
// step; the next start's watch copies the result in, and the card is
// pulled (its driver ended), turns read-only or fills during that copy.
// Once the card is back as it was, a third start ends with the recording
// whole, with its new tags, locked as it arrived, no working file left and
// the journal empty; and every box on the way is true of the files. Real
// exFAT and FAT32 file systems through FUSE on loop devices.
#include <gtest/gtest.h>

#include <QDir>
#include <QRegularExpression>
#include <QStandardPaths>
#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <sstream>

#include "CardFixture.h"
#include "IntentTable.h"
#include "StartFixture.h"

using apptest::Q;
using apptest::ReadAll;
using apptest::TCard;
using apptest::TCardRow;
using apptest::WriteAll;

namespace {

const TTagValues kTags{"Harbour", "Night shift", 3};
// Small steps: the small recording's copy takes several.
constexpr int kStep = 8192;
constexpr int kCutAt = 10;

class IntentCard : public apptest::Starting, public ::testing::WithParamInterface<TCardRow> {
protected:
  std::string Card() const { return dir.file("card"); }
  std::string Rec() const { return dir.file("card/DEV01_U120230101120000_c.mp4"); }
  std::string Journal() const { return dir.file("unlocked.lst"); }

  static std::string Plain(const std::string& bytes) {
    std::string s = bytes;
    for (size_t i = 0; i < s.size() && i < 256; ++i) s[i] = char(uint8_t(s[i]) ^ LockKey[i % 8]);
    return s;
  }
  std::string RecPlain() const {
    const std::string bytes = ReadAll(Rec());
    return FileLockState(Q(Rec())) == TLockState::Locked ? Plain(bytes) : bytes;
  }
  QStringList Working() const {
    return QDir(Q(Card())).entryList({".talvex-*", "*(new tags*"}, QDir::Files | QDir::Hidden);
  }

  // The save as the window makes it, in a forked copy of the program,
  // ended at its copy's first step. The tool's result it leaves.
  std::string SaveEndedAtTheCopy() {
    WriteAll(dir.file("LibAV/tool"), "#!/bin/sh\nexec exiftool \"$@\"\n");
    ::chmod(dir.file("LibAV/tool").c_str(), 0755);
    const pid_t child = ::fork();
    if (child == 0) {
      SetDurableStepHook([](const char* what, const std::string&) {
        if (std::string(what) == "copy step") ::kill(::getpid(), SIGKILL);
        return 0;
      });
      TUserFiles::UseLockJournal(Q(Journal()));
      bool held = false;
      TUserFiles::Locks().DecVideoFile(Q(Rec()), held);
      TUnlockedFileWrite own(Q(Rec()), kTags);
      if (own.Refused().isEmpty()) {
        QStringList lines;
        RunAndCapture({Q(dir.file("LibAV/tool")), "-Title=" + kTags.Title, "-SubTitle=" + kTags.Comment,
                       "-Rating=" + QString::number(kTags.Rating), "-o", own.ToolOutput(), own.ToolInput()},
                      lines, 0);
        own.PutInPlace([](const std::function<void()>& copy) { copy(); });
      }
      ::_exit(0);
    }
    if (child < 0 || ::waitpid(child, nullptr, 0) != child) return {};
    const QStringList left = Working();
    return left.size() == 1 ? ReadAll(Card() + "/" + left[0].toStdString()) : std::string();
  }

  // What the boxes say of the recording that its files do not bear out:
  // the bytes before the one it may be damaged from are the new ones, a
  // recording told restored holds them, and one told to stay unlocked is
  // plain and kept in the journal.
  std::string Untrue(const std::vector<QString>& boxes, const std::string& result) const {
    std::ostringstream bad;
    const std::string plain = RecPlain();
    const TJournalRead journal = ReadJournal(Q(Journal()));
    static const QRegularExpression from(QStringLiteral("may be damaged from byte (\\d+)"));
    for (const QString& box : boxes) {
      for (auto m = from.globalMatch(box); m.hasNext();) {
        const size_t n = m.next().captured(1).toULongLong();
        if (plain == result || plain.compare(0, n, result, 0, n) != 0)
          bad << "a box says the recording may be damaged from byte " << n << ", but "
              << (plain == result ? "it holds the new tags whole" : "it is damaged before it") << "; ";
      }
      if ((box.contains("restored whole") || box.contains("holds its new tags")) && plain != result)
        bad << "a box says the new tags are in, but the recording does not hold them whole; ";
      if (box.contains(Q(Rec()) + " stays unlocked") &&
          (FileLockState(Q(Rec())) != TLockState::Plain || (journal.Files.empty() && journal.Tags.empty())))
        bad << "a box says the recording stays unlocked, but it is locked or the journal keeps nothing of it; ";
    }
    return bad.str();
  }
};

}  // namespace

TEST_P(IntentCard, TheWatchsCopyCutOffByTheCardIsFinishedOnceTheCardIsBack) {
  if (QStandardPaths::findExecutable("exiftool").isEmpty()) GTEST_SKIP() << "exiftool missing";
  const TCardRow& r = GetParam();
  const std::string change = r.row.change;
  TCard card(r.kind, dir.file("card.img"), Card());
  if (!apptest::CardMounted(card)) return;
  qputenv("TALVEX_COPY_STEP", QByteArray::number(kStep));
  LockKey = DefaultLockKey;
  fixtures::VideoSpec spec = apptest::SmallVideo(5);
  spec.seconds = 6;
  fixtures::WriteVideo(Rec(), spec);
  ASSERT_TRUE(TUserFiles::Locks().XorFile(Q(Rec())));
  const std::string arrived = ReadAll(Rec());
  const apptest::TFolderState before(Q(Card()));

  const std::string result = SaveEndedAtTheCopy();
  ASSERT_GT(result.size(), size_t((kCutAt + 2) * kStep)) << "the save left no result of enough copy steps";
  ASSERT_EQ(ReadAll(Rec()), Plain(arrived)) << "the save's kill changed the recording";

  // The watch's copy meets the change at its tenth step, past the
  // recording's first 64 KiB (by which, all the result's, a card mounted
  // again is known); from there the card refuses what it would refuse.
  auto steps = std::make_shared<int>(0);
  auto changed = std::make_shared<bool>(false);
  const std::string rec = Rec();
  std::vector<QString> told = StartWith([&, steps, changed, rec](const char* what, const std::string& path) -> int {
    if (path != rec) return 0;
    if (std::string(what) == "copy step" && ++*steps == kCutAt) {
      *changed = true;
      if (change == "card pulled and put back") {
        EXPECT_TRUE(card.Pull()) << "the card's driver was not found";
      }
    }
    if (!*changed) return 0;
    if (change == "card read-only") return EROFS;
    if (change == "card full" && std::string(what) == "copy step") return ENOSPC;
    return 0;
  });
  EXPECT_TRUE(*changed) << "the watch's copy never came to its step " << kCutAt;
  if (change == "card pulled and put back") {
    ASSERT_TRUE(card.PutBack()) << card.Why();
  }

  std::string fault;
  const TJournalRead kept = ReadJournal(Q(Journal()));
  if (kept.Tags.empty()) fault += "the tag record left the journal with the copy cut off; ";
  const QString all = QStringList(told.begin(), told.end()).join("\n");
  if (!all.contains("may be damaged from byte") || !all.contains("next start"))
    fault += "no box says from which byte the recording may be damaged and that the next start finishes it; ";
  fault += Untrue(told, result);

  // The card as it was: the third start finishes the copy.
  const size_t earlier = told.size();
  for (const QString& t : StartWith(nullptr)) told.push_back(t);
  fault += Untrue({told.begin() + long(earlier), told.end()}, result);
  if (RecPlain() != result) fault += "the recording does not hold the new tags whole; ";
  if (FileLockState(Q(Rec())) != TLockState::Locked) fault += "the recording is not locked as it arrived; ";
  if (!Working().isEmpty()) fault += "left on the card: " + Working().join(' ').toStdString() + "; ";
  if (QFileInfo::exists(Q(Journal()))) fault += "the journal is not empty; ";
  const std::string others = apptest::TFolderState(Q(Card())).ChangedSince(before, {QFileInfo(Q(Rec())).fileName().toStdString()});
  if (!others.empty()) fault += "files other than the recording changed: " + others;
  if (!fault.empty())
    for (const QString& t : told) fault += "[told: " + t.toStdString() + "] ";
  apptest::JudgeIntentRow(r.row, fault);
  EXPECT_TRUE(card.Unmount());
}

INSTANTIATE_TEST_SUITE_P(
    Intent, IntentCard,
    ::testing::Values(TCardRow{{"watch copy", "card pulled and put back", "during its copy"}, TCard::TKind::Exfat},
                      TCardRow{{"watch copy", "card pulled and put back", "during its copy"}, TCard::TKind::Fat32},
                      TCardRow{{"watch copy", "card read-only", "during its copy"}, TCard::TKind::Exfat},
                      TCardRow{{"watch copy", "card full", "during its copy"}, TCard::TKind::Exfat}),
    apptest::CardRowName);
