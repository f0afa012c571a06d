/*
 * Sends and receives method calls over a binary messenger. invokeMethod encodes a call and turns
 * the reply bytes back into a MethodResult, while setMethodCallHandler decodes incoming messages
 * and passes each call on with a sink that encodes the answer. A sink sends at most one answer,
 * and one destroyed while still holding its reply sends an "unanswered" error.
 */
#include "quillmarsh/engine/method_channel.h"

#include <utility>

namespace quillmarsh {

MethodResultSink::MethodResultSink(BinaryReply reply) : reply_(std::move(reply)) {}

MethodResultSink::~MethodResultSink() {
  if (reply_) error("unanswered", "The method call was not answered.");
}

void MethodResultSink::answer(const MethodResult& result) {
  if (!reply_) return;  // answered already
  // Emptied before the reply runs, so a second answer made from inside it, or the destructor
  // afterwards, finds nothing to send.
  auto reply = std::exchange(reply_, nullptr);
  reply(StandardMethodCodec::encodeResult(result));
}

void MethodResultSink::success(EncodableValue value) {
  answer(MethodResult::success(std::move(value)));
}

void MethodResultSink::error(std::string code, std::optional<std::string> message,
                             EncodableValue details) {
  answer(MethodResult::error(std::move(code), std::move(message), std::move(details)));
}

void MethodResultSink::notImplemented() { answer(MethodResult::notImplemented()); }

MethodChannel::MethodChannel(BinaryMessenger& messenger, std::string name)
    : messenger_(messenger), name_(std::move(name)) {}

MethodChannel::~MethodChannel() {
  // A channel that set no handler leaves the name alone, so it cannot remove one that another
  // channel registered under it.
  if (handling_) messenger_.setMessageHandler(name_, nullptr);
}

void MethodChannel::invokeMethod(const std::string& method, EncodableValue arguments,
                                 ResultCallback onResult) {
  auto message = StandardMethodCodec::encodeMethodCall({method, std::move(arguments)});
  BinaryReply reply;
  if (onResult) {
    reply = [onResult = std::move(onResult)](ByteBuffer bytes) {
      MethodResult result;
      try {
        result = StandardMethodCodec::decodeResult(bytes);
      } catch (const CodecError& e) {
        result = MethodResult::error("decode_failed", e.what());
      }
      // Called outside the try block, so a CodecError thrown by the callback itself is not taken
      // for a bad reply.
      onResult(std::move(result));
    };
  }
  messenger_.send(name_, std::move(message), std::move(reply));
}

void MethodChannel::setMethodCallHandler(Handler handler) {
  handling_ = bool(handler);
  if (!handler) {
    messenger_.setMessageHandler(name_, nullptr);
    return;
  }
  messenger_.setMessageHandler(
      name_, [handler = std::move(handler)](const ByteBuffer& message, BinaryReply reply) {
        // Built before decoding, so that a message that fails to decode is still answered.
        MethodResultSink sink(std::move(reply));
        MethodCall call;
        try {
          call = StandardMethodCodec::decodeMethodCall(message);
        } catch (const CodecError& e) {
          sink.error("decode_failed", e.what());
          return;
        }
        handler(call, std::move(sink));
      });
}

}  // namespace quillmarsh
