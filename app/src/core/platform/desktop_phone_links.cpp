/*
 * Fetches queued phone links from the host in passes, gives them to the coordinator and confirms
 * them. initialize() and the "available" handler both go through drain(), which admits one drain
 * at a time and turns an overlapping request into a further round of drainPasses(). Since the
 * object may be destroyed during an await, the coroutines consult a lifetime ticket before they
 * touch its fields again.
 */
#include "core/platform/desktop_phone_links.h"

#include <limits>

#include "core/diagnostics/app_log.h"
#include "quillmarsh/core/detach.h"
#include "quillmarsh/core/guarded_wait.h"
#include "quillmarsh/engine/method_channel_async.h"

namespace quillmarsh {

namespace {

// Milliseconds since 1970 as a time point; values beyond what microseconds can hold are clamped
// (such a link is simply far in the past or, replaced by now, the present).
WallTime fromEpochMillis(std::int64_t millis) {
  // Dividing first keeps the multiplication below from overflowing: the limit is 9223372036854775,
  // and a thousand times that still fits in 64 bits.
  constexpr std::int64_t limit = std::numeric_limits<std::int64_t>::max() / 1000;
  return WallTime(Micros(std::clamp(millis, -limit, limit) * 1000));
}

}  // namespace

DesktopPhoneLinks::DesktopPhoneLinks(ExternalDialCoordinator& coordinator,
                                     BinaryMessenger& messenger)
    : coordinator_(coordinator), channel_(messenger, kChannelName) {}

DesktopPhoneLinks::~DesktopPhoneLinks() {
  // Ended first, so that a drain still suspended finds its ticket void; the handler goes too,
  // because it captures this object.
  lifetime_.end();
  channel_.setMethodCallHandler({});
}

QCoro::Task<> DesktopPhoneLinks::initialize() {
  channel_.setMethodCallHandler([this](const MethodCall& call, MethodResultSink result) {
    if (call.method != "available") {
      result.success();
      return;
    }
    // Shared because either the coroutine or the error callback gives the answer.
    auto answer = std::make_shared<MethodResultSink>(std::move(result));
    // Captures nothing on purpose: parameters are kept in the coroutine's frame, while captures
    // would vanish with this lambda when the handler returns.
    auto run = [](DesktopPhoneLinks* self,
                  std::shared_ptr<MethodResultSink> answer) -> QCoro::Task<> {
      co_await self->drain();
      answer->success();
    };
    detach(run(this, answer), [answer](std::exception_ptr error) {
      AppLog::instance().write(
          LogSeverity::warning, LogSource::app, QStringLiteral("Operation failed"),
          {.operation = QStringLiteral("desktop_phone_links._drain"), .error = error});
      answer->error("phone_links_failed", describeException(error));
    });
  });
  co_await drain();
}

QCoro::Task<> DesktopPhoneLinks::drain() {
  if (draining_) {
    // The request returns at once, so its "available" call is answered before the extra pass has
    // run.
    drainAgain_ = true;
    co_return;
  }
  draining_ = true;
  const Lifetime::Ticket wanted = lifetime_.ticket();
  try {
    co_await drainPasses();
  } catch (const PlatformException&) {
    // explicit: a failure is thrown on whatever the ticket says; only a live owner reports it
    if (!wanted) co_return;
    // Cleared before the report, so that a drain requested from within it can start.
    draining_ = false;
    coordinator_.reportChannelFailure();
    co_return;
  } catch (const MissingPluginException&) {
    if (wanted) draining_ = false;
    co_return;
  } catch (...) {
    // The flag must drop here as well, or every later request would only mark another pass and
    // none would run.
    if (wanted) draining_ = false;
    throw;
  }
  if (wanted) draining_ = false;
}

QCoro::Task<> DesktopPhoneLinks::drainPasses() {
  const Lifetime::Ticket wanted = lifetime_.ticket();
  do {
    // Cleared before asking the host: a request that arrives during the awaits below sets it again
    // and earns another pass. Clearing it afterwards would lose that request.
    drainAgain_ = false;
    const EncodableValue answer =
        co_await core::guarded(wanted, invokeMethodAsync(channel_, "getPending"));
    EncodableList handled;
    if (const EncodableList* entries = answer.asList()) {
      for (const EncodableValue& entry : *entries) {
        const std::string* id = entry["id"].asString();
        const std::string* uri = entry["uri"].asString();
        const std::optional<std::int64_t> receivedAt = entry["receivedAt"].asInt();
        // An incomplete or wrongly typed entry is skipped and stays out of the acknowledgement,
        // without holding up the others.
        if (!entry.asMap() || !id || !uri || !receivedAt) continue;
        coordinator_.receive(QString::fromStdString(*id), QString::fromStdString(*uri),
                             fromEpochMillis(*receivedAt));
        handled.push_back(*id);
      }
    }
    // Sent once per pass, after the coordinator has received every entry named in it.
    if (!handled.empty()) {
      co_await core::guarded(wanted,
                             invokeMethodAsync(channel_, "acknowledge", std::move(handled)));
    }
  } while (drainAgain_);
}

}  // namespace quillmarsh
