// A tag save of a large recording whose index (moov) is at its end: the
// window's save (TFormMain::SetMetaData: the tool writes its result beside
// the recording, which is flushed, journaled and copied into the recording in
// place, then flushed) against the metadata tool's own in-place write of a
// copy of the same file with the same tags. Each side gets a fresh copy every
// round, made and flushed before the clock starts. Prints the medians and
// their ratio.
//
// Usage: bench_tagsave [megabytes (1024)] [rounds (3)] [folder (a temporary one)]
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "Application.h"
#include "FixtureGen.h"
#include "QtMainThread.h"
#include "global.h"
#include "main.h"

#include "../BenchCommon.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

uint32_t Be32(const unsigned char* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

void PutBe32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (24 - 8 * i));
}

// The small recording with its media data box grown by `pad` bytes of noise
// (as camera pictures are: nothing for a disk to squeeze) at its end, so the
// index after it still points at the right samples.
bool Pad(const std::string& small, const std::string& big, uint64_t pad) {
  QFile in(QString::fromStdString(small));
  if (!in.open(QIODevice::ReadOnly)) return false;
  QByteArray bytes = in.readAll();
  FILE* out = std::fopen(big.c_str(), "wb");
  if (!out) return false;
  bool padded = false;
  std::vector<char> noise(1 << 20);
  uint64_t x = 0x9e3779b97f4a7c15u;
  for (char& c : noise) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  for (qsizetype at = 0; at + 8 <= bytes.size();) {
    auto* box = reinterpret_cast<unsigned char*>(bytes.data() + at);
    uint32_t size = Be32(box);
    if (size < 8 || at + size > bytes.size()) break;
    if (std::memcmp(box + 4, "mdat", 4) == 0 && uint64_t(size) + pad < 0xffffffffu) {
      PutBe32(box, uint32_t(size + pad));
      std::fwrite(box, 1, size, out);
      for (uint64_t left = pad; left > 0;) {
        size_t n = size_t(std::min<uint64_t>(left, noise.size()));
        std::fwrite(noise.data(), 1, n, out);
        left -= n;
      }
      padded = true;
    } else {
      std::fwrite(box, 1, size, out);
    }
    at += size;
  }
  return std::fclose(out) == 0 && padded;
}

// A copy of the file, on disk before any clock starts.
bool FreshCopy(const std::string& from, const std::string& to) {
  ::unlink(to.c_str());
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  struct stat st{};
  bool ok = in >= 0 && out >= 0 && ::fstat(in, &st) == 0;
  for (off_t left = st.st_size; ok && left > 0;) {
    ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, size_t(left), 0);
    ok = n > 0;
    left -= n;
  }
  ok = ok && ::fsync(out) == 0;
  if (in >= 0) ::close(in);
  if (out >= 0) ::close(out);
  return ok;
}

bool SameBytes(const std::string& a, const std::string& b) {
  QFile fa(QString::fromStdString(a)), fb(QString::fromStdString(b));
  if (!fa.open(QIODevice::ReadOnly) || !fb.open(QIODevice::ReadOnly) || fa.size() != fb.size()) return false;
  while (!fa.atEnd())
    if (fa.read(1 << 20) != fb.read(1 << 20)) return false;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const long megabytes = argc > 1 ? std::atol(argv[1]) : 1024;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  platform::TApplication::PrepareEnvironment();
  platform::TApplication app(argc, argv);
  platform::TQtMainThread mainThread;
  EngineStart(&mainThread);
  int rc = 0;
  {
    fixtures::TempDir temp("benchtags");
    const std::string folder = argc > 3 ? std::string(argv[3]) : temp.path();
    auto file = [&](const char* name) { return folder + "/" + name; };
    // The application folder, with the tool's launcher.
    QDir().mkpath(QString::fromStdString(temp.path() + "/LibAV"));
    const QString tool = QString::fromStdString(temp.path() + "/LibAV/tool");
    if (!QFile::copy(QStringLiteral(TALVEX_BIN_DIR "/LibAV/tool"), tool)) {
      std::fprintf(stderr, "no metadata tool launcher in %s\n", TALVEX_BIN_DIR);
      return 1;
    }
    QFile::setPermissions(tool, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    fixtures::VideoSpec spec;
    spec.codec = fixtures::EncoderFor("h264").empty() ? "mpeg4" : "h264";
    spec.audio = true;
    const std::string small = temp.file("small.mp4"), source = file("source.mp4");
    fixtures::WriteVideo(small, spec);
    if (!Pad(small, source, uint64_t(megabytes) << 20)) {
      std::fprintf(stderr, "cannot make the %ld MB recording in %s\n", megabytes, folder.c_str());
      return 1;
    }
    std::printf("recording: %ld MB, index at its end, in %s; load %s\n", megabytes, folder.c_str(),
                bench::LoadAverage().c_str());

    TFormMain form(QString::fromStdString(temp.path()));
    FormMain = &form;
    const QString title = QStringLiteral("Traffic"), comment = QStringLiteral("left lane");
    form.ui.cbTitle->setEditText(title);
    form.ui.memComment->setPlainText(comment);
    form.star1Click(form.ui.star[2]);

    const std::string saved = file("saved.mp4"), alone = file("alone.mp4");
    std::vector<double> window, tool_alone;
    for (int round = 0; round < rounds && rc == 0; ++round) {
      if (!FreshCopy(source, saved) || !FreshCopy(source, alone)) {
        std::fprintf(stderr, "cannot copy the recording\n");
        rc = 1;
        break;
      }
      auto viaWindow = [&] {
        auto t0 = Clock::now();
        if (!form.SetMetaData(QString::fromStdString(saved))) rc = 1;
        window.push_back(Seconds(t0, Clock::now()));
      };
      auto toolAlone = [&] {
        QStringList lines;
        auto t0 = Clock::now();
        if (!RunAndCapture({tool, QStringLiteral("-Title=") + title, QStringLiteral("-SubTitle=") + comment,
                            QStringLiteral("-Rating=3"), QStringLiteral("-overwrite_original_in_place"),
                            QString::fromStdString(alone)},
                           lines, 0) ||
            !lines.join(QString()).contains(QStringLiteral("1 image files updated")))
          rc = 1;
        tool_alone.push_back(Seconds(t0, Clock::now()));
      };
      if (round % 2) {
        viaWindow();
        toolAlone();
      } else {
        toolAlone();
        viaWindow();
      }
      for (auto* box : form.findChildren<QMessageBox*>()) box->close();
      // Both wrote the same tags into the same bytes.
      if (rc == 0 && !SameBytes(saved, alone)) {
        std::fprintf(stderr, "the saved recording differs from the tool's own write\n");
        rc = 1;
      }
      std::printf("round %d: window %.2f s  tool in place %.2f s\n", round + 1, window.back(), tool_alone.back());
      std::fflush(stdout);
    }
    ::unlink(saved.c_str());
    ::unlink(alone.c_str());
    ::unlink(source.c_str());
    if (rc == 0) {
      const double w = bench::Median(window), a = bench::Median(tool_alone);
      std::printf("tag save of %ld MB: window %.2f s  tool in place on a copy %.2f s  ratio %.2f  (load %s)\n",
                  megabytes, w, a, w / a, bench::LoadAverage().c_str());
    }
    form.close();
    FormMain = nullptr;
  }
  EngineStop();
  return rc;
}
