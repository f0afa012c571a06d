/*
 * Serves device listing, media capture requests and peer connections on top of GStreamer, started
 * only when an operation first needs it. Each public coroutine keeps its own reference to the
 * private state, starts GStreamer if necessary and then works from a fresh device listing or the
 * remembered selection. A captured track only carries a description of its source; the capture
 * element is built later, when a connection adds the track. The output choice lives in state
 * shared with the connections, which are told of each change. Device changes arrive on GStreamer's
 * threads and are passed to the loop before the application hears of them.
 */
#include "quillmarsh/webrtc/gst_media_engine.h"

#include <gst/gst.h>

#include <algorithm>

#include "gst_internal.h"
#include "quillmarsh/webrtc/gstreamer_start.h"

namespace quillmarsh::webrtc {

using gst::CaptureSource;
using gst::EngineShared;

// Has to be owned by a shared_ptr, since the monitor's bus handler refers to it through
// weak_from_this().
struct GstMediaEngine::Impl : std::enable_shared_from_this<Impl> {
  std::shared_ptr<EngineShared> shared = std::make_shared<EngineShared>();
  GstDeviceMonitor* monitor = nullptr;
  std::function<void()> onDeviceChange;
  // Null stands for the system's default input.
  std::shared_ptr<GstDevice> selectedInput;
  bool started = false;

  ~Impl() {
    if (monitor) {
      // The handler goes first, so that messages posted while the monitor stops no longer reach
      // it. Clearing it also runs its destroy function, which deletes the Weak allocated in
      // ensureMonitor().
      GstBus* bus = gst_device_monitor_get_bus(monitor);
      gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
      gst_object_unref(bus);
      gst_device_monitor_stop(monitor);
      gst_object_unref(monitor);
    }
  }

  // GStreamer and, when someone listens for device changes, the device monitor: on the first
  // operation that needs them.
  void ensureStarted() {
    if (started) return;
    // Set before the monitor is made, because ensureMonitor() calls back into this method; the
    // flag ends that recursion.
    started = true;
    // Always through gst_init, which takes GStreamer's start lock: the playback warm-up may be
    // starting GStreamer on its own thread, and gst_is_initialized() can answer yes before that
    // start has loaded the plug-in registry.
    gst_init(nullptr, nullptr);
    markGStreamerStarted();
    if (onDeviceChange) ensureMonitor();
  }

  void ensureMonitor() {
    ensureStarted();
    // Tested after ensureStarted(), not before: with a change listener set, that call may already
    // have made the monitor, and a second one would replace it without being released.
    if (monitor) return;
    monitor = gst_device_monitor_new();
    gst_device_monitor_add_filter(monitor, "Audio/Source", nullptr);
    gst_device_monitor_add_filter(monitor, "Audio/Sink", nullptr);
    gst_device_monitor_add_filter(monitor, "Video/Source", nullptr);
    GstBus* bus = gst_device_monitor_get_bus(monitor);
    using Weak = std::weak_ptr<Impl>;
    // The handler runs on whichever thread posts the message, so it touches no member of Impl. It
    // copies the weak pointer, and only the task on the loop locks it; the last reference to Impl
    // is therefore never dropped on a GStreamer thread by this handler.
    gst_bus_set_sync_handler(
        bus,
        [](GstBus*, GstMessage* message, gpointer data) -> GstBusSyncReply {
          const auto type = GST_MESSAGE_TYPE(message);
          if (type == GST_MESSAGE_DEVICE_ADDED || type == GST_MESSAGE_DEVICE_REMOVED ||
              type == GST_MESSAGE_DEVICE_CHANGED) {
            auto weak = *static_cast<Weak*>(data);
            gst::postToLoop([weak] {
              auto self = weak.lock();
              if (self && self->onDeviceChange) self->onDeviceChange();
            });
          }
          // A sync handler that answers GST_BUS_DROP has to release the message itself. Nothing is
          // queued, as nobody reads this bus.
          gst_message_unref(message);
          return GST_BUS_DROP;
        },
        new Weak(weak_from_this()), [](gpointer data) { delete static_cast<Weak*>(data); });
    gst_object_unref(bus);
    // The providers list what is there as they start (PulseAudio: one round trip to its server).
    gst_device_monitor_start(monitor);
  }

  struct Listed {
    MediaDeviceInfo info;
    std::shared_ptr<GstDevice> device;
  };

  // A device's stable id: its PulseAudio name (the same in every run for the same device), else
  // its display name.
  static std::string idOf(GstDevice* device) {
    GstStructure* properties = gst_device_get_properties(device);
    std::string id;
    if (properties) {
      // The first key with a value wins: "device.name" counts only when "node.name" gave nothing.
      for (const char* key : {"node.name", "device.name"}) {
        if (const gchar* value = gst_structure_get_string(properties, key); value && id.empty())
          id = value;
      }
    }
    // Not every device class has this property, hence the lookup. Where it is set it overrides the
    // names above; for an output, the id later becomes pulsesink's "device" property.
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(device), "internal-name")) {
      const std::string internal = gst::stringProperty(device, "internal-name");
      if (!internal.empty()) id = internal;
    }
    if (properties) gst_structure_free(properties);
    if (id.empty()) {
      gchar* name = gst_device_get_display_name(device);
      id = name ? name : "";
      g_free(name);
    }
    return id;
  }

  std::vector<Listed> list() {
    ensureMonitor();
    std::vector<Listed> devices;
    // The list and a reference to each device in it belong to the caller: every item is either
    // released below or handed to a Listed.
    GList* all = gst_device_monitor_get_devices(monitor);
    for (GList* item = all; item; item = item->next) {
      auto* device = GST_DEVICE(item->data);
      gchar* klass = gst_device_get_device_class(device);
      const std::string deviceClass = klass ? klass : "";
      g_free(klass);
      std::string kind;
      // Matched as a substring, so a longer class such as "Audio/Source/Virtual" counts too.
      if (deviceClass.find("Audio/Source") != std::string::npos) kind = "audioinput";
      if (deviceClass.find("Audio/Sink") != std::string::npos) kind = "audiooutput";
      if (deviceClass.find("Video/Source") != std::string::npos) kind = "videoinput";
      if (kind.empty()) {
        gst_object_unref(device);
        continue;
      }
      gchar* label = gst_device_get_display_name(device);
      Listed listed;
      listed.info.deviceId = idOf(device);
      listed.info.kind = kind;
      listed.info.label = label ? label : "";
      g_free(label);
      // A monitor source belongs with its sink.
      std::string group = listed.info.deviceId;
      // ".monitor" has 8 characters and must end the id: in "sink1.monitor" the dot is at 5, 5 + 8
      // equals the size 13, and the group becomes "sink1", the id of the sink itself.
      if (const auto dot = group.rfind(".monitor");
          dot != std::string::npos && dot + 8 == group.size()) {
        group.resize(dot);
      }
      listed.info.groupId = group;
      listed.device =
          std::shared_ptr<GstDevice>(device, gst::ObjectUnref());  // takes the list's reference
      devices.push_back(std::move(listed));
    }
    // Frees the list's cells only; the device references were dealt with in the loop.
    g_list_free(all);
    // Inputs, then outputs, then cameras; in each kind, in the monitor's order.
    std::stable_sort(devices.begin(), devices.end(), [](const Listed& a, const Listed& b) {
      auto rank = [](const std::string& kind) {
        return kind == "audioinput" ? 0 : kind == "audiooutput" ? 1 : 2;
      };
      return rank(a.info.kind) < rank(b.info.kind);
    });
    return devices;
  }

  // Searches a new listing on every call, so a device that has been unplugged gives null. The
  // returned pointer keeps its device alive after the listing is gone.
  std::shared_ptr<GstDevice> find(const std::string& kind, const std::string& id) {
    for (auto& listed : list()) {
      if (listed.info.kind == kind && listed.info.deviceId == id) return listed.device;
    }
    return nullptr;
  }
};

GstMediaEngine::GstMediaEngine(GstMediaEngineOptions options) : impl_(std::make_shared<Impl>()) {
  impl_->shared->options = options;
  // Not owned, so it must outlive the connections too. When null, they use Clock::system().
  impl_->shared->clock = options.clock;
}

// Connections hold EngineShared, not Impl, and go on working after this.
GstMediaEngine::~GstMediaEngine() = default;

QCoro::Task<MediaStreamPtr> GstMediaEngine::getUserMedia(Json constraints) {
  auto impl = impl_;
  impl->ensureStarted();
  const auto audio = AudioCaptureRequest::fromConstraint(constraints.value("audio", Json()));
  const auto video = VideoCaptureRequest::fromConstraint(constraints.value("video", Json()));
  if (!audio.wanted && !video.wanted)
    throw MediaEngineError("TypeError", "getUserMedia needs audio or video");
  auto stream = std::make_shared<MediaStream>(newMediaId());
  if (audio.wanted) {
    auto source = std::make_shared<CaptureSource>();
    source->processing = audio;
    std::string deviceId = "test-tone";
    std::string label = "Test tone";
    // Test mode comes first: a requested device id is ignored here and no real input is looked up.
    if (impl->shared->options.testMedia) {
      source->testTone = true;
      source->frequency = impl->shared->options.testToneFrequency;
      if (impl->shared->options.testMediaRoute) {
        TestMediaRoute route = impl->shared->options.testMediaRoute();
        source->routedCapture = std::move(route.capture);
        source->routedReceived = std::move(route.received);
        // A route without a label leaves "test-tone" and "Test tone" in place.
        if (!route.label.empty()) deviceId = label = route.label;
      }
    } else if (audio.deviceId) {
      // An explicit id takes precedence over selectedInput, and an unknown one fails instead of
      // falling back to the default.
      source->device = impl->find("audioinput", *audio.deviceId);
      if (!source->device) throw MediaEngineError("NotFoundError", "Requested device not found");
      deviceId = *audio.deviceId;
    } else {
      // May be null; the connection then opens a plain pulsesrc, and the track reports "default".
      source->device = impl->selectedInput;
      deviceId = source->device ? Impl::idOf(source->device.get()) : "default";
    }
    if (source->device) {
      gchar* name = gst_device_get_display_name(source->device.get());
      label = name ? name : "";
      g_free(name);
    } else if (!source->testTone) {
      label = "Default";
    }
    // The three processing flags repeat the request. They take effect when the connection builds
    // its sending chain.
    Json settings = {{"deviceId", deviceId},
                     {"echoCancellation", audio.echoCancellation},
                     {"noiseSuppression", audio.noiseSuppression},
                     {"autoGainControl", audio.autoGainControl},
                     {"sampleRate", 48000},
                     {"channelCount", 1}};
    stream->addTrack(std::make_shared<MediaStreamTrack>(newMediaId(), "audio", label,
                                                        std::move(settings), std::move(source)));
  }
  if (video.wanted) {
    // Cameras are listed and captured so that the video paths can ask; connections send audio only.
    std::shared_ptr<GstDevice> camera;
    for (auto& listed : impl->list()) {
      // Without a requested id the first camera in the listing is taken.
      if (listed.info.kind == "videoinput" &&
          (!video.deviceId || listed.info.deviceId == *video.deviceId)) {
        camera = listed.device;
        break;
      }
    }
    if (!camera) throw MediaEngineError("NotFoundError", "Requested device not found");
    auto source = std::make_shared<CaptureSource>();
    source->device = camera;
    stream->addTrack(std::make_shared<MediaStreamTrack>(
        newMediaId(), "video", "Camera", Json{{"deviceId", Impl::idOf(camera.get())}},
        std::move(source)));
  }
  co_return stream;
}

QCoro::Task<std::vector<MediaDeviceInfo>> GstMediaEngine::enumerateDevices() {
  auto impl = impl_;
  impl->ensureStarted();
  std::vector<MediaDeviceInfo> devices;
  for (auto& listed : impl->list()) devices.push_back(listed.info);
  co_return devices;
}

void GstMediaEngine::setOnDeviceChange(std::function<void()> changed) {
  // An empty function silences the notifications but leaves a running monitor as it is; the posted
  // task tests the function before calling it.
  impl_->onDeviceChange = std::move(changed);
  // Before the engine's start nothing has been listed that a change could make stale; the
  // monitor starts with the engine.
  if (impl_->onDeviceChange && impl_->started) impl_->ensureMonitor();
}

QCoro::Task<> GstMediaEngine::selectAudioInput(std::string deviceId) {
  auto impl = impl_;
  impl->ensureStarted();
  if (deviceId.empty() || deviceId == "system" || deviceId == "default") {
    impl->selectedInput.reset();
    co_return;
  }
  auto device = impl->find("audioinput", deviceId);
  if (!device) throw MediaEngineError("NotFoundError", "Requested device not found");
  // Reached only when the device exists, so a failed selection keeps the previous one. It affects
  // later getUserMedia calls that name no device; tracks already captured keep their source.
  impl->selectedInput = std::move(device);
}

QCoro::Task<> GstMediaEngine::selectAudioOutput(std::string deviceId) {
  auto impl = impl_;
  impl->ensureStarted();
  std::string output;
  if (!(deviceId.empty() || deviceId == "system" || deviceId == "default")) {
    // Only checks that the output exists: connections are given its name, not the device object.
    if (!impl->find("audiooutput", deviceId))
      throw MediaEngineError("NotFoundError", "Requested device not found");
    output = deviceId;
  }
  // Stored for connections made later, which read it as they build their playback; the loop below
  // moves the existing ones.
  impl->shared->outputDevice = output;
  auto& listeners = impl->shared->outputListeners;
  std::erase_if(listeners, [](const auto& weak) { return weak.expired(); });
  // Walks the live vector, so outputChanged() must not create a connection: that would append to
  // it during the iteration.
  for (const auto& weak : listeners) {
    if (auto listener = weak.lock()) listener->outputChanged(output);
  }
  co_return;
}

QCoro::Task<RTCPeerConnectionPtr> GstMediaEngine::createPeerConnection(Json configuration,
                                                                       Json constraints) {
  auto impl = impl_;
  impl->ensureStarted();
  (void)constraints;
  const auto parsed = RTCConfiguration::fromJson(configuration);
  auto& listeners = impl->shared->outputListeners;
  // Connections never remove themselves from this list. Clearing out the dead entries here keeps
  // it from growing with each call, before makePeerConnection() appends the new one.
  std::erase_if(listeners, [](const auto& weak) { return weak.expired(); });
  RTCPeerConnectionPtr connection = gst::makePeerConnection(impl->shared, parsed);
  co_return connection;
}

}  // namespace quillmarsh::webrtc
