// The encoder's run, its guards and the delivery of its terminations: order,
// thread, counting, and no delivery to an owner that is going away.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "EncoderTest.h"
#include "FFEncode.h"
#include "MyUtils.h"

using namespace enctest;

namespace {

// One delivery as the handlers saw it; the tests expect Index -1 for the run's final notification.
struct TEvent {
  std::string Kind;  // "start" or "end"
  int Index;
  // Copied from TTerminateInfo on end events; start events record false, false and an empty
  // message.
  bool Finished, Exception;
  std::string Message;
  // IsMainThread() at the moment of delivery, used to check which thread called each handler.
  bool OnMain;
};

// Records what the encoder delivers.
struct TRecorder {
  std::vector<TEvent> Events;
  void Attach(TFFEncoder& AEncoder) {
    // The handlers capture this, so the recorder must outlive every delivery the encoder makes.
    AEncoder.OnStart = [this](TObject*, int AIndex) { Events.push_back({"start", AIndex, false, false, "", IsMainThread()}); };
    AEncoder.OnTerminate = [this](TObject*, const TTerminateInfo& AInfo) {
      Events.push_back({"end", AInfo.TaskIndex, AInfo.Finished, AInfo.Exception, AInfo.ExceptionMsg, IsMainThread()});
    };
  }
};

// The failure each task reports when it is started with an input but without SetOutput.
const char* const NoOutput = "At least one output file must be specified";

} // namespace

TEST(Events, CallerModeDeliversInOrderInsideStart) {
  TFFEncoder enc;
  TRecorder rec;
  rec.Attach(enc);
  ASSERT_EQ(enc.AddTask(Fixture("clip.mp4"), nullptr), 0) << enc.LastErrMsg();
  // Start(-1) runs on the calling thread: task start, task end and the final notification are all
  // recorded before it returns, with no serving needed.
  enc.Start(-1);
  ASSERT_EQ(rec.Events.size(), 3u);
  EXPECT_EQ(rec.Events[0].Kind, "start");
  EXPECT_EQ(rec.Events[0].Index, 0);
  EXPECT_EQ(rec.Events[1].Kind, "end");
  EXPECT_EQ(rec.Events[1].Index, 0);
  EXPECT_FALSE(rec.Events[1].Finished);
  // No output was set, so the task ends with an exception rather than finished, while the final
  // notification below reports finished.
  EXPECT_TRUE(rec.Events[1].Exception);
  EXPECT_EQ(rec.Events[1].Message, NoOutput);
  EXPECT_EQ(rec.Events[2].Index, -1);
  EXPECT_TRUE(rec.Events[2].Finished);
  EXPECT_FALSE(rec.Events[2].Exception);
  EXPECT_EQ(rec.Events[2].Message, "");
  for (const TEvent& e : rec.Events) EXPECT_TRUE(e.OnMain);
  // Working still holds after the run has terminated, which keeps the guards below active.
  EXPECT_TRUE(enc.Working());
  EXPECT_TRUE(enc.Terminated());

  // Guarded until ClearTasks.
  const auto guard = [&](const std::function<void()>& AOp, const std::string& AName) {
    try {
      AOp();
      ADD_FAILURE() << AName << " was allowed";
    } catch (const EEncoderError& e) {
      EXPECT_EQ(std::string(e.what()), "Cannot " + AName + " while working.");
    }
  };
  guard([&] { enc.AddTask(Fixture("clip.mp4"), nullptr); }, "AddTask");
  guard([&] { enc.SetOutput(0, TempFile("x.mp4"), nullptr); }, "SetOutput");
  guard([&] { enc.RemoveTask(0); }, "RemoveTask");
  guard([&] { enc.Start(-1); }, "StartTask");
  // ClearTasks lifts the guard and empties the list, so the next AddTask gets index 0 again.
  enc.ClearTasks();
  EXPECT_FALSE(enc.Working());
  EXPECT_EQ(enc.TasksCount(), 0);
  EXPECT_EQ(enc.AddTask(Fixture("clip.mp4"), nullptr), 0);
}

TEST(Events, TerminationsCountWithoutAHandlerAndAnEmptyRunEnds) {
  TFFEncoder enc;
  ASSERT_EQ(enc.AddTask(Fixture("clip.mp4"), nullptr), 0);
  ASSERT_EQ(enc.AddTask(Fixture("clip.mp4"), nullptr), 1);
  // No handlers are attached, yet both terminations are counted and the run still reaches
  // Terminated.
  enc.Start(-1);
  EXPECT_TRUE(enc.Terminated());
  enc.ClearTasks();

  TRecorder rec;
  rec.Attach(enc);
  enc.Start(-1);  // nothing to run: the run still ends
  EXPECT_TRUE(enc.Terminated());
  // Here the final notification is not seen at once; the main thread is served until the single
  // end event arrives.
  ASSERT_TRUE(ServeUntil([&] { return rec.Events.size() == 1; }));
  EXPECT_EQ(rec.Events[0].Index, -1);
  enc.ClearTasks();
}

TEST(Events, ThreadModeDeliversOnTheMainThreadTheFinalOneLast) {
  TFFEncoder enc;
  TRecorder rec;
  rec.Attach(enc);
  enc.SetAutoReleaseTask(true);
  for (int i = 0; i < 3; i++) ASSERT_EQ(enc.AddTask(Fixture("clip.mp4"), nullptr), i);
  // Three tasks on two threads give seven events: three starts, three task ends and one final
  // notification.
  enc.Start(2);
  ASSERT_TRUE(ServeUntil([&] { return rec.Events.size() == 7; }));
  int starts = 0;
  std::vector<int> ends;
  for (const TEvent& e : rec.Events) {
    EXPECT_TRUE(e.OnMain);
    if (e.Kind == "start") starts++;
    else ends.push_back(e.Index);
  }
  EXPECT_EQ(starts, 3);
  // Each task once, the final notification last.
  ASSERT_EQ(ends.size(), 4u);
  // All ends but the last arrive in an order set by the threads, so they are sorted before
  // comparison.
  std::vector<int> tasks(ends.begin(), ends.end() - 1);
  std::sort(tasks.begin(), tasks.end());
  EXPECT_EQ(tasks, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(ends.back(), -1);
  // Released after their delivery: the slots stay, the tasks are gone.
  EXPECT_TRUE(ServeUntil([&] { return !enc.FFmpegs(0) && !enc.FFmpegs(1) && !enc.FFmpegs(2); }));
  EXPECT_EQ(enc.TasksCount(), 3);
  EXPECT_EQ(enc.InputCount(1), -1);
  enc.ClearTasks();
}

TEST(Events, PendingDeliveriesMeetNoFreedTaskAndNoFreedOwner) {
  // ClearTasks after the run serves the pending deliveries first, in order.
  {
    TFFEncoder enc;
    TRecorder rec;
    rec.Attach(enc);
    enc.SetAutoReleaseTask(true);
    ASSERT_EQ(enc.AddTask(Fixture("clip.mp4"), nullptr), 0);
    ASSERT_EQ(enc.AddTask(Fixture("clip.mp4"), nullptr), 1);
    enc.Start(1);
    // Terminated holds right after Start here, although no delivery has been served yet.
    ASSERT_TRUE(enc.Terminated());
    enc.ClearTasks();  // nothing pumped before: everything is still on its way
    std::vector<int> ends;
    for (const TEvent& e : rec.Events)
      if (e.Kind == "end") ends.push_back(e.Index);
    // Both task ends and the final notification reach the recorder inside ClearTasks, the final
    // one last.
    ASSERT_EQ(ends.size(), 3u);
    EXPECT_EQ(ends[2], -1);
    EXPECT_EQ(enc.TasksCount(), 0);
  }
  // An encoder destroyed with deliveries on their way calls no handler.
  auto owner = std::make_shared<int>(0);
  {
    auto enc = std::make_unique<TFFEncoder>();
    std::weak_ptr<int> weak = owner;
    // Any call would bump the counter, so the count staying 0 below proves no handler ran.
    enc->OnTerminate = [weak](TObject*, const TTerminateInfo&) {
      auto p = weak.lock();
      ASSERT_TRUE(p);
      ++*p;
    };
    for (int i = 0; i < 3; i++) ASSERT_EQ(enc->AddTask(Fixture("clip.mp4"), nullptr), i);
    enc->Start(3);
    // Destroying the encoder right after Start(3) must drop the deliveries still queued.
    enc.reset();
  }
  EXPECT_EQ(*owner, 0);
  owner.reset();
  // If a delivery were still queued, the handler would now fail its lock on the freed owner.
  PumpMessages();  // nothing is left to serve
}

TEST(Events, PropertiesReachTheTasks) {
  TFFEncoder enc;
  ASSERT_EQ(enc.AddTask(Fixture("clip.mp4"), nullptr), 0);
  enc.SetPreviewInterval(5);
  // A preview interval of 5 reads back as 10, and the task holds it multiplied by 1000.
  EXPECT_EQ(enc.PreviewInterval(), 10);
  EXPECT_EQ(enc.FFmpegs(0)->FPreviewInterval, 10000);
  enc.SetProgressInterval(250);
  // The progress interval reaches the task as 250 × 1000; the read timeout below passes unchanged.
  EXPECT_EQ(enc.FFmpegs(0)->FReportInterval, 250000);
  enc.SetReadTimeout(1234);
  EXPECT_EQ(enc.FFmpegs(0)->FReadTimeout, 1234);
  enc.SetPreviewBitmap(true);
  EXPECT_TRUE(enc.FFmpegs(0)->FPostHooks & PostHook(phBitmap));
  // A task added after the setters picks up the settings already made.
  ASSERT_EQ(enc.AddTask(Fixture("plain.mp4"), nullptr), 1);
  EXPECT_TRUE(enc.FFmpegs(1)->FPostHooks & PostHook(phBitmap));
  EXPECT_EQ(enc.FFmpegs(1)->FPreviewInterval, 10000);
  TFFmpeg* second = enc.FFmpegs(1);
  // Exchange swaps the task objects, so RemoveTask(0) then removes the second task and the first
  // remains at index 0.
  enc.Exchange(0, 1);
  EXPECT_EQ(enc.FFmpegs(0), second);
  enc.RemoveTask(0);
  EXPECT_EQ(enc.TasksCount(), 1);
  EXPECT_NE(enc.FFmpegs(0), second);
}

TEST(Events, ClearTasksFromTheFinalHandler) {
  // Once on the calling thread (-1) and once with one worker thread.
  for (const int threads : {-1, 1}) {
    SCOPED_TRACE(threads);
    TFFEncoder enc;
    bool cleared = false;
    enc.OnTerminate = [&](TObject*, const TTerminateInfo& AInfo) {
      // Only the final notification, TaskIndex -1, clears the tasks.
      if (AInfo.TaskIndex >= 0) return;
      enc.ClearTasks();  // the ended run is still below on the stack
      cleared = true;
    };
    ASSERT_EQ(enc.AddTask(Fixture("clip.mp4"), nullptr), 0);
    // A real output so the task can finish: stream copy of 0.2 s, overwriting any earlier file.
    ASSERT_EQ(enc.SetOutput(0, TempFile("cleared.mp4"), " -c copy -t 0.2 -y ", ""), 0) << enc.LastErrMsg();
    enc.Start(threads);
    ASSERT_TRUE(ServeUntil([&] { return cleared; }));
    // Clearing from inside the handler leaves the encoder empty and idle, ready for a new task.
    EXPECT_EQ(enc.TasksCount(), 0);
    EXPECT_FALSE(enc.Working());
    EXPECT_EQ(enc.AddTask(Fixture("clip.mp4"), nullptr), 0);
  }
}
