/*
 * Bridges GStreamer's threads and the Qt event loop, and adds small helpers over elements, bins
 * and properties. A promise's change function copies the reply on the thread GStreamer calls it
 * from, then posts the outcome to the loop. There it races a timer to complete one shared slot,
 * and the task awaiting that slot reports a failure as an OperationError. The capture helpers work
 * as a chain: find the source inside a bin, ask whether its task has stalled, then restart it.
 */
#include "gst_support.h"

#include <optional>

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>
#include <QTimer>

#include "quillmarsh/core/completer.h"
#include "quillmarsh/webrtc/media_types.h"

namespace quillmarsh::webrtc::gst {

void postToLoop(std::function<void()> work) {
  QCoreApplication* application = QCoreApplication::instance();
  if (!application) return;
  // Queued even when the caller is already on the loop's thread, so the work does not run inside
  // this call.
  QMetaObject::invokeMethod(application, std::move(work), Qt::QueuedConnection);
}

struct LoopPromise::Slot {
  Completer<Structure> done;
  std::optional<std::string> failure;  // set with the reply, on the loop
};

LoopPromise::LoopPromise() : slot_(std::make_shared<Slot>()) {
  // The slot is shared with the change function, so a reply after a time-out has somewhere to go.
  auto* target = new std::shared_ptr<Slot>(slot_);
  auto onChange = [](GstPromise* promise, gpointer data) {
    auto slot = *static_cast<std::shared_ptr<Slot>*>(data);
    // The change function is called once the promise has left its pending state, so this wait
    // returns at once with the result.
    const GstPromiseResult result = gst_promise_wait(promise);
    Structure reply;
    std::optional<std::string> failure;
    if (result == GST_PROMISE_RESULT_REPLIED) {
      // The promise owns its reply, so a copy goes to the loop. A reply without a structure leaves
      // `reply` null and still counts as success.
      if (const GstStructure* answer = gst_promise_get_reply(promise)) {
        reply = Structure(gst_structure_copy(answer), StructureFree());
        GError* error = nullptr;
        if (gst_structure_get(answer, "error", G_TYPE_ERROR, &error, nullptr) && error) {
          failure = error->message ? error->message : "unknown error";
          g_error_free(error);
        }
      }
    } else {
      failure = result == GST_PROMISE_RESULT_INTERRUPTED ? "interrupted" : "expired";
    }
    postToLoop([slot, reply, failure] {
      // The time-out may have completed the slot first; a late reply is then dropped.
      if (slot->done.isCompleted()) return;
      if (failure) {
        slot->done.completeError(MediaEngineError("OperationError", *failure));
      } else {
        slot->done.complete(reply);
      }
    });
  };
  auto freeTarget = [](gpointer data) { delete static_cast<std::shared_ptr<Slot>*>(data); };
  // The promise owns `target` and frees it through freeTarget, so the slot lasts as long as
  // GStreamer holds the promise, even after this object is gone.
  promise_ = gst_promise_new_with_change_func(onChange, target, freeTarget);
}

LoopPromise::~LoopPromise() {
  gst_promise_unref(promise_);
}

QCoro::Task<Structure> LoopPromise::reply(std::string what, std::chrono::milliseconds timeout) {
  // The coroutine keeps its own hold on the slot, so the wait does not depend on this object's
  // lifetime.
  auto slot = slot_;
  QTimer timer;
  timer.setSingleShot(true);
  QObject::connect(&timer, &QTimer::timeout, [slot, what] {
    if (!slot->done.isCompleted()) {
      slot->done.completeError(MediaEngineError("OperationError", what + " timed out"));
    }
  });
  timer.start(std::chrono::duration_cast<std::chrono::milliseconds>(timeout));
  try {
    Structure result = co_await slot->done.future();
    co_return result;
  } catch (const MediaEngineError& error) {
    throw MediaEngineError("OperationError", what + ": " + error.what());
  }
}

GstElement* captureOf(GstElement* bin) {
  GstIterator* elements = gst_bin_iterate_recurse(GST_BIN(bin));
  GstElement* found = nullptr;
  GValue item = G_VALUE_INIT;
  bool more = true;
  while (more && !found) {
    switch (gst_iterator_next(elements, &item)) {
      case GST_ITERATOR_OK: {
        auto* element = GST_ELEMENT(g_value_get_object(&item));
        if (GST_OBJECT_FLAG_IS_SET(element, GST_ELEMENT_FLAG_SOURCE) && !GST_IS_BIN(element) &&
            std::string(GST_OBJECT_NAME(element)) != "dtmf")
          found = GST_ELEMENT(gst_object_ref(element));
        g_value_reset(&item);
        break;
      }
      case GST_ITERATOR_RESYNC:
        // The bin's contents changed during the walk, so it begins again; nothing has been found
        // yet that would need releasing.
        gst_iterator_resync(elements);
        break;
      default:
        more = false;
        break;
    }
  }
  g_value_unset(&item);
  gst_iterator_free(elements);
  return found;
}

bool streamingStopped(GstElement* source) {
  // Under the lock the current and pending states are read as a pair, so a state change under way
  // does not pass for steady playing.
  GST_OBJECT_LOCK(source);
  const bool playing = GST_STATE(source) == GST_STATE_PLAYING &&
                       GST_STATE_PENDING(source) == GST_STATE_VOID_PENDING;
  GST_OBJECT_UNLOCK(source);
  if (!playing) return false;
  GstPad* pad = gst_element_get_static_pad(source, "src");
  if (!pad) return false;
  const bool stopped = !GST_PAD_IS_FLUSHING(pad) && gst_pad_get_task_state(pad) == GST_TASK_PAUSED;
  gst_object_unref(pad);
  return stopped;
}

void restartStreaming(GstElement* source) {
  // READY deactivates the pads, which ends the paused task; climbing back activates them and
  // starts a fresh one.
  gst_element_set_state(source, GST_STATE_READY);
  gst_element_sync_state_with_parent(source);
}

GstElement* makeBin(const std::string& description) {
  GError* error = nullptr;
  GstElement* bin = gst_parse_bin_from_description(description.c_str(), TRUE, &error);
  // The parser can return a bin and an error together. Either sign of trouble counts as failure,
  // and both are released before the throw.
  if (!bin || error) {
    std::string message = error ? error->message : "no bin";
    if (error) g_error_free(error);
    if (bin) gst_object_unref(bin);
    throw MediaEngineError("OperationError", "cannot build the media pipeline: " + message);
  }
  return bin;
}

std::string stringProperty(gpointer object, const char* name) {
  gchar* value = nullptr;
  // GObject hands out a newly allocated copy, freed below; the property must be of string type,
  // since the result is written through a gchar pointer.
  g_object_get(object, name, &value, nullptr);
  std::string result = value ? value : "";
  g_free(value);
  return result;
}

}  // namespace quillmarsh::webrtc::gst
