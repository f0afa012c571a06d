/*
 * Carries events from GStreamer's threads to the test thread through a private GLib context.
 * post() wraps a function in a GLib source, and runUntil() iterates the context and checks its
 * condition between iterations. Bus errors and posted failures meet in failure_, which ends the
 * current wait and every later one. LoopPromise and tallyAudio() are built on post(): their
 * callbacks copy what they need on GStreamer's thread and leave the shared state to the posted
 * function.
 */
#include "gst_test_support.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <utility>

namespace quillmarsh::testing {
namespace {

// Removing the source after one call makes each posted function run once. deleteTask() then frees
// it, as it also does when the source is destroyed without having run.
gboolean runTask(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void deleteTask(gpointer data) { delete static_cast<std::function<void()>*>(data); }

// Has no work of its own: being dispatched is enough to make the blocking iteration in runUntil()
// return.
gboolean wakeUp(gpointer) { return G_SOURCE_REMOVE; }

}  // namespace

GstTestLoop::GstTestLoop() : context_(g_main_context_new()) {}

GstTestLoop::~GstTestLoop() {
  // Each watch is detached from the context, and then the reference kept in busWatches_ is
  // dropped.
  for (GSource* watch : busWatches_) {
    g_source_destroy(watch);
    g_source_unref(watch);
  }
  // Destroys the queued sources too, freeing their work without running it.
  g_main_context_unref(context_);
}

// Idle sources have a lower priority than bus watches, so a pending bus error is handled before
// posted work.
void GstTestLoop::post(std::function<void()> fn) {
  GSource* source = g_idle_source_new();
  g_source_set_callback(source, runTask, new std::function<void()>(std::move(fn)), deleteTask);
  // Attaching also wakes a context that is blocked on another thread. The context then holds its
  // own reference, so the local one can go.
  g_source_attach(source, context_);
  g_source_unref(source);
}

void GstTestLoop::postFailure(std::string text) {
  post([this, text = std::move(text)] {
    // Written on the test thread like the rest of the loop's state. The first failure is kept,
    // because later ones are often its consequences.
    if (failure_.empty()) failure_ = text;
  });
}

void GstTestLoop::watchBus(GstElement* pipeline) {
  GstBus* bus = gst_element_get_bus(pipeline);
  GSource* watch = gst_bus_create_watch(bus);
  gst_object_unref(bus);
  auto onMessage = [](GstBus*, GstMessage* message, gpointer data) -> gboolean {
    auto* self = static_cast<GstTestLoop*>(data);
    // Other messages, and errors after the first, are taken off the bus and dropped.
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR && self->failure_.empty()) {
      GError* error = nullptr;
      gchar* debug = nullptr;
      gst_message_parse_error(message, &error, &debug);
      self->failure_ = std::string(GST_OBJECT_NAME(GST_MESSAGE_SRC(message))) + ": " +
                       error->message + (debug ? std::string(" (") + debug + ")" : "");
      g_error_free(error);
      g_free(debug);
    }
    return G_SOURCE_CONTINUE;
  };
  g_source_set_callback(watch, G_SOURCE_FUNC(+onMessage), this, nullptr);
  // Attached to this private context, so messages are handled while runUntil() iterates it.
  g_source_attach(watch, context_);
  busWatches_.push_back(watch);
}

::testing::AssertionResult GstTestLoop::runUntil(std::string_view what,
                                                 const std::function<bool()>& done,
                                                 std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // Checked before done(), so an error wins even if the condition holds as well. Both come
    // before any waiting, so a condition that already holds succeeds without an iteration.
    if (!failure_.empty()) {
      return ::testing::AssertionFailure() << "while waiting for " << what << ": " << failure_;
    }
    if (done()) return ::testing::AssertionSuccess();
    // Rounded up: with 0.4 ms left, rounding down would give 0 and report a time-out too early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      return ::testing::AssertionFailure()
             << "timed out after " << timeout.count() << " ms waiting for " << what;
    }
    // Blocks until posted work, a bus message or the deadline wakes the context.
    GSource* timer = g_timeout_source_new(static_cast<guint>(left.count()));
    g_source_set_callback(timer, wakeUp, nullptr, nullptr);
    g_source_attach(timer, context_);
    // One iteration may run several posted functions before done() is asked again, so conditions
    // should test for "at least" and not for an exact count.
    g_main_context_iteration(context_, TRUE);
    // Each pass makes a new timer for the time left, so the old one must go, whether it fired or
    // not.
    g_source_destroy(timer);
    g_source_unref(timer);
  }
}

LoopPromise::LoopPromise(GstTestLoop& loop) : loop_(loop), slot_(std::make_shared<Slot>()) {
  struct Target {
    GstTestLoop* loop;
    std::shared_ptr<Slot> slot;
  };
  // The slot is shared with the change function, so a reply that comes after a failed await()
  // still has somewhere to go.
  auto onChange = [](GstPromise* promise, gpointer data) {
    auto* target = static_cast<Target*>(data);
    // Does not block here, because the change function runs once the promise has already been
    // settled.
    const GstPromiseResult result = gst_promise_wait(promise);
    const GstStructure* reply =
        result == GST_PROMISE_RESULT_REPLIED ? gst_promise_get_reply(promise) : nullptr;
    // The reply belongs to the promise and may vanish with it, so a copy travels to the test
    // thread, where the slot frees it.
    GstStructure* copy = reply ? gst_structure_copy(reply) : nullptr;
    target->loop->post([slot = target->slot, result, copy] {
      slot->done = true;
      slot->result = result;
      slot->reply = copy;
    });
  };
  auto freeTarget = [](gpointer data) { delete static_cast<Target*>(data); };
  promise_ = gst_promise_new_with_change_func(onChange, new Target{&loop_, slot_}, freeTarget);
}

// Gives up this object's reference alone. An element that still holds the promise can answer
// later, and the target is freed with the promise.
LoopPromise::~LoopPromise() { gst_promise_unref(promise_); }

::testing::AssertionResult LoopPromise::await(std::string_view what,
                                              std::chrono::milliseconds timeout) {
  // Failures are sorted in order: a loop error or time-out, then a promise that ended without a
  // reply, then a reply carrying an error. A null reply passes as success.
  auto arrived = loop_.runUntil(what, [this] { return slot_->done; }, timeout);
  if (!arrived) return arrived;
  if (slot_->result != GST_PROMISE_RESULT_REPLIED) {
    return ::testing::AssertionFailure()
           << what << ": the promise was " << (slot_->result == GST_PROMISE_RESULT_INTERRUPTED
                                                    ? "interrupted"
                                                    : "left to expire");
  }
  GError* error = nullptr;
  // Is false when the field is missing or of another type. Otherwise error is a copy, freed once
  // its text is in the result.
  if (slot_->reply && gst_structure_get(slot_->reply, "error", G_TYPE_ERROR, &error, nullptr)) {
    auto failure = ::testing::AssertionFailure() << what << ": " << error->message;
    g_error_free(error);
    return failure;
  }
  return ::testing::AssertionSuccess();
}

void tallyAudio(GstElement* sink, GstTestLoop& loop, AudioTally& tally) {
  struct Target {
    GstTestLoop* loop;
    AudioTally* tally;
  };
  auto onBuffer = [](GstPad*, GstPadProbeInfo* info, gpointer data) -> GstPadProbeReturn {
    auto* target = static_cast<Target*>(data);
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    GstMapInfo map;
    int peak = 0;
    // A buffer that cannot be mapped is still counted, with peak 0.
    if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
      const auto* samples = reinterpret_cast<const int16_t*>(map.data);
      // Goes through the samples of all channels alike: 1920 bytes are 960 samples, whether mono
      // or stereo.
      for (gsize i = 0; i < map.size / sizeof(int16_t); ++i) {
        peak = std::max(peak, std::abs(static_cast<int>(samples[i])));
      }
      gst_buffer_unmap(buffer, &map);
    }
    // Just the peak crosses threads, so the buffer can flow on without waiting for the test.
    target->loop->post([tally = target->tally, peak] {
      ++tally->buffers;
      tally->peak = std::max(tally->peak, peak);
    });
    return GST_PAD_PROBE_OK;
  };
  auto freeTarget = [](gpointer data) { delete static_cast<Target*>(data); };
  GstPad* pad = gst_element_get_static_pad(sink, "sink");
  // The probe owns the target and frees it when the probe is removed, at the latest with the pad.
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, onBuffer, new Target{&loop, &tally},
                    freeTarget);
  gst_object_unref(pad);
}

}  // namespace quillmarsh::testing
