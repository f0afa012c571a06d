/*
 * Holds the state of media tracks and groups them into streams. A track changes its flag first and
 * then calls its observers, which get no arguments and so have to read the new state themselves.
 * Streams share tracks by pointer, so stopping one through a stream ends it for its other holders
 * too.
 */
#include "quillmarsh/webrtc/media_stream.h"

#include <algorithm>

#include <QUuid>

namespace quillmarsh::webrtc {

MediaStreamTrack::MediaStreamTrack(std::string id, std::string kind, std::string label,
                                   Json settings, std::shared_ptr<MediaTrackSource> source)
    : id_(std::move(id)),
      kind_(std::move(kind)),
      label_(std::move(label)),
      settings_(std::move(settings)),
      source_(std::move(source)) {}

void MediaStreamTrack::setEnabled(bool enabled) {
  if (enabled_ == enabled) return;
  enabled_ = enabled;
  notify();
}

void MediaStreamTrack::stop() {
  if (ended_) return;
  // Set before notifying, so an observer that calls stop() again returns at once instead of
  // recursing.
  ended_ = true;
  notify();
}

std::uint64_t MediaStreamTrack::observe(std::function<void()> changed) {
  // Keys come from a counter and are not reused, so an old key cannot remove a later observer.
  const auto key = nextKey_++;
  observers_.emplace(key, std::move(changed));
  return key;
}

void MediaStreamTrack::unobserve(std::uint64_t key) {
  observers_.erase(key);
}

void MediaStreamTrack::notify() {
  // An observer may unobserve itself or others while it runs.
  std::vector<std::uint64_t> keys;
  for (const auto& entry : observers_) keys.push_back(entry.first);
  for (auto key : keys) {
    // Looked up afresh because an earlier callback may have removed it. Observers added during the
    // round are not in `keys` and wait for the next change.
    auto found = observers_.find(key);
    if (found == observers_.end()) continue;
    // The copy keeps the function alive if it unobserves itself while running.
    auto callback = found->second;
    callback();
  }
}

MediaStream::MediaStream(std::string id, std::vector<MediaStreamTrackPtr> tracks)
    : id_(std::move(id)), tracks_(std::move(tracks)) {}

std::vector<MediaStreamTrackPtr> MediaStream::getAudioTracks() const {
  std::vector<MediaStreamTrackPtr> audio;
  for (const auto& track : tracks_) {
    if (track->kind() == "audio") audio.push_back(track);
  }
  return audio;
}

std::vector<MediaStreamTrackPtr> MediaStream::getVideoTracks() const {
  std::vector<MediaStreamTrackPtr> video;
  for (const auto& track : tracks_) {
    if (track->kind() == "video") video.push_back(track);
  }
  return video;
}

void MediaStream::addTrack(MediaStreamTrackPtr track) {
  // Null tracks and ones already held, compared by pointer, are ignored.
  if (!track || std::find(tracks_.begin(), tracks_.end(), track) != tracks_.end()) return;
  tracks_.push_back(std::move(track));
}

void MediaStream::removeTrack(const MediaStreamTrackPtr& track) {
  // The track is only taken out of the list, not stopped; one that is not held changes nothing.
  std::erase(tracks_, track);
}

QCoro::Task<> MediaStream::dispose() {
  for (const auto& track : tracks_) track->stop();
  co_return;
}

std::string newMediaId() {
  return QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
}

}  // namespace quillmarsh::webrtc
