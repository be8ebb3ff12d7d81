// What an input's and an output's options make of the streams: times, maps,
// stream ids, metadata and filter graphs.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "EncoderTest.h"
#include "FFEncode.h"
#include "FixtureGen.h"

using namespace enctest;

namespace {

// The value stored under key, or "" when the dictionary has no such entry.
std::string Tag(AVDictionary* m, const char* key) {
  AVDictionaryEntry* e = dyn::av_dict_get(m, key, nullptr, 0);
  return e ? e->value : "";
}

// The stream types of output file 0, as letters.
std::string Types(AVFormatContext* oc) {
  std::string s;
  // First letter of each media type name: video, audio and subtitle streams give "vas", and an
  // attachment also gives 'a'.
  for (unsigned i = 0; i < oc->nb_streams; i++) s += dyn::av_get_media_type_string(oc->streams[i]->codecpar->codec_type)[0];
  return s;
}

// Made once per run: a five-byte file whose size the attach case checks as extradata_size 5.
const std::string& Attachment() {
  static const std::string path = [] {
    const std::string p = TempFile("font.ttf");
    WriteBytes(p, "glyph");
    return p;
  }();
  return path;
}

} // namespace

TEST(Mapping, InputTimes) {
  struct TCase {
    std::string Options;
    int64_t Start, Length;
  };
  // Times are in microseconds: "-ss 1 -t 0.5" gives start 1000000 and length 500000; "-ss 0.5 -to
  // 1.5" gives length 1000000; with both -t and -to, -t sets the length; Start -1 stands for
  // duration - 500000 from "-sseof -0.5", with an unlimited length of INT64_MAX.
  const TCase cases[] = {{" -ss 1 -t 0.5 ", 1000000, 500000},
                         {" -ss 0.5 -to 1.5 ", 500000, 1000000},
                         {" -t 0.4 -to 1.5 ", AV_NOPTS_VALUE, 400000},
                         {" -sseof -0.5 ", -1, INT64_MAX}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Options);
    TFFEncoder enc;
    ASSERT_EQ(enc.AddTask(Fixture("clip.mp4"), c.Options, ""), 0) << enc.LastErrMsg();
    TFFmpeg* job = enc.FFmpegs(0);
    TInputFile* f = job->Finput_files[0];
    const int64_t duration = f->ctx->duration;
    const int64_t start = c.Start == -1 ? duration - 500000 : c.Start;
    EXPECT_EQ(f->start_time, start);
    EXPECT_EQ(f->recording_time, c.Length);
    // Without a start option the start stays AV_NOPTS_VALUE and counts as 0 for the remaining
    // duration and the offset.
    const int64_t seek = start == AV_NOPTS_VALUE ? 0 : start;
    EXPECT_EQ(job->FInputDuration, duration - seek);
    // Timestamps are shifted back by the seek plus the container's own start time when it has one.
    EXPECT_EQ(f->ts_offset, -(seek + (f->ctx->start_time == AV_NOPTS_VALUE ? 0 : f->ctx->start_time)));
  }
  TFFEncoder enc;
  // Zero is rejected as well as positive values: "-sseof" must be negative, and AddTask returns
  // AVERROR(EINVAL).
  EXPECT_EQ(enc.AddTask(Fixture("clip.mp4"), " -sseof 0 ", ""), AVERROR(EINVAL));
  EXPECT_EQ(enc.LastErrMsg(), "-sseof value must be negative; aborting");
}

TEST(Mapping, OutputOptionsShapeTheStreams) {
  struct TCase {
    std::string Options;
    std::string Types;  // letters of the output streams in order
    std::function<void(TFFmpeg*, AVFormatContext*)> Check;
  };
  // The clip's streams are 0 video, 1 audio, 2 text. For example, "-map 0 -map -0:a" drops the
  // audio and leaves "vs", and "0:2,0:0" maps the text stream and syncs it to the video.
  const TCase cases[] = {
      {" -map 0:a -map 0:v -c copy ", "av", nullptr},
      {" -map 0 -map -0:a -c copy ", "vs", nullptr},
      {" -map 0:v -map 0:s? -c copy -an ", "vs", nullptr},
      {" -map 0:2,0:0 -c copy ", "s",
       [](TFFmpeg* job, AVFormatContext*) { EXPECT_EQ(job->Foutput_streams[0]->sync_ist, job->Finput_streams[0]); }},
      {" -c copy -sn -streamid 0:33 -streamid 1:34 ", "va",
       [](TFFmpeg*, AVFormatContext* oc) {
         EXPECT_EQ(oc->streams[0]->id, 33);
         EXPECT_EQ(oc->streams[1]->id, 34);
       }},
      {" -c copy -an -sn -metadata title=Clip -metadata:s:v rotate=90 -metadata:s:v handler_name=cam ", "v",
       [](TFFmpeg* job, AVFormatContext* oc) {
         EXPECT_EQ(Tag(oc->metadata, "title"), "Clip");
         EXPECT_EQ(job->Foutput_streams[0]->rotate_overridden, 1);
         EXPECT_EQ(job->Foutput_streams[0]->rotate_override_value, 90.0);
         // The rotate tag is taken into the stream's rotate override and is not kept as stream
         // metadata.
         EXPECT_EQ(Tag(oc->streams[0]->metadata, "rotate"), "");
         EXPECT_EQ(Tag(oc->streams[0]->metadata, "handler_name"), "cam");
       }},
      {" -c copy -an -sn -attach " + Attachment() + " ", "va",
       [](TFFmpeg* job, AVFormatContext* oc) {
         AVStream* st = oc->streams[1];
         EXPECT_EQ(st->codecpar->codec_type, AVMEDIA_TYPE_ATTACHMENT);
         EXPECT_EQ(st->codecpar->extradata_size, 5);
         EXPECT_EQ(Tag(st->metadata, "filename"), "font.ttf");
         // The stream's filename tag holds only the base name, while the output stream keeps the
         // full path.
         EXPECT_STREQ(job->Foutput_streams[1]->attachment_filename, Attachment().c_str());
       }},
      {" -c copy -an -sn -map_metadata -1 ", "v",
       [](TFFmpeg*, AVFormatContext* oc) {
         EXPECT_EQ(Tag(oc->metadata, "major_brand"), "");
         EXPECT_EQ(Tag(oc->streams[0]->metadata, "handler_name"), "");
       }},
      {" -c copy -an -sn ", "v",
       [](TFFmpeg*, AVFormatContext* oc) {
         // By default global metadata is copied from input 0, but creation_time is left out.
         EXPECT_NE(Tag(oc->metadata, "major_brand"), "");  // input 0's metadata, copied
         EXPECT_EQ(Tag(oc->metadata, "creation_time"), "");
       }},
      {" -c:v mpeg4 -an -sn -filter_complex [0:v]scale=160:120[small] -map [small] ", "v",
       [](TFFmpeg* job, AVFormatContext*) {
         TOutputStream* ost = job->Foutput_streams[0];
         ASSERT_NE(ost->filter, nullptr);
         // A filtered output has no source stream, so its source index is -1 and it is fed by the
         // single graph.
         EXPECT_EQ(ost->source_index, -1);
         ASSERT_EQ(job->Fnb_filtergraphs, 1);
         TFilterGraph* fg = job->Ffiltergraphs[0];
         ASSERT_EQ(fg->nb_inputs, 1);
         EXPECT_EQ(fg->inputs[0]->ist, job->Finput_streams[0]);
         EXPECT_STREQ(reinterpret_cast<char*>(fg->inputs[0]->name), "scale");
         // The input that feeds the graph gets the 2 bit of decoding_needed set.
         EXPECT_EQ(job->Finput_streams[0]->decoding_needed & 2, 2);
       }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Options);
    TFFEncoder enc;
    // Each case uses a fresh encoder and only sets up the output; nothing is started, so the
    // checks read what SetOutput built.
    ASSERT_EQ(enc.AddTask(Fixture("clip.mp4"), nullptr), 0) << enc.LastErrMsg();
    ASSERT_EQ(enc.SetOutput(0, TempFile("mapped.mp4"), c.Options, ""), 0) << enc.LastErrMsg();
    AVFormatContext* oc = enc.OutputFiles(0, 0);
    EXPECT_EQ(Types(oc), c.Types);
    if (c.Check) c.Check(enc.FFmpegs(0), oc);
  }
}

TEST(Mapping, OptionFailures) {
  struct TCase {
    std::string Options;
    std::string Expected;
  };
  // A negative map alone leaves nothing selected, and the error names the map without its minus
  // sign; multi-line messages are joined with "\r\n".
  const TCase cases[] = {
      {" -map -0:a ", "Stream map \"0:a\" matches no streams.\r\nTo ignore this, add a trailing \"?\" to the map."},
      {" -map 0:9,0:0 ", "Stream map \"0:9,0:0\" matches no streams.\r\nTo ignore this, add a trailing \"?\" to the map."},
      {" -map 0:0,3:0 ", "Invalid sync file index: 3."},
      {" -map [nolabel] ",
       "Output with label \"nolabel\" does not exist in any defined filter graph, or was already used elsewhere."},
      {" -vcodec copy -vf scale=10:10 ",
       "Filtergraph \"scale=10:10\" was defined for video output stream 0:0 but codec copy was selected.\r\n"
       "Filtering and streamcopy cannot be used together."},
      {" -c copy -bsf:v nosuchfilter ", "Unknown bitstream filter nosuchfilter"},
      {" -map_channel 0.0.0 ", "mapchan: stream #0.0 is not an audio stream."},
      {" -map_chapters 1 ", "Invalid input file index 1 in chapter mapping."},
      {" -metadata title ", "No \"=\" character in metadata string title."},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Options);
    TFFEncoder enc;
    ASSERT_EQ(enc.AddTask(Fixture("clip.mp4"), nullptr), 0) << enc.LastErrMsg();
    // Every option failure makes SetOutput return a negative code and sets LastErrMsg.
    EXPECT_LT(enc.SetOutput(0, TempFile("never.mp4"), c.Options, ""), 0);
    EXPECT_EQ(enc.LastErrMsg(), c.Expected);
    // A failed SetOutput leaves no output file behind.
    EXPECT_FALSE(Exists(TempFile("never.mp4")));
  }
}
