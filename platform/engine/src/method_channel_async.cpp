#include "quillmarsh/engine/method_channel_async.h"

#include <memory>

#include "quillmarsh/core/completer.h"

namespace quillmarsh {

PlatformException::PlatformException(std::string code, std::optional<std::string> message,
                                     EncodableValue details)
    : std::runtime_error(message ? *message : code),
      code_(std::move(code)),
      message_(std::move(message)),
      details_(std::move(details)) {}

MissingPluginException::MissingPluginException(const std::string& channel,
                                               const std::string& method)
    : std::runtime_error("No implementation found for method " + method + " on channel " +
                         channel) {}

namespace {

// The caller's side of one call: answered once, by the reply, or, when the messenger drops the
// reply without calling it (its other side or the messenger itself went away, a post that never
// ran at shut-down), by a "channel_closed" failure, so that no caller waits for ever.
class PendingReply {
 public:
  explicit PendingReply(std::shared_ptr<Completer<MethodResult>> done) : done_(std::move(done)) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  ~PendingReply() {
    if (!done_) return;
    auto done = std::move(done_);
    done->complete(MethodResult::error(std::string(kChannelClosedCode),
                                       std::string("The channel closed before it answered.")));
  }

  void answer(MethodResult result) {
    if (!done_) return;
    auto done = std::move(done_);
    done->complete(std::move(result));
  }

 private:
  std::shared_ptr<Completer<MethodResult>> done_;
};

}  // namespace

QCoro::Task<EncodableValue> invokeMethodAsync(MethodChannel& channel, std::string method,
                                              EncodableValue arguments) {
  auto done = std::make_shared<Completer<MethodResult>>();
  const std::string channelName = channel.name();
  channel.invokeMethod(method, std::move(arguments),
                       [pending = std::make_shared<PendingReply>(done)](MethodResult result) {
                         pending->answer(std::move(result));
                       });
  MethodResult result = co_await done->future();
  switch (result.kind) {
    case MethodResult::Kind::success:
      co_return std::move(result.value);
    case MethodResult::Kind::error:
      throw PlatformException(result.errorCode, result.errorMessage, result.errorDetails);
    case MethodResult::Kind::notImplemented:
      break;
  }
  throw MissingPluginException(channelName, method);
}

}  // namespace quillmarsh
