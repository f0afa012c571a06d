#pragma once
// Named channels carrying binary messages between a host program and the application, and method
// channels over them.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "quillmarsh/engine/standard_codec.h"

namespace quillmarsh {

// Called once with the reply bytes; empty bytes mean "not implemented" (also when nobody listens).
using BinaryReply = std::function<void(ByteBuffer reply)>;
using BinaryMessageHandler = std::function<void(const ByteBuffer& message, BinaryReply reply)>;

// One side of the connection between a host and the application.
class BinaryMessenger {
 public:
  virtual ~BinaryMessenger() = default;
  // Sends to the other side's handler for `channel`; `reply` may be empty when no answer is wanted.
  virtual void send(const std::string& channel, ByteBuffer message, BinaryReply reply = {}) = 0;
  // Replaces this side's handler for `channel`; an empty handler removes it.
  virtual void setMessageHandler(const std::string& channel, BinaryMessageHandler handler) = 0;
};

// Answers one method call exactly once. A sink dropped without an answer answers with the error
// "unanswered", so that a caller never waits forever.
class MethodResultSink {
 public:
  explicit MethodResultSink(BinaryReply reply);
  MethodResultSink(MethodResultSink&&) noexcept = default;
  MethodResultSink& operator=(MethodResultSink&&) noexcept = default;
  ~MethodResultSink();

  void success(EncodableValue value = {});
  void error(std::string code, std::optional<std::string> message = std::nullopt,
             EncodableValue details = {});
  void notImplemented();
  void answer(const MethodResult& result);

 private:
  BinaryReply reply_;
};

class MethodChannel {
 public:
  using Handler = std::function<void(const MethodCall& call, MethodResultSink result)>;
  using ResultCallback = std::function<void(MethodResult result)>;

  MethodChannel(BinaryMessenger& messenger, std::string name);
  ~MethodChannel();
  MethodChannel(const MethodChannel&) = delete;
  MethodChannel& operator=(const MethodChannel&) = delete;

  const std::string& name() const { return name_; }

  // Calls `method` on the other side. `onResult` (optional) receives the result; bytes that do not
  // decode arrive as the error "decode_failed".
  void invokeMethod(const std::string& method, EncodableValue arguments = {},
                    ResultCallback onResult = {});

  // Handles calls from the other side; an empty handler removes it. Calls that arrive with bytes
  // that do not decode are answered with the error "decode_failed".
  void setMethodCallHandler(Handler handler);

 private:
  BinaryMessenger& messenger_;
  std::string name_;
  bool handling_ = false;
};

}  // namespace quillmarsh
