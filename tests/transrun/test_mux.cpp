// Packet output on a job built by hand: one sound stream of a frame-checksum
// file, so each rule of the muxing queue and the time-stamp repair shows.
#include <gtest/gtest.h>

#include "FFmpeg.h"
#include "TranscoderTest.h"
#include "TransrunTest.h"

using namespace transruntest;
using transcodertest::TLogCapture;

namespace {

// A job built by hand around one framecrc output with one copied stream, so `write_packet`,
// `check_init_output_file` and `print_report` can be driven without any input file. Until
// `check_init_output_file` writes the header, written packets wait in `muxing_queue`.
struct TMuxJob {
  TFFmpeg Job;
  TOutputFile* Of = nullptr;
  TOutputStream* Ost = nullptr;

  explicit TMuxJob(const std::string& APath, AVMediaType AType = AVMEDIA_TYPE_AUDIO) {
    AVFormatContext* oc = nullptr;
    // Throws `std::runtime_error` when the muxer or the file cannot be opened, so a test fails
    // instead of running on a null context.
    if (dyn::avformat_alloc_output_context2(&oc, nullptr, "framecrc", APath.c_str()) < 0)
      throw std::runtime_error("no framecrc muxer");
    if (dyn::avio_open(&oc->pb, APath.c_str(), AVIO_FLAG_WRITE) < 0) throw std::runtime_error("cannot open output");
    AVStream* st = dyn::avformat_new_stream(oc, nullptr);
    st->codecpar->codec_type = AType;
    if (AType == AVMEDIA_TYPE_AUDIO) {
      st->codecpar->codec_id = AV_CODEC_ID_PCM_S16LE;
      st->codecpar->sample_rate = 8000;
      dyn::av_channel_layout_default(&st->codecpar->ch_layout, 1);
    } else {
      st->codecpar->codec_id = AV_CODEC_ID_RAWVIDEO;
      st->codecpar->format = AV_PIX_FMT_GRAY8;
      st->codecpar->width = st->codecpar->height = 16;
    }
    // With a 1/8000 time base, a packet of 160 ticks lasts 20 ms.
    st->time_base = AVRational{1, 8000};

    // Both records come from `av_mallocz`, so every field not set below starts at zero.
    Of = static_cast<TOutputFile*>(dyn::av_mallocz(sizeof(TOutputFile)));
    Of->ctx = oc;
    Of->recording_time = INT64_MAX;
    Of->start_time = AV_NOPTS_VALUE;
    Of->limit_filesize = INT64_MAX;
    Job.Foutput_files = grow_array(Job.Foutput_files, Job.Fnb_output_files, 1);
    Job.Foutput_files[0] = Of;

    Ost = static_cast<TOutputStream*>(dyn::av_mallocz(sizeof(TOutputStream)));
    Ost->st = st;
    Ost->source_index = -1;
    Ost->max_frames = INT64_MAX;
    // The first test fills exactly these 128 slots and expects the 129th packet to throw.
    Ost->max_muxing_queue_size = 128;
    Ost->muxing_queue = dyn::av_fifo_alloc2(8, sizeof(AVPacket*), AV_FIFO_FLAG_AUTO_GROW);
    // No DTS has been muxed yet, so the first packet is not compared against an earlier one.
    Ost->last_mux_dts = AV_NOPTS_VALUE;
    Ost->mux_timebase = st->time_base;
    Ost->stream_copy = 1;
    Ost->initialized = 1;
    Ost->enc_ctx = dyn::avcodec_alloc_context3(nullptr);
    Ost->enc_ctx->codec_type = AType;
    Job.Foutput_streams = grow_array(Job.Foutput_streams, Job.Fnb_output_streams, 1);
    Job.Foutput_streams[0] = Ost;
  }

  // One 20 ms packet (its first byte tells its number).
  void Write(int64_t APts, int64_t ADts, uint8_t ATag = 0) {
    // The 320 bytes are 160 mono 16-bit samples, which matches a duration of 160 ticks.
    TPacketPtr pkt(dyn::av_packet_alloc());
    dyn::av_new_packet(pkt.get(), 320);
    pkt->data[0] = ATag;
    pkt->pts = APts;
    pkt->dts = ADts;
    pkt->duration = 160;
    Job.write_packet(Of, pkt.get(), Ost, 0);
  }
};

} // namespace

TEST(Mux, TheQueueHoldsPacketsUntilTheHeaderAndStopsAtItsLimit) {
  TMuxJob m(TempPath("queue.crc"));
  // Packets 0 to 127 fill the queue to its limit, and none reach the file before the header.
  for (int i = 0; i < 128; i++) m.Write(i * 160, i * 160, uint8_t(i));
  EXPECT_EQ(MuxQueueCount(m.Ost), 128u);
  EXPECT_EQ(m.Ost->packets_written, 0);
  try {
    m.Write(128 * 160, 128 * 160);
    FAIL() << "the 129th packet was queued";
  } catch (const FFmpegException& e) {
    EXPECT_STREQ(e.what(), "Too many packets buffered for output stream 0:0.");
  }
  // The header releases the queue in order.
  ASSERT_EQ(m.Job.check_init_output_file(m.Of, 0), 0);
  EXPECT_EQ(MuxQueueCount(m.Ost), 0u);
  EXPECT_EQ(m.Ost->packets_written, 128);
  // 127 × 160 = 20320 is the DTS of the last queued packet, so the queue was released in order.
  EXPECT_EQ(m.Ost->last_mux_dts, 127 * 160);
}

TEST(Mux, TimeStampsAreRepairedBeforeTheMuxer) {
  TLogCapture log;
  TMuxJob m(TempPath("repair.crc"));
  ASSERT_EQ(m.Job.check_init_output_file(m.Of, 0), 0);
  m.Write(7, 7);
  // DTS after PTS: both become the median of PTS, DTS and the last DTS + 1.
  m.Write(5, 10);
  // After DTS 7, the median of 5, 10 and 7 + 1 is 8.
  EXPECT_EQ(m.Ost->last_mux_dts, 8);
  EXPECT_TRUE(log.Has("Invalid DTS: 10 PTS: 5 in output stream 0:0, replacing by guess"));
  // This muxer allows equal DTS: one below the last is a quiet fix, three
  // below a warned one.
  m.Write(100, 100);
  m.Write(99, 99);
  // DTS 99 after 100 is raised to 100 and logged only at debug level. DTS 97 is also raised to
  // 100, but with a warning.
  EXPECT_EQ(m.Ost->last_mux_dts, 100);
  m.Write(97, 97);
  EXPECT_EQ(m.Ost->last_mux_dts, 100);
  int debug = 0, warning = 0;
  for (const auto& l : log.Lines())
    if (l.Text.find("Non-monotonous DTS in output stream 0:0") != std::string::npos)
      (l.Level == llDebug ? debug : warning)++;
  EXPECT_EQ(debug, 1);
  EXPECT_EQ(warning, 1);
  // All five writes are counted, so the repaired packets were muxed rather than dropped.
  EXPECT_EQ(m.Ost->packets_written, 5);
}

// The first `print_report` call only records the time, and the second falls inside the report
// interval. Only the last call, with its first argument set, gives one event and the final log
// line.
TEST(Report, FirstCallSilentThenEventsAndTheLastLine) {
  struct TCase {
    AVMediaType Type;
    int Frames;           // packets written before the reports
    int64_t Elapsed;      // microseconds since the start
    const char* LineStart;
    int FrameNumber, Fps;
  };
  // FPS is frames over the elapsed time: 15 / 2 s = 7.5, printed as 7.5 but given to the event as
  // 8, and 50 / 2 s = 25. An audio-only job has no frame count or FPS, so both are -1.
  const TCase cases[] = {
      {AVMEDIA_TYPE_AUDIO, 3, 2000000, "size=", -1, -1},
      {AVMEDIA_TYPE_VIDEO, 15, 2000000, "frame=   15 fps=7.5 q=-1.0 ", 15, 8},
      {AVMEDIA_TYPE_VIDEO, 50, 2000000, "frame=   50 fps= 25 q=-1.0 ", 50, 25},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.LineStart);
    TLogCapture log;
    TMuxJob m(TempPath("report.crc"), c.Type);
    ASSERT_EQ(m.Job.check_init_output_file(m.Of, 0), 0);
    for (int i = 0; i < c.Frames; i++) m.Write(i * 160, i * 160);
    std::vector<TProgressInfo> events;
    m.Job.FOnProgress = [&](TObject*, int AFile, int AFrame, int AFps, float AQ, float, int64_t ASize, int64_t,
                            int64_t ATotal) {
      events.push_back(TProgressInfo{0, AFile, AFrame, AFps, AQ, 0, ASize, 0, ATotal});
    };
    // Times are in microseconds. The calls come at 1 s elapsed, 0.1 s later, and finally at the
    // full elapsed time.
    const int64_t start = 1000000;
    m.Job.print_report(0, start, start + c.Elapsed / 2);
    EXPECT_TRUE(events.empty());
    m.Job.print_report(0, start, start + c.Elapsed / 2 + 100000);
    EXPECT_TRUE(events.empty());  // within the report interval
    m.Job.print_report(1, start, start + c.Elapsed);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].FileIndex, -1);
    EXPECT_EQ(events[0].FrameNumber, c.FrameNumber);
    EXPECT_EQ(events[0].FPS, c.Fps);
    EXPECT_EQ(events[0].Quality, -1.0f);
    EXPECT_EQ(events[0].TotalDuration, -1);
    bool line = false;
    for (const auto& l : log.Lines())
      if (l.Level == llInfo && l.Text.find(std::string("] ") + c.LineStart) != std::string::npos) line = true;
    EXPECT_TRUE(line) << log.Dump();
    EXPECT_TRUE(log.Has(" frames successfully decoded, 0 decoding errors"));
  }
}
