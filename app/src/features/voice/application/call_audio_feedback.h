#pragma once
// The call tones the call controller plays: the ringtone of an incoming call, the hang-up tone
// when the user ends a call, and a key tone for each dial-pad or keypad key.

#include <QString>

#include <QCoro/QCoroTask>

namespace quillmarsh {

class CallAudioFeedback {
 public:
  virtual ~CallAudioFeedback() = default;

  // Loops the ringtone until stopRingtone; a second start while it rings does nothing.
  virtual QCoro::Task<> startRingtone() = 0;
  virtual QCoro::Task<> stopRingtone() = 0;
  virtual QCoro::Task<> playHangupTone() = 0;
  // Plays the tone of one of the sixteen DTMF keys (0-9, *, #, A-D in either case); any other
  // key plays nothing.
  virtual QCoro::Task<> playDtmfTone(QString key) = 0;
  // Stops and releases both players.
  virtual QCoro::Task<> dispose() = 0;
};

}  // namespace quillmarsh
