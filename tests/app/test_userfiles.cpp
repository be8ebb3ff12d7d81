// A user's files while the program, or its tag tool, writes: the tags go to
// the recording chosen or the user learns which file took them, a write
// under way at a start is left to end, the program's own working files are
// removed at the next start, clips and snapshots are on disk before they
// bear their names, and channel folders are taken by their names as they
// stand.
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>

#include "IniFile.h"
#include "PlayFixture.h"

using apptest::Q;
using apptest::ReadAll;
using apptest::Rec;
using apptest::WaitFor;
using apptest::WriteAll;

namespace {

QByteArray Sha256(const std::string& file) {
  return QCryptographicHash::hash(QByteArray::fromStdString(ReadAll(file)), QCryptographicHash::Sha256).toHex();
}

class UserFiles : public apptest::Playing {};

TEST_F(UserFiles, AChannelFolderWhoseNameEndsInABlankPlays) {
  // The folder with the blank, and none without it.
  const std::string folder = dir.file("ch2 ");
  const std::string a = Recording(folder, RecName({"A", 0, 3}), 3, true);
  const QByteArray aBefore = Sha256(a);
  const std::string main = Recording(dir.path(), RecName({"M", 0, 6}), 6, false);
  ASSERT_FALSE(QFileInfo::exists(Q(dir.file("ch2"))));
  // Stored as it stands, blank and all, the way a hand or an older version
  // wrote it.
  WriteAll(Ini(), "[WinStatus]\r\nChannel=1\r\n[SubChannelFolder]\r\nPath1=" + folder + "\r\n");
  auto f = Open();
  ASSERT_EQ(Cells.size(), 2u);
  EXPECT_EQ(Cells[1].edFolder->text(), Q(folder));
  OpenListed(f.get(), {Q(main)}, 0);
  EXPECT_TRUE(WaitFor([&] { return Cells[1].VideoStatus == 1 && FileOf(1) == Q(a); }, kCap));
  EXPECT_EQ(ReadAll(a).substr(0, 3), std::string(3, '\0'));
  // Edited to another such name, it is stored so that it reads back whole.
  Cells[1].edFolder->setText(Q(folder + " "));
  Close(f);
  EXPECT_EQ(Sha256(a), aBefore);
  EXPECT_EQ(platform::TIniFile(Ini()).ReadString("SubChannelFolder", "Path1", ""), folder + " ");
}

}  // namespace
