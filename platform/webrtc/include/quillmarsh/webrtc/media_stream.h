#pragma once
// Media streams and tracks. A track is a handle on one source (a capture device, a test tone, a
// remote peer's audio); the engine that made it says what feeds it through its `source()`. Tracks
// and streams live on the event loop's thread, like everything else of ours.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <QCoro/QCoroTask>

#include "quillmarsh/core/json.h"

namespace quillmarsh::webrtc {

// What an engine attaches to a track it made (its capture settings, its pipeline branch).
class MediaTrackSource {
 public:
  virtual ~MediaTrackSource() = default;
};

class MediaStreamTrack {
 public:
  // `kind` is "audio" or "video"; `settings` the applied settings ({"deviceId": ..., ...}).
  MediaStreamTrack(std::string id, std::string kind, std::string label,
                   Json settings = Json::object(),
                   std::shared_ptr<MediaTrackSource> source = nullptr);

  const std::string& id() const { return id_; }
  const std::string& kind() const { return kind_; }
  const std::string& label() const { return label_; }
  const Json& getSettings() const { return settings_; }
  MediaTrackSource* source() const { return source_.get(); }

  // A disabled audio track sends (or plays) silence; it stays live.
  bool enabled() const { return enabled_; }
  void setEnabled(bool enabled);
  // "live" until stop(); an ended track stays ended and sends nothing.
  bool ended() const { return ended_; }
  void stop();

  // Called after every change of enabled or ended. Returns a key for unobserve().
  std::uint64_t observe(std::function<void()> changed);
  void unobserve(std::uint64_t key);

 private:
  void notify();

  std::string id_;
  std::string kind_;
  std::string label_;
  Json settings_;
  std::shared_ptr<MediaTrackSource> source_;
  bool enabled_ = true;
  bool ended_ = false;
  std::uint64_t nextKey_ = 1;
  std::map<std::uint64_t, std::function<void()>> observers_;
};

using MediaStreamTrackPtr = std::shared_ptr<MediaStreamTrack>;

class MediaStream {
 public:
  explicit MediaStream(std::string id, std::vector<MediaStreamTrackPtr> tracks = {});

  const std::string& id() const { return id_; }
  std::vector<MediaStreamTrackPtr> getTracks() const { return tracks_; }
  std::vector<MediaStreamTrackPtr> getAudioTracks() const;
  std::vector<MediaStreamTrackPtr> getVideoTracks() const;
  void addTrack(MediaStreamTrackPtr track);
  void removeTrack(const MediaStreamTrackPtr& track);

  // Releases the stream: every track is stopped. Never fails.
  QCoro::Task<> dispose();

 private:
  std::string id_;
  std::vector<MediaStreamTrackPtr> tracks_;
};

using MediaStreamPtr = std::shared_ptr<MediaStream>;

// A random identifier in the form browsers give streams and tracks (a UUID without braces).
std::string newMediaId();

}  // namespace quillmarsh::webrtc
