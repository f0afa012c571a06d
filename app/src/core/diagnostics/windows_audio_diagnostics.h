#pragma once
// The audio probe logger and the per-call statistics probe.
//
// `WindowsAudioDiagnostics` turns audio happenings (device lists, captured streams, statistics
// reports, routing steps) into info entries of source audio with the operation "audioProbe." and
// the event's name. While detailed capture is off nothing is computed or written. Every device,
// stream, track and report identifier is written as a correlation token, never as itself:
//
//   auto& probe = WindowsAudioDiagnostics::instance();
//   probe.devices("devices.enumerated", co_await engine.enumerateDevices());
//   co_await probe.observe("route.output", [&] { return output.select(id, {.force = true}); },
//                          {{"endpoint", probe.token(id)}});
//
// `WindowsAudioStatsProbe` samples one call's statistics every 2 s while capture is on:
//
//   auto probe = std::make_unique<WindowsAudioStatsProbe>(
//       [&] { diagnostics.stream("call.trackState", localStream); },
//       "call.stats." + diagnostics.token(callId), [pc] { return pc->getStats(); });
//   probe->close();  // when the call ends
//
// "Windows" is only in the names: the probes read the engine layer, whichever platform it runs on.
// Everything here runs on the event loop.

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <QString>

#include <QCoro/QCoroTask>

#include "core/diagnostics/app_log.h"
#include "quillmarsh/core/clock.h"
#include "quillmarsh/core/json.h"
#include "quillmarsh/webrtc/media_stream.h"
#include "quillmarsh/webrtc/media_types.h"

namespace quillmarsh {

// A number as ECMAScript's Number.prototype.toExponential(fractionDigits) writes it: one digit,
// the point and `fractionDigits` digits (0 to 100), "e", the sign and the exponent without
// padding. The digits are those of the exact binary value, a tie rounded away from zero
// (1234565 gives "1.23457e+6" where printf's "%.5e" gives "1.23456e+6"). NaN and the infinities
// give "NaN", "Infinity" and "-Infinity".
std::string toExponential(double value, int fractionDigits);

class WindowsAudioDiagnostics {
 public:
  // The one probe logger of the run, over AppLog::instance().
  static WindowsAudioDiagnostics& instance();

  explicit WindowsAudioDiagnostics(AppLog& log) : log_(log) {}

  AppLog& log() const { return log_; }

  // True while detailed capture of the log is on.
  bool enabled() const { return log_.captureEnabled(); }

  // "none" for none or empty text, "system" for "system", otherwise the identifier's correlation
  // token ("ref_" and 12 letters, the same for the same identifier within the run).
  QString token(std::optional<std::string_view> identifier) const;

  // One probe entry "audioProbe.<name>" whose message is `data` as JSON text, keys in insertion
  // order. Retained unless the name begins with "call.stats.", is "call.trackState" or ends with
  // ".stats" (the periodic samples). Never fails.
  void event(std::string_view name, const Json& data = Json::object()) const noexcept;

  // Runs `action` (a callable returning QCoro::Task<T>) and yields its value. While capture is on
  // it writes `data` with "phase": "begin", then "returned" or "threw" (the key set last, or
  // replaced where `data` has it); a failure goes on unchanged.
  template <typename Action>
  auto observe(std::string name, Action action, Json data = Json::object()) const
      -> std::invoke_result_t<Action>;

  // {"stream": token, "tracks": [{"ref", "appEnabled", "appMuted", "requestedEndpoint"}, ...]}
  // for the stream's audio tracks; {"trackState": "unavailable"} when it cannot be described.
  void stream(std::string_view name, const webrtc::MediaStreamPtr& stream) const noexcept;

  // {"inputs": n, "outputs": n, "endpoints": [{"kind", "ref"}, ...]} of the audio devices.
  void devices(std::string_view name,
               const std::vector<webrtc::MediaDeviceInfo>& devices) const noexcept;

  // {"reportCount": n, "reports": [...]}: the transport reports, the selected candidate pairs and
  // the audio reports, with a fixed set of keys and numbers as toExponential(5) text.
  void stats(std::string_view name,
             const std::vector<webrtc::RTCStatsReport>& reports) const noexcept;

 private:
  AppLog& log_;
};

// Samples one call's statistics every 2 s (the first 2 s after construction) while capture is
// on: runs the sample callback, then writes `stats` under the label; a failure of either writes
// {"stats": "unavailable"} under the label instead. A tick that comes while a sample is still
// waiting for its statistics is skipped. After close() (also from the destructor) nothing more is
// written and a sample in flight is discarded.
class WindowsAudioStatsProbe {
 public:
  using StatsSource = std::function<QCoro::Task<std::vector<webrtc::RTCStatsReport>>()>;

  static constexpr Micros kInterval{2'000'000};

  WindowsAudioStatsProbe(std::function<void()> sample, std::string label, StatsSource source,
                         WindowsAudioDiagnostics& diagnostics = WindowsAudioDiagnostics::instance(),
                         Clock& clock = Clock::system());
  ~WindowsAudioStatsProbe();
  WindowsAudioStatsProbe(const WindowsAudioStatsProbe&) = delete;
  WindowsAudioStatsProbe& operator=(const WindowsAudioStatsProbe&) = delete;

  // Stops sampling for good; may be called more than once.
  void close();
  bool closed() const { return state_->closed; }

 private:
  struct State {
    std::function<void()> sample;
    std::string label;
    StatsSource source;
    WindowsAudioDiagnostics& diagnostics;
    bool closed = false;
    bool sampling = false;
  };

  static QCoro::Task<> runSample(std::shared_ptr<State> state);

  std::shared_ptr<State> state_;
  std::unique_ptr<Timer> timer_;
};

// -------------------------------------------------------------------------------------------------

template <typename Action>
auto WindowsAudioDiagnostics::observe(std::string name, Action action, Json data) const
    -> std::invoke_result_t<Action> {
  using Result = typename std::invoke_result_t<Action>::value_type;
  if (!enabled()) {
    if constexpr (std::is_void_v<Result>) {
      co_await action();
      co_return;
    } else {
      co_return co_await action();
    }
  }
  auto phase = [&](const char* value) {
    try {
      Json entry = data.is_object() ? data : Json::object();
      entry["phase"] = value;
      event(name, entry);
    } catch (...) {
      // A probe entry never fails its caller.
    }
  };
  phase("begin");
  try {
    if constexpr (std::is_void_v<Result>) {
      co_await action();
      phase("returned");
      co_return;
    } else {
      Result value = co_await action();
      phase("returned");
      co_return value;
    }
  } catch (...) {
    phase("threw");
    throw;
  }
}

}  // namespace quillmarsh
