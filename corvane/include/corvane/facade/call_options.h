#pragma once
// The call options map: how a call is placed (`RTCSession::connect`) or answered
// (`RTCSession::answer`). It is a GrammarMap, so an absent key stays apart from a false or empty
// value, and a caller's map is laid over the facade's defaults with `MapHelper::merge` (nested
// maps merged key by key, the caller's value winning otherwise). Objects travel by reference in
// it: "eventHandlers" holds a `std::shared_ptr<EventManager>` and "mediaStream" the caller's
// stream, both as `GrammarValue::object`.
//
//   GrammarMap options = helperDefaults;                      // the facade's defaults
//   MapHelper::merge(options, custom);                        // the caller's map over them
//   CallOptions read = CallOptions::read(options, CallOptionsUse::connect);
//   if (read.audioOnly) ...                                   // absent reads as false
//
// `CallOptions::read` is the one place that knows what a session does when a key is absent.
#include <corvane/event_manager/event_manager.h>
#include <corvane/grammar_value.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// The keys, as callers write them.
namespace call_option {
inline constexpr std::string_view audioOnly = "audioOnly";
inline constexpr std::string_view eventHandlers = "eventHandlers";
inline constexpr std::string_view extraHeaders = "extraHeaders";
inline constexpr std::string_view pcConfig = "pcConfig";
inline constexpr std::string_view mediaConstraints = "mediaConstraints";
inline constexpr std::string_view rtcOfferConstraints = "rtcOfferConstraints";
inline constexpr std::string_view rtcAnswerConstraints = "rtcAnswerConstraints";
inline constexpr std::string_view rtcConstraints = "rtcConstraints";
inline constexpr std::string_view sessionTimersExpires = "sessionTimersExpires";
inline constexpr std::string_view mediaStream = "mediaStream";
inline constexpr std::string_view data = "data";
inline constexpr std::string_view anonymous = "anonymous";
inline constexpr std::string_view from_uri = "from_uri";
inline constexpr std::string_view from_display_name = "from_display_name";
inline constexpr std::string_view to_display_name = "to_display_name";
inline constexpr std::string_view call_id = "call_id";
}  // namespace call_option

// Which operation reads the map: a few keys default differently when a call is answered.
enum class CallOptionsUse { connect, answer };

// A call options map read for one use, every absent key replaced by that use's default.
struct CallOptions {
  // The Session-Expires offered when none (or a number below the RFC 4028 minimum) is given.
  static constexpr std::int64_t kDefaultSessionTimersExpires = 90;
  static constexpr std::int64_t kMinSessionTimersExpires = 60;

  // The audio-only media policy; also forces "video" false in `mediaConstraints`.
  bool audioOnly = false;
  // connect: the caller's bag, else a new empty one. answer: never read (null); an incoming
  // session has the facade's handlers already.
  std::shared_ptr<EventManager> eventHandlers;
  // Extra header lines of the INVITE, or of the 200 that answers.
  std::vector<std::string> extraHeaders;
  // The peer-connection configuration; {"iceServers": []} when absent.
  GrammarMap pcConfig;
  // Capture constraints of the local stream. connect: {"audio": true, "video": true} when
  // absent; answer: {} (the session fills it from the offer).
  GrammarMap mediaConstraints;
  // connect: {} when absent; answer: absent.
  std::optional<GrammarMap> rtcOfferConstraints;
  GrammarMap rtcAnswerConstraints;
  GrammarMap rtcConstraints;
  // Seconds; kDefaultSessionTimersExpires when absent, not a number, or below the minimum.
  std::int64_t sessionTimersExpires = kDefaultSessionTimersExpires;
  // The stream the caller captured (absent: the session captures and owns its own).
  GrammarValue mediaStream;
  // Free data for the session's `data`; absent keeps the session's own map.
  std::optional<GrammarMap> data;
  // connect only.
  bool anonymous = false;
  std::optional<std::string> from_uri;
  std::optional<std::string> from_display_name;
  std::string to_display_name;
  std::optional<std::string> call_id;

  // The caller's stream when it was stored as a T; null otherwise.
  template <class T>
  std::shared_ptr<T> mediaStreamAs() const {
    return mediaStream.objectAs<T>();
  }

  // Reads the map for the use. A key of the wrong kind (a text where a map belongs, an
  // "extraHeaders" list holding something other than text, an "eventHandlers" that is no
  // EventManager) is the caller's mistake and throws TypeError naming the key;
  // "sessionTimersExpires" alone falls back to its default, as RFC 4028 asks of a bad value.
  static CallOptions read(const GrammarMap& options, CallOptionsUse use);
};

}  // namespace corvane
