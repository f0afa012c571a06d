#pragma once
// What the GStreamer engine's parts share: handing work from GStreamer's threads to the event
// loop, awaiting webrtcbin's promises with a time limit, and small owning handles.

#include <gst/gst.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <QCoro/QCoroTask>

namespace quillmarsh::webrtc::gst {

// Runs `work` on the event loop's thread (the QCoreApplication's); callable from any thread.
// Dropped when there is no application.
void postToLoop(std::function<void()> work);

struct StructureFree {
  void operator()(GstStructure* structure) const {
    if (structure) gst_structure_free(structure);
  }
};
using Structure = std::shared_ptr<GstStructure>;

struct ObjectUnref {
  void operator()(gpointer object) const {
    if (object) gst_object_unref(object);
  }
};
template <typename T>
using ObjectPtr = std::unique_ptr<T, ObjectUnref>;

// A promise whose reply is awaited on the event loop. The reply (a copy, may be null) arrives, or
// the task fails with an OperationError naming `what`: on an error in the reply, an interrupted
// or expired promise, or when `timeout` passes first.
class LoopPromise {
 public:
  LoopPromise();
  ~LoopPromise();
  LoopPromise(const LoopPromise&) = delete;
  LoopPromise& operator=(const LoopPromise&) = delete;

  GstPromise* get() const { return promise_; }
  QCoro::Task<Structure> reply(std::string what, std::chrono::milliseconds timeout);

  struct Slot;

 private:
  GstPromise* promise_;
  std::shared_ptr<Slot> slot_;
};

// The source element of a sending bin that the audio comes from (a reference): not the telephone
// events' source (named "dtmf"), nor a bin (a bin holding a source is flagged as one); none when
// there is none.
GstElement* captureOf(GstElement* bin);

// Whether `source`'s streaming has stopped while it plays: its task is paused though the source
// is playing and its pad is not flushing. GStreamer pauses a source's task when a push is answered
// "flushing" and starts it again only after a flush, so a source that got that answer outside a
// flush sends nothing more, and says nothing.
bool streamingStopped(GstElement* source);
// Starts a source's streaming again: through READY, and back to its parent's state.
void restartStreaming(GstElement* source);

// A bin from a launch description whose unlinked pads are ghosted; throws OperationError.
GstElement* makeBin(const std::string& description);

// The text of a string property (empty when unset).
std::string stringProperty(gpointer object, const char* name);

}  // namespace quillmarsh::webrtc::gst
