/*
 * Shows one message at a time: show() replaces the text, restarts the timer and raises the serial,
 * and the timer or a caller ends the display through dismiss().
 */
#include "core/widgets/sp_snack_bar_host.h"

namespace quillmarsh {

SpSnackBarHost::SpSnackBarHost(QObject* parent) : QObject(parent), clock_(&Clock::system()) {}

SpSnackBarHost::~SpSnackBarHost() = default;

void SpSnackBarHost::setClock(Clock& clock) {
  clock_ = &clock;
}

void SpSnackBarHost::show(const QString& text, int durationMs, bool selectable) {
  if (durationMs <= 0) durationMs = kDefaultDurationMs;
  // A new Timer per message lets a clock set since the last one take effect.
  timer_ = std::make_unique<Timer>(*clock_);
  text_ = text;
  selectable_ = selectable;
  const bool appeared = !showing_;
  showing_ = true;
  ++serial_;
  timer_->startSingleShot(std::chrono::milliseconds(durationMs), [this] { dismiss(); });
  Q_EMIT messageChanged();
  if (appeared) Q_EMIT showingChanged();
}

void SpSnackBarHost::dismiss() {
  if (timer_) timer_->stop();
  if (!showing_) return;
  showing_ = false;
  Q_EMIT showingChanged();
}

}  // namespace quillmarsh
