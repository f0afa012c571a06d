/*
 * Audio probe entries reach the log through `event`; the stream, device and statistics methods
 * build their JSON and pass it on. Those three replace identifiers with correlation tokens and
 * copy only chosen fields. Each of the four does nothing while diagnostics are disabled and keeps
 * exceptions from its caller. `WindowsAudioStatsProbe` feeds the statistics method from a timer: a
 * tick starts a coroutine that awaits the reports and then logs them. Timer callback and coroutine
 * share one state object, which can outlive the probe.
 */
#include "core/diagnostics/windows_audio_diagnostics.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <set>

#include "quillmarsh/core/detach.h"

namespace quillmarsh {

namespace {

// Every finite double has at most 767 significant decimal digits, so this many fraction digits
// in scientific form write its exact value without any rounding.
constexpr int kExactDigits = 780;

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// The size test must come first: for a text shorter than the suffix the unsigned subtraction would
// wrap and `substr` would throw.
bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The periodic samples are left out of the event tail.
bool retained(std::string_view name) {
  // Tested on the name before "audioProbe." is put in front: "call.stats.tick" and "mic.stats" are
  // left out, while plain "stats" is kept.
  return !(startsWith(name, "call.stats.") || name == "call.trackState" ||
           endsWith(name, ".stats"));
}

// A missing key and a value of another type both give nothing, so callers skip the field instead
// of handling an exception.
std::optional<std::string> textOf(const Json& values, const char* key) {
  const auto found = values.find(key);
  if (found == values.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

std::optional<double> finiteNumberOf(const Json& values, const char* key) {
  const auto found = values.find(key);
  if (found == values.end() || !found->is_number()) return std::nullopt;
  const double value = found->get<double>();
  if (!std::isfinite(value)) return std::nullopt;
  return value;
}

// An absent field never equals "audio". A media source that names neither kind nor media type
// still counts when it has an audio level.
bool isAudioReport(const webrtc::RTCStatsReport& report) {
  return textOf(report.values, "kind") == "audio" ||
         textOf(report.values, "mediaType") == "audio" ||
         (report.type == "media-source" && report.values.contains("audioLevel"));
}

constexpr const char* kNumberKeys[] = {
    "audioLevel", "totalAudioEnergy", "totalSamplesDuration", "packetsSent",
    "bytesSent",  "packetsReceived",  "bytesReceived",        "packetsLost",
    "jitter",     "concealedSamples"};
constexpr const char* kIdentifierKeys[] = {"mediaSourceId", "trackIdentifier",
                                           "selectedCandidatePairId"};
constexpr const char* kStateKeys[] = {"dtlsState", "state"};
// A state outside this list is left out of the entry, so no arbitrary text from a report gets in.
constexpr std::string_view kStates[] = {"new",    "connecting", "connected",   "closed",   "failed",
                                        "frozen", "waiting",    "in-progress", "succeeded"};
// Being audio is not enough for a report to be logged: an audio "remote-outbound-rtp" report is
// skipped because its type is not here.
constexpr std::string_view kAudioReportTypes[] = {"media-source", "track", "outbound-rtp",
                                                  "inbound-rtp", "remote-inbound-rtp"};

template <typename List>
bool contains(const List& list, std::string_view value) {
  return std::find(std::begin(list), std::end(list), value) != std::end(list);
}

}  // namespace

// Writes a number as ECMAScript's `toExponential` does, where ties go up. Rounding is done by hand
// on the exact decimal digits because `to_chars` would send ties to even: 2.5 with no fraction
// digits gives "3e+0", not "2e+0".
std::string toExponential(double value, int fractionDigits) {
  // The upper bound also keeps the rounding in range: at most 101 digits are kept of 781, so a
  // next digit always exists.
  fractionDigits = std::clamp(fractionDigits, 0, 100);
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-Infinity" : "Infinity";
  std::string sign;
  if (value < 0) {
    sign = "-";
    value = -value;
  }
  if (value == 0) {  // also -0, as ECMAScript writes it
    return "0" + (fractionDigits ? "." + std::string(std::size_t(fractionDigits), '0') : "") +
           "e+0";
  }
  // The longest result has 2 + 780 + 5 = 787 characters (digit and point, fraction, exponent such
  // as "e-324"), which fits in the 796 here.
  char exact[kExactDigits + 16];
  const auto written = std::to_chars(exact, exact + sizeof exact, value,
                                     std::chars_format::scientific, kExactDigits);
  const std::string_view text(exact, std::size_t(written.ptr - exact));
  const std::size_t e = text.find('e');
  // `to_chars` pads the exponent to two digits; reading it as a number drops the zero, so "e+05"
  // ends up as "e+5". The copy gives `atoi` its terminating null.
  int exponent = std::atoi(std::string(text.substr(e + 1)).c_str());
  // The digits without the point: d ddddd... (1 + kExactDigits of them).
  std::string digits;
  digits.reserve(kExactDigits + 1);
  digits.push_back(text[0]);
  digits.append(text.substr(2, e - 2));
  std::string kept = digits.substr(0, std::size_t(fractionDigits) + 1);
  // The expansion is exact, so the rest is at least half a unit exactly when its first digit is
  // 5 or more; a tie goes up, away from zero.
  if (digits[kept.size()] >= '5') {
    // Carries through trailing nines: 1.9990234375 with two fraction digits keeps "199", the next
    // digit 9 rounds it up, and "200" gives "2.00e+0".
    std::size_t i = kept.size();
    while (i > 0 && kept[i - 1] == '9') kept[--i] = '0';
    if (i == 0) {
      // Every kept digit was a nine, so the number gains a place: 999.5 with two fraction digits
      // goes from "999" to "000", then "1000", cut back to "100" with the exponent raised from 2
      // to 3, giving "1.00e+3".
      kept.insert(kept.begin(), '1');
      kept.pop_back();
      ++exponent;
    } else {
      ++kept[i - 1];
    }
  }
  std::string result = sign + kept[0];
  if (fractionDigits) result += "." + kept.substr(1);
  result += exponent < 0 ? "e-" : "e+";
  result += std::to_string(std::abs(exponent));
  return result;
}

WindowsAudioDiagnostics& WindowsAudioDiagnostics::instance() {
  static WindowsAudioDiagnostics* const diagnostics =
      new WindowsAudioDiagnostics(AppLog::instance());
  return *diagnostics;
}

// Equal identifiers give equal tokens within a run, so a track's requested endpoint can be matched
// with an entry of the device list. It may throw, so callers use it inside their `try` blocks.
QString WindowsAudioDiagnostics::token(std::optional<std::string_view> identifier) const {
  if (!identifier || identifier->empty()) return QStringLiteral("none");
  if (*identifier == "system") return QStringLiteral("system");
  return log_.redactor().correlation(*identifier);
}

void WindowsAudioDiagnostics::event(std::string_view name, const Json& data) const noexcept {
  if (!enabled()) return;
  try {
    const std::string operation = "audioProbe." + std::string(name);
    log_.write(LogSeverity::info, LogSource::audio, QString::fromStdString(dumpJson(data)),
               {.operation = QString::fromStdString(operation), .retain = retained(name)});
  } catch (...) {
    // A probe entry that cannot be written is dropped.
  }
}

void WindowsAudioDiagnostics::stream(std::string_view name,
                                     const webrtc::MediaStreamPtr& stream) const noexcept {
  if (!enabled()) return;
  Json data;
  try {
    // A null stream takes the same way as a failing one, so the log still shows that the probe
    // ran.
    if (!stream) throw std::invalid_argument("no stream");
    Json tracks = Json::array();
    for (const auto& track : stream->getAudioTracks()) {
      // An audio track counts as muted exactly when the application disabled it.
      tracks.push_back({{"ref", token(track->id())},
                        {"appEnabled", track->enabled()},
                        {"appMuted", !track->enabled()},
                        {"requestedEndpoint", token(textOf(track->getSettings(), "deviceId"))}});
    }
    // Assigned only once every track has been read, so a failure midway leaves no partial list.
    data = {{"stream", token(stream->id())}, {"tracks", std::move(tracks)}};
  } catch (...) {
    data = {{"trackState", "unavailable"}};
  }
  event(name, data);
}

void WindowsAudioDiagnostics::devices(
    std::string_view name, const std::vector<webrtc::MediaDeviceInfo>& devices) const noexcept {
  if (!enabled()) return;
  try {
    int inputs = 0;
    int outputs = 0;
    Json endpoints = Json::array();
    for (const auto& device : devices) {
      if (device.kind == "audioinput") {
        ++inputs;
      } else if (device.kind == "audiooutput") {
        ++outputs;
      } else {
        // Other kinds, such as "videoinput", are neither counted nor listed, so the two counts add
        // up to the number of endpoints.
        continue;
      }
      endpoints.push_back({{"kind", device.kind}, {"ref", token(device.deviceId)}});
    }
    event(name, {{"inputs", inputs}, {"outputs", outputs}, {"endpoints", std::move(endpoints)}});
  } catch (...) {
    // Never fails its caller.
  }
}

void WindowsAudioDiagnostics::stats(
    std::string_view name, const std::vector<webrtc::RTCStatsReport>& reports) const noexcept {
  if (!enabled()) return;
  try {
    // Collected in a pass of its own because a candidate pair may come before the transport that
    // selects it. If no transport names a pair, no pair is logged.
    std::set<std::string> selectedPairs;
    for (const auto& report : reports) {
      if (report.type != "transport") continue;
      if (auto pair = textOf(report.values, "selectedCandidatePairId")) selectedPairs.insert(*pair);
    }
    Json kept = Json::array();
    for (const auto& report : reports) {
      const bool taken = report.type == "transport" ||
                         (report.type == "candidate-pair" && selectedPairs.count(report.id)) ||
                         (isAudioReport(report) && contains(kAudioReportTypes, report.type));
      if (!taken) continue;
      Json entry = {{"type", report.type}, {"ref", token(report.id)}};
      // Numbers are written as text with six significant digits: 48000 becomes "4.80000e+4". A
      // missing or non-finite one is omitted.
      for (const char* key : kNumberKeys) {
        if (auto number = finiteNumberOf(report.values, key))
          entry[key] = toExponential(*number, 5);
      }
      for (const char* key : kIdentifierKeys) {
        if (auto identifier = textOf(report.values, key)) entry[key] = token(*identifier);
      }
      for (const char* key : kStateKeys) {
        if (auto state = textOf(report.values, key); state && contains(kStates, *state)) {
          entry[key] = *state;
        }
      }
      kept.push_back(std::move(entry));
    }
    // `reportCount` counts all reports received, including those filtered out above.
    event(name, {{"reportCount", reports.size()}, {"reports", std::move(kept)}});
  } catch (...) {
    // Never fails its caller.
  }
}

// -------------------------------------------------------------------------------------------------

WindowsAudioStatsProbe::WindowsAudioStatsProbe(std::function<void()> sample, std::string label,
                                               StatsSource source,
                                               WindowsAudioDiagnostics& diagnostics, Clock& clock)
    : state_(std::make_shared<State>(
          State{std::move(sample), std::move(label), std::move(source), diagnostics})),
      timer_(std::make_unique<Timer>(clock)) {
  // The callback captures the shared state, not the probe, so it never touches a destroyed probe.
  timer_->startPeriodic(kInterval, [state = state_] {
    // While a slow source is still awaited, ticks are skipped, not queued, so samples never
    // overlap.
    if (state->closed || state->sampling || !state->diagnostics.enabled()) return;
    detach(runSample(state), [](std::exception_ptr) {});
  });
}

WindowsAudioStatsProbe::~WindowsAudioStatsProbe() {
  close();
}

void WindowsAudioStatsProbe::close() {
  // Set first, so that a sample still waiting for its source drops its result when it resumes.
  // Closing twice is harmless, and the destructor relies on that.
  state_->closed = true;
  timer_.reset();
}

// The state is taken by value so that the coroutine's frame keeps it alive across the wait, even
// if the probe is destroyed meanwhile.
QCoro::Task<> WindowsAudioStatsProbe::runSample(std::shared_ptr<State> state) {
  state->sampling = true;
  bool failed = false;
  try {
    auto reports = co_await state->source();
    // Checked again because the probe may have been closed, or diagnostics disabled, during the
    // wait.
    if (!state->closed && state->diagnostics.enabled()) {
      // Runs before the statistics are written, so anything it logs precedes them. If it throws,
      // they are skipped and the entry says "unavailable".
      if (state->sample) state->sample();
      state->diagnostics.stats(state->label, reports);
    }
  } catch (...) {
    failed = true;
  }
  if (failed && !state->closed) state->diagnostics.event(state->label, {{"stats", "unavailable"}});
  // Reached after success and failure alike; if the flag stayed set, no later tick would sample.
  state->sampling = false;
}

}  // namespace quillmarsh
