#pragma once
// The three time-outs of one exchange as a small state machine over the Clock. The exchange feeds
// it what the transfer reports; it calls `onExpired` with the kind of the time-out that ran out.
// Beside the idle time-outs, the head of the answer (status line and header fields) must arrive
// whole within one receive time-out from the moment the answer is awaited: a server that drips a
// byte of its head inside every receive time-out cannot hold the exchange past it.

#include <functional>
#include <optional>

#include "quillmarsh/core/clock.h"
#include "quillmarsh/http/http_exception.h"

namespace quillmarsh::detail {

class TransferDeadlines {
 public:
  enum class Phase { idle, connecting, sending, receiving, done };

  struct Limits {
    std::optional<Micros> connect;
    std::optional<Micros> send;
    std::optional<Micros> receive;
  };

  TransferDeadlines(Clock& clock, Limits limits, bool hasBody,
                    std::function<void(HttpFailureKind)> onExpired);

  // The exchange started: waiting for the connection.
  void start();
  // The connection (with its TLS handshake) is up: the body goes out next, or the answer is
  // awaited.
  void connected();
  // Part of the body went out (also proves the connection).
  void sendProgress();
  // The whole request went out: the answer is awaited.
  void requestSent();
  // Part of the answer (head or body) arrived.
  void receiveProgress();
  // The final head of the answer arrived whole: only the idle time-outs run from now on.
  void headArrived();
  // The exchange ended; no time-out fires afterwards.
  void finish();

  Phase phase() const { return phase_; }
  // The time-out kind that belongs to the current phase (for errors Qt reports as its own time-out).
  HttpFailureKind timeoutKind() const;

 private:
  void enter(Phase phase);
  void arm();

  Limits limits_;
  bool hasBody_;
  std::function<void(HttpFailureKind)> onExpired_;
  Phase phase_ = Phase::idle;
  Timer timer_;
  // Runs from the first moment of the receiving phase until the head is in.
  Timer head_;
  bool headStarted_ = false;
};

}  // namespace quillmarsh::detail
