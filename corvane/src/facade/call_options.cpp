/*
 * Turns a loosely typed option map into a CallOptions record, checking kinds and filling in
 * defaults. read() asks the small helpers for one key at a time; a missing key gives an empty
 * result and a value of the wrong kind throws TypeError, so most defaults stand in read() itself.
 * The session timer is the exception: an unusable value there falls back to the default without an
 * error. Settings that matter just for placing a call are read when the use is connect.
 */
#include <corvane/errors.h>
#include <corvane/facade/call_options.h>

#include <cmath>

namespace corvane {

namespace {

[[noreturn]] void wrongKind(std::string_view key, std::string_view expected) {
  throw TypeError("Call option \"" + std::string(key) + "\" must be " + std::string(expected));
}

// A key set to an absent value counts the same as a key that is not there, so both lead to the
// default.
const GrammarValue* present(const GrammarMap& options, std::string_view key) {
  const GrammarValue* value = options.find(key);
  return value && !value->isAbsent() ? value : nullptr;
}

std::optional<bool> boolOption(const GrammarMap& options, std::string_view key) {
  const GrammarValue* value = present(options, key);
  if (!value) return std::nullopt;
  if (!value->isBool()) wrongKind(key, "true or false");
  return value->boolean();
}

std::optional<GrammarMap> mapOption(const GrammarMap& options, std::string_view key) {
  const GrammarValue* value = present(options, key);
  if (!value) return std::nullopt;
  if (!value->isMap()) wrongKind(key, "a map");
  return value->map();
}

std::optional<std::string> textOption(const GrammarMap& options, std::string_view key) {
  const GrammarValue* value = present(options, key);
  if (!value) return std::nullopt;
  if (!value->isText()) wrongKind(key, "a text");
  return value->text();
}

std::vector<std::string> textListOption(const GrammarMap& options, std::string_view key) {
  const GrammarValue* value = present(options, key);
  if (!value) return {};
  if (!value->isList()) wrongKind(key, "a list of header lines");
  std::vector<std::string> lines;
  lines.reserve(value->items().size());
  for (const GrammarValue& item : value->items()) {
    // One item of another kind rejects the whole list, so no header is dropped silently.
    if (!item.isText()) wrongKind(key, "a list of header lines");
    lines.push_back(item.text());
  }
  return lines;
}

// Beyond this a real number no longer converts to an integer safely (and no session lasts so
// long).
constexpr double kLargestReal = 1e15;

// Seconds come from an integer or a finite real, whose fraction is cut off: 120.9 becomes 120. A
// text such as "120" is neither, so it yields the default, as does a number below the minimum.
std::int64_t sessionTimersExpiresOf(const GrammarMap& options) {
  const GrammarValue* value = present(options, call_option::sessionTimersExpires);
  std::optional<std::int64_t> seconds;
  if (value && value->isInteger()) {
    seconds = value->integer();
  } else if (value && value->isReal() && std::isfinite(value->real()) &&
             std::abs(value->real()) < kLargestReal) {
    seconds = static_cast<std::int64_t>(value->real());
  }
  if (!seconds || *seconds < CallOptions::kMinSessionTimersExpires) {
    return CallOptions::kDefaultSessionTimersExpires;
  }
  return *seconds;
}

}  // namespace

CallOptions CallOptions::read(const GrammarMap& options, CallOptionsUse use) {
  const bool connect = use == CallOptionsUse::connect;
  CallOptions read;
  read.audioOnly = boolOption(options, call_option::audioOnly).value_or(false);

  if (connect) {
    if (const GrammarValue* handlers = present(options, call_option::eventHandlers)) {
      // objectAs() gives null for an object of another class, which is what the check below relies
      // on.
      read.eventHandlers = handlers->objectAs<EventManager>();
      if (!read.eventHandlers) wrongKind(call_option::eventHandlers, "an EventManager");
    } else {
      read.eventHandlers = std::make_shared<EventManager>();
    }
  }

  read.extraHeaders = textListOption(options, call_option::extraHeaders);
  read.pcConfig = mapOption(options, call_option::pcConfig)
                      .value_or(GrammarMap{{"iceServers", GrammarValue::list()}});
  read.mediaConstraints = mapOption(options, call_option::mediaConstraints)
                              .value_or(connect ? GrammarMap{{"audio", GrammarValue(true)},
                                                             {"video", GrammarValue(true)}}
                                                : GrammarMap{});
  // This must follow the read of mediaConstraints: audioOnly wins over a given video entry, and
  // turns the connect default of audio and video into audio alone.
  if (read.audioOnly) read.mediaConstraints.set("video", GrammarValue(false));
  read.rtcOfferConstraints = mapOption(options, call_option::rtcOfferConstraints);
  // Outside connect, missing offer constraints can still be told from empty ones; for connect the
  // two are made equal.
  if (connect && !read.rtcOfferConstraints) read.rtcOfferConstraints = GrammarMap{};
  read.rtcAnswerConstraints =
      mapOption(options, call_option::rtcAnswerConstraints).value_or(GrammarMap{});
  read.rtcConstraints = mapOption(options, call_option::rtcConstraints).value_or(GrammarMap{});
  read.sessionTimersExpires = sessionTimersExpiresOf(options);
  if (const GrammarValue* stream = present(options, call_option::mediaStream)) {
    if (!stream->isObject()) wrongKind(call_option::mediaStream, "a media stream");
    read.mediaStream = *stream;
  }
  read.data = mapOption(options, call_option::data);

  // For other uses these keys are not read at all, so a wrong kind in them raises no error there.
  if (connect) {
    read.anonymous = boolOption(options, call_option::anonymous).value_or(false);
    read.from_uri = textOption(options, call_option::from_uri);
    read.from_display_name = textOption(options, call_option::from_display_name);
    read.to_display_name = textOption(options, call_option::to_display_name).value_or("");
    read.call_id = textOption(options, call_option::call_id);
  }
  return read;
}

}  // namespace corvane
