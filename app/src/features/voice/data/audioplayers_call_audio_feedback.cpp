/*
 * Builds the ringtone, the hang-up tone and the key tones as WAV bytes, has cache_ turn them into
 * files and gives the file's path to one of two players. The tones share one generator, which
 * takes either a list of frequencies or a function of time. A ringtone start can be overtaken at
 * each of its waits, so it checks ringing_ and a generation number after them. The effect tones
 * first stop their shared player, then set its release mode, and play last.
 */
#include "features/voice/data/audioplayers_call_audio_feedback.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <functional>
#include <numbers>
#include <optional>
#include <utility>
#include <vector>

#include "core/diagnostics/app_log.h"
#include "quillmarsh/core/guarded_wait.h"

namespace quillmarsh {

namespace {

using namespace std::chrono_literals;

constexpr int kSampleRate = 44100;

using SampleFunction = std::function<std::optional<double>(double t)>;

// When sample is set it decides the signal; frequencies and volume then count only at an instant
// where sample returns no value. With neither given the tone is silent.
struct ToneOptions {
  std::vector<double> frequencies{};
  SampleFunction sample{};
  double volume = 0.4;
};

// Writes the low byte first, as WAV requires: 44100 (0xAC44) in four bytes becomes 44 AC 00 00.
// The array must already reach offset + size.
void putLe(QByteArray& bytes, int offset, std::uint32_t value, int size) {
  for (int i = 0; i < size; ++i) bytes[offset + i] = char((value >> (8 * i)) & 0xff);
}

// Returns a mono 16-bit PCM WAV file at 44.1 kHz that lasts `duration`, with a linear fade of at
// most 220 samples at either end.
QByteArray toneWav(std::chrono::microseconds duration, const ToneOptions& options) {
  // Whole samples only, any fraction is cut off: 200 ms gives 200000 * 44100 / 1000000 = 8820
  // samples.
  const std::int64_t n = duration.count() * kSampleRate / 1000000;
  QByteArray bytes(44 + 2 * n, '\0');
  bytes.replace(0, 4, "RIFF");
  // The RIFF size leaves out its own first 8 bytes, hence 36 for the rest of the 44-byte header
  // plus two bytes a sample.
  putLe(bytes, 4, std::uint32_t(36 + 2 * n), 4);
  bytes.replace(8, 8, "WAVEfmt ");
  putLe(bytes, 16, 16, 4);
  putLe(bytes, 20, 1, 2);  // PCM
  putLe(bytes, 22, 1, 2);  // one channel
  putLe(bytes, 24, kSampleRate, 4);
  // Bytes per second, then bytes per sample frame: one channel of 16 bits makes 2 bytes a frame
  // and 88200 a second.
  putLe(bytes, 28, kSampleRate * 2, 4);
  putLe(bytes, 32, 2, 2);
  putLe(bytes, 34, 16, 2);
  bytes.replace(36, 4, "data");
  putLe(bytes, 40, std::uint32_t(2 * n), 4);

  // Half the tone is the ceiling, so the two ramps never overlap: 100 samples fade over 50 at each
  // end. Ramps to zero avoid a click where the tone starts and stops.
  const std::int64_t fade = std::min<std::int64_t>(n / 2, 220);
  // Averaging keeps the sum within -1 to 1 however many frequencies there are; the 1.0 avoids
  // dividing by zero for an empty list.
  const double divisor = options.frequencies.empty() ? 1.0 : double(options.frequencies.size());
  for (std::int64_t i = 0; i < n; ++i) {
    const double t = double(i) / 44100.0;
    std::optional<double> raw = options.sample ? options.sample(t) : std::nullopt;
    if (!raw) {
      double sum = 0;
      for (double f : options.frequencies) sum += std::sin(2 * std::numbers::pi * f * t);
      raw = sum / divisor * options.volume;
    }
    // A file of one sample has no room for a fade: that sample is both ends, so it is silent.
    const double envelope =
        fade == 0 ? 0.0
                  : std::min({1.0, double(i) / double(fade), double(n - 1 - i) / double(fade)});
    // Clamped before the narrowing below, because converting a double outside the range of int16_t
    // is undefined.
    const double value = std::round(std::clamp(*raw * envelope * 32767.0, -32768.0, 32767.0));
    putLe(bytes, int(44 + 2 * i), std::uint16_t(std::int16_t(value)), 2);
  }
  return bytes;
}

// Two seconds of sound and two of silence, so looping the file gives the ring's rhythm. The two
// sines together peak at no more than 0.56.
QByteArray ringtoneWav() {
  return toneWav(4s, {.sample = [](double t) -> std::optional<double> {
                   if (t >= 2) return 0.0;
                   return 0.28 * (std::sin(2 * std::numbers::pi * 440 * t) +
                                  std::sin(2 * std::numbers::pi * 480 * t));
                 }});
}

// After 0.3 s of silence come three bursts of 0.2 s with gaps of 0.1 s, at 0.3, 0.6 and 0.9 s; the
// last one ends with the file at 1.1 s.
QByteArray hangupWav() {
  return toneWav(1100ms, {.sample = [](double t) -> std::optional<double> {
                   if (t < 0.3) return 0.0;
                   const double u = t - 0.3;
                   if (u < 0.8 && std::fmod(u, 0.3) < 0.2) {
                     return 0.45 * std::sin(2 * std::numbers::pi * 400 * t);
                   }
                   return 0.0;
                 }});
}

// Returns the DTMF frequency pair (row, column) of a key of the standard keypad, given in upper
// case; none for anything else.
std::optional<std::pair<double, double>> dtmfPair(const QString& key) {
  static constexpr double kRows[] = {697, 770, 852, 941};
  static constexpr double kColumns[] = {1209, 1336, 1477, 1633};
  static const QString kKeys[] = {QStringLiteral("123A"), QStringLiteral("456B"),
                                  QStringLiteral("789C"), QStringLiteral("*0#D")};
  if (key.size() != 1) return std::nullopt;
  for (int row = 0; row < 4; ++row) {
    // The position in the row's string is also the column's index: "5" is at 1 in row 1, which
    // gives 770 and 1336 Hz.
    const qsizetype column = kKeys[row].indexOf(key[0]);
    if (column >= 0) return std::pair{kRows[row], kColumns[column]};
  }
  return std::nullopt;
}

}  // namespace

AudioplayersCallAudioFeedback::AudioplayersCallAudioFeedback(
    AudioplayersCallAudioFeedbackOptions options)
    : ringtonePlayer_(options.ringtonePlayer ? std::move(options.ringtonePlayer)
                                             : std::make_unique<GstAudioFilePlayer>()),
      effectsPlayer_(options.effectsPlayer ? std::move(options.effectsPlayer)
                                           : std::make_unique<GstAudioFilePlayer>()),
      cache_(std::move(options.cache)),
      log_(options.log ? *options.log : AppLog::instance()) {}

// Ended before the members are destroyed, so a waiting coroutine learns from its ticket that the
// object is gone.
AudioplayersCallAudioFeedback::~AudioplayersCallAudioFeedback() {
  lifetime_.end();
}

QCoro::Task<> AudioplayersCallAudioFeedback::startRingtone() {
  if (ringing_) co_return;
  ringing_ = true;
  ++ringtoneGeneration_;
  // Taken after the increment, so it carries this start's own generation and a later stop or start
  // makes it stale.
  const Lifetime::Ticket wanted = lifetime_.ticket(ringtoneGeneration_);
  // The ticket is asked first: once the object is gone, ringing_ is not read.
  const auto overtaken = [&] { return !wanted || !ringing_; };
  std::exception_ptr failure;
  try {
    QCoro::Task<AudioFileSource> file = cache_.wavSource(ringtoneWav());
    const AudioFileSource source = co_await std::move(file);
    if (overtaken()) co_return;
    co_await ringtonePlayer_->setReleaseMode(AudioReleaseMode::loop);
    if (overtaken()) co_return;
    co_await ringtonePlayer_->play(source.path, kRingtoneVolume);
    // A stop that came while the player started found nothing to stop yet.
    if (!wanted.objectGone() && overtaken()) co_await ringtonePlayer_->stop();
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  if (!wanted.objectGone()) {
    log_.write(LogSeverity::warning, LogSource::audio, QStringLiteral("Operation failed"),
               {.operation = QStringLiteral("audioplayers_call_audio_feedback.startRingtone"),
                .error = failure});
    // Cleared only for this start's own generation, so a newer ringtone keeps its flag. Without
    // the reset, later starts would return at once as already ringing.
    if (wanted.current()) ringing_ = false;
  }
  std::rethrow_exception(failure);
}

QCoro::Task<> AudioplayersCallAudioFeedback::stopRingtone() {
  if (!ringing_) co_return;
  // Cleared before the wait, so a start still preparing its file sees the stop at its next check.
  ringing_ = false;
  ++ringtoneGeneration_;
  co_await ringtonePlayer_->stop();
}

QCoro::Task<> AudioplayersCallAudioFeedback::playHangupTone() {
  const Lifetime::Ticket wanted = lifetime_.ticket();
  co_await core::guarded(wanted, effectsPlayer_->stop());
  co_await core::guarded(wanted, effectsPlayer_->setReleaseMode(AudioReleaseMode::stop));
  QCoro::Task<AudioFileSource> file = cache_.wavSource(hangupWav());
  const AudioFileSource source = co_await core::guarded(wanted, std::move(file));
  co_await effectsPlayer_->play(source.path, kHangupVolume);
}

QCoro::Task<> AudioplayersCallAudioFeedback::playDtmfTone(QString key) {
  const auto pair = dtmfPair(key.toUpper());
  // An unknown key leaves before the player is stopped, so a tone already playing goes on.
  if (!pair) co_return;
  const Lifetime::Ticket wanted = lifetime_.ticket();
  co_await core::guarded(wanted, effectsPlayer_->stop());
  co_await core::guarded(wanted, effectsPlayer_->setReleaseMode(AudioReleaseMode::stop));
  // Made before the co_await: g++ 12 mishandles some temporaries of its operand.
  QByteArray tone = toneWav(200ms, {.frequencies = {pair->first, pair->second}, .volume = 0.32});
  QCoro::Task<AudioFileSource> file = cache_.wavSource(std::move(tone));
  const AudioFileSource source = co_await core::guarded(wanted, std::move(file));
  // No volume is given: the player keeps the one it has (the hang-up tone's, once one played).
  co_await effectsPlayer_->play(source.path);
}

QCoro::Task<> AudioplayersCallAudioFeedback::dispose() {
  // Makes a ringtone start that is still waiting count as overtaken.
  ringing_ = false;
  ++ringtoneGeneration_;
  // Both players are disposed at once; the first failure is passed on once both have ended.
  QCoro::Task<> ringtone = ringtonePlayer_->dispose();
  QCoro::Task<> effects = effectsPlayer_->dispose();
  std::exception_ptr failure;
  try {
    co_await std::move(ringtone);
  } catch (...) {
    failure = std::current_exception();
  }
  try {
    co_await std::move(effects);
  } catch (...) {
    if (!failure) failure = std::current_exception();
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace quillmarsh
