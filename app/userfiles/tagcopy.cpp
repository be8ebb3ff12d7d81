// The copy of a tag tool's result into its recording, in place, under the
// recording's hold, and the looks at both files that a settle takes.
#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <vector>

#include "lock_private.h"
#include "tagsave.h"
#include "userfiles.h"

using namespace lockwork;

namespace tagsave {

// True while another process (the tag writer the program started before it
// was ended) still holds the file it rewrites.
bool WriteStillUnderWay(const QByteArray& path) {
  int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  const bool held = MarkedForTool(fd);
  ::close(fd);
  return held;
}

// The first byte, from at on, where two open files differ, or where the
// shorter one ends (their common end when they are the same); -1 when one
// cannot be read.
static off_t FirstDifference(int a, int b, off_t at) {
  std::vector<char> x(1 << 20), y(1 << 20);
  for (;;) {
    const ssize_t n = ::pread(a, x.data(), x.size(), at);
    const ssize_t m = ::pread(b, y.data(), y.size(), at);
    if (n < 0 || m < 0) return -1;
    const ssize_t both = std::min(n, m);
    const auto diff = std::mismatch(x.begin(), x.begin() + both, y.begin());
    if (diff.first != x.begin() + both || both < std::max(n, m) || both == 0) return at + (diff.first - x.begin());
    at += both;
  }
}

bool OnlyItsNameMoved(int fd, const struct stat& look, const QString& name, const struct stat& now) {
  return !name.isEmpty() && now.st_size == look.st_size && ModifiedNs(now) == ModifiedNs(look) && NameNow(fd) != name;
}

TDigester::TDigester(int fd, const struct stat& look, const QString& name) {
  // Against the save's own look: a write between it and this thread's
  // start is not taken for the recording as the tool read it. A rename
  // moves the change time too, and no byte.
  FThread = std::thread([this, fd, look, name] {
    const auto asLooked = [&](const struct stat& now) {
      return now.st_size == look.st_size &&
             (ChangedNs(now) == ChangedNs(look) || OnlyItsNameMoved(fd, look, name, now));
    };
    struct stat before{}, after{};
    if (::fstat(fd, &before) != 0 || !asLooked(before)) return;
    std::vector<uint64_t> digests = StepDigests(fd, look.st_size, &FStop);
    if (::fstat(fd, &after) == 0 && asLooked(after)) FDigests = std::move(digests);
  });
}

TDigester::~TDigester() {
  FStop = true;
  if (FThread.joinable()) FThread.join();
}

const std::vector<uint64_t>& TDigester::Result() {
  if (FThread.joinable()) FThread.join();
  return FDigests;
}

QString CopyFailure(int err) {
  if (err == kChangedMeanwhile) return QStringLiteral("another program changed it meanwhile");
  if (err == kUnjournaled) return QStringLiteral("the journal %1 cannot be written (%2)").arg(Journal().File(), Journal().Error());
  return SystemReason(err);
}

// Copies the tool's result over the recording, in place, under the
// recording's hold: the recording keeps its device and inode, and so its
// name, its lock entry and whoever holds it. The room for it is taken
// first, so that a full disk refuses before a byte of the recording
// changes. Before each step, and before the end counts as done, the
// recording is looked at again (its size and change time against what the
// copy left, or against seen before the first step), so that another
// program's change is never written over nor told as saved; and each
// step's part is checked against the recording as the tool read it, by its
// bytes, just before the step writes over it. 0 when done,
// else errno or kChangedMeanwhile, with reached telling how far it came.
int CopyInto(int from, int to, off_t size, TCopied& reached, const struct stat* seen, const TAsRead& asRead,
             const std::function<bool()>& beginning, const std::function<void(off_t)>& stepping,
             const std::function<void(off_t)>& progress) {
  reached = TCopied::Nothing;
  if (const int err = Hold(to)) return err;
  struct stat look{};
  if (seen)
    look = *seen;
  else if (::fstat(to, &look) != 0)
    return errno;
  // What this copy did last is all that changed the file since: then it
  // is noted as the next look's base.
  // A rename moves the change time alone: each step's part is still
  // checked by its bytes.
  QString named = asRead.Name;
  auto onlyOurs = [&](off_t expect) {
    struct stat now{};
    if (::fstat(to, &now) != 0 || now.st_size != expect) return false;
    if (ChangedNs(now) == ChangedNs(look)) return true;
    if (!OnlyItsNameMoved(to, look, named, now)) return false;
    named = NameNow(to);
    look = now;
    return true;
  };
  auto note = [&] { return ::fstat(to, &look) == 0; };
  if (!onlyOurs(look.st_size)) return kChangedMeanwhile;
  // Nothing of the recording has changed yet: the journal says that the
  // copy begins before it does.
  if (beginning && !beginning()) return kUnjournaled;
  if (::fallocate(to, FALLOC_FL_KEEP_SIZE, 0, size) != 0 && errno != EOPNOTSUPP && errno != ENOSYS) return errno;
  if (!note()) return errno;
  // In the kernel, without a pass through this process; read and written
  // here where the file systems cannot. The part written is sent to the
  // disk meanwhile, so that the flush at the end finds little left to do.
  const off_t kStep = CopyStep();
  bool inKernel = true;
  std::vector<char> buf;
  for (off_t at = 0, sent = 0; at < size;) {
    // Each step within a part of its own, so that no step writes into a
    // part before that part was checked.
    const size_t want = size_t(std::min(kStep - at % kStep, size - at));
    const off_t before = look.st_size;
    if (!onlyOurs(before)) return kChangedMeanwhile;
    // A write of another program's into the part this step overwrites,
    // also one within the last step or with its times put back, is seen by
    // the bytes. One landing between this look and the step's own write is
    // not.
    if (at % kStep == 0 && at >= asRead.From && !asRead.Digests.empty() &&
        !StepAsRead(to, asRead.Digests, asRead.Size, at))
      return kChangedMeanwhile;
    // "Copied to" vouches for bytes on the disk: it follows their flush.
    if (stepping && at > 0 && ::fdatasync(to) == 0) stepping(at);
    if (const int err = DurableStepOn("copy step", to)) return err;
    ssize_t n = -1;
    if (inKernel) {
      loff_t in = at, out = at;
      n = ::copy_file_range(from, &in, to, &out, want, 0);
      if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL)) {
        inKernel = false;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errno;
      if (n == 0) return EIO;  // the result shrank under us
      reached = TCopied::Part;
    } else {
      if (buf.empty()) buf.resize(1 << 20);
      n = ::pread(from, buf.data(), std::min(want, buf.size()), at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return n < 0 ? errno : EIO;
      for (ssize_t done = 0; done < n;) {
        ssize_t w = ::pwrite(to, buf.data() + done, size_t(n - done), at + done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return w < 0 ? errno : ENOSPC;
        reached = TCopied::Part;
        done += w;
      }
    }
    at += n;
    if (progress) progress(at);
    // A size other than the one this step gives: cut or grown meanwhile.
    if (!note()) return errno;
    if (look.st_size != std::max(before, at)) return kChangedMeanwhile;
    if (at - sent >= kStep || at == size) {
      ::sync_file_range(to, sent, at - sent, SYNC_FILE_RANGE_WRITE);
      sent = at;
    }
  }
  reached = TCopied::Part;
  // The size set (only when it differs: some drivers refuse even a change
  // to the same size), the file flushed, and a last look.
  if (!onlyOurs(look.st_size)) return kChangedMeanwhile;
  // A shorter result cuts the recording's end off: those parts, which no
  // step wrote over, are checked against the recording as the tool read
  // it before they go.
  for (off_t at = (size + kStep - 1) / kStep * kStep; at < look.st_size && !asRead.Digests.empty(); at += kStep)
    if (at >= asRead.From && !StepAsRead(to, asRead.Digests, asRead.Size, at)) return kChangedMeanwhile;
  if (look.st_size != size && (DurableStepOn("truncate", to) != 0 || ::ftruncate(to, size) != 0 || !note()))
    return errno;
  reached = TCopied::All;
  if (const int err = FlushError(to)) return err;
  return onlyOurs(size) ? 0 : kChangedMeanwhile;
}

int OpenForCopy(const QByteArray& path, const TFileKey& key) {
  int fd = ::open(path.constData(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
  struct stat st{};
  if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || TFileKey{st.st_dev, st.st_ino} != key ||
                  (st.st_mode & 0222) == 0 || TUserFiles::Locks().HeldForCopy(key))) {
    ::close(fd);
    errno = (st.st_mode & 0222) == 0 ? EACCES : TUserFiles::Locks().HeldForCopy(key) ? EBUSY : EBADF;
    return -1;
  }
  if (fd >= 0) ClearNonBlock(fd);
  return fd;
}

// The copy runs from the start to the end: where it stopped. The header is
// left out, since a lock may have changed it.
off_t WhereCopyStopped(const QByteArray& copy, const QByteArray& path) {
  const int a = ::open(copy.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  struct stat st{};
  const int b = a >= 0 ? OpenJournaled(path, O_RDONLY, st) : -1;
  const off_t stop = b >= 0 ? FirstDifference(a, b, 256) : -1;
  if (a >= 0) ::close(a);
  if (b >= 0) ::close(b);
  return stop;
}

}  // namespace tagsave
