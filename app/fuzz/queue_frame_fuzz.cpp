// libFuzzer target: arbitrary bytes as a frame of the queue-events socket, read as the queue
// session reads one: a binary frame must be UTF-8 (a text frame arrives decoded already), then
// JSON; an object's "data" is read as an agent's queue session (status, login time, reason),
// merged into the session known so far and shown as elapsed time. The first byte chooses the
// frame's kind and whether the event starts a new session. Any exception other than the
// refusals the reader catches, any crash or sanitizer report is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <QByteArray>
#include <QString>
#include <QStringDecoder>

#include "features/queue/domain/queue_state.h"
#include "quillmarsh/core/json.h"

using namespace quillmarsh;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t options = data[0];
  const QByteArray bytes(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1));
  std::string text;
  if (options & 1) {
    auto decoder = QStringDecoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString decoded = decoder(bytes);
    if (decoder.hasError()) return 0;
    text = decoded.toStdString();
  } else {
    text = QString::fromUtf8(bytes).toStdString();
  }
  const Json parsed = parseJson(text);
  if (parsed.is_discarded()) return 0;
  const Json message = queueMap(parsed);
  const Json payload = queueMap(message.contains("data") ? message.at("data") : Json());
  const WallTime now = WallTime(std::chrono::microseconds(1'760'000'000'000'000LL));
  const QueueSessionState known = parseQueueSession(Json::object(), now);
  const QueueSessionState next = parseQueueSession(payload, now);
  if (payload.contains("status")) (void)normalizeQueueStatus(payload.at("status"));
  if (payload.contains("login_time")) (void)queueLoginTime(payload.at("login_time"), now);
  const QueueSessionState merged = mergeQueueSession(known, next, options & 2);
  (void)queueElapsed(merged.loginTime, now);
  (void)mergeQueueSession(merged, parseQueueSession(message, now), false);
  return 0;
}
