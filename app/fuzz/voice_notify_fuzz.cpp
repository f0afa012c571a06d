// libFuzzer target: arbitrary bytes as a NOTIFY the SIP stack received, read as the voice service
// reads one: the stack's parser, then the event package from the Event header (its first
// parameter-free part, trimmed, lower-cased); a "message-summary" notification only bumps the
// voicemail counter (its body is not read), a "dialog" one hands its body and its
// Subscription-State header to the presence tracker watching 201 and 202. Whatever arrives, the
// tracker keeps only watched extensions with available or busy, and never believes an oversize
// body. Any crash, sanitizer report or leak is a finding.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include <QSet>
#include <QString>

#include <corvane/logger.h>
#include <corvane/parser.h>
#include <corvane/ua.h>

#include "features/voice/data/sip_presence_tracker.h"

namespace {

using quillmarsh::Presence;
using quillmarsh::SipPresenceTracker;

corvane::UA& userAgent() {
  static corvane::UA ua = [] {
    corvane::logger().setSink([](const corvane::LogEvent&) {});
    corvane::Settings settings;
    settings.uri = corvane::URI::parse("sip:201@acme.example");
    return corvane::UA(settings, nullptr);
  }();
  return ua;
}

QString fromStd(const std::string& text) {
  return QString::fromStdString(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const QSet<QString> watched{QStringLiteral("201"), QStringLiteral("202")};
  const quillmarsh::WallTime now{std::chrono::sys_days(std::chrono::year(2026) / 1 / 1)};
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto message = corvane::parser::parseMessage(input, &userAgent());
  const auto request = std::dynamic_pointer_cast<corvane::IncomingRequest>(message);
  if (!request) return 0;

  const QString header = fromStd(request->getHeader("Event").value_or(""));
  const QString event = header.section(u';', 0, 0).trimmed().toLower();
  if (event != u"dialog" || !request->body) return 0;
  SipPresenceTracker tracker;
  const QString body = fromStd(*request->body);
  const QString state = fromStd(request->getHeader("Subscription-State").value_or(""));
  const bool changed =
      tracker.accept(body, now, QStringLiteral("acme.example"), state, watched);
  if (changed && body.size() > SipPresenceTracker::kMaxBodyLength) std::abort();
  const auto states = tracker.states();
  for (auto it = states.cbegin(); it != states.cend(); ++it) {
    if (!watched.contains(it.key())) std::abort();
    if (*it != Presence::available && *it != Presence::busy) std::abort();
  }
  return 0;
}
