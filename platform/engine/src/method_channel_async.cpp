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

QCoro::Task<EncodableValue> invokeMethodAsync(MethodChannel& channel, std::string method,
                                              EncodableValue arguments) {
  auto done = std::make_shared<Completer<MethodResult>>();
  const std::string channelName = channel.name();
  channel.invokeMethod(method, std::move(arguments),
                       [done](MethodResult result) { done->complete(std::move(result)); });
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
