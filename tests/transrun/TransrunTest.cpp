/*
 * Helpers for running one encoder task to its end and reading back what it wrote. Sources are
 * generated on first use, once per run, into a shared temp directory, and some are derived from
 * others. RunTask hooks the encoder's terminate and progress callbacks to a result guarded by a
 * mutex and a condition variable, sets the output, starts the task, and waits for the final
 * termination for up to a minute. ReadFacts records a file's streams and every packet, and the
 * TFileFacts queries look up counts and times by media type.
 */
#include "TransrunTest.h"

#include <chrono>
#include <fstream>
#include <iterator>
#include <condition_variable>
#include <map>
#include <mutex>
#include <memory>

#include "FixtureGen.h"
#include "Files.h"

namespace transruntest {

namespace {

fixtures::TempDir& Dir() {
  static fixtures::TempDir dir("transrun");
  return dir;
}

// Derived sources call Source for their base, so the base is made first and only once; they return
// early because they must not go through WriteVideo.
std::string Make(const std::string& AName) {
  fixtures::VideoSpec spec;
  spec.fps = 25;
  spec.gop = 50;
  spec.audio = true;
  if (AName == "av.mp4") {
    spec.seconds = 8;
    for (int i = 0; i < 8; i++) spec.gpsSentences.push_back(GpsItem(i));
  } else if (AName == "av.ts") {
    spec.container = "ts";
    spec.seconds = 4;
  } else if (AName == "trunc.ts") {
    const std::string path = Dir().file(AName);
    fixtures::WriteTruncated(path, Source("av.ts"), 0.6);
    return path;
  } else if (AName == "damaged.mp4") {
    const std::string path = Dir().file(AName);
    fixtures::WriteDamaged(path, Source("av.mp4"));
    return path;
  } else if (AName == "badtime.mp4") {
    // Time stamps far from what the frame rate says.
    const std::string path = Dir().file(AName);
    testsupport::WriteHugeTimeScale(path, Source("av.mp4"));
    return path;
  } else {
    // An unknown name throws instead of leaving a missing or empty file behind.
    throw std::runtime_error("unknown source " + AName);
  }
  const std::string path = Dir().file(AName);
  fixtures::WriteVideo(path, spec);
  return path;
}

} // namespace

const std::string& Source(const std::string& AName) {
  static testsupport::TMadeFiles made(Make);
  return made.Get(AName);
}

std::string TempPath(const std::string& AName) { return Dir().file(AName); }

TRunResult RunTask(const std::string& ASource, const std::string& AOutput, const std::string& AOptions,
                   const TRunSetup& ASetup) {
  TRunResult r;
  std::mutex lock;
  std::condition_variable ended;
  bool final = false;
  TFFEncoder enc;
  enc.SetTriggerEventInMainThread(false);
  // The callbacks fill r and the flags under lock, because the waits below read them from this
  // thread.
  enc.OnTerminate = [&](TObject*, const TTerminateInfo& AInfo) {
    std::lock_guard<std::mutex> lk(lock);
    r.Terminations.push_back(AInfo);
    // TaskIndex -1 marks the last termination, so a run normally ends with two: the task's own and
    // this one.
    if (AInfo.TaskIndex == -1) final = true;
    ended.notify_all();
  };
  bool paused = false;
  enc.OnProgress = [&](TObject*, PProgressInfo AInfo) {
    {
      std::lock_guard<std::mutex> lk(lock);
      r.Progress.push_back(*AInfo);
      // Pauses only once, at the first report; setting paused wakes the wait for the pause below.
      if (ASetup.WhilePaused && !paused) {
        enc.Pause();
        paused = true;
        ended.notify_all();
      }
    }
    // Called outside the lock, so a hook that stops the encoder or blocks does not hold it.
    if (ASetup.OnProgress) ASetup.OnProgress(enc, *AInfo);
  };
  const int task = ASetup.InputOptions.empty() ? enc.AddTask(ASource) : enc.AddTask(ASource, ASetup.InputOptions, "");
  if (task < 0) throw std::runtime_error("AddTask failed: " + enc.LastErrMsg());
  r.SetOutputResult = enc.SetOutput(task, AOutput, AOptions, "");
  r.SetOutputError = enc.LastErrMsg();
  // A refused output returns before Start, with Terminations left empty.
  if (r.SetOutputResult < 0) return r;
  if (ASetup.BeforeStart) ASetup.BeforeStart(enc);
  // A report interval of 0 keeps the first report, and with it the pause, from waiting for an
  // interval.
  if (ASetup.WhilePaused) enc.FFmpegs(task)->FReportInterval = 0;
  enc.Start(ASetup.ThreadCount);
  // The caller waits only when worker threads run; on a timeout the task is stopped and the run
  // throws, so a hung task fails the test.
  if (ASetup.ThreadCount > 0) {
    if (ASetup.WhileRunning) ASetup.WhileRunning(enc);
    if (ASetup.WhilePaused) {
      std::unique_lock<std::mutex> lk(lock);
      if (!ended.wait_for(lk, std::chrono::minutes(1), [&] { return paused; })) {
        lk.unlock();
        enc.Stop(true);
        throw std::runtime_error("the task did not pause within a minute");
      }
      lk.unlock();
      ASetup.WhilePaused(enc);
    }
    std::unique_lock<std::mutex> lk(lock);
    if (!ended.wait_for(lk, std::chrono::minutes(1), [&] { return final; })) {
      lk.unlock();
      enc.Stop(true);
      throw std::runtime_error("the task did not end within a minute");
    }
  }
  // Holding the lock while returning keeps a late callback from changing r as it is copied.
  std::lock_guard<std::mutex> lk(lock);
  return r;
}

TFileFacts ReadFacts(const std::string& APath) {
  TFileFacts f;
  AVFormatContext* ic = nullptr;
  if (dyn::avformat_open_input(&ic, APath.c_str(), nullptr, nullptr) < 0) return f;
  std::unique_ptr<AVFormatContext*, void (*)(AVFormatContext**)> guard(&ic, dyn::avformat_close_input);
  if (dyn::avformat_find_stream_info(ic, nullptr) < 0) return f;
  f.Opened = true;
  // The container duration is in microseconds, so this gives seconds, or -1 when it is unknown.
  f.Duration = ic->duration == AV_NOPTS_VALUE ? -1 : ic->duration / 1e6;
  if (const AVDictionaryEntry* t = dyn::av_dict_get(ic->metadata, "title", nullptr, 0)) f.Title = t->value;
  for (unsigned i = 0; i < ic->nb_streams; i++)
    f.Streams.push_back({ic->streams[i]->codecpar->codec_type, dyn::avcodec_get_name(ic->streams[i]->codecpar->codec_id)});
  AVPacket* pkt = dyn::av_packet_alloc();
  while (dyn::av_read_frame(ic, pkt) >= 0) {
    const AVRational tb = ic->streams[pkt->stream_index]->time_base;
    // A missing pts or dts is stored as -1e9, which keeps it below any real time.
    f.Packets.push_back({pkt->stream_index, pkt->pts == AV_NOPTS_VALUE ? -1e9 : pkt->pts * av_q2d(tb),
                         pkt->dts == AV_NOPTS_VALUE ? -1e9 : pkt->dts * av_q2d(tb), (pkt->flags & AV_PKT_FLAG_KEY) != 0,
                         std::string(reinterpret_cast<const char*>(pkt->data), size_t(pkt->size))});
    dyn::av_packet_unref(pkt);
  }
  dyn::av_packet_free(&pkt);
  return f;
}

int TFileFacts::StreamOf(AVMediaType AType) const {
  for (size_t i = 0; i < Streams.size(); i++)
    if (Streams[i].Type == AType) return int(i);
  return -1;
}

int TFileFacts::Count(AVMediaType AType) const {
  const int s = StreamOf(AType);
  int n = 0;
  // With no stream of that type s is -1, no packet matches, and the count is 0.
  for (const TPacketFact& p : Packets) n += p.Stream == s;
  return n;
}

double TFileFacts::FirstPts(AVMediaType AType) const {
  const int s = StreamOf(AType);
  double v = -1;
  bool any = false;
  for (const TPacketFact& p : Packets)
    if (p.Stream == s && (!any || p.Pts < v)) {
      v = p.Pts;
      any = true;
    }
  return v;
}

double TFileFacts::LastPts(AVMediaType AType) const {
  const int s = StreamOf(AType);
  double v = -1;
  for (const TPacketFact& p : Packets)
    if (p.Stream == s && p.Pts > v) v = p.Pts;
  return v;
}

// Each second adds 0.01 to the latitude: second 3 gives 22.53, 114.0.
std::string GpsItem(int ASecond) { return fixtures::VideoGpsItem(22.5 + ASecond * 0.01, 114.0); }

std::string ClipOptions(const std::string& ABegin, const std::string& ALength) {
  return " -ss " + ABegin + " -t " + ALength + " -acodec copy  " + "-vcodec copy" + " -y ";
}

}  // namespace transruntest
