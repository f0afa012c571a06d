#pragma once
// The application's way to call a method channel: an awaitable result. An error result arrives
// as PlatformException; a method nobody implements as MissingPluginException. A reply the
// messenger drops without answering (the other side went away) arrives as PlatformException
// with the code kChannelClosedCode: every call ends.

#include <stdexcept>
#include <string>

#include <QCoro/QCoroTask>

#include "quillmarsh/engine/method_channel.h"

namespace quillmarsh {

inline constexpr char kChannelClosedCode[] = "channel_closed";

class PlatformException : public std::runtime_error {
 public:
  PlatformException(std::string code, std::optional<std::string> message, EncodableValue details);
  const std::string& code() const { return code_; }
  const std::optional<std::string>& message() const { return message_; }
  const EncodableValue& details() const { return details_; }

 private:
  std::string code_;
  std::optional<std::string> message_;
  EncodableValue details_;
};

class MissingPluginException : public std::runtime_error {
 public:
  MissingPluginException(const std::string& channel, const std::string& method);
};

QCoro::Task<EncodableValue> invokeMethodAsync(MethodChannel& channel, std::string method,
                                              EncodableValue arguments = {});

}  // namespace quillmarsh
