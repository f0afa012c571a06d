// libFuzzer target: arbitrary bytes as a run of dialog-info NOTIFY bodies, separated by NUL bytes,
// through one presence tracker watching 201 and 202 at acme.example. Each body is offered twice:
// with an active subscription state taken from the first byte, and then again unchanged, so that
// versions, repeats and partial documents follow one another. Whatever arrives, the tracker keeps
// at most its bounds, produces only available or busy, never believes an oversize body and
// answers a sweep after the longest expiry by dropping everything. Any crash or sanitizer report
// is a finding.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <QByteArray>
#include <QList>
#include <QSet>
#include <QString>

#include "features/voice/data/sip_presence_tracker.h"

namespace {

using quillmarsh::Presence;
using quillmarsh::SipPresenceTracker;

const QString kRealm = QStringLiteral("acme.example");

QString subscriptionState(std::uint8_t selector) {
  switch (selector % 4) {
    case 0:
      return QStringLiteral("active;expires=600");
    case 1:
      return QStringLiteral("active");
    case 2:
      return QStringLiteral("pending;expires=99999999999999999999");
    default:
      return QStringLiteral("terminated;reason=timeout");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const QSet<QString> watched{QStringLiteral("201"), QStringLiteral("202")};
  const quillmarsh::WallTime now{std::chrono::sys_days(std::chrono::year(2026) / 1 / 1)};
  SipPresenceTracker tracker;
  const QByteArray input(reinterpret_cast<const char*>(data), qsizetype(size));
  for (const QByteArray& part : input.split('\0')) {
    const QString state = subscriptionState(part.isEmpty() ? 0 : std::uint8_t(part.front()));
    const QString body = QString::fromUtf8(part);
    const bool changed = tracker.accept(body, now, kRealm, state, watched);
    if (changed && body.size() > SipPresenceTracker::kMaxBodyLength) std::abort();
    tracker.accept(body, now, kRealm, state, watched);
    const auto states = tracker.states();
    if (states.size() > watched.size()) std::abort();
    for (auto it = states.cbegin(); it != states.cend(); ++it) {
      if (!watched.contains(it.key())) std::abort();
      if (*it != Presence::available && *it != Presence::busy) std::abort();
    }
  }
  tracker.expire(now + SipPresenceTracker::kMaxExpiry);
  if (!tracker.states().isEmpty()) std::abort();
  return 0;
}
