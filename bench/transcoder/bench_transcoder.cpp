// Stream-copy clips of a long recording: TFFEncoder with the main window's
// clip options against a bare libavformat loop that reads from the start and
// makes the same cut (video from the first key frame at the start, every
// stream up to the end, time stamps shifted) into the same container.
// Rounds alternate the two sides; the figures are medians, wall and CPU.
// Both outputs must hold the same packets and payload bytes.
//
//   bench_transcoder [seconds of recording] [rounds] [recording] [engine|bare]   (default 600, 5)
// Three cuts: from the start, from 40 % and from 90 % of the recording. A
// recording given as third argument is used as it is (made by an earlier run
// with the same shape); when it does not exist, it is generated there and kept.
// With a side named, only that side runs the rounds (for a profiler).
// With BENCH_KEEP naming a folder, each cut's two clips are copied there
// (engine-<start>.mp4, bare-<start>.mp4), to compare the bytes of two builds.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "EngineUnits.h"
#include "FFEncode.h"
#include "FixtureGen.h"
#include "BenchTranscoder.h"

using namespace benchtranscoder;

namespace {

// The same cut on the bare libraries: read from the start, each stream from
// the start time (video from its first key frame there) until its end time.
void BareClip(const std::string& ASource, const std::string& AOut, int64_t AStart, int64_t ALength) {
  AVFormatContext* ic = nullptr;
  AVFormatContext* oc = nullptr;
  if (avformat_open_input(&ic, ASource.c_str(), nullptr, nullptr) < 0 || avformat_find_stream_info(ic, nullptr) < 0 ||
      avformat_alloc_output_context2(&oc, nullptr, nullptr, AOut.c_str()) < 0) {
    std::fprintf(stderr, "bare set-up failed\n");
    std::exit(1);
  }
  const unsigned n = ic->nb_streams;
  std::vector<int> map(n, -1);
  std::vector<bool> started(n, false), done(n, false);
  int open = 0;
  for (unsigned i = 0; i < n; i++) {
    const AVCodecParameters* par = ic->streams[i]->codecpar;
    if (par->codec_type != AVMEDIA_TYPE_VIDEO && par->codec_type != AVMEDIA_TYPE_AUDIO) continue;
    AVStream* st = avformat_new_stream(oc, nullptr);
    avcodec_parameters_copy(st->codecpar, par);
    st->time_base = ic->streams[i]->time_base;
    st->avg_frame_rate = ic->streams[i]->avg_frame_rate;
    map[i] = st->index;
    ++open;
  }
  if (avio_open(&oc->pb, AOut.c_str(), AVIO_FLAG_WRITE) < 0 || avformat_write_header(oc, nullptr) < 0) {
    std::fprintf(stderr, "bare header failed\n");
    std::exit(1);
  }
  AVPacket* pkt = av_packet_alloc();
  const AVRational us{1, AV_TIME_BASE};
  while (open > 0 && av_read_frame(ic, pkt) >= 0) {
    const int s = pkt->stream_index;
    const AVStream* ist = ic->streams[s];
    if (map[s] < 0 || done[s] || pkt->dts == AV_NOPTS_VALUE) {
      av_packet_unref(pkt);
      continue;
    }
    const int64_t t = av_rescale_q(pkt->dts, ist->time_base, us);
    if (!started[s] && (t < AStart || !(pkt->flags & AV_PKT_FLAG_KEY))) {
      av_packet_unref(pkt);
      continue;
    }
    started[s] = true;
    if (t >= AStart + ALength) {
      done[s] = true;
      --open;
      av_packet_unref(pkt);
      continue;
    }
    AVStream* ost = oc->streams[map[s]];
    const int64_t shift = av_rescale_q(AStart, us, ist->time_base);
    pkt->pts -= shift;
    pkt->dts -= shift;
    av_packet_rescale_ts(pkt, ist->time_base, ost->time_base);
    pkt->stream_index = map[s];
    pkt->pos = -1;
    av_interleaved_write_frame(oc, pkt);
  }
  av_write_trailer(oc);
  av_packet_free(&pkt);
  avio_closep(&oc->pb);
  avformat_free_context(oc);
  avformat_close_input(&ic);
}

struct TContent {
  long Packets = 0;
  long long Bytes = 0;
};

TContent ReadContent(const std::string& APath) {
  TContent c;
  AVFormatContext* ic = nullptr;
  if (avformat_open_input(&ic, APath.c_str(), nullptr, nullptr) < 0) return c;
  AVPacket* pkt = av_packet_alloc();
  while (av_read_frame(ic, pkt) >= 0) {
    ++c.Packets;
    c.Bytes += pkt->size;
    av_packet_unref(pkt);
  }
  av_packet_free(&pkt);
  avformat_close_input(&ic);
  return c;
}

} // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 600;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const std::string only = argc > 4 ? argv[4] : "";
  StartBench();

  fixtures::TempDir tmp("bench-transcoder");
  const std::string source = argc > 3 ? argv[3] : tmp.file("recording.mp4");
  if (access(source.c_str(), R_OK) != 0) {
    std::fprintf(stderr, "generating %.0f s of 720p with sound...\n", seconds);
    fixtures::VideoSpec spec;
    spec.width = 1280;
    spec.height = 720;
    spec.fps = 25;
    spec.gop = 50;
    spec.audio = true;
    spec.seconds = seconds;
    fixtures::WriteVideo(source, spec);
  }
  const std::string engineOut = tmp.file("engine.mp4"), bareOut = tmp.file("bare.mp4");
  std::printf("recording %.0f s 1280x720 25 fps + AAC, %d rounds per cut, load average %s\n", seconds, rounds,
              bench::LoadAverage().c_str());

  // Cuts of a fifth of the recording from its start, from 40 % and from 90 %
  // (that one ends with the recording): what is read and dropped before the
  // cut grows from none to nearly all.
  bool same = true;
  for (const double at : {0.0, 0.4, 0.9}) {
    const int64_t start = int64_t(seconds * at) * AV_TIME_BASE;
    const int64_t length = int64_t(seconds * 0.2) * AV_TIME_BASE;
    char options[128];
    std::snprintf(options, sizeof(options), " -ss %lld.000 -t %lld.000 -acodec copy  -vcodec copy -y ",
                  static_cast<long long>(start / AV_TIME_BASE), static_cast<long long>(length / AV_TIME_BASE));

    // Warm the page cache and both code paths.
    BareClip(source, bareOut, start, length);
    EngineClip(source, engineOut, options);
    const long rss0 = ResidentKB();
    const TRounds t = RunRounds(
        rounds, [&] { BareClip(source, bareOut, start, length); }, [&] { EngineClip(source, engineOut, options); },
        only != "engine", only != "bare");
    const long rss1 = ResidentKB();

    if (const char* keep = std::getenv("BENCH_KEEP")) {
      const std::string at_s = std::to_string(start / AV_TIME_BASE);
      std::filesystem::copy_file(engineOut, std::string(keep) + "/engine-" + at_s + ".mp4",
                                 std::filesystem::copy_options::overwrite_existing);
      std::filesystem::copy_file(bareOut, std::string(keep) + "/bare-" + at_s + ".mp4",
                                 std::filesystem::copy_options::overwrite_existing);
    }
    const TContent b = ReadContent(bareOut), e = ReadContent(engineOut);
    same = same && b.Packets == e.Packets && b.Bytes == e.Bytes;
    std::printf("cut %lld s from %lld s: packets bare=%ld engine=%ld, payload bytes bare=%lld engine=%lld%s\n",
                static_cast<long long>(length / AV_TIME_BASE), static_cast<long long>(start / AV_TIME_BASE),
                b.Packets, e.Packets, b.Bytes, e.Bytes, b.Packets == e.Packets && b.Bytes == e.Bytes ? "" : "  MISMATCH");
    std::printf("mode=copy start_s=%lld bare_ms=%.1f engine_ms=%.1f ratio_wall=%.3f bare_cpu_ms=%.1f "
                "engine_cpu_ms=%.1f ratio_cpu=%.3f rss_growth_kb=%ld\n",
                static_cast<long long>(start / AV_TIME_BASE), Median(t.BareWall), Median(t.EngineWall),
                Median(t.EngineWall) / Median(t.BareWall), Median(t.BareCpu), Median(t.EngineCpu),
                Median(t.EngineCpu) / Median(t.BareCpu), rss1 - rss0);
    std::fflush(stdout);
  }
  std::printf("load average at the end %s\n", bench::LoadAverage().c_str());
  EngineShutdown();
  return same ? 0 : 2;
}
