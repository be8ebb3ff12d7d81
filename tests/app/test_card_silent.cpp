// A card that no longer answers (its FUSE driver ended: every use fails
// with ENOTCONN) is not a card whose files were deleted: what the journal
// keeps of its recordings and working files stays, the user learns that
// the card does not answer and that the next start with it back finishes
// the job, and that start does it. Real exFAT and FAT32 file systems
// through FUSE on loop devices.
#include <gtest/gtest.h>

#include <cerrno>
#include <sys/stat.h>

#include <QDir>
#include <QFileInfo>

#include "CardFixture.h"
#include "IntentTable.h"
#include "JournalLines.h"
#include "StartFixture.h"
#include "lock_private.h"

using apptest::Q;
using apptest::ReadAll;
using apptest::TCard;
using apptest::WriteAll;

namespace {

const TTagValues kTags{"Harbour", "Night shift", 3};

// What the card's dead driver answers, as the daily log gives it.
QString Silent() { return lockwork::UnreachableWhy(ENOTCONN); }

class CardSilent : public apptest::Starting, public ::testing::WithParamInterface<apptest::TCardRow> {
protected:
  void SetUp() override {
    apptest::Starting::SetUp();
    LockKey = DefaultLockKey;
  }
  std::string Card() const { return dir.file("card"); }
  std::string Rec() const { return dir.file("card/DEV01_U120230101120000_s.mp4"); }
  std::string Result() const { return dir.file("card/.talvex-tags-99999-0"); }
  std::string Work() const { return dir.file("card/.talvex-snap-99999-0.jpg"); }
  std::string Kept() const { return dir.file("card/DEV01_U120230101120000_s (new tags).mp4"); }
  std::string JournalFile() const { return dir.file("unlocked.lst"); }

  // The journal's records, one a line, as a start reads them.
  std::string Records() const {
    const TJournalRead read = ReadJournal(Q(JournalFile()));
    std::string out;
    for (const auto& [key, e] : read.Files) out += "file " + e.Path.toStdString() + "\n";
    for (const auto& [key, t] : read.Tags)
      out += "tags " + t.Path.toStdString() + " state " + std::to_string(int(t.State)) + "\n";
    for (const QByteArray& w : read.Working) out += "work " + w.toStdString() + "\n";
    return out;
  }

  // The daily log lines of the start under way that are missing.
  std::string Unlogged(const std::vector<std::string>& lines) const {
    std::string out;
    for (const std::string& l : lines)
      if (logged.find(l + "\r\n") == std::string::npos) out += "no daily log line \"" + l + "\"; ";
    return out;
  }

  // What was told that is not exactly the texts expected, in order.
  static std::string Mistold(const std::vector<QString>& told, const QStringList& expected) {
    if (QStringList(told.begin(), told.end()) == expected) return {};
    std::string out = "told: ";
    for (const QString& t : told) out += "[" + t.toStdString() + "] ";
    return out + "instead of: [" + expected.join("] [").toStdString() + "]; ";
  }
};

class CardSilentStart : public CardSilent {};
class CardSilentClose : public CardSilent {};


// A clip whose source's card no longer answers is refused as such, not as
// a recording another program renamed or deleted; nothing on the card or
// beside the clip's name changes.
TEST_F(CardSilent, AClipWhoseSourcesCardDoesNotAnswerIsRefusedAsSuch) {
  const apptest::TIntentRow row{"export", "card not answering", "at its start"};
  TCard card(TCard::TKind::Exfat, dir.file("card.img"), Card());
  if (!apptest::CardMounted(card)) return;
  WriteAll(Rec(), apptest::Recording(300000, 1));
  auto f = Open();
  auto box = AnswerNextBox();
  const apptest::TFolderState before(Q(Card()));
  ASSERT_TRUE(card.Pull()) << "the card's driver was not found";
  std::string fault;
  if (!f->ClipTargetRefused(Q(Rec()), Q(dir.file("clip.mp4")))) fault += "the clip was not refused; ";
  if (!apptest::WaitFor([&] { return box->Shown; })) fault += "nothing was told; ";
  if (box->Text != Msg(124).arg(Q(Rec()))) fault += "told: \"" + box->Text.toStdString() + "\"; ";
  if (QFileInfo::exists(Q(dir.file("clip.mp4")))) fault += "a clip was written; ";
  ASSERT_TRUE(card.PutBack()) << card.Why();
  const std::string changed = apptest::TFolderState(Q(Card())).ChangedSince(before);
  if (!changed.empty()) fault += "the card's files changed: " + changed;
  apptest::JudgeIntentRow(row, fault);
  Close(f);
  EXPECT_TRUE(card.Unmount());
}

}  // namespace

// A start while the card does not answer keeps each kind of journal record
// and tells what it knows; the start with the card back finishes the job.
TEST_P(CardSilentStart, TheRecordWaitsForTheCardAndTheStartWithItBackFinishesTheJob) {
  const apptest::TCardRow& r = GetParam();
  const std::string moment = r.row.moment;
  TCard card(r.kind, dir.file("card.img"), Card());
  if (!apptest::CardMounted(card)) return;
  const std::string plain = apptest::Recording(300000, 1), copy = apptest::Recording(310000, 6);
  // As the killed run left them: the recording unlocked (it arrived
  // locked), the tool's result beside it, a snapshot not yet whole.
  std::string journal;
  char state = 0;
  if (moment == "with a working file") {
    WriteAll(Work(), "half a snapshot");
    journal = "work " + Work() + "\n";
  } else {
    WriteAll(Rec(), plain);
    journal = apptest::EntryLine(Rec());
    if (moment != "with a lock line") {
      state = moment == "with a tag record admitted" ? '0' : moment == "with a tag record whole" ? '4' : '1';
      WriteAll(Result(), copy);
      journal += apptest::TagLine(Rec(), Result(), state, "", "", true);
    }
  }
  WriteAll(JournalFile(), journal);
  const std::string records = Records();
  const apptest::TFolderState before(Q(Card()));
  ASSERT_TRUE(card.Pull()) << "the card's driver was not found";

  std::string fault;
  std::vector<QString> told = StartWith(nullptr);
  const QString rec = Q(Rec()), result = Q(Result());
  // The tags of apptest::TagLine, as a box names them.
  const QString tags = QStringLiteral("category \"evening\", comment \"\", 3 stars");
  if (moment == "with a working file") {
    fault += Mistold(told, {});
    fault += Unlogged({Work() + " not removed yet: " + Silent().toStdString()});
  } else if (!state) {
    fault += Mistold(told, {Msg(lockwork::kMsgUnlockedAtStart).arg(rec)});
    fault += Unlogged({Rec() + " not locked again yet: " + Silent().toStdString()});
  } else {
    const QString say = state == '0'   ? Msg(lockwork::kMsgTagsNotSaved).arg(rec, tags)
                        : state == '4' ? Msg(lockwork::kMsgTagsWhole).arg(tags, rec, result)
                                       : Msg(lockwork::kMsgTagsCutOff).arg(tags, rec, "0", result);
    fault += Mistold(told, {say});
    fault += Unlogged({Rec() + " tag save not settled yet: " + Silent().toStdString() +
                       "; its record stays for the next start"});
  }
  if (Records() != records) fault += "the journal's records changed: " + Records() + " instead of " + records + "; ";

  ASSERT_TRUE(card.PutBack()) << card.Why();
  const std::string changed = apptest::TFolderState(Q(Card())).ChangedSince(before);
  if (!changed.empty()) fault += "the start without the card changed its files: " + changed;

  // The card back: the start finishes what the kill left.
  told = StartWith(nullptr);
  const QString all = QStringList(told.begin(), told.end()).join("\n");
  if (moment == "with a working file") {
    if (QFileInfo::exists(Q(Work()))) fault += "the working file is still on the card; ";
    fault += Mistold(told, {});
  } else if (!state) {
    if (ReadAll(Rec()) != apptest::Locked(plain)) fault += "the recording is not locked again as it was; ";
    fault += Mistold(told, {});
    fault += Unlogged({Rec() + " locked again after the program was ended"});
  } else if (state == '0') {
    if (ReadAll(Rec()) != apptest::Locked(plain)) fault += "the recording is not locked again as it was; ";
    if (ReadAll(Kept()) != apptest::Locked(copy)) fault += "the tag writer's copy is not kept for the user, locked; ";
    if (!all.startsWith(QStringLiteral("The information was not saved to %1").arg(rec)) ||
        !all.contains("is kept as " + Q(Kept())))
      fault += "the box does not tell the tags as not saved and where the copy is kept; ";
  } else {
    if (ReadAll(Rec()) != apptest::Locked(copy)) fault += "the recording does not hold the new tags whole, locked; ";
    if (!all.startsWith(QStringLiteral("%1 was restored whole, with its new tags").arg(rec)))
      fault += "the box does not tell the recording restored whole; ";
  }
  if (QFileInfo::exists(Q(Result()))) fault += "the tag writer's result is still on the card; ";
  if (QFileInfo::exists(Q(JournalFile()))) fault += "the journal is not empty: " + Records() + "; ";
  if (!fault.empty()) fault += "[daily log: " + logged + "] [told: " + all.toStdString() + "]";
  apptest::JudgeIntentRow(r.row, fault);
  EXPECT_TRUE(card.Unmount());
}

INSTANTIATE_TEST_SUITE_P(
    Intent, CardSilentStart,
    ::testing::Values(apptest::TCardRow{{"start", "card not answering", "with a lock line"}, TCard::TKind::Exfat},
                      apptest::TCardRow{{"start", "card not answering", "with a lock line"}, TCard::TKind::Fat32},
                      apptest::TCardRow{{"start", "card not answering", "with a working file"}, TCard::TKind::Exfat},
                      apptest::TCardRow{{"start", "card not answering", "with a tag record admitted"}, TCard::TKind::Exfat},
                      apptest::TCardRow{{"start", "card not answering", "with a tag record whole"}, TCard::TKind::Exfat},
                      apptest::TCardRow{{"start", "card not answering", "with a tag record copying"}, TCard::TKind::Exfat},
                      apptest::TCardRow{{"start", "card not answering", "with a tag record copying"}, TCard::TKind::Fat32}),
    apptest::CardRowName);

// A recording listed (unlocked, journaled) whose card is pulled before the
// window closes: it stays in the journal, stderr and the daily log say the
// card does not answer, and the start with the card back locks it again.
TEST_P(CardSilentClose, ARecordingWhoseCardIsPulledIsLockedAgainByTheStartWithItBack) {
  const apptest::TCardRow& r = GetParam();
  TCard card(r.kind, dir.file("card.img"), Card());
  if (!apptest::CardMounted(card)) return;
  fixtures::WriteVideo(Rec(), apptest::SmallVideo(5));
  ASSERT_TRUE(TUserFiles::Locks().XorFile(Q(Rec())));
  const std::string arrived = ReadAll(Rec());

  auto f = Open();
  f->wmdropfiles({Q(Rec())});
  ASSERT_EQ(f->ui.VideoFileList->ImageCount(), 1);
  const std::string records = Records();
  ASSERT_EQ(records, "file " + Rec() + "\n") << "the listed recording is not journaled";
  const apptest::TFolderState listed(Q(Card()));
  ASSERT_TRUE(card.Pull()) << "the card's driver was not found";
  {
    apptest::TStderrTo err(dir.file("stderr"));
    Close(f);
  }
  shown.clear();
  std::string fault = Mistold(ToldSoFar(), {Msg(lockwork::kMsgUnlockedAtClose).arg(Q(Rec()))});
  const std::string line = Rec() + " not locked again yet: " + Silent().toStdString() + "\r\n";
  if (DailyLog().find(line) == std::string::npos) fault += "no daily log line \"" + line + "\"; ";
  if (Records() != records) fault += "the journal's records changed: \"" + Records() + "\"; ";

  ASSERT_TRUE(card.PutBack()) << card.Why();
  const std::string changed = apptest::TFolderState(Q(Card())).ChangedSince(listed);
  if (!changed.empty()) fault += "the close changed the card's files: " + changed;
  const std::vector<QString> told = StartWith(nullptr);
  if (ReadAll(Rec()) != arrived) fault += "the recording is not locked again as it arrived; ";
  fault += Mistold(told, {});
  if (logged.find(Rec() + " locked again after the program was ended\r\n") == std::string::npos)
    fault += "the start with the card back did not log the recording locked again; ";
  if (QFileInfo::exists(Q(JournalFile()))) fault += "the journal is not empty: " + Records() + "; ";
  if (!fault.empty()) fault += "[daily log: " + DailyLog() + logged + "]";
  apptest::JudgeIntentRow(r.row, fault);
  EXPECT_TRUE(card.Unmount());
}

INSTANTIATE_TEST_SUITE_P(
    Intent, CardSilentClose,
    ::testing::Values(apptest::TCardRow{{"close", "card not answering", "with a recording listed"}, TCard::TKind::Exfat},
                      apptest::TCardRow{{"close", "card not answering", "with a recording listed"}, TCard::TKind::Fat32}),
    apptest::CardRowName);

// A tag save of a recording whose card does not answer is refused as such,
// before anything is journaled; a name that the folder says no file bears
// is refused as no longer under its name, and a recording there is not
// refused.
TEST_F(CardSilent, ASaveWhileTheCardDoesNotAnswerIsRefusedAsSuch) {
  const apptest::TIntentRow row{"tag save", "card not answering", "at its start"};
  TCard card(TCard::TKind::Exfat, dir.file("card.img"), Card());
  if (!apptest::CardMounted(card)) return;
  const std::string plain = apptest::Recording(300000, 1);
  WriteAll(Rec(), apptest::Locked(plain));
  TUserFiles::UseLockJournal(Q(JournalFile()));
  std::string fault;
  if (const lockwork::TNotThere there = lockwork::WhyNotThere(Q(Rec())); !there.Text.isEmpty())
    fault += "a recording there is told as not there: " + there.Text.toStdString() + "; ";
  const std::string gone = dir.file("card/DEV01_U120230101120000_g.mp4");
  const lockwork::TNotThere deleted = lockwork::WhyNotThere(Q(gone));
  if (deleted.Text != Q(gone) + " is no longer under its name: the tags were not saved." ||
      deleted.Why != "no longer under its name")
    fault += "a deleted recording is told as: " + deleted.Text.toStdString() + " / " + deleted.Why.toStdString() + "; ";
  const apptest::TFolderState before(Q(Card()));
  ASSERT_TRUE(card.Pull()) << "the card's driver was not found";

  const QString refusal = Msg(lockwork::kMsgSaveUnreachable).arg(Q(Rec()));
  {
    TUnlockedFileWrite save(Q(Rec()), kTags);
    if (save.Refused() != Msg(43) + "\n" + refusal)
      fault += "the save's refusal: \"" + save.Refused().toStdString() + "\"; ";
  }
  const lockwork::TNotThere silent = lockwork::WhyNotThere(Q(Rec()));
  if (silent.Text != refusal || silent.Why != Silent())
    fault += "the recording is told as: " + silent.Text.toStdString() + " / " + silent.Why.toStdString() + "; ";
  if (QFileInfo::exists(Q(JournalFile()))) fault += "the refused save left a journal: " + Records() + "; ";
  ASSERT_TRUE(card.PutBack()) << card.Why();
  const std::string changed = apptest::TFolderState(Q(Card())).ChangedSince(before);
  if (!changed.empty()) fault += "the refused save changed the card's files: " + changed;
  apptest::JudgeIntentRow(row, fault);
  EXPECT_TRUE(card.Unmount());
}
