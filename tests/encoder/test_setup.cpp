// A task's set-up as the main window issues it: the clip export and the GPS
// extraction on generated files, and every set-up failure with its text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "EncoderTest.h"
#include "FFEncode.h"
#include "FixtureGen.h"
#include "MyUtils.h"

using namespace enctest;

namespace {

// Starts half a second in, keeps one second, copies the sound, takes the video option per case and
// overwrites the target.
std::string ClipOptions(const std::string& AVideoCodec) {
  return " -ss 0.500 -t 1.000 -acodec copy  " + AVideoCodec + " -y ";
}
// Leaves out sound and video and copies only the text track, through the mov2textsub filter, into
// the raw muxer.
const char* const GpsOptions = " -an -vn -bsf:s mov2textsub -scodec copy -f rawvideo -y ";

AVMediaType TypeOf(AVFormatContext* oc, int i) { return oc->streams[i]->codecpar->codec_type; }

} // namespace

// Checks the set-up that AddTask and SetOutput alone produce, for a copied clip and, when an h264
// encoder exists, an encoded one. It covers the probe hook, the three output streams with their
// copy or encode flags, the cut times, and that no file is written yet.
TEST(Setup, ClipExportCopiesVideoAndSoundAndKeepsTheTextTrack) {
  struct TCase {
    std::string VideoOption;
    bool Encoded;
  };
  std::vector<TCase> cases = {{"-vcodec copy", false}};
  if (!fixtures::EncoderFor("h264").empty()) cases.push_back({"-vcodec h264", true});
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.VideoOption);
    const std::string dst = TempFile(c.Encoded ? "clip-h264.mp4" : "clip-copy.mp4");
    TFFEncoder enc;
    TObject* probed = nullptr;
    bool probedOnMain = false;
    // Records which object probes the input and whether it does so on the main thread; the sender
    // has to be the task's own job.
    enc.OnBeforeFindStreamInfo = [&](TObject* Sender, AVFormatContext*) {
      probed = Sender;
      probedOnMain = IsMainThread();
    };
    TInputOptions in;
    in.Init();
    ASSERT_EQ(enc.AddTask(Fixture("clip.mp4"), &in), 0) << enc.LastErrMsg();
    EXPECT_EQ(in.FileName, Fixture("clip.mp4"));  // an empty name is filled in
    EXPECT_EQ(probed, enc.FFmpegs(0));
    EXPECT_TRUE(probedOnMain);
    EXPECT_EQ(enc.InputCount(0), 1);
    ASSERT_NE(enc.Decoders(0, 0), nullptr);
    // The decoder for input 0 works on the same format context as input file 0.
    EXPECT_EQ(enc.Decoders(0, 0)->FileHandle(), enc.InputFiles(0, 0));

    TOutputOptions out;
    out.Init();
    out.Options = ClipOptions(c.VideoOption);
    ASSERT_EQ(enc.SetOutput(0, dst, &out), 0) << enc.LastErrMsg();
    EXPECT_EQ(enc.OutputOptions(0, 0).Options, out.Options);

    AVFormatContext* oc = enc.OutputFiles(0, 0);
    ASSERT_NE(oc, nullptr);
    ASSERT_EQ(oc->nb_streams, 3u);
    EXPECT_EQ(TypeOf(oc, 0), AVMEDIA_TYPE_VIDEO);
    EXPECT_EQ(TypeOf(oc, 1), AVMEDIA_TYPE_AUDIO);
    EXPECT_EQ(TypeOf(oc, 2), AVMEDIA_TYPE_SUBTITLE);

    TFFmpeg* job = enc.FFmpegs(0);
    ASSERT_EQ(job->Fnb_output_streams, 3);
    TOutputStream* video = job->Foutput_streams[0];
    // Per case exactly one of stream_copy and encoding_needed is set: copy gives 1 and 0, h264
    // gives 0 and 1.
    EXPECT_EQ(video->stream_copy, c.Encoded ? 0 : 1);
    EXPECT_EQ(video->encoding_needed, c.Encoded ? 1 : 0);
    EXPECT_EQ(video->filter != nullptr, c.Encoded);  // encoded video passes a graph
    if (c.Encoded) {
      EXPECT_EQ(video->st->codecpar->codec_id, AV_CODEC_ID_H264);
      EXPECT_STREQ(video->avfilter, "null");
      // The encoded case also needs the video's source stream decoded; only the low bit of
      // decoding_needed is checked.
      EXPECT_EQ(job->Finput_streams[video->source_index]->decoding_needed & 1, 1);
    }
    EXPECT_EQ(job->Foutput_streams[1]->stream_copy, 1);
    TOutputStream* text = job->Foutput_streams[2];
    ASSERT_NE(text->enc, nullptr);
    // ClipOptions names no -scodec, yet the text track gets the mov_text encoder.
    EXPECT_EQ(text->enc->id, AV_CODEC_ID_MOV_TEXT);

    TOutputFile* of = job->Foutput_files[0];
    // -ss 0.500 and -t 1.000 in microseconds are 500000 and 1000000; the job's output length
    // equals the recording time.
    EXPECT_EQ(of->start_time, 500000);
    EXPECT_EQ(of->recording_time, 1000000);
    EXPECT_EQ(job->FOutputDuration, 1000000);
    EXPECT_FALSE(Exists(dst));  // made when the task's run has been set up
  }
}

// The GPS options yield one subtitle stream in the rawvideo muxer, copied, with mov2textsub as its
// only bitstream filter.
TEST(Setup, GpsExtractionCopiesTheTextTrackThroughItsFilter) {
  TFFEncoder enc;
  ASSERT_EQ(enc.AddTask(Fixture("clip.mp4"), nullptr), 0) << enc.LastErrMsg();
  const std::string sub = TempFile("sub.txt");
  ASSERT_EQ(enc.SetOutput(0, sub, GpsOptions, ""), 0) << enc.LastErrMsg();
  AVFormatContext* oc = enc.OutputFiles(0, 0);
  ASSERT_EQ(oc->nb_streams, 1u);
  EXPECT_EQ(TypeOf(oc, 0), AVMEDIA_TYPE_SUBTITLE);
  EXPECT_STREQ(oc->oformat->name, "rawvideo");
  TOutputStream* ost = enc.FFmpegs(0)->Foutput_streams[0];
  EXPECT_EQ(ost->stream_copy, 1);
  ASSERT_EQ(ost->nb_bitstream_filters, 1);
  EXPECT_STREQ(ost->bsf_ctx[0]->filter->name, "mov2textsub");
}

// Each failing AddTask returns a negative value, sets the exact text shown and adds no task.
TEST(Setup, InputFailuresGiveTheirTextAndLeaveNoTask) {
  const std::string missing = TempFile("missing.mp4");
  const std::string truncated = TempFile("truncated.mp4");
  // Keeps the first half of the clip's bytes, which loses the index that follows the media data.
  fixtures::WriteTruncated(truncated, Fixture("clip.mp4"), 0.5);
  // Only its address matters: AddTask is given it as a stream, and the expected text shows that
  // address as a decimal number after memory:.
  static int stream;
  struct TCase {
    std::string Name;
    std::function<int(TFFEncoder&)> Add;
    std::string Expected;
  };
  const TCase cases[] = {
      {"missing", [&](TFFEncoder& e) { return e.AddTask(missing, nullptr); },
       missing + ": No such file or directory"},
      {"not a video", [&](TFFEncoder& e) { return e.AddTask(Fixture("text.mp4"), nullptr); },
       Fixture("text.mp4") + ": Invalid data found when processing input"},
      {"stream", [&](TFFEncoder& e) { return e.AddTask(&stream, "x", nullptr); },
       FormatText("memory:%lld:x: Protocol not found", static_cast<long long>(reinterpret_cast<intptr_t>(&stream)))},
      {"truncated video", [&](TFFEncoder& e) { return e.AddTask(truncated, nullptr); },
       truncated + ": Invalid data found when processing input"},
      {"bad input option", [&](TFFEncoder& e) { return e.AddTask(Fixture("clip.mp4"), " -ss 10 -to 10 ", ""); },
       "-to value smaller than -ss; aborting."},
      {"unknown input format", [&](TFFEncoder& e) { return e.AddTask(Fixture("clip.mp4"), " -f nosuchformat ", ""); },
       "Unknown input format: \"nosuchformat\""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TFFEncoder enc;
    EXPECT_LT(c.Add(enc), 0);
    EXPECT_EQ(enc.LastErrMsg(), c.Expected);
    EXPECT_EQ(enc.TasksCount(), 0);
  }
}

// Each failing SetOutput returns -1 with its exact text, and either writes no file or leaves an
// existing one byte for byte. It also resets the job, so that a good output then opens as file 0,
// and the source clip stays unchanged across all cases.
TEST(Setup, OutputFailuresGiveTheirTextAndWriteNothing) {
  const std::string dst = TempFile("failed.mp4");
  const std::string src = Fixture("clip.mp4");
  const std::string before = ReadBytes(src);
  // The fixture's folder, used to name the source again as folder/./clip.mp4.
  const std::string dir = src.substr(0, src.rfind('/'));
  struct TCase {
    std::string Name;
    std::string Input, Output, Options;
    std::string Expected;
    bool Existing;  // the output exists beforehand and must stay as it was
  };
  // Rows marked true expect an existing file: either the source itself, named as output, or an
  // older file written at dst first.
  const TCase cases[] = {
      {"unknown codec", src, dst, ClipOptions("-vcodec nosuchcodec"), "Unknown encoder \"nosuchcodec\"", false},
      {"unknown format", src, dst, " -f nosuchformat ", dst + ": Invalid argument", false},
      {"map without match", src, dst, " -map 0:7 ",
       "Stream map \"0:7\" matches no streams.\r\nTo ignore this, add a trailing \"?\" to the map.", false},
      {"map of a missing file", src, dst, " -map 1:0 ", "Invalid input file index: 1.", false},
      {"unwritable folder", src, "/nonexistent-folder/x.mp4", ClipOptions("-vcodec copy"),
       "/nonexistent-folder/x.mp4: No such file or directory", false},
      {"output is the input", src, src, ClipOptions("-vcodec copy"),
       "Output " + src + " same as Input #0 - ignored.", true},
      {"output is the input by another name", src, dir + "/./clip.mp4", ClipOptions("-vcodec copy"),
       "Output " + dir + "/./clip.mp4 same as Input #0 - ignored.", true},
      {"graph naming a missing input", src, dst, " -filter_complex [1:v]scale=8:8[x] -map [x] ",
       "Invalid file index 1 in filtergraph description [1:v]scale=8:8[x].", false},
      {"late failure over an older file", src, dst, " -program foo=1 ", "Unknown program key foo.", true},
      {"no text track to extract", Fixture("plain.mp4"), TempFile("sub-none.txt"), GpsOptions,
       "Output file #0 does not contain any stream", false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // Existing rows that name dst get a placeholder first, so the late failure can be shown not to
    // overwrite it.
    if (c.Existing && c.Output == dst) WriteBytes(dst, "older file");
    const std::string kept = c.Existing ? ReadBytes(c.Output) : "";
    TFFEncoder enc;
    ASSERT_EQ(enc.AddTask(c.Input, nullptr), 0) << enc.LastErrMsg();
    EXPECT_EQ(enc.SetOutput(0, c.Output, c.Options, ""), -1);
    EXPECT_EQ(enc.LastErrMsg(), c.Expected);
    if (c.Existing)
      EXPECT_EQ(ReadBytes(c.Output), kept);
    else
      EXPECT_FALSE(Exists(c.Output));
    // The job is as before the call: a good output still opens as file 0.
    TFFmpeg* job = enc.FFmpegs(0);
    EXPECT_EQ(job->Fnb_output_files, 0);
    EXPECT_EQ(job->Fnb_output_streams, 0);
    EXPECT_EQ(job->Fnb_filtergraphs, 0);
    EXPECT_EQ(enc.OutputOptions(0, 0).Options, "");
    const std::string good = TempFile("after-failure.mp4");
    EXPECT_EQ(enc.SetOutput(0, good, ClipOptions("-vcodec copy"), ""), 0) << enc.LastErrMsg();
    // Removes dst so the next row's check that nothing was written starts clean.
    if (c.Output == dst) std::remove(dst.c_str());
  }
  // The source bytes survive every row, including the two that name it as output.
  EXPECT_EQ(ReadBytes(src), before);
}

// The video hooks are switched by the form of the SetOutput call, not by the hook word in the
// text, and the hook bitmaps refuse an odd bit depth.
TEST(Setup, HookSwitchesInAnyCase) {
  TFFEncoder enc;
  ASSERT_EQ(enc.AddTask(Fixture("clip.mp4"), nullptr), 0);
  ASSERT_EQ(enc.AddTask(Fixture("clip.mp4"), nullptr), 1);
  // The record decides what is connected; the text only has to be accepted.
  TOutputOptions out;
  out.Init();
  out.Options = ClipOptions("-vcodec copy") + " -VIDEOOUTPUTHOOK";
  ASSERT_EQ(enc.SetOutput(0, TempFile("hook0.mp4"), &out), 0) << enc.LastErrMsg();
  // Given a record from Init, the output hook stays off although the text names it.
  EXPECT_FALSE(enc.FFmpegs(0)->FOnOutputVideoHook);
  ASSERT_EQ(enc.SetOutput(1, TempFile("hook1.mp4"), out.Options, ""), 0) << enc.LastErrMsg();
  // Given only the same text, task 1 gets the output hook but not the input hook.
  EXPECT_TRUE(enc.FFmpegs(1)->FOnOutputVideoHook);
  EXPECT_FALSE(enc.FFmpegs(1)->FOnInputVideoHook);

  // The hook bitmaps take only the depths a bitmap has.
  ASSERT_EQ(enc.AddTask(Fixture("clip.mp4"), nullptr), 2);
  out.VideoHookBitsPixel = 7;
  // 7 is turned down, and the failed call leaves task 2 without an output file.
  EXPECT_EQ(enc.SetOutput(2, TempFile("hook2.mp4"), &out), -1);
  EXPECT_EQ(enc.LastErrMsg(), "Invalid BitsPixel 7");
  EXPECT_EQ(enc.FFmpegs(2)->Fnb_output_files, 0);
}

// Adds a second input to a task, then frees the task's job outside the list and checks that every
// call on that slot fails or answers empty.
TEST(Setup, SecondInputAndReleasedSlots) {
  TFFEncoder enc;
  ASSERT_EQ(enc.AddTask(Fixture("clip.mp4"), nullptr), 0);
  ASSERT_EQ(enc.AddInput(0, Fixture("plain.mp4"), nullptr), 1) << enc.LastErrMsg();
  TFFmpeg* job = enc.FFmpegs(0);
  EXPECT_EQ(enc.InputCount(0), 2);
  // Stream indexes run on across inputs: the second file's first stream takes the index just past
  // the first file's streams, e.g. 3 when clip.mp4 has three.
  EXPECT_EQ(job->Finput_files[1]->ist_index, static_cast<int>(job->Finput_files[0]->ctx->nb_streams));
  EXPECT_EQ(enc.Decoders(0, 1)->FileHandle(), enc.InputFiles(0, 1));
  // A failed further input leaves the task with what it had.
  EXPECT_LT(enc.AddInput(0, TempFile("missing2.mp4"), nullptr), 0);
  EXPECT_EQ(enc.InputCount(0), 2);

  // A task freed by other code than the list leaves its slot empty.
  delete job;
  EXPECT_EQ(enc.TasksCount(), 1);
  EXPECT_EQ(enc.FFmpegs(0), nullptr);
  EXPECT_EQ(enc.InputCount(0), -1);
  EXPECT_EQ(enc.AddInput(0, Fixture("clip.mp4"), nullptr), -1);
  EXPECT_EQ(enc.LastErrMsg(), "The task #0 had been released.");
  EXPECT_EQ(enc.SetOutput(0, TempFile("released.mp4"), nullptr), -1);
  EXPECT_EQ(enc.LastErrMsg(), "The task #0 had been released.");
  // For the freed slot, InitTask reports false and InputOptions gives an empty file name.
  EXPECT_FALSE(enc.InitTask(0));
  EXPECT_EQ(enc.InputOptions(0, 0).FileName, "");
  // A run over empty slots still ends.
  enc.Start(-1);
  EXPECT_TRUE(enc.Terminated());
}
