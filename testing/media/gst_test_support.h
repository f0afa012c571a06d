#pragma once

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quillmarsh::testing {

// The test thread's own GLib main context. GStreamer calls back on its streaming and signalling
// threads; those callbacks only post() work here, and the test runs that work on its own thread
// inside runUntil(), so the test's state is touched by one thread and needs no locks.
//
// It must outlive every pipeline that posts to it: work still queued when it is destroyed is
// dropped without running.
class GstTestLoop {
 public:
  GstTestLoop();
  ~GstTestLoop();
  GstTestLoop(const GstTestLoop&) = delete;
  GstTestLoop& operator=(const GstTestLoop&) = delete;

  // Queues fn to run on the test thread. Callable from any thread.
  void post(std::function<void()> fn);

  // Makes the next runUntil() fail with this text. Callable from any thread.
  void postFailure(std::string text);

  // Watches a pipeline's bus: its first error fails the running and every later runUntil().
  void watchBus(GstElement* pipeline);

  // Runs posted work until done() holds. Fails, naming `what`, when an error arrives first or
  // when `timeout` passes.
  ::testing::AssertionResult runUntil(std::string_view what, const std::function<bool()>& done,
                                      std::chrono::milliseconds timeout);

 private:
  GMainContext* context_;
  std::vector<GSource*> busWatches_;
  std::string failure_;
};

// A promise whose reply is handed to the loop; webrtcbin answers its actions through one.
class LoopPromise {
 public:
  explicit LoopPromise(GstTestLoop& loop);
  ~LoopPromise();
  LoopPromise(const LoopPromise&) = delete;
  LoopPromise& operator=(const LoopPromise&) = delete;

  GstPromise* get() const { return promise_; }
  // Runs the loop until the reply arrives; fails on time-out, on an interrupted or expired
  // promise and on a reply that carries an "error".
  ::testing::AssertionResult await(std::string_view what, std::chrono::milliseconds timeout);
  // The reply (owned by this object, may be null), valid after a successful await().
  const GstStructure* reply() const { return slot_->reply; }

 private:
  struct Slot {
    bool done = false;
    GstPromiseResult result = GST_PROMISE_RESULT_PENDING;
    GstStructure* reply = nullptr;
    ~Slot() {
      if (reply) gst_structure_free(reply);
    }
  };
  GstTestLoop& loop_;
  std::shared_ptr<Slot> slot_;
  GstPromise* promise_;
};

// What reached a sink of 16-bit audio, tallied on the test thread.
struct AudioTally {
  int buffers = 0;
  int peak = 0;  // the largest sample magnitude seen, 0 to 32768
};

// Tallies every buffer that reaches `sink`'s sink pad (16-bit samples) into `tally` on the loop.
// `tally` must outlive the pipeline.
void tallyAudio(GstElement* sink, GstTestLoop& loop, AudioTally& tally);

}  // namespace quillmarsh::testing
