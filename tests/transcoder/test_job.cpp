// The job's life cycle, run frame and run control, its interrupt callbacks
// and its codec lists.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "FFmpeg.h"
#include "MyUtils.h"
#include "TranscoderTest.h"
#include "Wait.h"

using namespace transcodertest;

namespace {

using testsupport::SpinUntil;
using testsupport::WaitFor;

// A job whose transcode is a loop shaped like the real one: it stops on the
// stop request, waits at the pause gate, and passes one "video frame" per
// iteration (after which a single step pauses it).
class TLoopJob : public TFFmpeg {
public:
  std::atomic<int> Iterations{0};
  std::atomic<bool> Finish{false};
  std::function<void(TLoopJob*)> OnIteration;
  std::string ThrowText;
  std::atomic<int> Terminations{0};
  std::atomic<uint32_t> TerminateThread{0};

  // With AWithOutput false the output list stays empty, and StartConvert then fails with "At least
  // one output file must be specified" before any loop runs.
  explicit TLoopJob(bool AWithOutput = true) {
    if (AWithOutput) {
      // One zeroed TOutputFile slot is enough for the start check; the destructor frees it
      // together with the array.
      Foutput_files = grow_array(Foutput_files, Fnb_output_files, 1);
      Foutput_files[0] = static_cast<TOutputFile*>(dyn::av_mallocz(sizeof(TOutputFile)));
    }
    // Replaces the termination handler with a counter and a thread probe; a test that assigns its
    // own FOnTerminate loses both.
    FOnTerminate = [this](TObject*) {
      Terminations++;
      TerminateThread = CurrentThreadId();
    };
  }
  // Stop(true) comes first, so a worker thread has left RunTranscode before the output slots below
  // are freed.
  ~TLoopJob() override {
    Stop(true);
    if (Foutput_files) {
      // av_freep frees each slot and nulls it, then the array; the count is reset to match the
      // emptied array.
      for (int i = 0; i < Fnb_output_files; i++) dyn::av_freep(&Foutput_files[i]);
      dyn::av_freep(&Foutput_files);
      Fnb_output_files = 0;
    }
  }

protected:
  // The loop order matters: gate, recheck of FBroken, count, hook, step pause, finish check.
  void RunTranscode() override {
    // The throw comes before the first iteration, so a failing run leaves Iterations at 0.
    if (!ThrowText.empty()) throw FFmpegException(ThrowText);
    while (!FBroken) {
      FSuspender.Wait();
      // A stop while paused opens the gate; without this recheck the loop would count one more
      // pass after the stop.
      if (FBroken) break;
      Iterations++;
      if (OnIteration) OnIteration(this);
      // After a Step this is where the job closes its own gate again, so exactly one iteration
      // gets through per step.
      PauseAfterStep();
      if (Finish) {
        // FFinished marks a natural end; a run ended by Stop or Cancel leaves it false, which
        // several tests check.
        FFinished = true;
        break;
      }
      // The yield keeps this busy loop from starving the test thread that polls Iterations.
      std::this_thread::yield();
    }
  }
};

}  // namespace

// Two jobs that never ran: the events start set, the counters start at -1 or INT64_MAX, and an
// option field set on one job does not show in the other.
TEST(Job, NewJobDefaultsAndIndependence) {
  TFFmpeg a, b;
  EXPECT_EQ(a.FSuspended, -1);
  EXPECT_EQ(a.FStep, -1);
  EXPECT_TRUE(a.FStopEvent.IsSet());
  EXPECT_TRUE(a.FTermEvent.IsSet());
  EXPECT_TRUE(a.FSuspender.IsSet());
  // INT64_MAX in FLastRead and FLastWrite means no read or write is under way, so the interrupt
  // callbacks return 0 for a new job.
  EXPECT_EQ(a.FLastRead, INT64_MAX);
  EXPECT_EQ(a.FLastWrite, INT64_MAX);
  EXPECT_EQ(a.FInputDuration, -1);
  EXPECT_EQ(a.FOutputDuration, -1);
  EXPECT_EQ(a.FReportInterval, 500000);
  EXPECT_EQ(a.FPreviewInterval, 100000);
  EXPECT_EQ(a.FReadTimeout, 30000);
  EXPECT_TRUE(a.HaltOnInvalidOption);
  // The read callback's opaque is the job seen through its TCustomFFmpegOpt base, and that pointer
  // is what ReadInterruptCallback gets back.
  EXPECT_EQ(a.FReadCallback.opaque, static_cast<void*>(static_cast<TCustomFFmpegOpt*>(&a)));
  a.Fcopy_ts = 1;
  EXPECT_EQ(b.Fcopy_ts, 0);
  EXPECT_EQ(a.InputCount(), 0);
}

// A job without outputs fails inside StartConvert: the handler runs once, on the caller's thread
// even though a thread was asked for, and the text is logged at llQuiet.
TEST(Job, StartWithoutOutputTerminatesAtOnceOnTheCaller) {
  TLogCapture log;
  TLoopJob job(false);
  job.StartConvert(true);  // even in thread mode: on the caller, before returning
  EXPECT_EQ(job.Terminations, 1);
  EXPECT_EQ(job.TerminateThread, CurrentThreadId());
  EXPECT_TRUE(job.FFatalException);
  EXPECT_EQ(job.FFatalMessage, "At least one output file must be specified");
  EXPECT_FALSE(job.FFinished);
  EXPECT_TRUE(job.FTerminated);
  EXPECT_FALSE(job.FConverting);
  EXPECT_TRUE(log.Ends(llQuiet, "At least one output file must be specified")) << log.Dump();
  // A start after termination does nothing, so the handler count stays at 1.
  job.StartConvert(false);
  EXPECT_EQ(job.Terminations, 1);
}

// Pause and Step on a job that never started leave FSuspended and FStep at -1. Stop(true) returns
// without ending it, while Cancel(false) ends it on another thread.
TEST(Job, NeverStartedJobStopsAtOnceAndCancelsOnAThreadOfItsOwn) {
  TLoopJob job;
  job.Pause();
  job.Step();
  EXPECT_EQ(job.FSuspended, -1);
  EXPECT_EQ(job.FStep, -1);
  job.Stop(true);  // returns at once, the job stays created
  EXPECT_FALSE(job.FTerminated);
  EXPECT_EQ(job.Terminations, 0);

  job.Cancel(false);
  // Cancel(false) returns before the termination runs elsewhere, so the test polls for both the
  // handler and the term event.
  ASSERT_TRUE(WaitFor([&] { return job.Terminations == 1 && job.FTermEvent.IsSet(); }));
  EXPECT_NE(job.TerminateThread, CurrentThreadId());
  // A second cancel and a later start must not run the handler again.
  job.Cancel(true);
  job.StartConvert(false);
  EXPECT_EQ(job.Terminations, 1);
}

// With Finish set, a run on the caller ends after one pass, sets FFinished and the stop event, and
// a second start neither iterates nor terminates again.
TEST(Job, RunInTheCallerEndsOnceAndCanNotRestart) {
  TLoopJob job;
  job.Finish = true;
  job.StartConvert(false);
  EXPECT_EQ(job.Iterations, 1);
  EXPECT_EQ(job.Terminations, 1);
  EXPECT_EQ(job.TerminateThread, CurrentThreadId());
  EXPECT_TRUE(job.FFinished);
  EXPECT_FALSE(job.FFatalException);
  EXPECT_TRUE(job.FStopEvent.IsSet());
  job.StartConvert(false);
  EXPECT_EQ(job.Terminations, 1);
  EXPECT_EQ(job.Iterations, 1);
}

TEST(Job, PauseStepResumeAndStopFromAnotherThread) {
  TLoopJob job;
  // Starts on its own thread at a lower priority; the wait for Iterations proves the loop really
  // runs there.
  job.StartConvert(true, tpLower);
  ASSERT_TRUE(WaitFor([&] { return job.Iterations > 0; }));
  EXPECT_NE(job.FThreadID, CurrentThreadId());

  job.Pause();
  // FPauseTime is taken at the first pause. A second pause must keep it, or the time already spent
  // paused would be lost.
  const int64_t pausedAt = job.FPauseTime;
  job.Pause();  // a second pause counts nothing
  EXPECT_EQ(job.FPauseTime, pausedAt);
  EXPECT_EQ(job.FSuspended, 1);
  EXPECT_FALSE(job.FSuspender.IsSet());
  job.Resume();
  EXPECT_EQ(job.FSuspended, 0);
  // GE rather than GT: a pause this short can measure zero.
  EXPECT_GE(job.FTotalPauseTime, 0);
  EXPECT_TRUE(job.FSuspender.IsSet());

  // A step lets one more frame pass, then the job pauses itself.
  job.Pause();
  job.Step();
  EXPECT_EQ(job.FStep, 1);
  // The wait is on the gate, not on Iterations: it closes only after PauseAfterStep has let the
  // one stepped frame through.
  ASSERT_TRUE(WaitFor([&] { return !job.FSuspender.IsSet(); }));
  const int frozen = job.Iterations;
  EXPECT_EQ(job.FStep, 1);
  EXPECT_EQ(job.Iterations, frozen);

  // A stop while paused opens the gate and ends the run.
  job.Stop(true);
  EXPECT_TRUE(job.FStopEvent.IsSet());
  EXPECT_EQ(job.Terminations, 1);
  EXPECT_FALSE(job.FFinished);
  EXPECT_TRUE(job.FTerminated);
  // The bound allows at most one more pass between the frozen count and the stop.
  EXPECT_LE(job.Iterations, frozen + 1);
}

// Two failure paths: an exception from RunTranscode on the caller, and an exception from the
// termination handler after a threaded run; both end up in FFatalMessage.
TEST(Job, FailuresInTheRunAndInTheHandlerAreRecorded) {
  {
    TLogCapture log;
    TLoopJob job;
    job.ThrowText = "boom";
    job.StartConvert(false);
    EXPECT_EQ(job.Terminations, 1);
    EXPECT_TRUE(job.FFatalException);
    EXPECT_EQ(job.FFatalMessage, "boom");
    EXPECT_TRUE(log.Ends(llQuiet, "boom"));
  }
  {
    TLoopJob job;
    job.Finish = true;
    job.FOnTerminate = [](TObject*) { throw std::runtime_error("handler failed"); };
    job.StartConvert(true);
    // Stop(true) waits for the threaded run. By then Finish has ended it and the throwing
    // handler's text has been recorded.
    job.Stop(true);
    EXPECT_TRUE(job.FStopEvent.IsSet());
    EXPECT_TRUE(job.FFatalException);
    EXPECT_EQ(job.FFatalMessage, "handler failed");
    EXPECT_TRUE(job.FTerminated);
  }
}

// Stop(true) called on the run's own thread, from the hook, must return without waiting for
// itself. The loop then sees FBroken and leaves after the third pass.
TEST(Job, StopFromTheRunsOwnThreadDoesNotWaitForItself) {
  TLoopJob job;
  job.OnIteration = [](TLoopJob* j) {
    if (j->Iterations == 3) j->Stop(true);
  };
  job.StartConvert(false);
  EXPECT_EQ(job.Iterations, 3);
  EXPECT_EQ(job.Terminations, 1);
  EXPECT_FALSE(job.FFinished);
}

// The lambdas capture locals that outlive the delete. The handler count is only bounded, so 0 or 1
// terminations both pass.
TEST(Job, DestroyingARunningJobEndsItsRunFirst) {
  std::atomic<int> terminations{0};
  auto* job = new TLoopJob();
  job->FOnTerminate = [&](TObject*) { terminations++; };
  bool destroyed = false;
  job->FOnDestroy = [&](TObject*) { destroyed = true; };
  job->StartConvert(true);
  ASSERT_TRUE(WaitFor([&] { return job->Iterations > 0; }));
  // The destructor's Stop(true) ends the worker before the members go; FOnDestroy then reports
  // that destruction happened.
  delete job;  // the run ends before the job goes
  EXPECT_TRUE(destroyed);
  EXPECT_LE(terminations, 1);
}

TEST(Job, InterruptCallbacks) {
  TLogCapture log;
  TFFmpeg job;
  // The callbacks are called directly with the stored opaque pointers, the same way the library
  // polls them during I/O.
  const auto read = [&] { return TCustomFFmpegOpt::ReadInterruptCallback(job.FReadCallback.opaque); };
  const auto write = [&] { return TCustomFFmpegOpt::WriteInterruptCallback(job.FWriteCallback.opaque); };
  // Worked case: the last read is 2000000 µs back and the timeout is 1000 ms (1000000 µs), so both
  // callbacks return 1.
  const int64_t now = dyn::av_gettime_relative();

  EXPECT_EQ(read(), 0);  // no read under way
  EXPECT_EQ(write(), 0);
  job.FLastRead = now - 2000000;
  job.FLastWrite = now - 2000000;
  job.FReadTimeout = 1000;
  job.FWriteTimeout = 1000;
  EXPECT_EQ(read(), 1);
  EXPECT_TRUE(log.Ends(llInfo, "connecting/reading timeout"));
  EXPECT_EQ(write(), 1);
  EXPECT_TRUE(log.Ends(llInfo, "connecting/writing timeout"));
  // A zero or negative timeout turns the check off, so 2 s of idle time no longer aborts.
  job.FReadTimeout = 0;  // no limit
  job.FWriteTimeout = -5;
  EXPECT_EQ(read(), 0);
  EXPECT_EQ(write(), 0);
  // Time-outs beyond 2147483 ms do not wrap.
  job.FReadTimeout = 3000000;
  EXPECT_EQ(read(), 0);
  // A stop request aborts reads, not writes (trailers still get written).
  job.FLastWrite = INT64_MAX;
  job.Stop(false);
  EXPECT_EQ(read(), 1);
  EXPECT_TRUE(log.Ends(llInfo, "reading/writing broken"));
  EXPECT_EQ(write(), 0);
}

TEST(Job, AStalledReadIsAbortedAfterTheReadTimeout) {
  // A peer that accepts and never sends.
  const int server = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(server, 0);
  // A zeroed address leaves port 0, so bind takes a free port; getsockname reads the chosen port
  // back for the URL.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(server, 1), 0);
  socklen_t len = sizeof(addr);
  ASSERT_EQ(::getsockname(server, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string url = "tcp://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  TLogCapture log;
  TFFmpeg job;
  job.FReadTimeout = 200;
  AVFormatContext* ic = dyn::avformat_alloc_context();
  ASSERT_NE(ic, nullptr);
  // The job's read callback goes into the context before the open, so the connect and read are
  // polled against FReadTimeout.
  ic->interrupt_callback = job.FReadCallback;
  // The idle clock starts right before the open, so the open should fail after roughly 200 ms.
  job.FLastRead = dyn::av_gettime_relative();
  const int ret = dyn::avformat_open_input(&ic, url.c_str(), nullptr, nullptr);
  EXPECT_LT(ret, 0);
  // If the open unexpectedly succeeds, the context is closed so it is not leaked.
  if (ret >= 0) dyn::avformat_close_input(&ic);
  EXPECT_TRUE(log.Ends(llInfo, "connecting/reading timeout")) << log.Dump();
  ::close(server);
}

// ContextListAdd pushes at the head: after a, b and c, c is first. Removing the middle or the head
// relinks Next and Prev, and removing an absent entry changes nothing.
TEST(Job, ContextLists) {
  TInputStream a{}, b{}, c{};
  TContextList list = nullptr;
  ContextListAdd(list, &a);
  ContextListAdd(list, &b);
  ContextListAdd(list, &c);
  ASSERT_EQ(list->Stream, &c);
  ContextListRemove(list, &b);
  ContextListRemove(list, &b);  // absent: nothing
  ASSERT_EQ(list->Stream, &c);
  ASSERT_EQ(list->Next->Stream, &a);
  EXPECT_EQ(list->Next->Prev, list);
  ContextListRemove(list, &c);  // the head
  ASSERT_EQ(list->Stream, &a);
  EXPECT_EQ(list->Prev, nullptr);

  // CloseDecoderList frees and nulls dec_ctx only for streams with decoding_needed, then leaves
  // the list head null.
  a.decoding_needed = 1;
  a.dec_ctx = dyn::avcodec_alloc_context3(nullptr);
  // b has decoding_needed 0 and a null dec_ctx, so its entry is only unlinked.
  ContextListAdd(list, &b);  // not decoding: its context is left alone
  CloseDecoderList(list);
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(a.dec_ctx, nullptr);

  TOutputStream o{};
  o.encoding_needed = 1;
  o.enc_ctx = dyn::avcodec_alloc_context3(nullptr);
  // CloseEncoderList clears stats_in but leaves enc_ctx in place, so the test frees the context
  // itself at the end.
  o.enc_ctx->stats_in = dyn::av_strdup("pass log");
  TContextList enc = nullptr;
  ContextListAdd(enc, &o);
  CloseEncoderList(enc);
  EXPECT_EQ(enc, nullptr);
  EXPECT_EQ(o.enc_ctx->stats_in, nullptr);
  dyn::avcodec_free_context(&o.enc_ctx);
}

TEST(Job, OptionLeftoversAndChannelLayoutGuess) {
  TFFmpeg job;
  AVDictionary* left = nullptr;
  dyn::av_dict_set(&left, "nosuch", "1", 0);
  try {
    // With HaltOnInvalidOption set, a leftover key throws with its name. With it cleared, the same
    // text only goes to FLastErrMsg.
    job.assert_avoptions(left);
    ADD_FAILURE() << "no exception";
  } catch (const FFmpegException& e) {
    EXPECT_STREQ(e.what(), "Option nosuch not found.");
  }
  job.HaltOnInvalidOption = false;
  job.FLastErrMsg.clear();
  job.assert_avoptions(left);
  EXPECT_EQ(job.FLastErrMsg, "Option nosuch not found.");

  AVDictionary* used = nullptr;
  dyn::av_dict_set(&used, "NoSuch", "1", 0);
  // remove_avoptions deletes from left the keys found in used, matched by exact case.
  TCustomFFmpegOpt::remove_avoptions(&left, used);  // case matters
  EXPECT_EQ(dyn::av_dict_count(left), 1);
  dyn::av_dict_set(&used, "nosuch", "1", 0);
  TCustomFFmpegOpt::remove_avoptions(&left, used);
  EXPECT_EQ(dyn::av_dict_count(left), 0);
  dyn::av_dict_free(&left);
  dyn::av_dict_free(&used);

  TLogCapture log;
  TInputStream ist{};
  ist.dec_ctx = dyn::avcodec_alloc_context3(nullptr);
  ist.dec_ctx->ch_layout.order = AV_CHANNEL_ORDER_UNSPEC;
  ist.dec_ctx->ch_layout.nb_channels = 2;
  // Two unspecified channels with guess_layout_max 1 is above the limit, so there is no guess and
  // the result is 0. INT32_MAX allows a native stereo layout with a warning, and a third call
  // keeps that layout and returns 1.
  ist.guess_layout_max = 1;
  EXPECT_EQ(job.guess_input_channel_layout(&ist), 0);
  ist.guess_layout_max = INT32_MAX;
  EXPECT_EQ(job.guess_input_channel_layout(&ist), 1);
  EXPECT_EQ(ist.dec_ctx->ch_layout.order, AV_CHANNEL_ORDER_NATIVE);
  EXPECT_TRUE(log.Ends(llWarning, "Guessed Channel Layout for Input Stream #0.0 : stereo")) << log.Dump();
  EXPECT_EQ(job.guess_input_channel_layout(&ist), 1);  // a layout is kept
  dyn::avcodec_free_context(&ist.dec_ctx);
}

// FreeOutputStreams skips the null slot 0, frees stream 1 with its context, frame, options and
// queue, nulls the slot and zeroes the count. The pointer array itself is left for the test to
// free.
TEST(Job, FreeOutputStreamsSkipsEmptySlots) {
  TFFmpeg job;
  job.Foutput_streams = grow_array(job.Foutput_streams, job.Fnb_output_streams, 2);
  auto* ost = static_cast<TOutputStream*>(dyn::av_mallocz(sizeof(TOutputStream)));
  ost->enc_ctx = dyn::avcodec_alloc_context3(nullptr);
  ost->last_frame = dyn::av_frame_alloc();
  dyn::av_dict_set(&ost->encoder_opts, "b", "1M", 0);
  ost->muxing_queue = av_fifo_alloc2(8, sizeof(AVPacket*), AV_FIFO_FLAG_AUTO_GROW);
  AVPacket* pkt = dyn::av_packet_alloc();
  // One packet pointer goes into the queue, so the queue is not empty when the stream is freed.
  av_fifo_write(ost->muxing_queue, &pkt, 1);
  job.Foutput_streams[1] = ost;  // slot 0 stays empty
  job.FreeOutputStreams();
  EXPECT_EQ(job.Fnb_output_streams, 0);
  EXPECT_EQ(job.Foutput_streams[1], nullptr);
  dyn::av_freep(&job.Foutput_streams);
}

TEST(Job, PausedTimeIsCountedOnceAcrossAStep) {
  // The loop is held inside one iteration, so the step cannot pause it
  // before the resume comes.
  TLoopJob job;
  std::atomic<bool> hold{true};
  std::atomic<bool> inside{false};
  job.OnIteration = [&](TLoopJob*) {
    inside = true;
    while (hold) std::this_thread::yield();
  };
  job.StartConvert(true);
  ASSERT_TRUE(WaitFor([&] { return inside.load(); }));
  // before and after bracket the Pause to Resume window. The total must be positive and no longer
  // than that window, which rules out the paused span being counted by both the step and the
  // resume.
  const int64_t before = dyn::av_gettime_relative();
  job.Pause();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  job.Step();
  job.Resume();
  const int64_t after = dyn::av_gettime_relative();
  EXPECT_GT(job.FTotalPauseTime, 0);
  EXPECT_LE(job.FTotalPauseTime, after - before);
  hold = false;
  // Releasing hold first lets the iteration finish, so Stop(true) can join the run.
  job.Stop(true);
  EXPECT_EQ(job.Terminations, 1);
}

TEST(Job, AStopWaitingOnTheMainThreadServesTheRunsCallsThere) {
  ASSERT_TRUE(IsMainThread());
  TLoopJob job;
  std::atomic<bool> ranOnMain{false};
  // The handler posts work to the main thread. Stop(true) runs on the main thread and must serve
  // that call while it waits, or neither side would return.
  job.FOnTerminate = [&](TObject*) { CallInMainThread([&] { ranOnMain = IsMainThread(); }); };
  job.StartConvert(true);
  ASSERT_TRUE(WaitFor([&] { return job.Iterations > 0; }));
  job.Stop(true);  // the termination calls into this thread while it waits
  EXPECT_TRUE(ranOnMain);
  EXPECT_TRUE(job.FTerminated);
}

// A cancel that sees the job converting stops it, however close behind the
// start it comes; the start never undoes that stop.
TEST(Job, ACancelRightBehindTheStartStopsTheRun) {
  int lost = 0;
  // Up to 300 rounds, ending early at the first cancel that did not end its run.
  for (int round = 0; round < 300 && lost == 0; ++round) {
    TLoopJob job;
    std::thread run([&] { job.StartConvert(false); });
    // SpinUntil busy-waits, so Cancel follows the start as closely as the test can manage.
    EXPECT_TRUE(SpinUntil([&] { return job.FConverting || job.FTerminated; })) << "the run never started";
    job.Cancel(false);
    if (!WaitFor([&] { return job.FTerminated.load(); })) {
      ++lost;
      // Stop(false) breaks a run the cancel missed, so join can return.
      job.Stop(false);  // lets the run end
    }
    run.join();
  }
  EXPECT_EQ(lost, 0);
}
